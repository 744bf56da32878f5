// The scheduler with real environments (the scripted test function, which sleeps on
// request): a synchronous invocation past the concurrency is refused at once, an
// asynchronous one waits its turn and runs, a concurrency of 0 holds them back until it is
// raised, and a stop tells those still waiting.
#include "local/environment/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "local/loop/loop.hpp"
#include "support/temp_folder.hpp"

namespace {

using local::environment::Invoker;
using Outcome = std::expected<void, local::core::Error>;

struct Call {
  std::shared_ptr<local::environment::Invocation> inv;
  std::promise<Outcome> outcome;
  std::future<Outcome> future = outcome.get_future();
};

std::unique_ptr<Call> Submit(local::environment::Scheduler& scheduler, Invoker::Kind kind, std::string payload) {
  auto call = std::make_unique<Call>();
  local::environment::InvokeRequest request;
  request.payload = std::move(payload);
  call->inv = Invoker::Make(std::move(request));
  scheduler.Invoke(call->inv, kind, [c = call.get()](Outcome ran) { c->outcome.set_value(std::move(ran)); });
  return call;
}

bool Ready(const Call& call, std::chrono::milliseconds within) {
  return call.future.wait_for(within) == std::future_status::ready;
}

TEST(Scheduler, PastItsConcurrencySyncIsRefusedAndAsyncWaitsItsTurn) {
  const test_support::TempFolder root;
  local::loop::Loops loops(1);
  local::environment::Log log;
  local::environment::EnvironmentConfig config;
  config.command = {"/usr/bin/python3", SCRIPTED_FUNCTION};
  config.task_root = root.path;
  config.variables = {"PATH=/usr/bin:/bin", "AWS_LAMBDA_FUNCTION_NAME=fn", "AWS_LAMBDA_FUNCTION_VERSION=$LATEST"};
  config.timeout_seconds = 20;
  config.function_arn = "arn:aws:lambda:us-east-1:000000000000:function:fn";
  config.region = "us-east-1";
  config.loops = &loops;
  local::environment::Scheduler scheduler(config, 1, log);

  const auto slow = Submit(scheduler, Invoker::Kind::kSync, R"({"sleep":0.5})");
  const auto refused = Submit(scheduler, Invoker::Kind::kSync, R"({"n": 1})");
  ASSERT_TRUE(Ready(*refused, std::chrono::milliseconds(0))) << "refused at once";
  const Outcome busy = refused->future.get();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, local::core::ErrorKind::kBusy);
  EXPECT_EQ(busy.error().message, "every environment is busy");

  const auto queued = Submit(scheduler, Invoker::Kind::kAsync, R"({"n": 2})");
  EXPECT_FALSE(Ready(*queued, std::chrono::milliseconds(100))) << "runs only once the environment is free";
  ASSERT_TRUE(Ready(*slow, std::chrono::seconds(20)));
  EXPECT_TRUE(slow->future.get().has_value());
  ASSERT_TRUE(Ready(*queued, std::chrono::seconds(20)));
  EXPECT_TRUE(queued->future.get().has_value());
  EXPECT_EQ(queued->inv->ending, local::environment::Ending::kResponse);
  EXPECT_EQ(queued->inv->body, R"({"n": 2})");

  // None may run: an asynchronous attempt waits, and goes once one may.
  scheduler.SetConcurrency(0);
  const auto held = Submit(scheduler, Invoker::Kind::kAsync, R"({"n": 3})");
  EXPECT_FALSE(Ready(*held, std::chrono::milliseconds(200)));
  scheduler.SetConcurrency(1);
  ASSERT_TRUE(Ready(*held, std::chrono::seconds(20)));
  EXPECT_EQ(held->inv->body, R"({"n": 3})");

  // What still waits at the stop is told so.
  scheduler.SetConcurrency(0);
  const auto left = Submit(scheduler, Invoker::Kind::kAsync, R"({"n": 4})");
  scheduler.Stop(std::chrono::seconds(1));
  ASSERT_TRUE(Ready(*left, std::chrono::seconds(5)));
  const Outcome stopped = left->future.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, local::core::ErrorKind::kStopping);
}

}  // namespace
