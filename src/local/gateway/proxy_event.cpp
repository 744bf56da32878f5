/*
 * Writes the JSON event a function is invoked with from an HTTP request and the Facts its front
 * knows about it, in format 1.0 (EventV1) or 2.0 (EventV2). Headers and query pairs are first
 * gathered by name with Group, then written as the last value, all values or a joined text,
 * whichever the format asks for. Both share the start of requestContext and the body's encoding.
 * IsTextBody and IsBinaryType judge a content type by its media type; the builders do not call
 * them but go by facts.base64, which has to be set beforehand.
 */
#include "local/gateway/proxy_event.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

#include "http/message.hpp"
#include "json/json.hpp"
#include "local/core/encoding.hpp"
#include "unicode/unicode.hpp"

namespace local::gateway {
namespace {

using Clock = std::chrono::system_clock;

std::int64_t EpochMs(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

// Splits before decoding, so an encoded & or = inside a name or value does not break the pair.
// "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): empty pairs are dropped, a missing = means
// an empty value, and the first = alone divides.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t at = 0; at < query.size();) {
    const std::size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, amp - at);
    // Moved on before the test below, or an empty pair would be met again without end.
    at = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    out.emplace_back(core::PercentDecode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : core::PercentDecode(pair.substr(eq + 1)));
  }
  return out;
}

namespace {

// Names in the order first seen, each with its values in order; `fold` merges names that
// differ only in case, under the first one's spelling.
using Grouped = std::vector<std::pair<std::string, std::vector<std::string>>>;
Grouped Group(const std::vector<std::pair<std::string, std::string>>& pairs, bool fold) {
  Grouped out;
  for (const auto& [name, value] : pairs) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) {
      return fold ? http::EqualsIgnoreCase(g.first, name) : g.first == name;
    });
    if (it == out.end()) it = out.insert(out.end(), {name, {}});
    // Each group gets a value as soon as it is made, so no group is empty; LastOfEach relies on
    // this when it calls back().
    it->second.push_back(value);
  }
  return out;
}

// For "a=1&a=2" this writes {"a":"2"}, where AllOfEach writes {"a":["1","2"]} and JoinedOfEach
// {"a":"1,2"}.
void LastOfEach(json::Writer& w, const Grouped& groups) {
  w.BeginObject();
  for (const auto& [name, values] : groups) w.Key(name).String(values.back());
  w.EndObject();
}

void AllOfEach(json::Writer& w, const Grouped& groups) {
  w.BeginObject();
  for (const auto& [name, values] : groups) {
    w.Key(name).BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

void JoinedOfEach(json::Writer& w, const Grouped& groups) {
  w.BeginObject();
  for (const auto& [name, values] : groups) {
    std::string joined;
    for (const std::string& v : values) joined.append(joined.empty() ? "" : ",").append(v);
    w.Key(name).String(joined);
  }
  w.EndObject();
}

// Members come out sorted by name, as the map holds them, while Pairs keeps the order of its list.
void Map(json::Writer& w, const std::map<std::string, std::string>& map) {
  w.BeginObject();
  for (const auto& [k, v] : map) w.Key(k).String(v);
  w.EndObject();
}

void Pairs(json::Writer& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
  w.BeginObject();
  for (const auto& [k, v] : pairs) w.Key(k).String(v);
  w.EndObject();
}

// Writes the body as facts.base64 says, without looking at its bytes. The callers write
// isBase64Encoded themselves from the same flag, and the two must agree or the function would
// misread the body.
void Body(json::Writer& w, const Request& request, const Facts& facts) {
  w.Key("body");
  if (facts.base64) {
    w.String(core::Base64(request.body));
  } else {
    w.String(request.body);
  }
}

// requestContext's opening members, the same in both formats.
void ContextStart(json::Writer& w, const Facts& facts) {
  // The object is left open: the caller adds its format's own members and must then call
  // EndObject.
  w.Key("requestContext").BeginObject();
  w.Key("accountId").String(facts.account);
  w.Key("apiId").String(facts.api_id);
  // Written as it stands, so it must already be valid JSON; when empty, the member is left out.
  if (!facts.authorizer.empty()) w.Key("authorizer").Raw(facts.authorizer);
  w.Key("domainName").String(facts.domain_name);
  // The name up to its first dot, as "abc" from "abc.lambda-url.us-east-1.localhost"; a name
  // without a dot is taken whole.
  w.Key("domainPrefix").String(facts.domain_name.substr(0, facts.domain_name.find('.')));
}

// A Content-Type's media type, in lower case, without its parameters (RFC 9110 section 8.3.1).
std::string MediaType(std::string_view content_type) {
  std::string type = http::Lowered(content_type.substr(0, content_type.find(';')));
  // "Text/HTML ; charset=utf-8" is "text/html " at this point, and loses the blank before the
  // semicolon. If nothing but blanks is left, npos + 1 wraps to 0 and the whole text is erased.
  type.erase(type.find_last_not_of(" \t") + 1);
  return type;
}

// A view into the request's own headers, empty when the field is missing, so userAgent is written
// as "" and not as null.
std::string_view Header(const Request& request, std::string_view name) {
  return http::FindField(request.headers, name).value_or("");
}

}  // namespace

// The time in UTC in the style of access logs, such as 02/Jan/2024:03:04:05 +0000. The months come
// from a table because strftime's names change with the locale, and the offset can be fixed text
// because gmtime_r gives UTC.
std::string RequestTime(Clock::time_point time) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%s/%04d:%02d:%02d:%02d +0000", t.tm_mday, kMonths[t.tm_mon],
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

bool IsTextBody(std::string_view content_type, std::string_view body) {
  // Without a type the bytes decide: the body is text if all of it is valid UTF-8, which an empty
  // one is. With a type the body is not looked at.
  if (content_type.empty()) {
    for (std::size_t at = 0; at < body.size();) {
      const auto d = unicode::DecodeUtf8(body.substr(at));
      if (!d.valid) return false;
      at += d.size;
    }
    return true;
  }
  const std::string bare = MediaType(content_type);
  return bare.starts_with("text/") || bare == "application/json" || bare == "application/javascript" ||
         bare == "application/xml" || bare == "application/x-www-form-urlencoded" || bare == "application/graphql" ||
         bare.ends_with("+json") || bare.ends_with("+xml");
}

bool IsBinaryType(std::string_view content_type, const std::vector<std::string>& binary_media_types) {
  const std::string type = MediaType(content_type);
  const std::string_view t(type);
  if (t.empty()) return false;
  const std::size_t slash = t.find('/');
  for (const std::string& b : binary_media_types) {
    // Lowered because MediaType gives lower case, so a configured "Image/PNG" still matches.
    const std::string want = http::Lowered(b);
    if (want == "*/*" || want == t) return true;
    if (want.ends_with("/*") && slash != std::string_view::npos && t.substr(0, slash + 1) == want.substr(0, want.size() - 1)) {
      return true;
    }
  }
  return false;
}

std::string EventV1(const Request& request, const Facts& facts) {
  // Header names are merged without regard to case, query names only when spelled the same, so
  // ?a=1&A=2 stays two parameters.
  const Grouped headers = Group(request.headers, true);
  const Grouped query = Group(QueryPairs(request.query), false);
  // Used twice: for stage "prod" and "/prod/items/a%20b", the event's own path is "/items/a b",
  // while requestContext.path keeps "/prod/items/a b".
  const std::string path = core::PercentDecode(request.path);
  const std::string time = RequestTime(facts.time);
  json::Writer w;
  w.BeginObject();
  w.Key("resource").String(facts.resource);
  // A REST API's path is the resource's, without the stage.
  w.Key("path").String(facts.stage.empty() || facts.stage == "$default" || !path.starts_with("/" + std::string(facts.stage))
                           ? std::string_view(path)
                           : std::string_view(path).substr(facts.stage.size() + 1));
  w.Key("httpMethod").String(request.method);
  w.Key("headers");
  LastOfEach(w, headers);
  w.Key("multiValueHeaders");
  AllOfEach(w, headers);
  w.Key("queryStringParameters");
  // This format writes null for an empty map and not {}. The cast to void gives both arms of the
  // conditional the same type, as LastOfEach returns nothing.
  query.empty() ? (void)w.Raw("null") : LastOfEach(w, query);
  w.Key("multiValueQueryStringParameters");
  query.empty() ? (void)w.Raw("null") : AllOfEach(w, query);
  w.Key("pathParameters");
  // A null pointer and an empty list are treated alike.
  facts.path_parameters == nullptr || facts.path_parameters->empty() ? (void)w.Raw("null") : Pairs(w, *facts.path_parameters);
  w.Key("stageVariables");
  facts.stage_variables == nullptr || facts.stage_variables->empty() ? (void)w.Raw("null") : Map(w, *facts.stage_variables);
  ContextStart(w, facts);
  w.Key("extendedRequestId").String(facts.request_id);
  w.Key("httpMethod").String(request.method);
  w.Key("identity").BeginObject();
  for (const char* none : {"accessKey", "accountId", "caller", "cognitoAuthenticationProvider", "cognitoAuthenticationType",
                           "cognitoIdentityId", "cognitoIdentityPoolId", "principalOrgId"}) {
    w.Key(none).Raw("null");
  }
  w.Key("sourceIp").String(request.source_ip);
  w.Key("user").Raw("null");
  w.Key("userAgent").String(Header(request, "User-Agent"));
  w.Key("userArn").Raw("null");
  w.EndObject();
  w.Key("path").String(path);
  w.Key("protocol").String(request.protocol);
  w.Key("requestId").String(facts.request_id);
  w.Key("requestTime").String(time);
  w.Key("requestTimeEpoch").Int(EpochMs(facts.time));
  // An id shorter than six characters is used whole, as substr stops at the end.
  w.Key("resourceId").String(facts.api_id.substr(0, 6));
  w.Key("resourcePath").String(facts.resource);
  w.Key("stage").String(facts.stage);
  // Closes the requestContext that ContextStart opened.
  w.EndObject();
  if (request.body.empty()) {
    w.Key("body").Raw("null");
  } else {
    Body(w, request, facts);
  }
  // False for an empty body even if facts.base64 is set, since null was written and there is
  // nothing to decode.
  w.Key("isBase64Encoded").Bool(facts.base64 && !request.body.empty());
  w.EndObject();
  return w.Take();
}

std::string EventV2(const Request& request, const Facts& facts) {
  // Every Cookie field's cookies, in order, go to `cookies` and not to the headers.
  std::vector<std::string> cookies;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : request.headers) {
    if (!http::EqualsIgnoreCase(name, "Cookie")) {
      // With names lowered here, Group below can compare them exactly and still merge "X-A" with
      // "x-a".
      fields.emplace_back(http::Lowered(name), value);
      continue;
    }
    for (std::size_t at = 0; at < value.size();) {
      const std::size_t semi = std::min(value.find(';', at), value.size());
      // Cut from a view because value.substr would return a temporary string and leave `c`
      // dangling. "a=1; b=2" gives "a=1" and then " b=2", whose leading space is dropped next.
      std::string_view c = std::string_view(value).substr(at, semi - at);
      while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
      if (!c.empty()) cookies.emplace_back(c);
      at = semi + 1;
    }
  }
  const Grouped headers = Group(fields, false);
  const Grouped query = Group(QueryPairs(request.query), false);
  json::Writer w;
  w.BeginObject();
  w.Key("version").String("2.0");
  w.Key("routeKey").String(facts.route_key);
  // Path and query are passed on undecoded here; the decoded forms are in requestContext.http.path
  // and queryStringParameters.
  w.Key("rawPath").String(request.path);
  w.Key("rawQueryString").String(request.query);
  if (!cookies.empty()) {
    w.Key("cookies").BeginArray();
    for (const std::string& c : cookies) w.String(c);
    w.EndArray();
  }
  w.Key("headers");
  JoinedOfEach(w, headers);
  // Where format 1.0 writes null, this one leaves out empty cookies, query, path parameters, stage
  // variables and body altogether.
  if (!query.empty()) {
    w.Key("queryStringParameters");
    JoinedOfEach(w, query);
  }
  ContextStart(w, facts);
  w.Key("http").BeginObject();
  w.Key("method").String(request.method);
  w.Key("path").String(core::PercentDecode(request.path));
  w.Key("protocol").String(request.protocol);
  w.Key("sourceIp").String(request.source_ip);
  w.Key("userAgent").String(Header(request, "User-Agent"));
  w.EndObject();
  w.Key("requestId").String(facts.request_id);
  w.Key("routeKey").String(facts.route_key);
  w.Key("stage").String(facts.stage);
  w.Key("time").String(RequestTime(facts.time));
  w.Key("timeEpoch").Int(EpochMs(facts.time));
  w.EndObject();
  // A function URL has no path parameters or stage variables in its event, even if the facts hold
  // some.
  if (!facts.url && facts.path_parameters != nullptr && !facts.path_parameters->empty()) {
    w.Key("pathParameters");
    Pairs(w, *facts.path_parameters);
  }
  if (!facts.url && facts.stage_variables != nullptr && !facts.stage_variables->empty()) {
    w.Key("stageVariables");
    Map(w, *facts.stage_variables);
  }
  if (!request.body.empty()) Body(w, request, facts);
  w.Key("isBase64Encoded").Bool(facts.base64 && !request.body.empty());
  w.EndObject();
  return w.Take();
}

}  // namespace local::gateway
