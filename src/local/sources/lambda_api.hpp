// The Lambda API on --listen: the control plane and the Invoke API, through the front's
// connections on the event loops.
#pragma once

#include <memory>

#include "local/api/api.hpp"
#include "local/api/front.hpp"
#include "local/sources/source.hpp"

namespace local::sources {

class LambdaApi final : public Source {
 public:
  explicit LambdaApi(const Surroundings& surroundings);
  ~LambdaApi() override;
  LambdaApi(const LambdaApi&) = delete;
  LambdaApi& operator=(const LambdaApi&) = delete;

  std::expected<void, core::Error> Listen() override;
  std::uint16_t port() const override { return port_; }
  void Start(api::Functions& functions) override;
  // New callers are refused at once; those connected get their answers. The control
  // plane's operation in hand ends, and those waiting are told the service stops.
  void Stop() override;
  void Drain() override;

 private:
  Surroundings s_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<api::Api> api_;
  std::unique_ptr<api::Front> front_;
};

}  // namespace local::sources
