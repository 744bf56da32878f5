/*
 * Turns the JSON a function answered into the status, fields and body to send, or into a text
 * saying why that cannot be done. ResponseOf first settles the answers that are not objects, then
 * has ReadObject collect the known members into a Read, checks that the fields can be sent, and
 * only then moves them into the Response. The format decides how lenient this is: kV1 refuses an
 * answer without a status, while kV2 sends it as a 200 body. The decoder goes forward through the
 * text, so each member has to be read or skipped before the next key.
 */
#include "local/gateway/proxy_answer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "http/message.hpp"
#include "json/json.hpp"
#include "local/core/encoding.hpp"

namespace local::gateway {
namespace {

using Malformed = std::unexpected<std::string>;

// A header's value: text as it is, a number or a truth value as JSON writes it.
bool Scalar(json::Decoder& d, std::string& out, std::string_view field) {
  switch (d.Peek()) {
    case json::Kind::kString:
      d.Text(out, field);
      return true;
    case json::Kind::kBool: {
      bool b = false;
      d.Bool(b, field);
      out = b ? "true" : "false";
      return true;
    }
    case json::Kind::kNumber: {
      double v = 0;
      d.Double(v, field);
      char text[32];
      // Whole numbers below 1e15 go through an integer so that they print as plain digits without
      // an exponent: 3.0 becomes "3", while 1.5 takes the other branch and stays "1.5". The bound
      // also keeps the cast within the range of int64.
      const auto end = std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15
                           ? std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(v)).ptr
                           : std::to_chars(text, text + sizeof text, v).ptr;
      out.assign(text, end);
      return true;
    }
    default:
      // Null, an array or an object is stepped over and reported as false, which makes the caller
      // call the whole answer malformed.
      d.Skip();
      return false;
  }
}

// What the object said, before it is checked as HTTP. An empty `status` or `body` means that none
// was given, which is not the same as 0 or an empty text.
struct Read {
  std::optional<int> status;
  Fields headers, multi;
  std::vector<std::string> cookies;
  std::optional<std::string> body;
  bool base64 = false;
};

std::expected<Read, std::string> ReadObject(json::Decoder& d, Format format) {
  Read r;
  if (!d.Object("", "object")) return Malformed("the answer is not an object");
  std::string_view key;
  std::string scratch;
  while (d.NextKey(key)) {
    if (key == "statusCode") {
      const json::Kind kind = d.Peek();
      // 0 stands for "no usable status": a value of another kind or a text that does not parse
      // leaves it there, and the range test below refuses it.
      std::int64_t code = 0;
      if (kind == json::Kind::kNumber) {
        d.Int(code, "statusCode");
      } else if (kind == json::Kind::kString) {
        d.Text(scratch, "statusCode");
        const auto [end, ec] = std::from_chars(scratch.data(), scratch.data() + scratch.size(), code);
        // The whole text has to be the number: "200" is taken, "200 OK" is not, since parsing
        // stops before the end.
        if (ec != std::errc{} || end != scratch.data() + scratch.size()) code = 0;
      } else {
        d.Skip();
      }
      if (d.mismatch() || code < 100 || code > 599) return Malformed("statusCode is not an HTTP status");
      r.status = static_cast<int>(code);
    } else if (key == "headers") {
      if (!d.Object("headers", "object")) {
        // Object can return false without a mismatch; the member then counts as absent.
        if (d.mismatch()) return Malformed("headers is not an object");
        continue;
      }
      std::string_view name;
      while (d.NextKey(name)) {
        std::string field(name), value;
        if (!Scalar(d, value, "headers")) return Malformed("the header " + field + " is not text");
        r.headers.emplace_back(std::move(field), std::move(value));
      }
    } else if (key == "multiValueHeaders" && format == Format::kV1) {
      // Read for kV1 alone, as `cookies` is for kV2. In the other format the member falls to the
      // last branch and is ignored.
      if (!d.Object("multiValueHeaders", "object")) {
        if (d.mismatch()) return Malformed("multiValueHeaders is not an object");
        continue;
      }
      std::string_view name;
      while (d.NextKey(name)) {
        const std::string field(name);
        std::vector<std::string> values;
        d.TextList(values, "multiValueHeaders");
        if (d.mismatch()) return Malformed("multiValueHeaders." + field + " is not a list of text");
        for (std::string& v : values) r.multi.emplace_back(field, std::move(v));
      }
    } else if (key == "cookies" && format == Format::kV2) {
      d.TextList(r.cookies, "cookies");
      if (d.mismatch()) return Malformed("cookies is not a list of text");
    } else if (key == "body") {
      if (d.Peek() == json::Kind::kNull) {
        d.Skip();
        continue;
      }
      if (d.Peek() != json::Kind::kString) return Malformed("body is not text");
      d.Text(r.body.emplace(), "body");
    } else if (key == "isBase64Encoded") {
      if (d.Peek() != json::Kind::kBool && d.Peek() != json::Kind::kNull) return Malformed("isBase64Encoded is not true or false");
      d.Bool(r.base64, "isBase64Encoded");
    } else {
      d.Skip();
    }
  }
  return r;
}

}  // namespace

std::expected<Response, std::string> ResponseOf(std::string_view answer, Format format) {
  auto opened = json::Open(answer, json::Extent::kWholeDocument);
  if (!opened) {
    if (format == Format::kV1) return Malformed("the answer is not JSON: " + opened.error().message);
    // Not JSON: the body as it stands.
    return Response{200, {{"Content-Type", "application/json"}}, std::string(answer)};
  }
  json::Decoder& d = *opened;
  // A JSON string is sent decoded, so "hi" goes out as hi without its quotes. Other values that
  // are not objects go out as the JSON text they came as.
  if (format == Format::kV2 && d.Peek() == json::Kind::kString) {
    Response out{200, {{"Content-Type", "application/json"}}, {}};
    d.Text(out.body, "");
    return out;
  }
  if (format == Format::kV2 && d.Peek() != json::Kind::kObject) {
    return Response{200, {{"Content-Type", "application/json"}}, std::string(answer)};
  }
  auto read = ReadObject(d, format);
  if (!read) return std::unexpected(read.error());
  // ReadObject has already run, so a member of the wrong type makes the answer malformed even in
  // kV2, before the lack of a statusCode is considered.
  if (!read->status) {
    if (format == Format::kV1) return Malformed("the answer has no statusCode");
    return Response{200, {{"Content-Type", "application/json"}}, std::string(answer)};
  }
  // What the function says goes into the answer's head: a field that could end a line early
  // or be no field at all makes the answer malformed, as a front refuses it.
  for (const auto& [name, value] : read->headers) {
    if (!http::IsFieldName(name) || !http::IsFieldValue(value)) return Malformed("the header " + name + " cannot be sent");
  }
  for (const auto& [name, value] : read->multi) {
    if (!http::IsFieldName(name) || !http::IsFieldValue(value)) return Malformed("the header " + name + " cannot be sent");
  }
  // Just the value is checked here, since the name they are sent under is always Set-Cookie.
  for (const std::string& c : read->cookies) {
    if (!http::IsFieldValue(c)) return Malformed("a cookie cannot be sent");
  }
  Response out;
  out.status = *read->status;
  // A field in both is multiValueHeaders' alone.
  for (auto& [name, value] : read->headers) {
    // Must run before `multi` is moved from below, as it compares its names. With headers
    // {"X-A":"1"} and multiValueHeaders {"x-a":["2","3"]}, the answer has x-a twice, with 2 and 3,
    // and no 1.
    const bool both = std::any_of(read->multi.begin(), read->multi.end(),
                                  [&](const auto& m) { return http::EqualsIgnoreCase(m.first, name); });
    if (!both) out.headers.emplace_back(std::move(name), std::move(value));
  }
  for (auto& field : read->multi) out.headers.push_back(std::move(field));
  // One field per cookie: Set-Cookie values cannot be joined with commas as other lists can.
  for (auto& c : read->cookies) out.headers.emplace_back("Set-Cookie", std::move(c));
  // The flag has no effect without a body; the answer's body then stays empty.
  if (read->body && read->base64) {
    auto decoded = core::FromBase64(*read->body);
    if (!decoded) return Malformed("isBase64Encoded is true and body is not Base64");
    out.body = std::move(*decoded);
  } else if (read->body) {
    out.body = std::move(*read->body);
  }
  return out;
}

}  // namespace local::gateway
