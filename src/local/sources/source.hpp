// A way invocations come in to the functions: the Lambda API's front, and each event
// source after it (an HTTP front, a queue's poller, a schedule). Each is a file of this
// room and one row of the table in sources.cpp, under the option that asks for it; the
// service listens, starts and stops every one in the table's order, and none holds more
// of the service than what it is made with here and the functions it is started on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/api/functions.hpp"
#include "local/config/options.hpp"
#include "local/config/template.hpp"
#include "local/core/error.hpp"
#include "local/environment/log.hpp"
#include "local/loop/loop.hpp"

namespace local::sources {

// What every source is made with.
struct Surroundings {
  const config::Options& options;
  loop::Loops& loops;
  environment::Log& log;
  // The --template as the service read it at its start, once for every reader; none without one.
  const std::optional<config::Template>& loaded;
};

class Source {
 public:
  virtual ~Source() = default;
  // Takes what it listens on, before any function runs, so that an address in use stops
  // the start before anything has run.
  [[nodiscard]] virtual std::expected<void, core::Error> Listen() { return {}; }
  // The port it listens on; 0 when it listens on none.
  [[nodiscard]] virtual std::uint16_t port() const { return 0; }
  // Once it listens: what it took goes into the options the functions are made with (the
  // port of an address that asked for a free one).
  virtual void Bound(config::Options& options) const { (void)options; }
  // Lines for the start's banner: where it serves what of `functions`.
  [[nodiscard]] virtual std::vector<std::string> Banner(api::Functions& functions) const {
    (void)functions;
    return {};
  }
  // From now on it hands invocations to `functions`' invokers (each function's context
  // names its own), as every source does: an InvokeRequest made by Invoker::Make, its
  // outcome through the callback.
  virtual void Start(api::Functions& functions) = 0;
  // Takes nothing new; what it has in hand still gets its answer.
  virtual void Stop() = 0;
  // Once the functions have stopped: what is still on its way goes, within a bound.
  virtual void Drain() {}
};

// The sources the options ask for, in the order they start: the Lambda API first, always.
[[nodiscard]] std::vector<std::unique_ptr<Source>> SourcesFor(const Surroundings& surroundings);

}  // namespace local::sources
