#include "local/function/function.hpp"

#include <utility>

#include "local/config/variables.hpp"
#include "local/environment/log_format.hpp"
#include "local/function/record.hpp"

namespace local::function {

std::expected<environment::EnvironmentConfig, core::Error> ConfigFor(environment::EnvironmentConfig config,
                                                                     const std::string& name,
                                                                     const std::string& version, const Code& code,
                                                                     const api::FunctionSettings& settings) {
  config.command = code.command;
  config.task_root = code.root;
  config.holds = code.unpacked;
  config.architecture = settings.architecture;
  config.version = version;
  config.foreign.clear();
  if (config.command.empty()) {
    auto start = config::StartBootstrap(config.task_root, settings.architecture);
    if (!start) return std::unexpected(start.error());
    config.command = std::move(start->command);
    config.foreign = std::move(start->foreign);
  }
  auto variables = config::FunctionVariables({name, settings.memory_mb, config.region, settings.handler, version},
                                             settings.variables, config.task_root);
  if (!variables) return std::unexpected(variables.error());
  config.variables = std::move(*variables);
  config.timeout_seconds = settings.timeout_seconds;
  config.memory_mb = settings.memory_mb;
  config.log_format = &environment::LogFormat::Named(settings.log_format);
  return config;
}

Function::Function(const Blueprint& blueprint, bool is_kept)
    : folder(blueprint.folder),
      print(blueprint.print),
      kept(is_kept),
      lasting(blueprint.lasting),
      source(blueprint.source),
      source_is_zip(blueprint.source_is_zip),
      code_(blueprint.code) {}

std::string Function::record() const {
  return folder + "/" + std::string(latest() ? kFunctionRecord : kVersionRecord);
}

Code Function::code() const {
  std::lock_guard lock(mu_);
  return code_;
}

std::expected<void, core::Error> Function::Install(config::UnpackedZip fresh) {
  Code code = Code::Of(std::move(fresh));
  {
    std::lock_guard lock(mu_);
    code_ = std::move(code);
  }
  api::FunctionSettings settings;
  {
    std::lock_guard lock(context->mu);
    settings = context->settings;
  }
  return Reconfigure(settings);
}

std::expected<void, core::Error> Function::Reconfigure(const api::FunctionSettings& settings) {
  auto config = ConfigFor(scheduler->config(), name(), "$LATEST", code(), settings);
  if (!config) return std::unexpected(config.error());
  scheduler->Reconfigure(std::move(*config));
  return {};
}

void Function::Stop(environment::Clock::duration grace) {
  queue->BeginStop();
  scheduler->Stop(grace);
  queue->Stop();
}

}  // namespace local::function
