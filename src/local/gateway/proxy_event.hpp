// The event a front sends a function for one HTTP request: API Gateway's Lambda proxy
// event in payload format 1.0 (a REST API's, or an HTTP API's that asks for it) or 2.0
// (an HTTP API's, a function URL's).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/gateway/cors.hpp"

namespace local::gateway {

// The request as it came: views into the caller's request.
struct Request {
  std::string_view method;
  std::string_view path;   // as the request line has it, before any '?'
  std::string_view query;  // after the '?', as it came; empty when none
  const Fields& headers;
  std::string_view body;
  std::string_view source_ip;
  std::string_view protocol = "HTTP/1.1";
};

// What the front knows of where the request went.
struct Facts {
  std::string_view request_id;
  std::chrono::system_clock::time_point time;
  std::string_view account;
  std::string_view api_id;       // a function URL's id
  std::string_view domain_name;  // as a caller names the API: ID.execute-api.REGION.amazonaws.com
  std::string_view stage;        // "$default" for an HTTP API's stage of that name and for a URL
  std::string_view resource;     // the route's path ("/items/{id}"), or "$default"
  std::string_view route_key;    // "GET /items/{id}", "$default"
  const std::map<std::string, std::string>* stage_variables = nullptr;
  const std::vector<std::pair<std::string, std::string>>* path_parameters = nullptr;
  bool base64 = false;        // the body goes Base64-encoded
  bool url = false;           // a function URL's event: no route, stage or parameters
  std::string_view authorizer;  // the requestContext.authorizer object, as JSON; empty when none
};

[[nodiscard]] std::string EventV1(const Request& request, const Facts& facts);
[[nodiscard]] std::string EventV2(const Request& request, const Facts& facts);

// Whether a body of this Content-Type is text, as an HTTP API and a function URL decide
// whether to Base64-encode it: text/*, JSON, XML, JavaScript and form data; a body with
// no type is text when it is UTF-8.
[[nodiscard]] bool IsTextBody(std::string_view content_type, std::string_view body);
// Whether a REST API Base64-encodes a body of this Content-Type: when one of its
// BinaryMediaTypes ("image/png", "image/*", "*/*") takes it.
[[nodiscard]] bool IsBinaryType(std::string_view content_type, const std::vector<std::string>& binary_media_types);

// The query's pairs in order, each side percent-decoded; a key with no '=' has the empty value.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query);

// API Gateway's request time, "12/Mar/2020:19:03:58 +0000".
[[nodiscard]] std::string RequestTime(std::chrono::system_clock::time_point time);

}  // namespace local::gateway
