#include "local/sources/gateway.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <utility>

#include "local/api/aliases.hpp"
#include "local/api/context.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/core/sha256.hpp"
#include "local/core/words.hpp"
#include "local/gateway/faults.hpp"
#include "local/gateway/function_url.hpp"
#include "local/gateway/proxy_answer.hpp"
#include "local/gateway/proxy_event.hpp"
#include "local/gateway/sigv4.hpp"
#include "local/sources/listener.hpp"

namespace local::sources {
namespace {

using gateway::Fault;
using gateway::FrontKind;

// API Gateway's limit of a request's payload.
constexpr std::size_t kApiBodyMax = 10 * 1024 * 1024;

api::Outcome OutcomeOf(gateway::Response r) {
  api::Outcome out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  return out;
}

// What the --api front answers before a request reaches a route: in an HTTP API's words,
// the fronts' most general.
const api::Refusals& GatewayRefusals() {
  static constexpr api::Refusals kGateway = {
      [](std::string_view) { return OutcomeOf(gateway::FaultResponse(FrontKind::kHttp, Fault::kBadRequest)); },
      [](std::string_view) { return OutcomeOf(gateway::FaultResponse(FrontKind::kHttp, Fault::kRequestTimeout)); },
      [](const http::ServerRequest&) { return OutcomeOf(gateway::FaultResponse(FrontKind::kHttp, Fault::kTooLarge)); },
      [] { return OutcomeOf(gateway::FaultResponse(FrontKind::kHttp, Fault::kThrottled)); },
  };
  return kGateway;
}

// API Gateway's ids are ten letters and digits; these come from the logical id, so they
// stay the same from start to start.
std::string ApiIdOf(std::string_view logical_id) {
  return gateway::UrlIdOf(std::string("api:") + std::string(logical_id)).substr(0, 10);
}

std::string HostOf(const http::ServerRequest& request) {
  std::string host(request.Find("Host").value_or(""));
  if (const std::size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    host.resize(colon);
  }
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return host;
}

// Where a request goes once it is known: the function, how its event is written and its
// answer read, and how the front words its own answers.
struct Target {
  std::shared_ptr<api::Context> context;  // what runs: $LATEST, or the version an alias names
  std::string arn;                        // as the runtime is told it was invoked
  FrontKind kind = FrontKind::kHttp;
  bool v2 = true;
  std::string route;  // "GET /items/{id}" for the log
  int timeout_ms = 0;
  const gateway::Cors* cors = nullptr;
};

// One request on its way: answered once, by the function's end or by the integration
// timeout, whichever is first.
struct Exchange {
  api::Front::Respond respond;
  std::atomic<bool> answered{false};
  bool Answer(api::Outcome out) {
    if (answered.exchange(true)) return false;
    respond(std::move(out));
    return true;
  }
};

}  // namespace

Gateway::Gateway(const Surroundings& surroundings) : s_(surroundings) {
  // The credentials AWS_IAM URLs are signed with: the service's own, as a client finds them.
  for (const auto& [name, into] : {std::pair{"AWS_ACCESS_KEY_ID", &credentials_.access_key},
                                   std::pair{"AWS_SECRET_ACCESS_KEY", &credentials_.secret_key},
                                   std::pair{"AWS_SESSION_TOKEN", &credentials_.session_token}}) {
    if (const char* value = std::getenv(name)) *into = value;
  }
}

Gateway::~Gateway() {
  watcher_.reset();
  front_.reset();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::expected<void, core::Error> Gateway::Listen() {
  auto listening = ListenOn(*s_.options.api_host, s_.options.api_port, "--api");
  if (!listening) return std::unexpected(listening.error());
  listen_fd_ = listening->fd;
  port_ = listening->port;
  // The routes are the template's: one that cannot be read stops the start here.
  if (s_.options.template_path) {
    auto loaded = config::LoadTemplate(*s_.options.template_path,
                                       {s_.options.region, s_.options.account, s_.options.parameter_overrides});
    if (!loaded) return std::unexpected(loaded.error());
    auto apis = std::make_shared<Apis>();
    for (const config::TemplateApi& a : loaded->apis) {
      Api api{a, ApiIdOf(a.id), {}, {}};
      std::vector<gateway::Route> table;
      for (const config::TemplateRoute& r : loaded->routes) {
        if (r.api != a.id) continue;
        if (r.path != "$default" && !gateway::IsRoutePath(r.path)) {
          return std::unexpected(core::Error{core::ErrorKind::kUsage, "the template's event " + r.event + " of " +
                                                                          r.function + " has a Path, " + r.path +
                                                                          ", that API Gateway does not take"});
        }
        api.routes.push_back(r);
        table.push_back({r.method, r.path});
      }
      api.table = gateway::RouteTable(std::move(table));
      apis->push_back(std::move(api));
    }
    apis_ = std::move(apis);
  } else {
    apis_ = std::make_shared<Apis>();
  }
  return {};
}

void Gateway::Bound(config::Options& options) const { options.api_port = port_; }

std::vector<std::string> Gateway::Banner(api::Functions& functions) const {
  std::vector<std::string> lines;
  const std::string host = s_.options.api_host->find(':') != std::string::npos ? "[" + *s_.options.api_host + "]"
                                                                                 : *s_.options.api_host;
  const std::string base = "http://" + host + ":" + std::to_string(port_);
  std::shared_ptr<const Apis> apis;
  {
    std::lock_guard lock(mu_);
    apis = apis_;
  }
  for (const Api& api : *apis) {
    const std::string stage = api.api.stage == "$default" ? "" : "/" + api.api.stage;
    for (const config::TemplateRoute& r : api.routes) {
      const std::string method = r.path == "$default" ? "ANY" : r.method;
      const std::string path = r.path == "$default" ? "/*" : r.path;
      std::string line = method;
      line.append(" ").append(base).append(stage).append(path).append(" -> ").append(r.function);
      line.append(api.api.kind == config::TemplateApi::Kind::kRest ? " (REST API " : " (HTTP API ").append(api.api.id);
      line.append(", payload ").append(r.payload_version).append(")");
      lines.push_back(std::move(line));
    }
  }
  for (const auto& context : functions.All()) {
    std::lock_guard lock(context->mu);
    for (const auto& [qualifier, url] : context->urls) {
      lines.push_back("URL " + gateway::UrlOf(url.id, s_.options.region, port_) + " (also " + base +
                      std::string(gateway::kUrlPathPrefix) + url.id + "/) -> " + context->function.name +
                      (qualifier.empty() ? "" : ":" + qualifier) + " (" + url.auth_type + ", " + url.invoke_mode + ")");
    }
  }
  return lines;
}

void Gateway::Start(api::Functions& functions) {
  functions_ = &functions;
  front_ = std::make_unique<api::Front>(
      s_.loops, listen_fd_,
      [this](const http::ServerRequest& req, const api::Send&, const api::Front::Respond& respond) { Handle(req, respond); },
      kApiBodyMax, [](const http::ServerRequest&) { return kApiBodyMax; },
      api::ConnectionBound(std::min(s_.options.concurrency.value_or(1), core::kEnvironmentsRoomFor)),
      GatewayRefusals(), [this] { s_.log.Line(core::OutOfDescriptorsLine()); });
  front_->Start();
  if (s_.options.watch && s_.options.template_path) {
    auto started = config::Watcher::Start({std::filesystem::absolute(*s_.options.template_path).string()},
                                          [this](const std::string&) { Load(); });
    if (started) watcher_ = std::move(*started);
  }
}

void Gateway::Load() {
  // The same reading as at the start, with what it may refuse logged rather than stopping.
  const std::string& path = *s_.options.template_path;
  auto loaded = config::LoadTemplate(path, {s_.options.region, s_.options.account, s_.options.parameter_overrides});
  if (!loaded) {
    s_.log.Line(core::RoutesNotReloadedLine(path, loaded.error().message));
    return;
  }
  auto apis = std::make_shared<Apis>();
  std::size_t count = 0;
  for (const config::TemplateApi& a : loaded->apis) {
    Api api{a, ApiIdOf(a.id), {}, {}};
    std::vector<gateway::Route> table;
    for (const config::TemplateRoute& r : loaded->routes) {
      if (r.api != a.id || (r.path != "$default" && !gateway::IsRoutePath(r.path))) continue;
      api.routes.push_back(r);
      table.push_back({r.method, r.path});
      ++count;
    }
    api.table = gateway::RouteTable(std::move(table));
    apis->push_back(std::move(api));
  }
  {
    std::lock_guard lock(mu_);
    apis_ = std::move(apis);
  }
  s_.log.Line(core::RoutesReloadedLine(path, count));
}

void Gateway::Stop() {
  watcher_.reset();
  if (!front_) return;
  front_->Stop();
  close(listen_fd_);
  listen_fd_ = -1;
}

void Gateway::Drain() {
  if (front_) front_->Drain(std::chrono::milliseconds(core::kLingerMs + 1000));
}

void Gateway::Handle(const http::ServerRequest& request, const api::Front::Respond& respond) {
  const std::string target = request.target;
  const std::size_t q = target.find('?');
  std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  const std::string host = HostOf(request);
  const auto answer = [&](FrontKind kind, Fault fault) { respond(OutcomeOf(gateway::FaultResponse(kind, fault))); };
  if (path.empty() || path.front() != '/') return answer(FrontKind::kHttp, Fault::kBadRequest);

  Target to;
  gateway::Facts facts;
  const std::string request_id = core::NewRequestId();
  facts.request_id = request_id;
  facts.time = std::chrono::system_clock::now();
  facts.account = s_.options.account;
  facts.domain_name = host;
  std::string url_id(gateway::UrlIdInHost(host));
  // The path a signature covers: the one the caller sent, its URL prefix too.
  const std::string path_as_sent = path;
  std::string iam;
  if (url_id.empty() && path.starts_with(gateway::kUrlPathPrefix)) {
    const std::size_t end = std::min(path.find('/', gateway::kUrlPathPrefix.size()), path.size());
    url_id = path.substr(gateway::kUrlPathPrefix.size(), end - gateway::kUrlPathPrefix.size());
    path = end == path.size() ? "/" : path.substr(end);
    if (url_id.empty()) return answer(FrontKind::kUrl, Fault::kNoRoute);
  }

  std::optional<gateway::Match> match;
  std::shared_ptr<const Apis> apis;
  const Api* api = nullptr;
  gateway::FunctionUrl url;
  if (!url_id.empty()) {
    // A function URL: the function (or alias) whose URL has this id.
    std::shared_ptr<api::Context> latest;
    std::string qualifier;
    for (const auto& context : functions_->All()) {
      std::lock_guard lock(context->mu);
      for (const auto& [q_name, u] : context->urls) {
        if (u.id != url_id) continue;
        latest = context;
        qualifier = q_name;
        url = u;
      }
      if (latest) break;
    }
    if (!latest) return answer(FrontKind::kUrl, Fault::kNoRoute);
    to.kind = FrontKind::kUrl;
    to.context = latest;
    to.arn = latest->function.arn;
    if (!qualifier.empty()) {
      const auto version = api::VersionThrough(*latest, qualifier);
      if (version && *version != "$LATEST") to.context = functions_->FindVersion(latest->function.name, *version);
      to.arn += ":" + qualifier;
    }
    if (!to.context) return answer(FrontKind::kUrl, Fault::kNoRoute);
    to.route = "the URL of " + latest->function.name + (qualifier.empty() ? "" : ":" + qualifier);
    if (url.cors) to.cors = &*url.cors;
    if (url.auth_type == "AWS_IAM") {
      const std::string why = gateway::CheckSignature({request.method, path_as_sent, query, request.headers, request.body},
                                                      credentials_, s_.options.region, "lambda", facts.time);
      if (!why.empty()) {
        s_.log.Line(core::FrontAnsweredLine(request_id, to.route, 403, why));
        return answer(FrontKind::kUrl, Fault::kForbidden);
      }
      iam = "{\"iam\":{\"accessKey\":\"" + credentials_.access_key + "\",\"accountId\":\"" + s_.options.account +
            "\",\"callerId\":\"" + credentials_.access_key + "\",\"cognitoIdentity\":null,\"principalOrgId\":null," +
            "\"userArn\":\"arn:aws:iam::" + s_.options.account + ":root\",\"userId\":\"" + s_.options.account + "\"}}";
      facts.authorizer = iam;
    }
    facts.api_id = url.id;
    facts.stage = "$default";
    facts.resource = "$default";
    facts.route_key = "$default";
    facts.url = true;
  } else {
    {
      std::lock_guard lock(mu_);
      apis = apis_;
    }
    // The API a request is for: the one its Host names (ID.execute-api....), else the first
    // whose stage its path begins with, else the first whose stage is $default, as each
    // API's own URL would take it.
    const Api* chosen = nullptr;
    std::string rest_of = path;
    const std::size_t execute = host.find(".execute-api.");
    for (const bool named : {true, false}) {
      for (const Api& a : *apis) {
        if (chosen != nullptr) break;
        if (execute != std::string::npos && host.substr(0, execute) != a.id) continue;
        if (a.api.stage == "$default") {
          if (!named) chosen = &a;
          continue;
        }
        const std::string prefix = "/" + a.api.stage;
        if (named && (path == prefix || path.starts_with(prefix + "/"))) {
          chosen = &a;
          rest_of = path == prefix ? "/" : path.substr(prefix.size());
        }
      }
    }
    if (chosen != nullptr) {
      const Api& a = *chosen;
      const FrontKind kind = a.api.kind == config::TemplateApi::Kind::kRest ? FrontKind::kRest : FrontKind::kHttp;
      if (a.api.cors && gateway::IsPreflight(request.method, request.headers)) {
        // Answered by the API itself, route or none.
        api::Outcome out;
        out.status = 204;
        out.headers = gateway::PreflightFields(*a.api.cors, request.headers);
        return respond(std::move(out));
      }
      match = a.table.Find(request.method, rest_of);
      api = &a;
      to.kind = kind;
    }
    if (!match) return answer(chosen != nullptr ? to.kind : FrontKind::kHttp, Fault::kNoRoute);
    const config::TemplateRoute& route = api->routes[match->route];
    to.context = functions_->Find(route.function);
    if (!to.context) {
      s_.log.Line(core::FrontAnsweredLine(request_id, route.event, 500, "no function " + route.function + " is served"));
      return answer(to.kind, Fault::kFunctionError);
    }
    to.arn = to.context->function.arn;
    to.v2 = route.payload_version == "2.0";
    to.timeout_ms = route.timeout_ms;
    to.route = route.path == "$default" ? "$default" : route.method + " " + route.path;
    if (api->api.cors) to.cors = &*api->api.cors;
    facts.api_id = api->id;
    facts.stage = api->api.stage;
    facts.resource = route.path;
    facts.route_key = to.route;
    facts.stage_variables = &api->api.stage_variables;
    facts.path_parameters = &match->parameters;
  }
  if (to.cors != nullptr && gateway::IsPreflight(request.method, request.headers)) {
    api::Outcome out;
    out.status = 204;
    out.headers = gateway::PreflightFields(*to.cors, request.headers);
    return respond(std::move(out));
  }
  const std::string_view content_type = request.Find("Content-Type").value_or("");
  facts.base64 = to.kind == FrontKind::kRest ? gateway::IsBinaryType(content_type, api->api.binary_media_types)
                                             : !gateway::IsTextBody(content_type, request.body);
  const gateway::Request view{request.method, path, query, request.headers, request.body, "127.0.0.1"};
  environment::InvokeRequest invoke;
  invoke.id = request_id;
  invoke.function_arn = to.arn;
  invoke.payload = to.v2 ? gateway::EventV2(view, facts) : gateway::EventV1(view, facts);
  const FrontKind kind = to.kind;
  if (invoke.payload.size() > core::kSyncPayloadLimit) {
    s_.log.Line(core::FrontAnsweredLine(request_id, to.route, gateway::FaultResponse(kind, Fault::kFunctionError).status,
                                        "the event is " + std::to_string(invoke.payload.size()) +
                                            " bytes, over the 6291456 a synchronous invocation takes"));
    return answer(kind, Fault::kFunctionError);
  }
  auto inv = environment::Invoker::Make(std::move(invoke));
  auto exchange = std::make_shared<Exchange>();
  exchange->respond = respond;
  // What the answer needs once the request has gone: copies, not views.
  std::optional<gateway::Cors> cors = to.cors != nullptr ? std::optional(*to.cors) : std::nullopt;
  gateway::Fields asked = request.headers;
  const bool v2 = to.v2 || kind == FrontKind::kUrl;
  const std::string route = to.route;
  environment::Log& log = s_.log;
  // An HTTP API names its request in Apigw-Requestid, a REST API and a URL in x-amzn-RequestId.
  const char* id_field = kind == FrontKind::kHttp ? "Apigw-Requestid" : "x-amzn-RequestId";
  const auto finish = [exchange, cors = std::move(cors), asked = std::move(asked), request_id,
                       id_field](gateway::Response r) {
    if (cors) gateway::AddAnswerFields(*cors, asked, r.headers);
    r.headers.emplace_back(id_field, request_id);
    (void)exchange->Answer(OutcomeOf(std::move(r)));
  };
  const auto refuse = [finish, &log, route, request_id, kind](Fault fault, const std::string& why) {
    gateway::Response r = gateway::FaultResponse(kind, fault);
    log.Line(core::FrontAnsweredLine(request_id, route, r.status, why));
    finish(std::move(r));
  };
  // The integration's own limit, when the function may run longer than it.
  if (to.timeout_ms > 0) {
    double function_timeout = 0;
    {
      std::lock_guard lock(to.context->mu);
      function_timeout = to.context->settings.timeout_seconds;
    }
    if (function_timeout * 1000 > to.timeout_ms) {
      loop::Loop& loop = s_.loops.Pick();
      const int ms = to.timeout_ms;
      loop.Post([&loop, ms, refuse, exchange] {
        loop.After(std::chrono::milliseconds(ms), [refuse, exchange, ms] {
          if (!exchange->answered.load()) {
            refuse(Fault::kTimeout, "the integration timed out after " + std::to_string(ms) + " ms");
          }
        });
      });
    }
  }
  to.context->invoker().Invoke(
      inv, environment::Invoker::Kind::kSync,
      [inv, refuse, finish, v2](std::expected<void, core::Error> ran) {
        if (!ran) {
          switch (ran.error().kind) {
            case core::ErrorKind::kBusy:
              return refuse(Fault::kThrottled, "the function is at its concurrency");
            case core::ErrorKind::kStopping:
              return refuse(Fault::kStopping, "the service is stopping");
            default:
              return refuse(Fault::kFunctionError, ran.error().message);
          }
        }
        switch (inv->ending) {
          case environment::Ending::kResponse:
            break;
          case environment::Ending::kTimeout:
            return refuse(Fault::kTimeout, "the function timed out");
          case environment::Ending::kAborted:
            return refuse(Fault::kStopping, "the service stopped before the invocation ended");
          default:
            return refuse(Fault::kFunctionError, "the function failed: " + inv->body.substr(0, 512));
        }
        auto mapped = gateway::ResponseOf(inv->body, v2 ? gateway::Format::kV2 : gateway::Format::kV1);
        if (!mapped) return refuse(Fault::kMalformedAnswer, "malformed answer: " + mapped.error());
        finish(std::move(*mapped));
      });
}

}  // namespace local::sources
