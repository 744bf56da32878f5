// The events HTTP fronts send a function and the answers they map back: API Gateway's
// payload formats 1.0 (a REST API's, or an HTTP API's that asks for it) and 2.0 (an HTTP
// API's, a function URL's), and the prelude a streamed answer's status and headers go in.
//
//   auto request = runtime::HttpRequest::Parse(payload);
//   if (request && request->method == "GET" && request->path == "/hello")
//     return runtime::HttpResponse(200).Header("content-type", "text/plain").Text("hi").Format2();
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "echo_lambda/lambda/function.hpp"

namespace runtime {

// A streamed answer of this Content-Type (ResponseStream::SetContentType) begins with
// HttpResponse::Prelude: what a function URL and API Gateway read its status and headers from.
inline constexpr std::string_view kHttpIntegrationType = "application/vnd.awslambda.http-integration-response";

// One request as its front sent it. Every view is into the payload, where its text needs
// no decoding, or into the request's own storage: valid while both are, so the payload
// must outlive it. Moved, never copied.
class HttpRequest {
 public:
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

  // The event read; an Error of type "InvalidEvent" for a payload that is no front's event.
  [[nodiscard]] static std::expected<HttpRequest, lambda::Error> Parse(std::string_view payload);

  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  int version = 1;               // the payload format: 1 or 2
  std::string_view method;       // GET
  std::string_view path;         // as the caller sent it: 1.0's path, 2.0's rawPath
  std::string_view route_key;    // 2.0's "GET /items/{id}"; 1.0's resource
  std::string_view body;         // decoded when it came Base64-encoded
  Pairs headers;                 // names as they came (lower case in 2.0)
  Pairs query;                   // each value of each parameter
  Pairs path_parameters;
  std::vector<std::string_view> cookies;  // 2.0's cookies; 1.0's Cookie field, split

  // The first value of a field (any case), a query parameter or a path parameter.
  [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;
  [[nodiscard]] std::optional<std::string_view> Query(std::string_view name) const;
  [[nodiscard]] std::optional<std::string_view> PathParameter(std::string_view name) const;

 private:
  HttpRequest() = default;
  std::string_view Hold(std::string text);
  std::deque<std::string> held_;  // decoded values; a deque, so what it holds never moves
};

// An answer, written as the front's payload format has it.
class HttpResponse {
 public:
  explicit HttpResponse(int status = 200) : status_(status) {}
  HttpResponse& Header(std::string_view name, std::string_view value);
  // A Set-Cookie: 2.0's cookies, 1.0's multiValueHeaders.
  HttpResponse& Cookie(std::string_view set_cookie);
  HttpResponse& Text(std::string_view body);
  // Bytes that are no text: sent Base64-encoded, isBase64Encoded true.
  HttpResponse& Binary(std::string_view bytes);

  [[nodiscard]] std::string Format1() const;
  [[nodiscard]] std::string Format2() const;
  // The JSON prelude (statusCode, headers, cookies) and the eight NUL bytes after it; the
  // body follows on the stream.
  [[nodiscard]] std::string Prelude() const;

 private:
  enum class Form : unsigned char { kFormat1, kFormat2, kPrelude };
  [[nodiscard]] std::string Write(Form form) const;
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::string> cookies_;
  std::string body_;
  bool base64_ = false;
};

}  // namespace runtime
