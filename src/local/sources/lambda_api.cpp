#include "local/sources/lambda_api.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "http/address.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"

namespace local::sources {

LambdaApi::LambdaApi(const Surroundings& surroundings) : s_(surroundings) {}

LambdaApi::~LambdaApi() {
  front_.reset();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::expected<void, core::Error> LambdaApi::Listen() {
  const config::Options& o = s_.options;
  const auto addr = http::LiteralAddress(o.listen_host, o.listen_port);
  if (!addr) {
    return std::unexpected(
        core::Error{core::ErrorKind::kUsage, "--listen wants an IP address, not \"" + o.listen_host + "\""});
  }
  listen_fd_ = socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listen_fd_ >= 0) setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || bind(listen_fd_, addr->get(), addr->length) != 0 || listen(listen_fd_, 128) != 0) {
    const int err = errno;
    // Mostly another service of the same port: any free one will do.
    const std::string hint = err == EADDRINUSE ? " (another service has it: --listen " + o.listen_host + ":0 "
                                                 "takes a free port, and the banner says which)"
                                               : "";
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot listen on " + o.listen_host + ":" +
                                                                     std::to_string(o.listen_port) + ": " +
                                                                     std::strerror(err) + hint});
  }
  http::SocketAddress bound = *addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
  port_ = bound.port();
  return {};
}

void LambdaApi::Start(api::Functions& functions) {
  api_ = std::make_unique<api::Api>(functions);
  front_ = std::make_unique<api::Front>(
      s_.loops, listen_fd_,
      // One whole request: answered at once, or later from whichever thread has the
      // outcome (an invocation).
      [this](http::ServerRequest req, api::Send send, const api::Front::Respond& respond) {
        api::Outcome out = api_->Handle(std::move(req), std::move(send), respond);
        if (!out.pending) respond(std::move(out));
      },
      core::kCreateRequestMax, [](const http::ServerRequest& head) { return api::RuleOf(head).limit; },
      // Room for the environments a reserved concurrency allows; one that scales meets the
      // descriptor limit as callers do, and waits for one.
      api::ConnectionBound(std::min(s_.options.concurrency.value_or(1), core::kEnvironmentsRoomFor)),
      [this] {
        s_.log.Line(core::OutOfDescriptorsLine());
      });
  front_->Start();
}

void LambdaApi::Stop() {
  if (!front_) return;
  front_->Stop();
  api_->Stop();
  close(listen_fd_);
  listen_fd_ = -1;
}

void LambdaApi::Drain() {
  // Every answer is on its way; what is still open when its linger is over closes.
  if (front_) front_->Drain(std::chrono::milliseconds(core::kLingerMs + 1000));
}

}  // namespace local::sources
