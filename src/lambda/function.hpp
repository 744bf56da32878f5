// What a function served by the runtime sees: the invocation context it is handed and the
// error it returns. A handler maps (context, payload bytes) to a JSON response body or an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

namespace lambda {

// A failed invocation: its message and the short name of its kind, sent as "errorType".
struct Error {
  std::string message;
  std::string type;

  friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::string_view kErrorString = "errorString";

// The calling application, from the "Lambda-Runtime-Client-Context" header.
struct ClientApplication {
  std::string installation_id;
  std::string app_title;
  std::string app_version_code;
  std::string app_package_name;
};

struct ClientContext {
  ClientApplication client;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> custom;
};

// From the "Lambda-Runtime-Cognito-Identity" header.
struct CognitoIdentity {
  std::string identity_id;
  std::string identity_pool_id;
};

struct InvocationContext {
  std::chrono::system_clock::time_point deadline;
  std::string request_id;
  std::string invoked_function_arn;
  ClientContext client_context;
  CognitoIdentity identity;
  std::string trace_id;       // the context's "x-amzn-trace-id" value
  std::stop_token cancelled;  // stop is requested once the invocation has been answered
};

// A response body: the bytes [offset, offset + size) of `buffer`, so that a body lying inside
// a buffer already held (such as the payload) is sent from where it lies.
struct Body {
  std::string buffer;
  std::size_t offset = 0;
  std::size_t size = std::string::npos;

  Body(std::string text) noexcept : buffer(std::move(text)) {}  // NOLINT: a whole text is a body
  Body(const char* text) : buffer(text) {}                      // NOLINT
  Body(std::string from, std::size_t at, std::size_t length) noexcept
      : buffer(std::move(from)), offset(at), size(length) {}

  [[nodiscard]] std::string_view view() const noexcept { return std::string_view(buffer).substr(offset, size); }
};

// The response body (JSON text, sent as "application/json") or the invocation's error.
using Result = std::expected<Body, Error>;
// The handler owns the payload, so it can let go of it as soon as it has been decoded.
using Handler = std::function<Result(const InvocationContext&, std::string payload)>;

// A response sent to the caller as it is written (the Runtime API's streaming mode). Write
// gathers bytes and sends them once 64 KiB have gathered; Flush sends what has gathered at
// once, as one chunk. Both say false once the stream cannot go on (its connection failed);
// what follows is then dropped, and the failure ends the serving once the handler returns.
class ResponseStream {
 public:
  [[nodiscard]] virtual bool Write(std::string_view bytes) = 0;
  [[nodiscard]] virtual bool Flush() = 0;
  // Before the first bytes go: the Content-Type they are sent as, application/octet-stream
  // unless said (an HTTP front reads kHttpIntegrationType's prelude); false once begun.
  // `type` must outlive the stream, as a constant does.
  virtual bool SetContentType(std::string_view type) {
    (void)type;
    return false;
  }

 protected:
  ~ResponseStream() = default;
};

// A handler that streams its response: what it writes reaches the caller as it flushes.
// The Error it returns fails the invocation: as Handler's does when nothing has been sent
// yet, and otherwise in the stream's trailers, after what was sent.
using StreamingHandler =
    std::function<std::expected<void, Error>(const InvocationContext&, std::string payload, ResponseStream& stream)>;

}  // namespace lambda
