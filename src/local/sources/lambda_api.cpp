#include "local/sources/lambda_api.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "local/core/limits.hpp"
#include "local/core/words.hpp"
#include "local/sources/listener.hpp"

namespace local::sources {

LambdaApi::LambdaApi(const Surroundings& surroundings) : s_(surroundings) {}

LambdaApi::~LambdaApi() {
  front_.reset();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::expected<void, core::Error> LambdaApi::Listen() {
  auto listening = ListenOn(s_.options.listen_host, s_.options.listen_port, "--listen");
  if (!listening) return std::unexpected(listening.error());
  listen_fd_ = listening->fd;
  port_ = listening->port;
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
      api::LambdaRefusals(), [this] {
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
