// The event queue through a stand-in invoker that holds each attempt until the test ends
// it: how many run at once, that none holds a thread, retries and the records of outcomes.
#include "local/async/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local/core/identity.hpp"
#include "support/temp_folder.hpp"

namespace {

using local::environment::Ending;
using local::environment::Invocation;
using local::environment::Invoker;

class HeldInvoker final : public Invoker {
 public:
  void Invoke(const std::shared_ptr<Invocation>& inv, Kind kind, Done done) override {
    EXPECT_EQ(kind, Kind::kAsync);
    std::unique_lock lock(mu_);
    if (stopped_) {
      // As a scheduler that has stopped answers what comes after.
      lock.unlock();
      return done(std::unexpected(local::core::Error{local::core::ErrorKind::kStopping, "stopped"}));
    }
    held_.push_back({inv, std::move(done)});
    changed_.notify_all();
  }
  // Waits until `count` attempts are held, then ends the oldest with `ending`: its id.
  std::string EndOldest(std::size_t count, Ending ending, std::string body) {
    Held oldest;
    {
      std::unique_lock lock(mu_);
      EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; }))
          << held_.size() << " held, not " << count;
      if (held_.empty()) return {};
      oldest = std::move(held_.front());
      held_.erase(held_.begin());
    }
    oldest.inv->ending = ending;
    oldest.inv->body = std::move(body);
    oldest.done({});
    return oldest.inv->id;
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Ends every attempt still held as the scheduler's stop ends them, and any that comes
  // after.
  void StopAll() {
    std::vector<Held> all;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      all.swap(held_);
    }
    for (Held& h : all) {
      h.inv->ending = Ending::kAborted;
      h.done({});
    }
  }

 private:
  struct Held {
    std::shared_ptr<Invocation> inv;
    Done done;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Held> held_;
  bool stopped_ = false;
};

std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

using Folder = test_support::TempFolder;

std::unique_ptr<local::async::Queue> MakeQueue(const Folder& folder, Invoker& invoker, local::environment::Log& log,
                                               local::async::AsyncConfig config, int most) {
  auto store = local::async::EventStore::Open(folder.path);
  auto destinations = local::async::Destinations::Open(folder.path);
  EXPECT_TRUE(store && destinations);
  return std::make_unique<local::async::Queue>(
      std::move(*store), std::move(*destinations), invoker, log,
      local::core::FunctionIdentity{"fn", "arn:aws:lambda:us-east-1:000000000000:function:fn"},
      std::vector<double>{0.01, 0.01}, std::move(config), folder.path + "/config.json", most);
}

// At most `most` attempts are under way, whatever waits behind them, and waiting ones hold
// no thread: the queue has one of its own, however many are handed out.
TEST(Queue, AttemptsUnderWayAreBoundedAndHoldNoThread) {
  Folder folder;
  HeldInvoker invoker;
  local::environment::Log log;
  auto queue = MakeQueue(folder, invoker, log, {}, 16);
  EXPECT_EQ(queue->Resume(), 0U);
  const auto held = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (invoker.held() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return invoker.held();
  };
  ASSERT_TRUE(queue->Accept(local::core::NewRequestId(), "Root=1", R"({"n":1})").has_value());
  EXPECT_EQ(held(1), 1U);
  const std::size_t with_one = Threads();
  for (int i = 1; i < 100; ++i) {
    ASSERT_TRUE(queue->Accept(local::core::NewRequestId(), "Root=1", R"({"n":1})").has_value());
  }
  EXPECT_EQ(held(16), 16U);
  EXPECT_EQ(Threads(), with_one);
  // The one it ends makes room for the next.
  (void)invoker.EndOldest(16, Ending::kResponse, "{}");
  EXPECT_EQ(held(16), 16U);
  EXPECT_EQ(invoker.held(), 16U);
  queue->BeginStop();
  invoker.StopAll();
  queue->Stop();
  // What was aborted at the stop, and what never started, waits on disk for the next start.
  HeldInvoker fresh;
  auto again = MakeQueue(folder, fresh, log, {}, 1);
  EXPECT_EQ(again->Resume(), 99U);
  again->BeginStop();
  fresh.StopAll();
  again->Stop();
}

// A failed attempt goes again with its request id until its retries are spent; then its
// record goes to the failure destination, with every attempt counted.
TEST(Queue, FailedAttemptsRetryThenRecordTheirOutcome) {
  Folder folder;
  HeldInvoker invoker;
  local::environment::Log log;
  local::async::AsyncConfig config;
  config.configured = true;
  config.max_retry_attempts = 2;
  config.on_failure = "arn:aws:sqs:us-east-1:000000000000:failed";
  auto queue = MakeQueue(folder, invoker, log, config, 4);
  (void)queue->Resume();
  const std::string id = local::core::NewRequestId();
  ASSERT_TRUE(queue->Accept(id, "Root=1", R"({"ShouldFail":true})").has_value());
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(invoker.EndOldest(1, Ending::kFunctionError, R"({"errorType":"E","errorMessage":"m"})"), id);
  }
  const std::string file = folder.path + "/destinations/arn:aws:sqs:us-east-1:000000000000:failed.jsonl";
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.empty() && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(line.find(R"("requestId":")" + id + '"'), std::string::npos) << line;
  EXPECT_NE(line.find(R"("condition":"RetriesExhausted","approximateInvokeCount":3)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("functionError":"Unhandled")"), std::string::npos) << line;
  EXPECT_EQ(invoker.held(), 0U);
  queue->BeginStop();
  invoker.StopAll();
  queue->Stop();
}

// Earlier builds kept each event as a payload file and a state file: first in the queue's
// folder itself, then in the folder of its id's first digit. Both are taken up and run,
// and leave no file behind.
TEST(Queue, EventsKeptAsFilesByEarlierBuildsRunAgain) {
  Folder folder;
  local::environment::Log log;
  const std::string queue_dir = folder.path + "/queue";
  std::vector<std::string> ids;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (int i = 0; i < 20; ++i) {
    ids.push_back(local::core::NewRequestId());
    const std::string& id = ids.back();
    // The even ones as the flat layout had them, the odd ones in their digit's folder.
    const std::string dir = i % 2 == 0 ? queue_dir : queue_dir + "/" + id.substr(0, 1);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + id + ".payload") << "{\"n\":" << i << "}";
    std::ofstream(dir + "/" + id + ".state")
        << R"({"id":")" << id << R"(","traceId":"Root=1","acceptedMs":)" << now_ms + i
        << R"(,"attempts":0,"dueMs":0,"condition":"","depth":0,"written":0,"functionError":false,"response":""})";
  }
  std::ofstream(queue_dir + "/" + ids[0] + ".state.tmp") << "{";  // a write an earlier crash cut short
  HeldInvoker invoker;
  auto queue = MakeQueue(folder, invoker, log, {}, 20);
  EXPECT_EQ(queue->Resume(), ids.size());
  std::set<std::string> ran;
  for (std::size_t i = 0; i < ids.size(); ++i) ran.insert(invoker.EndOldest(ids.size() - i, Ending::kResponse, "{}"));
  EXPECT_EQ(ran, std::set<std::string>(ids.begin(), ids.end()));
  queue->BeginStop();
  invoker.StopAll();
  queue->Stop();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(queue_dir)) {
    EXPECT_TRUE(entry.is_directory() || entry.path().parent_path().filename() == "log") << entry.path() << " is left";
  }
}

}  // namespace
