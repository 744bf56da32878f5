/*
 * Turns command-line words into the event a function would get for such a request. The arguments
 * are read into a method, a target, a body and fields; a missing Host is filled in, and a missing
 * Content-Type when there is a body; then made-up facts of the route are set and EventV1 or
 * EventV2 writes the event. A wrong argument ends the work with a usage error. Facts and Request
 * hold views and a reference, so what they point to stays in named locals until the event is
 * written.
 */
#include "local/gateway/sample_event.hpp"

#include <chrono>

#include "http/message.hpp"
#include "local/core/identity.hpp"
#include "local/gateway/function_url.hpp"
#include "local/gateway/proxy_event.hpp"

namespace local::gateway {
namespace {

core::Error Usage(const std::string& why) { return {core::ErrorKind::kUsage, "event: " + why + "\n" + SampleEventUsage()}; }

}  // namespace

std::string SampleEventUsage() {
  return "usage: local-lambda event api|httpapi|url [METHOD] [PATH[?QUERY]] [--body TEXT] [--header NAME:VALUE ...]\n"
         "  prints the event a REST API (payload 1.0), an HTTP API (2.0) or a function URL sends a function\n";
}

std::expected<std::string, core::Error> SampleEvent(const std::vector<std::string>& args, const std::string& region,
                                                    const std::string& account) {
  if (args.empty()) return std::unexpected(Usage("wants api, httpapi or url"));
  const std::string& kind = args[0];
  if (kind != "api" && kind != "httpapi" && kind != "url") {
    return std::unexpected(Usage("wants api, httpapi or url, not \"" + kind + "\""));
  }
  std::string method = "GET", target = "/", body;
  Fields headers;
  std::size_t positional = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--body" || a == "--header") {
      if (i + 1 == args.size()) return std::unexpected(Usage(a + " wants a value"));
      // The next argument is the value whatever it looks like, so a body may begin with "--".
      const std::string& v = args[++i];
      if (a == "--body") {
        body = v;
        continue;
      }
      // Only the first colon divides: "Host:localhost:3000" is the field Host with
      // "localhost:3000".
      const std::size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0) return std::unexpected(Usage("--header wants NAME:VALUE, not \"" + v + "\""));
      std::string value = v.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers.emplace_back(v.substr(0, colon), std::move(value));
      continue;
    }
    if (a.starts_with("--")) return std::unexpected(Usage("no option " + a));
    // Only the first positional word can be a method, and "post" becomes "POST". Later words must
    // begin with '/', and a second path replaces the first.
    if (positional == 0 && !a.starts_with('/')) {
      method = a;
      for (char& c : method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    } else if (a.starts_with('/')) {
      target = a;
    } else {
      return std::unexpected(Usage("wants a PATH that begins with /, not \"" + a + "\""));
    }
    ++positional;
  }
  const bool url = kind == "url";
  const std::string api_id = url ? UrlIdOf("arn:aws:lambda:" + region + ":" + account + ":function:function")
                                 : std::string("1234567890");
  const std::string domain = url ? api_id + ".lambda-url." + region + ".on.aws"
                                 : api_id + ".execute-api." + region + ".amazonaws.com";
  if (!http::FindField(headers, "Host")) headers.insert(headers.begin(), {"Host", domain});
  if (!body.empty() && !http::FindField(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
  const std::size_t q = target.find('?');
  // With no '?', q is npos and substr gives the whole target.
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  const std::string id = core::NewRequestId();
  Facts facts;
  facts.request_id = id;
  facts.time = std::chrono::system_clock::now();
  facts.account = account;
  facts.api_id = api_id;
  facts.domain_name = domain;
  facts.stage = kind == "api" ? "Prod" : "$default";
  // Both arms are made views: a plain literal beside `path` would make the result a temporary
  // string, and the view kept in `facts` would dangle.
  facts.resource = url ? std::string_view("$default") : std::string_view(path);
  const std::string route_key = url ? "$default" : method + " " + path;
  facts.route_key = route_key;
  facts.url = url;
  facts.base64 = !IsTextBody(http::FindField(headers, "Content-Type").value_or(""), body);
  // A REST API's URL has its stage first.
  const std::string sent = kind == "api" ? "/Prod" + path : path;
  const Request request{method, sent, query, headers, body, "127.0.0.1"};
  return kind == "api" ? EventV1(request, facts) : EventV2(request, facts);
}

}  // namespace local::gateway
