// A SAM or CloudFormation template as the service's start: its functions, with what the
// service can run of their properties, or an error naming the property it cannot.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local/core/error.hpp"
#include "local/gateway/authorizer.hpp"
#include "local/gateway/cors.hpp"

namespace local::config {

// A function URL the template gives a function (FunctionUrlConfig).
struct TemplateUrl {
  std::string auth_type = "NONE";  // or AWS_IAM
  std::string invoke_mode = "BUFFERED";
  std::optional<gateway::Cors> cors;
};

struct TemplateFunction {
  std::string name;  // FunctionName, or the resource's logical id
  std::string code;  // CodeUri, absolute: a folder holding bootstrap, or a zip
  std::string handler = "bootstrap";
  std::string runtime = "provided.al2023";
  int timeout_seconds = 3;
  int memory_mb = 128;
  std::vector<std::pair<std::string, std::string>> variables;
  std::optional<int> reserved;  // ReservedConcurrentExecutions
  std::optional<int> retries;   // EventInvokeConfig
  std::optional<int> max_event_age;
  std::string on_success, on_failure, dead_letter;
  std::string alias;         // AutoPublishAlias
  std::string architecture;  // Architectures' one entry; empty when not said
  std::optional<TemplateUrl> url;
};

// An API the functions' events name: an AWS::Serverless::Api (REST) or
// AWS::Serverless::HttpApi resource, or the one SAM makes for events that name none
// (ServerlessRestApi, ServerlessHttpApi), with Globals.Api or Globals.HttpApi under it.
struct TemplateApi {
  enum class Kind : std::uint8_t { kRest, kHttp };
  Kind kind = Kind::kRest;
  std::string id;     // the resource's logical id
  std::string stage;  // StageName: Prod for SAM's own REST API, $default for an HTTP API
  std::optional<gateway::Cors> cors;
  std::vector<std::string> binary_media_types;  // a REST API's; an HTTP API decides by content
  std::map<std::string, std::string> stage_variables;
  std::vector<gateway::Authorizer> authorizers;  // Auth.Authorizers: its Lambda authorizers
  std::string default_authorizer;                // Auth.DefaultAuthorizer; empty: none
};

// One event of Type Api or HttpApi: a route of an API to a function.
struct TemplateRoute {
  std::string api;       // its TemplateApi's id
  std::string event;     // the event's name under the function's Events
  std::string function;  // the function's name
  std::string method;    // upper case, or ANY; empty for an HTTP API's $default route
  std::string path;      // "/items/{id}", "/{proxy+}"; "$default" for that route
  std::string payload_version = "1.0";  // an HTTP API's PayloadFormatVersion: "2.0" unless said
  int timeout_ms = 29000;               // TimeoutInMillis; REST's most is 29 s, an HTTP API's 30 s
  std::string authorizer;  // the API's authorizer it is behind: Auth.Authorizer, or the default; empty: none
};

// One event of Type Schedule (an EventBridge rule) or ScheduleV2 (EventBridge Scheduler):
// the function invoked asynchronously whenever its expression comes due.
struct TemplateSchedule {
  std::string name;        // Name, or the function's logical id and the event's name
  std::string function;    // the function's name
  std::string expression;  // rate(...), cron(...), or (ScheduleV2) at(...)
  std::string time_zone = "UTC";      // ScheduleV2's ScheduleExpressionTimezone
  std::optional<std::string> input;   // Input: the JSON the function gets in place of the event
  bool enabled = true;                // Enabled, or State ENABLED
  bool scheduler = false;             // ScheduleV2
};

struct Template {
  std::vector<TemplateFunction> functions;
  std::vector<TemplateSchedule> schedules;  // in the template's order
  std::vector<TemplateApi> apis;      // those some route names, in the order first named
  std::vector<TemplateRoute> routes;  // in the template's order
};

struct TemplateContext {
  std::string region;
  std::string account;
  // --parameter-overrides, as SAM takes them: Key=Value, later ones winning.
  std::vector<std::pair<std::string, std::string>> overrides;
};

// Every AWS::Serverless::Function and AWS::Lambda::Function whose Condition holds, with
// Globals.Function under each, Parameters (their defaults, then the overrides), and !Ref,
// !Sub, !GetAtt NAME.Arn, !If and the conditions' !Equals, !Not, !And, !Or resolved;
// kUsage, naming the resource and property, for what cannot be; with the APIs and routes
// of their Api and HttpApi events.
[[nodiscard]] std::expected<Template, core::Error> LoadTemplate(const std::string& path,
                                                                const TemplateContext& context);

}  // namespace local::config
