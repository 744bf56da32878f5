// The configuration operations of the Lambda API for the one function served, so that SDK
// code sets it up as it would on AWS: the event invoke configuration (Put, Update, Get,
// Delete, List), GetFunction, GetFunctionConfiguration, ListFunctions and
// UpdateFunctionConfiguration (timeout, memory, environment, dead-letter target).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "local/api/invoke.hpp"
#include "local/async/queue.hpp"
#include "local/core/error.hpp"
#include "local/core/identity.hpp"

namespace local::api {

// What UpdateFunctionConfiguration may change.
struct FunctionSettings {
  double timeout_seconds = 3;
  int memory_mb = 128;
  std::vector<std::pair<std::string, std::string>> variables;  // the user's own
  std::string last_modified;                                   // ISO 8601
};

class ControlApi {
 public:
  using Apply = std::function<std::expected<void, core::Error>(const FunctionSettings&)>;
  ControlApi(core::FunctionIdentity function, async::Queue& async, FunctionSettings settings, Apply apply)
      : function_(std::move(function)), async_(async), settings_(std::move(settings)), apply_(std::move(apply)) {}

  // The answer when the request is one of its operations; nullopt when it is not.
  [[nodiscard]] std::optional<Outcome> Handle(const http::ServerRequest& req);

 private:
  [[nodiscard]] Outcome EventInvokeConfig(const http::ServerRequest& req, bool list);
  [[nodiscard]] Outcome FunctionConfiguration(const http::ServerRequest& req, bool whole);
  [[nodiscard]] std::string ConfigurationJson();
  [[nodiscard]] std::string EventConfigJson(const async::AsyncConfig& config) const;

  const core::FunctionIdentity function_;
  async::Queue& async_;
  std::mutex mu_;
  FunctionSettings settings_;
  Apply apply_;
};

// An ISO 8601 time as Lambda writes LastModified: 2026-12-21T12:00:00.000+0000.
[[nodiscard]] std::string LastModifiedNow();

}  // namespace local::api
