// The HTTP fronts on --api: the template's Api (REST) and HttpApi events, each route a
// request's way to its function as API Gateway's Lambda proxy integration takes it, and
// the functions' URLs. A request is read by the front's connections, made into the proxy
// event (gateway/proxy_event.hpp), handed to the function's Invoker, and the function's
// answer mapped back (gateway/proxy_answer.hpp); what the front answers itself is worded
// as API Gateway or Lambda's URLs word it (gateway/faults.hpp), and why is logged.
//
// Bounds: a request's body 10 MB, as API Gateway's; its request line and field values
// 10,240 bytes; its event at most the 6 MB a synchronous invocation takes; connections as
// the Lambda API's front bounds them; a route's integration timeout, 29 s for a REST API and
// 30 s for an HTTP API unless the template says less, after which the caller is answered
// and the invocation runs on to its own end.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local/api/front.hpp"
#include "local/config/template.hpp"
#include "local/config/watcher.hpp"
#include "local/gateway/authorizer.hpp"
#include "local/gateway/route_table.hpp"
#include "local/gateway/sigv4.hpp"
#include "local/sources/source.hpp"

namespace local::sources {

class Gateway final : public Source {
 public:
  explicit Gateway(const Surroundings& surroundings);
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::expected<void, core::Error> Listen() override;
  std::uint16_t port() const override { return port_; }
  void Bound(config::Options& options) const override;
  std::vector<std::string> Banner(api::Functions& functions) const override;
  void Start(api::Functions& functions) override;
  void Stop() override;
  void Drain() override;

  // The template's APIs, each with its routes, as one request sees them.
  struct Api {
    config::TemplateApi api;
    std::string id;  // ten letters and digits, from the logical id, as API Gateway's are
    std::vector<config::TemplateRoute> routes;
    gateway::RouteTable table;
  };
  using Apis = std::vector<Api>;
  struct Exchange;  // one request on its way

 private:
  void Handle(http::ServerRequest request, api::Send send, const api::Front::Respond& respond);
  // The route's authorizer first, then (allowed) Run.
  void Authorize(const std::shared_ptr<Exchange>& x, const gateway::Authorizer& a);
  // The function's invocation, and its answer mapped back.
  void Run(const std::shared_ptr<Exchange>& x);
  // Reloads the routes under --watch.
  void Load();
  // A template's APIs and routes; kUsage for one that cannot be served.
  [[nodiscard]] static std::expected<std::shared_ptr<const Apis>, core::Error> ApisOf(const config::Template& loaded);

  Surroundings s_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  api::Functions* functions_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<const Apis> apis_;  // under mu_: swapped whole when the template changes
  std::unique_ptr<config::Watcher> watcher_;
  std::unique_ptr<api::Front> front_;
  gateway::Credentials credentials_;
  gateway::DecisionCache cache_;
};

}  // namespace local::sources
