// A SAM or CloudFormation template as the service's start: its functions, with what the
// service can run of their properties, or an error naming the property it cannot.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local/core/error.hpp"

namespace local::config {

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
// kUsage, naming the resource and property, for what cannot be.
[[nodiscard]] std::expected<std::vector<TemplateFunction>, core::Error> LoadTemplate(const std::string& path,
                                                                                     const TemplateContext& context);

}  // namespace local::config
