#include "local/sources/gateway.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "http/address.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "local/api/aliases.hpp"
#include "local/api/context.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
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

// API Gateway's limits of a request's payload, and of its request line and field values.
constexpr std::size_t kApiBodyMax = 10 * 1024 * 1024;
constexpr std::size_t kHeadMost = 10240;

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

// A preflight's answer, which the front gives itself.
api::Outcome Preflight(const gateway::Cors& cors, const http::ServerRequest& request) {
  api::Outcome out;
  out.status = 204;
  out.headers = gateway::PreflightFields(cors, request.headers);
  return out;
}

std::string HostOf(const http::ServerRequest& request) {
  std::string host(request.Find("Host").value_or(""));
  if (const std::size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    host.resize(colon);
  }
  return http::Lowered(host);
}

}  // namespace

// One request on its way, owned whole, since its authorizer and its function answer later,
// from other threads: where it goes, what its event says, and the answer, sent once (by
// the function's end or by the integration timeout, whichever is first).
struct Gateway::Exchange {
  http::ServerRequest request;
  api::Front::Respond respond;
  std::atomic<bool> answered{false};
  std::string path;  // as the request line has it (a URL's prefix taken off)
  std::string query, host, request_id;
  std::chrono::system_clock::time_point time;
  // Where it goes.
  FrontKind kind = FrontKind::kHttp;
  std::shared_ptr<api::Context> context;  // what runs: $LATEST, or the version an alias names
  std::string arn;                        // as the runtime is told it was invoked
  bool v2 = true;  // payload format 2.0, as a URL's always is
  std::string route;  // "GET /items/{id}", for the log
  int timeout_ms = 0;
  std::optional<gateway::Cors> cors;
  // What its event says of where it went.
  std::shared_ptr<const Apis> apis;  // holds `api` while the template may change
  const Api* api = nullptr;
  const config::TemplateRoute* template_route = nullptr;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::string api_id, stage;
  bool url = false;
  std::string authorizer;  // requestContext.authorizer, as JSON; empty: none
  bool streamed = false;   // a URL whose InvokeMode is RESPONSE_STREAM
  api::Send send;          // what streams its answer's head and pieces, as they come

  bool Answer(api::Outcome out) {
    if (answered.exchange(true)) return false;
    respond(std::move(out));
    return true;
  }

  [[nodiscard]] gateway::Facts Facts() const {
    gateway::Facts f;
    f.request_id = request_id;
    f.time = time;
    f.api_id = api_id;
    f.domain_name = host;
    f.stage = stage;
    f.url = url;
    f.authorizer = authorizer;
    if (url) {
      f.resource = f.route_key = "$default";
    } else {
      f.resource = template_route->path;
      f.route_key = route;
      f.stage_variables = &api->api.stage_variables;
      f.path_parameters = &parameters;
    }
    return f;
  }

  [[nodiscard]] gateway::Request View() const {
    return {request.method, path, query, request.headers, request.body, request.peer};
  }
};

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
  // The routes are the template's: one that cannot be served stops the start here.
  auto apis = s_.loaded ? ApisOf(*s_.loaded) : std::make_shared<const Apis>();
  if (!apis) return std::unexpected(apis.error());
  apis_ = std::move(*apis);
  return {};
}

std::expected<std::shared_ptr<const Gateway::Apis>, core::Error> Gateway::ApisOf(const config::Template& loaded) {
  auto apis = std::make_shared<Apis>();
  for (const config::TemplateApi& a : loaded.apis) {
    Api api{a, ApiIdOf(a.id), {}, {}};
    std::vector<gateway::Route> table;
    for (const config::TemplateRoute& r : loaded.routes) {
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
  return apis;
}

void Gateway::Bound(config::Options& options) const { options.api_port = port_; }

std::vector<std::string> Gateway::Banner(api::Functions& functions) const {
  std::vector<std::string> lines;
  const std::string base = "http://" + http::Authority(*s_.options.api_host, port_);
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
      [this](http::ServerRequest req, api::Send send, const api::Front::Respond& respond) {
        Handle(std::move(req), std::move(send), respond);
      },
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
  const config::Options& o = s_.options;
  const std::string& path = *o.template_path;
  auto loaded = config::LoadTemplate(path, {o.region, o.account, o.parameter_overrides});
  auto apis = loaded ? ApisOf(*loaded) : std::unexpected(loaded.error());
  if (!apis) {
    s_.log.Line(core::RoutesNotReloadedLine(path, apis.error().message));
    return;
  }
  std::size_t count = 0;
  for (const Api& api : **apis) count += api.routes.size();
  {
    std::lock_guard lock(mu_);
    apis_ = std::move(*apis);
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

void Gateway::Handle(http::ServerRequest request, api::Send send, const api::Front::Respond& respond) {
  auto x = std::make_shared<Exchange>();
  x->respond = respond;
  x->send = std::move(send);
  x->time = std::chrono::system_clock::now();
  x->request_id = core::NewRequestId();
  x->host = HostOf(request);
  const std::size_t q = request.target.find('?');
  x->path = request.target.substr(0, q);
  x->query = q == std::string::npos ? "" : request.target.substr(q + 1);
  x->request = std::move(request);
  const http::ServerRequest& req = x->request;
  const auto answer = [&](FrontKind kind, Fault fault) { respond(OutcomeOf(gateway::FaultResponse(kind, fault))); };
  if (x->path.empty() || x->path.front() != '/') return answer(FrontKind::kHttp, Fault::kBadRequest);
  // API Gateway takes a request line and field values of 10,240 bytes together.
  std::size_t head = req.method.size() + req.target.size();
  for (const auto& field : req.headers) head += field.second.size();
  if (head > kHeadMost) return answer(FrontKind::kHttp, Fault::kHeadTooLarge);

  std::string url_id(gateway::UrlIdInHost(x->host));
  // The path a signature covers: the one the caller sent, its URL prefix too.
  const std::string path_as_sent = x->path;
  if (url_id.empty() && x->path.starts_with(gateway::kUrlPathPrefix)) {
    const std::string& path = x->path;
    const std::size_t end = std::min(path.find('/', gateway::kUrlPathPrefix.size()), path.size());
    url_id = path.substr(gateway::kUrlPathPrefix.size(), end - gateway::kUrlPathPrefix.size());
    x->path = end == path.size() ? "/" : path.substr(end);
    if (url_id.empty()) return answer(FrontKind::kUrl, Fault::kNoRoute);
  }

  const gateway::Authorizer* authorizer = nullptr;
  if (!url_id.empty()) {
    // A function URL: the function (or alias) whose URL has this id.
    std::shared_ptr<api::Context> latest;
    std::string qualifier;
    gateway::FunctionUrl url;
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
    x->kind = FrontKind::kUrl;
    x->context = latest;
    x->arn = latest->function.arn;
    if (!qualifier.empty()) {
      const auto version = api::VersionThrough(*latest, qualifier);
      if (version && *version != "$LATEST") x->context = functions_->FindVersion(latest->function.name, *version);
      x->arn += ":" + qualifier;
    }
    if (!x->context) return answer(FrontKind::kUrl, Fault::kNoRoute);
    x->route = "the URL of " + latest->function.name + (qualifier.empty() ? "" : ":" + qualifier);
    x->cors = url.cors;
    x->url = true;
    x->streamed = url.invoke_mode == "RESPONSE_STREAM";
    x->api_id = url.id;
    x->stage = "$default";
    if (url.auth_type == "AWS_IAM") {
      const std::string why = gateway::CheckSignature({req.method, path_as_sent, x->query, req.headers, req.body},
                                                      credentials_, s_.options.region, "lambda", x->time);
      if (!why.empty()) {
        s_.log.Line(core::FrontAnsweredLine(x->request_id, x->route, 403, why));
        return answer(FrontKind::kUrl, Fault::kForbidden);
      }
      json::Writer w;
      w.BeginObject().Key("iam").BeginObject();
      w.Key("accessKey").String(credentials_.access_key).Key("accountId").String(s_.options.account);
      w.Key("callerId").String(credentials_.access_key).Key("cognitoIdentity").Raw("null");
      w.Key("principalOrgId").Raw("null").Key("userArn").String("arn:aws:iam::" + s_.options.account + ":root");
      w.Key("userId").String(s_.options.account).EndObject().EndObject();
      x->authorizer = w.Take();
    }
  } else {
    {
      std::lock_guard lock(mu_);
      x->apis = apis_;
    }
    // The API a request is for: the one its Host names (ID.execute-api....), else the first
    // whose stage its path begins with, else the first whose stage is $default, as each
    // API's own URL would take it.
    const Api* chosen = nullptr;
    std::string rest_of = x->path;
    const std::size_t execute = x->host.find(".execute-api.");
    for (const bool named : {true, false}) {
      for (const Api& a : *x->apis) {
        if (chosen != nullptr) break;
        if (execute != std::string::npos && x->host.substr(0, execute) != a.id) continue;
        if (a.api.stage == "$default") {
          if (!named) chosen = &a;
          continue;
        }
        const std::string prefix = "/" + a.api.stage;
        if (named && (x->path == prefix || x->path.starts_with(prefix + "/"))) {
          chosen = &a;
          rest_of = x->path == prefix ? "/" : x->path.substr(prefix.size());
        }
      }
    }
    if (chosen == nullptr) return answer(FrontKind::kHttp, Fault::kNoRoute);
    const Api& a = *chosen;
    x->kind = a.api.kind == config::TemplateApi::Kind::kRest ? FrontKind::kRest : FrontKind::kHttp;
    // Answered by the API itself, route or none.
    if (a.api.cors && gateway::IsPreflight(req.method, req.headers)) return respond(Preflight(*a.api.cors, req));
    auto match = a.table.Find(req.method, rest_of);
    if (!match) return answer(x->kind, Fault::kNoRoute);
    const config::TemplateRoute& route = a.routes[match->route];
    x->api = &a;
    x->template_route = &route;
    x->parameters = std::move(match->parameters);
    x->context = functions_->Find(route.function);
    if (!x->context) {
      s_.log.Line(core::FrontAnsweredLine(x->request_id, route.event, 500, "no function " + route.function + " is served"));
      return answer(x->kind, Fault::kFunctionError);
    }
    x->arn = x->context->function.arn;
    x->v2 = route.payload_version == "2.0";
    x->timeout_ms = route.timeout_ms;
    x->route = route.path == "$default" ? "$default" : route.method + " " + route.path;
    // A REST API's Cors answers preflights only: its proxy answers carry what the function
    // sets. An HTTP API's adds its fields to every answer, in place of the function's.
    if (x->kind == FrontKind::kHttp) x->cors = a.api.cors;
    x->api_id = a.id;
    x->stage = a.api.stage;
    for (const gateway::Authorizer& candidate : a.api.authorizers) {
      if (candidate.name == route.authorizer) authorizer = &candidate;
    }
  }
  if (x->cors && gateway::IsPreflight(req.method, req.headers)) return respond(Preflight(*x->cors, req));
  if (authorizer != nullptr) return Authorize(x, *authorizer);
  Run(x);
}

namespace {

// A front's own answer to `x`, logged with why.
void Refuse(Gateway::Exchange& x, environment::Log& log, Fault fault, const std::string& why) {
  gateway::Response r = gateway::FaultResponse(x.kind, fault);
  log.Line(core::FrontAnsweredLine(x.request_id, x.route, r.status, why));
  if (x.cors) gateway::AddAnswerFields(*x.cors, x.request.headers, r.headers);
  (void)x.Answer(OutcomeOf(std::move(r)));
}

}  // namespace

void Gateway::Authorize(const std::shared_ptr<Exchange>& x, const gateway::Authorizer& a) {
  const http::ServerRequest& req = x->request;
  const auto identity = gateway::IdentityOf(a, req.headers, x->query, x->api->api.stage_variables);
  if (!identity) return Refuse(*x, s_.log, Fault::kUnauthorized, "the request has no identity for the authorizer " + a.name);
  const bool v2 = a.payload_version == "2.0";
  const config::TemplateRoute& route = *x->template_route;
  const std::string arn = gateway::ExecuteApiArn(s_.options.region, s_.options.account, x->api_id, x->stage, req.method,
                                                 route.path == "$default" ? x->path : route.path);
  // A REST API's policy is evaluated for each request's ARN, so what is kept is the answer.
  std::string key = x->api_id + "\n" + a.name;
  for (const std::string& i : *identity) key.append("\n").append(i);
  const auto now = gateway::DecisionCache::Clock::now();
  const auto decided = [this, x, &a, arn, v2](const std::string& answer) {
    const gateway::Decision d = gateway::Decide(answer, a.simple_responses && v2, arn);
    switch (d.verdict) {
      case gateway::Verdict::kAllow:
        break;
      case gateway::Verdict::kDeny:
        return Refuse(*x, s_.log, Fault::kForbidden, d.why);
      case gateway::Verdict::kNotAllowed:
        return Refuse(*x, s_.log, Fault::kNotAllowed, d.why);
      case gateway::Verdict::kUnauthorized:
        return Refuse(*x, s_.log, Fault::kUnauthorized, "the authorizer said Unauthorized");
      case gateway::Verdict::kMalformed:
        return Refuse(*x, s_.log, Fault::kAuthorizerFailure, d.why);
    }
    // What the route's function is told of the caller: in format 2.0 the context under
    // "lambda"; in 1.0 its members beside principalId, in one object.
    json::Writer w;
    w.BeginObject();
    if (!d.principal.empty()) w.Key("principalId").String(d.principal);
    if (x->v2 && x->kind == FrontKind::kHttp) w.Key("lambda").Raw(d.context);
    std::string told = w.EndObject().Take();
    if (!(x->v2 && x->kind == FrontKind::kHttp) && d.context != "{}") {
      told = told == "{}" ? d.context : told.substr(0, told.size() - 1) + "," + d.context.substr(1);
    }
    x->authorizer = std::move(told);
    Run(x);
  };
  if (a.ttl_seconds > 0) {
    if (auto kept = cache_.Find(key, now)) return decided(*kept);
  }
  const std::shared_ptr<api::Context> decider = functions_->Find(a.function);
  if (!decider) return Refuse(*x, s_.log, Fault::kAuthorizerFailure, "no function " + a.function + " is served");
  const gateway::Request view = x->View();
  gateway::Facts facts = x->Facts();
  environment::InvokeRequest invoke;
  invoke.function_arn = decider->function.arn;
  if (a.token) {
    invoke.payload = gateway::TokenEvent(identity->front(), arn);
  } else {
    invoke.payload = gateway::RequestEvent(v2 ? gateway::EventV2(view, facts) : gateway::EventV1(view, facts), v2, arn,
                                           *identity);
  }
  auto inv = environment::Invoker::Make(std::move(invoke));
  const int ttl = a.ttl_seconds;
  decider->invoker().Invoke(
      inv, environment::Invoker::Kind::kSync,
      [this, x, inv, decided, key, ttl](std::expected<void, core::Error> ran) {
        if (!ran) return Refuse(*x, s_.log, Fault::kAuthorizerFailure, "the authorizer did not run: " + ran.error().message);
        if (inv->ending == environment::Ending::kFunctionError) {
          // Failing with the message "Unauthorized" is how an authorizer says 401.
          if (inv->body.find("\"Unauthorized\"") != std::string::npos) {
            return Refuse(*x, s_.log, Fault::kUnauthorized, "the authorizer said Unauthorized");
          }
          return Refuse(*x, s_.log, Fault::kAuthorizerFailure, "the authorizer failed: " + inv->body.substr(0, 512));
        }
        if (inv->ending != environment::Ending::kResponse) {
          return Refuse(*x, s_.log, Fault::kAuthorizerFailure, "the authorizer did not answer");
        }
        if (ttl > 0) cache_.Keep(key, inv->body, std::chrono::seconds(ttl), gateway::DecisionCache::Clock::now());
        decided(inv->body);
      });
}

namespace {

// A RESPONSE_STREAM URL's answer on its way: with Lambda's HTTP integration type, the
// stream begins with a JSON prelude (statusCode, headers, cookies) and eight NUL bytes,
// then the body; with any other type it is the body of a 200 of that type. The head goes
// with the first body bytes, the rest in the chunked coding as it comes. Pieces come from
// the runtime's connection and the end from whichever thread ends the invocation, so each
// takes the lock.
struct Streamer {
  static constexpr std::string_view kIntegrationType = "application/vnd.awslambda.http-integration-response";
  static constexpr std::size_t kPreludeMost = 64 * 1024;
  static constexpr std::string_view kDelimiter{"\0\0\0\0\0\0\0\0", 8};

  std::mutex mu;
  std::shared_ptr<Gateway::Exchange> x;
  std::string id_field;
  std::string prelude;  // gathered until its delimiter
  bool begun = false, gone = false, broken = false;
  std::string why;      // of a prelude that cannot be read

  // Under mu: the head and `body`'s first bytes, once the prelude (if any) is read.
  void Begin(gateway::Response head, std::string_view body) {
    if (x->cors) gateway::AddAnswerFields(*x->cors, x->request.headers, head.headers);
    head.headers.emplace_back(id_field, x->request_id);
    api::Outcome part;
    part.status = head.status;
    part.headers = std::move(head.headers);
    part.piece = api::Outcome::Piece::kStreamHead;
    part.body = body.empty() ? std::string() : http::Chunk(body);
    begun = true;
    if (!x->send || x->send(part) == 0) gone = true;
  }

  void Piece(const environment::Invocation& inv, std::string_view bytes) {
    std::lock_guard lock(mu);
    if (gone || broken || bytes.empty()) return;
    if (begun) {
      api::Outcome part;
      part.piece = api::Outcome::Piece::kStreamPart;
      part.body = http::Chunk(bytes);
      if (x->send(part) == 0) gone = true;
      return;
    }
    const std::string_view type = inv.response_type;
    if (type.substr(0, type.find(';')) != kIntegrationType) {
      gateway::Response head;
      head.headers.emplace_back("Content-Type", type.empty() ? "application/octet-stream" : std::string(type));
      return Begin(std::move(head), bytes);
    }
    prelude.append(bytes);
    const std::size_t end = prelude.find(kDelimiter);
    if (end == std::string::npos) {
      if (prelude.size() > kPreludeMost) {
        broken = true;
        why = "the stream's prelude has no delimiter in its first " + std::to_string(kPreludeMost) + " bytes";
      }
      return;
    }
    auto head = gateway::ResponseOf(std::string_view(prelude).substr(0, end), gateway::Format::kV2);
    if (!head || prelude.front() != '{') {
      broken = true;
      why = "the stream's prelude is not a JSON object" + (head ? std::string() : ": " + head.error());
      return;
    }
    head->body.clear();
    const std::string rest = prelude.substr(end + kDelimiter.size());
    prelude.clear();
    Begin(std::move(*head), rest);
  }
};

}  // namespace

namespace {

// The answer to `x` once its invocation has ended: the function's, mapped back, or the
// front's own for an ending that gives none.
void Ended(Gateway::Exchange& x, environment::Log& log, const environment::Invocation& inv, bool v2,
           const char* id_field) {
  switch (inv.ending) {
    case environment::Ending::kResponse:
      break;
    case environment::Ending::kTimeout:
      return Refuse(x, log, Fault::kTimeout, "the function timed out");
    case environment::Ending::kAborted:
      return Refuse(x, log, Fault::kStopping, "the service stopped before the invocation ended");
    default:
      return Refuse(x, log, Fault::kFunctionError, "the function failed: " + inv.body.substr(0, 512));
  }
  auto mapped = gateway::ResponseOf(inv.body, v2 ? gateway::Format::kV2 : gateway::Format::kV1);
  if (!mapped) return Refuse(x, log, Fault::kMalformedAnswer, "malformed answer: " + mapped.error());
  if (x.cors) gateway::AddAnswerFields(*x.cors, x.request.headers, mapped->headers);
  mapped->headers.emplace_back(id_field, x.request_id);
  (void)x.Answer(OutcomeOf(std::move(*mapped)));
}

}  // namespace

void Gateway::Run(const std::shared_ptr<Exchange>& x) {
  environment::InvokeRequest invoke;
  invoke.id = x->request_id;
  invoke.function_arn = x->arn;
  const gateway::Request view = x->View();
  gateway::Facts facts = x->Facts();
  const std::string_view content_type = x->request.Find("Content-Type").value_or("");
  facts.base64 = x->kind == FrontKind::kRest ? gateway::IsBinaryType(content_type, x->api->api.binary_media_types)
                                             : !gateway::IsTextBody(content_type, x->request.body);
  invoke.payload = x->v2 ? gateway::EventV2(view, facts) : gateway::EventV1(view, facts);
  if (invoke.payload.size() > core::kSyncPayloadLimit) {
    return Refuse(*x, s_.log, Fault::kFunctionError,
                  "the event is " + std::to_string(invoke.payload.size()) + " bytes, over the " +
                      std::to_string(core::kSyncPayloadLimit) + " a synchronous invocation takes");
  }
  auto inv = environment::Invoker::Make(std::move(invoke));
  // An HTTP API names its request in Apigw-Requestid, a REST API and a URL in x-amzn-RequestId.
  const char* id_field = x->kind == FrontKind::kHttp ? "Apigw-Requestid" : "x-amzn-RequestId";
  environment::Log& log = s_.log;
  std::shared_ptr<Streamer> streamer;
  if (x->streamed) {
    streamer = std::make_shared<Streamer>();
    streamer->x = x;
    streamer->id_field = id_field;
    inv->on_piece = [streamer, raw = inv.get()](std::string_view piece) { streamer->Piece(*raw, piece); };
  }
  // The integration's own limit, when the function may run longer than it.
  if (x->timeout_ms > 0) {
    double function_timeout = 0;
    {
      std::lock_guard lock(x->context->mu);
      function_timeout = x->context->settings.timeout_seconds;
    }
    if (function_timeout * 1000 > x->timeout_ms) {
      loop::Loop& loop = s_.loops.Pick();
      const int ms = x->timeout_ms;
      loop.Post([&loop, ms, x, &log] {
        loop.After(std::chrono::milliseconds(ms), [x, ms, &log] {
          if (!x->answered.load()) Refuse(*x, log, Fault::kTimeout, "the integration timed out after " + std::to_string(ms) + " ms");
        });
      });
    }
  }
  const bool v2 = x->v2;
  if (!streamer) {
    // Answered as soon as the function has, from the thread that ended it, before its report
    // is written, as a synchronous invocation's caller is.
    inv->answer_now = [weak = std::weak_ptr<Exchange>(x), &log, v2, id_field](environment::Invocation& answered) {
      if (const auto held = weak.lock()) Ended(*held, log, answered, v2, id_field);
    };
  }
  x->context->invoker().Invoke(inv, environment::Invoker::Kind::kSync,
                               [inv, x, &log, v2, id_field, streamer](std::expected<void, core::Error> ran) {
                                 if (streamer) {
                                   std::unique_lock lock(streamer->mu);
                                   if (streamer->begun) {
                                     // Its status has gone: an end that failed only cuts the body short.
                                     if (!ran || inv->ending != environment::Ending::kResponse) {
                                       log.Line(core::FrontAnsweredLine(x->request_id, x->route, 200,
                                                                        "the stream ended early: the function failed"));
                                     }
                                     api::Outcome end;
                                     end.piece = api::Outcome::Piece::kStreamEnd;
                                     end.body = std::string(http::kLastChunk);
                                     lock.unlock();
                                     return (void)x->Answer(std::move(end));
                                   }
                                   if (!streamer->prelude.empty() && !streamer->broken) {
                                     streamer->broken = true;
                                     streamer->why = "the stream ended before its prelude's delimiter";
                                   }
                                   if (streamer->broken) {
                                     const std::string why = streamer->why;
                                     lock.unlock();
                                     return Refuse(*x, log, Fault::kMalformedAnswer, why);
                                   }
                                   // Not streamed (a buffered answer), or a prelude that never ended: read
                                   // as a buffered answer is.
                                   streamer->gone = true;
                                 }
                                 if (!ran) {
                                   switch (ran.error().kind) {
                                     case core::ErrorKind::kBusy:
                                       return Refuse(*x, log, Fault::kThrottled, "the function is at its concurrency");
                                     case core::ErrorKind::kStopping:
                                       return Refuse(*x, log, Fault::kStopping, "the service is stopping");
                                     default:
                                       return Refuse(*x, log, Fault::kFunctionError, ran.error().message);
                                   }
                                 }
                                 if (!x->answered.load()) Ended(*x, log, *inv, v2, id_field);
                               });
}

}  // namespace local::sources
