/*
 * Turns the JSON event of an HTTP front into a request object and writes the JSON answer that goes
 * back. Parse walks the payload once, takes the members in whatever order they come, and settles
 * what depends on several of them (query source, cookies, Base64 body) after the walk. The request
 * is made of views, so text that had to be decoded is parked in held_ and lives as long as the
 * request. The answer side gathers status, headers, cookies and one body through chained calls,
 * and a single writer lays them out in the form asked for.
 */
#include "runtime/http_event.hpp"

#include "http/base64.hpp"
#include "http/message.hpp"
#include "json/json.hpp"

namespace runtime {
namespace {

lambda::Error Invalid(std::string message) { return lambda::Error{std::move(message), "InvalidEvent"}; }

// Searches in stored order, so the first of several equal names wins: with a=1 and a=2 stored, the
// result is 1. fold is true for header fields, which match in any case, and false for query and
// path parameters, which must match exactly.
std::optional<std::string_view> First(const HttpRequest::Pairs& pairs, std::string_view name, bool fold) {
  for (const auto& [k, v] : pairs) {
    if (fold ? http::EqualsIgnoreCase(k, name) : k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

// The view returned points at the new element. In a vector, growth would move the strings and
// leave views of short ones, whose characters sit inside the string object, dangling.
std::string_view HttpRequest::Hold(std::string text) { return held_.emplace_back(std::move(text)); }

std::expected<HttpRequest, lambda::Error> HttpRequest::Parse(std::string_view payload) {
  auto opened = json::Open(payload, json::Extent::kWholeDocument);
  if (!opened) return std::unexpected(Invalid(opened.error().message));
  json::Decoder& d = *opened;
  HttpRequest r;
  // A text at the cursor, as a view that stays good.
  const auto text = [&](std::string_view field) {
    std::string_view view;
    // The decoder gets a fresh slot of held_ to decode into. A slot still empty afterwards was not
    // needed and is dropped again; a filled one must stay, because the view points into it.
    std::string& scratch = r.held_.emplace_back();
    d.Text(view, scratch, field);
    if (scratch.empty()) r.held_.pop_back();
    return view;
  };
  const auto pairs = [&](Pairs& into, std::string_view field, bool many) {
    if (!d.Object(field, "object")) return;
    for (std::string_view key; d.NextKey(key);) {
      // The copy lets the name outlast this turn of the loop. It is shared by all values of a
      // list: {"a":["1","2"]} gives the pairs (a, 1) and (a, 2), and an empty list gives none.
      const std::string_view name = r.Hold(std::string(key));
      if (!many) {
        into.emplace_back(name, text(field));
        continue;
      }
      if (!d.Array(field, "list")) continue;
      while (d.NextItem()) into.emplace_back(name, text(field));
    }
  };
  // isBase64Encoded may come before or after body, so decoding waits until the walk is over.
  bool base64 = false;
  std::string_view body;
  Pairs single_query, multi_query;
  if (!d.Object({}, "event")) return std::unexpected(Invalid("the event is not an HTTP front's: not an object"));
  for (std::string_view key; d.NextKey(key);) {
    if (key == "version") {
      r.version = text("version") == "2.0" ? 2 : 1;
    } else if (key == "httpMethod") {
      r.method = text("httpMethod");
    } else if (key == "path" || key == "rawPath") {
      r.path = text(key == "path" ? "path" : "rawPath");
    } else if (key == "resource" || key == "routeKey") {
      r.route_key = text(key == "resource" ? "resource" : "routeKey");
    } else if (key == "headers") {
      pairs(r.headers, "headers", false);
    } else if (key == "queryStringParameters") {
      pairs(single_query, "queryStringParameters", false);
    } else if (key == "multiValueQueryStringParameters") {
      pairs(multi_query, "multiValueQueryStringParameters", true);
    } else if (key == "pathParameters") {
      pairs(r.path_parameters, "pathParameters", false);
    } else if (key == "cookies") {
      if (!d.Array("cookies", "list")) continue;
      while (d.NextItem()) r.cookies.push_back(text("cookies"));
    } else if (key == "body") {
      body = text("body");
    } else if (key == "isBase64Encoded") {
      d.Bool(base64, "isBase64Encoded");
    } else if (key == "requestContext" && d.Object("requestContext", "object")) {
      // In 2.0 the method sits two objects down, at requestContext.http.method. Members passed on
      // the way have to be skipped, so that the decoder stands at the next key.
      for (std::string_view inner; d.NextKey(inner);) {
        if (inner != "http" || !d.Object("requestContext.http", "object")) {
          if (inner != "http") d.Skip();
          continue;
        }
        for (std::string_view member; d.NextKey(member);) {
          if (member == "method") {
            r.method = text("requestContext.http.method");
          } else {
            d.Skip();
          }
        }
      }
    } else {
      d.Skip();
    }
  }
  // The reads above are not checked one by one; a mismatch the decoder recorded is looked at once,
  // here. It goes ahead of the test for a missing method or path because its message is the more
  // exact one.
  if (d.mismatch()) return std::unexpected(Invalid(d.mismatch()->message));
  if (r.method.empty() || r.path.empty()) return std::unexpected(Invalid("the event is not an HTTP front's: no method or path"));
  // 1.0's multi-valued parameters have every value; 2.0's single ones join theirs with commas.
  r.query = multi_query.empty() ? std::move(single_query) : std::move(multi_query);
  // version starts at 1, so an event without that member is split here too.
  if (r.version == 1) {
    if (const auto cookie = r.Header("Cookie")) {
      // For "a=1; b=2" the first turn takes "a=1" and sets at to 4; the second trims the blank
      // from " b=2", finds no further semicolon and ends at the size, 8. Empty pieces, as from
      // ";;", are dropped.
      for (std::size_t at = 0; at < cookie->size();) {
        const std::size_t semi = std::min(cookie->find(';', at), cookie->size());
        std::string_view c = cookie->substr(at, semi - at);
        while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
        if (!c.empty()) r.cookies.push_back(c);
        at = semi + 1;
      }
    }
  }
  if (base64) {
    auto decoded = http::FromBase64(body);
    if (!decoded) return std::unexpected(Invalid("isBase64Encoded is true and the body is not Base64"));
    // The decoded bytes must move into the request, since body is only a view and decoded ends
    // with this block.
    body = r.Hold(std::move(*decoded));
  }
  r.body = body;
  return r;
}

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const { return First(headers, name, true); }
std::optional<std::string_view> HttpRequest::Query(std::string_view name) const { return First(query, name, false); }
std::optional<std::string_view> HttpRequest::PathParameter(std::string_view name) const {
  return First(path_parameters, name, false);
}

HttpResponse& HttpResponse::Header(std::string_view name, std::string_view value) {
  headers_.emplace_back(name, value);
  return *this;
}

HttpResponse& HttpResponse::Cookie(std::string_view set_cookie) {
  cookies_.emplace_back(set_cookie);
  return *this;
}

HttpResponse& HttpResponse::Text(std::string_view body) {
  // Text and Binary both replace the body and set the flag with it, so the last call decides both.
  body_ = body;
  base64_ = false;
  return *this;
}

HttpResponse& HttpResponse::Binary(std::string_view bytes) {
  body_ = http::Base64(bytes);
  base64_ = true;
  return *this;
}

// Format 1.0 (multiValueHeaders for the cookies), 2.0 (cookies), or the prelude (2.0's
// members without a body, then the delimiter).
std::string HttpResponse::Write(Form form) const {
  json::Writer w;
  w.BeginObject().Key("statusCode").Int(status_);
  w.Key("headers").BeginObject();
  for (const auto& [k, v] : headers_) w.Key(k).String(v);
  w.EndObject();
  // Without cookies the member is left out altogether. A cookie a=1 becomes
  // "multiValueHeaders":{"Set-Cookie":["a=1"]} in format 1.0, whose extra object is closed below,
  // and "cookies":["a=1"] in the other two forms.
  if (!cookies_.empty()) {
    if (form == Form::kFormat1) w.Key("multiValueHeaders").BeginObject().Key("Set-Cookie");
    if (form != Form::kFormat1) w.Key("cookies");
    w.BeginArray();
    for (const std::string& c : cookies_) w.String(c);
    w.EndArray();
    if (form == Form::kFormat1) w.EndObject();
  }
  // Returns ahead of the body member, so a body set through Text or Binary is not part of the
  // prelude.
  if (form == Form::kPrelude) return w.EndObject().Take().append(8, '\0');
  w.Key("body").String(body_).Key("isBase64Encoded").Bool(base64_).EndObject();
  return w.Take();
}

std::string HttpResponse::Format1() const { return Write(Form::kFormat1); }
std::string HttpResponse::Format2() const { return Write(Form::kFormat2); }
std::string HttpResponse::Prelude() const { return Write(Form::kPrelude); }

}  // namespace runtime
