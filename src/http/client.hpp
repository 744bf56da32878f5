// A small HTTP/1.1 client for the one peer the runtime talks to: one persistent
// connection, requests written in one gathered write, replies read with the limits of
// message.hpp.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "echo_lambda/http/address.hpp"
#include "echo_lambda/http/message.hpp"

namespace http {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<Error> body_error;  // the head arrived but the body did not

  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const { return FindField(headers, name); }
};

struct Request {
  std::string_view method;
  std::string_view target;  // origin form: "/path"
  std::vector<Header> headers;
  std::optional<std::string_view> body;  // sent with chunked transfer coding when present
  bool resend_on_stale = false;          // see Client::Send
};

class Client {
 public:
  Client(Endpoint endpoint, Limits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads its reply on the persistent connection, opening one when
  // there is none. A request is sent once; with resend_on_stale, a request that went out on
  // a reused connection the peer had already closed, with no byte of reply received, goes
  // once more on a new connection. Errors are faults before the head was complete.
  [[nodiscard]] std::expected<Reply, Error> Send(const Request& request);

  // A request whose body goes as it is made: BeginStream sends the head (the body in the
  // chunked coding; request.body is not read), StreamPiece one chunk of it at once, and
  // FinishStream the last chunk with `trailers`, then reads the reply. A fault ends the
  // connection, and the stream with it.
  [[nodiscard]] std::expected<void, Error> BeginStream(const Request& request);
  [[nodiscard]] std::expected<void, Error> StreamPiece(std::string_view bytes);
  [[nodiscard]] std::expected<Reply, Error> FinishStream(const std::vector<Header>& trailers);

  [[nodiscard]] const Endpoint& endpoint() const noexcept { return endpoint_; }

 private:
  enum class Attempt : std::uint8_t { kDone, kStale };
  std::expected<Attempt, Error> SendOnce(const Request& request, bool reused, Reply& reply);
  // True when written; false when a reused connection turned out closed.
  std::expected<bool, Error> WriteRequest(const Request& request, bool reused);
  // The final reply's head, after any interim ones; kStale as SendOnce has it.
  std::expected<Attempt, Error> ReadHead(bool written, bool reused, ResponseHead& parsed);
  std::expected<void, Error> Connect();
  std::expected<void, Error> ReadBody(const ResponseHead& head, Reply& reply, bool& keep_alive);
  // The reply whose head is `parsed`: its fields and body; the connection goes unless it
  // is kept alive and the body came whole.
  void TakeReply(const ResponseHead& parsed, Reply& reply);
  // Reads more bytes into in_; 0 at end of stream.
  // `begun`: part of the reply has come, so the rest must come within the stall limit.
  std::expected<std::size_t, Error> Fill(bool begun);
  // Once a reply has begun, the whole of it has Limits::stall_ms from its first byte: each
  // read waits at most what is left of that (kStalled once none is), however the bytes
  // trickle. Paced before every read of a reply that has begun; Finished when it has come.
  [[nodiscard]] std::expected<void, Error> Pace();
  [[nodiscard]] Error Overdue() const;  // the fault of a reply that did not come whole in time
  void Finished();
  // A failed read as a fault: kStalled when the receive time-out passed.
  [[nodiscard]] std::expected<std::size_t, Error> ReadFault(SystemError error) const;
  void Disconnect();
  // Writes every byte of `iov` on the open connection; a fault ends it.
  std::expected<void, Error> WriteStream(iovec* iov, int count);

  Endpoint endpoint_;
  Limits limits_;
  int fd_ = -1;
  ReceiveBuffer in_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // when the reply under way must be whole
  int wait_ms_ = 0;  // the receive time-out the socket has now
};

}  // namespace http
