// The Runtime API server's routes, through a real loopback connection, against a stand-in
// environment that writes down what each request asked of it.
#include "local/environment/runtime_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "local/loop/loop.hpp"

namespace {

using local::environment::Invocation;
using local::environment::Refusal;
using local::environment::RuntimePeer;
using local::environment::RuntimeSide;

class StandIn final : public RuntimeSide {
 public:
  Next TakeNext(const std::shared_ptr<RuntimePeer>&, std::shared_ptr<Invocation>& inv) override {
    Note("next");
    inv = std::make_shared<Invocation>();
    inv->id = "req-1";
    inv->payload = R"({"Echo":"hi"})";
    inv->trace_id = "Root=1-2-3";
    return Next::kDeliver;
  }
  bool Deliver(RuntimePeer& peer, Invocation& inv) override { return peer.SendInvocation(inv, "arn:fn"); }
  void Unpark(const std::shared_ptr<RuntimePeer>&) override {}
  std::expected<void, Refusal> Answer(const std::string& id, bool is_error, std::string body) override {
    Note("answer " + id + (is_error ? " error " : " response ") + body);
    if (id == "refused") return std::unexpected(Refusal{400, R"({"errorType":"InvalidRequestID"})"});
    return {};
  }
  void InitError(std::string body, std::string_view type) override { Note("init-error " + std::string(type) + " " + body); }
  void KillAfterGrace() override { Note("kill-after-grace"); }
  void ResponseTooLarge(std::string_view) override { Note("too-large"); }
  std::expected<std::shared_ptr<Invocation>, Refusal> StreamStart(const std::string& id) override {
    Note("stream " + id);
    return std::make_shared<Invocation>();
  }
  void StreamFailed(const std::string&, std::string_view, std::string) override {}
  std::expected<Registered, Refusal> RegisterExtension(std::string_view name, const std::vector<std::string>& events,
                                                       bool) override {
    std::string noted = "register " + std::string(name);
    for (const std::string& e : events) noted += " " + e;
    Note(noted);
    return Registered{"ext-id", R"({"functionName":"fn"})"};
  }
  std::expected<std::optional<std::string>, Refusal> ExtensionNext(const std::shared_ptr<RuntimePeer>&,
                                                                   std::string_view id) override {
    Note("event-next " + std::string(id));
    return std::optional<std::string>(R"({"eventType":"SHUTDOWN"})");
  }
  std::expected<void, Refusal> ExtensionError(std::string_view id, std::string_view type, bool init) override {
    Note("extension-error " + std::string(id) + " " + std::string(type) + (init ? " init" : " exit"));
    return {};
  }
  std::expected<void, Refusal> Subscribe(std::string_view id, std::string_view body, bool logs) override {
    Note("subscribe " + std::string(id) + (logs ? " logs " : " telemetry ") + std::string(body));
    return {};
  }
  Peer PeerOf(std::uint16_t, std::uint16_t) override { return {Peer::Kind::kOwned, 1}; }
  void Refused(std::uint16_t) override {}

  // What was asked since the last Take, once `count` things have been: a request may be
  // answered before the last of what it asks (init/error's 202 goes before the kill).
  std::vector<std::string> Take(std::size_t count) {
    std::unique_lock lock(mu_);
    noted_.wait_for(lock, std::chrono::seconds(5), [&] { return notes_.size() >= count; });
    return std::exchange(notes_, {});
  }

 private:
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(what));
    noted_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable noted_;
  std::vector<std::string> notes_;
};

struct Case {
  std::string_view method;
  std::string_view target;
  std::vector<http::Header> headers;
  std::optional<std::string_view> body;
  int status;
  std::string_view answer;               // the body answered
  std::vector<std::string> asked;        // what the environment was asked, in order
};

// Each route reaches its handler with what its path and head carry; a path one segment
// off, an empty id or another method is a 404 that asks the environment nothing.
TEST(RuntimeServer, RoutesEachRequestToItsHandler) {
  const std::string unknown = R"({"errorMessage":"unknown path )";
  const Case cases[] = {
      {"GET", "/2018-06-01/runtime/invocation/next", {}, std::nullopt, 200, R"({"Echo":"hi"})", {"next"}},
      {"POST", "/2018-06-01/runtime/invocation/req%2D1/response", {}, "done", 202, R"({"status":"OK"})",
       {"answer req-1 response done"}},
      {"POST", "/2018-06-01/runtime/invocation/req-1/error", {}, "{}", 202, R"({"status":"OK"})",
       {"answer req-1 error {}"}},
      {"POST", "/2018-06-01/runtime/invocation/refused/response", {}, "x", 400, R"({"errorType":"InvalidRequestID"})",
       {"answer refused response x"}},
      {"POST", "/2018-06-01/runtime/invocation//response", {}, "x", 404, "", {}},
      {"POST", "/2018-06-01/runtime/invocation/req-1/response/more", {}, "x", 404, "", {}},
      {"GET", "/2018-06-01/runtime/invocation/req-1/response", {}, std::nullopt, 404, "", {}},
      {"POST", "/2018-06-01/runtime/init/error", {{"Lambda-Runtime-Function-Error-Type", "Runtime.Bad"}}, "not json",
       202, R"({"status":"OK"})",
       {R"(init-error Runtime.Bad {"errorMessage":"not json","errorType":"Runtime.InitError"})", "kill-after-grace"}},
      {"POST", "/2020-01-01/extension/register", {{"Lambda-Extension-Name", "ext"}}, R"({"events":["INVOKE","SHUTDOWN"]})",
       200, R"({"functionName":"fn"})", {"register ext INVOKE SHUTDOWN"}},
      {"POST", "/2020-01-01/extension/register", {{"Lambda-Extension-Name", "ext"}}, "[1]", 400, "", {}},
      {"GET", "/2020-01-01/extension/event/next", {{"Lambda-Extension-Identifier", "ext-id"}}, std::nullopt, 200,
       R"({"eventType":"SHUTDOWN"})", {"event-next ext-id"}},
      {"POST", "/2020-01-01/extension/init/error", {{"Lambda-Extension-Identifier", "ext-id"}}, "{}", 202,
       R"({"status":"OK"})", {"extension-error ext-id Extension.InitError init"}},
      {"POST", "/2020-01-01/extension/exit/error",
       {{"Lambda-Extension-Identifier", "ext-id"}, {"Lambda-Extension-Function-Error-Type", "Extension.Mine"}}, "{}",
       202, R"({"status":"OK"})", {"extension-error ext-id Extension.Mine exit"}},
      {"PUT", "/2022-07-01/telemetry", {{"Lambda-Extension-Identifier", "ext-id"}}, "{}", 200, R"("OK")",
       {"subscribe ext-id telemetry {}"}},
      {"PUT", "/2020-08-15/logs", {{"Lambda-Extension-Identifier", "ext-id"}}, "{}", 200, R"("OK")",
       {"subscribe ext-id logs {}"}},
      {"POST", "/2022-07-01/telemetry", {}, "{}", 404, "", {}},
      {"GET", "/2018-06-01/runtime/invocation/next/", {}, std::nullopt, 404, "", {}},
  };
  local::loop::Loops loops(1);
  local::loop::Loop& loop = loops.Settle();
  const auto side = std::make_shared<StandIn>();
  auto server = local::environment::RuntimeServer::Start(loop, side);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const std::string authority = "127.0.0.1:" + std::to_string((*server)->port());
  http::Client client(http::Endpoint{authority, "127.0.0.1", (*server)->port()},
                      local::environment::RuntimeApiLimits());
  for (const Case& c : cases) {
    const auto reply = client.Send({c.method, c.target, c.headers, c.body, false});
    ASSERT_TRUE(reply.has_value()) << c.method << " " << c.target << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_TRUE(reply->body.starts_with(unknown)) << reply->body;
    } else if (!c.answer.empty()) {
      EXPECT_EQ(reply->body, c.answer) << c.method << " " << c.target;
    }
    EXPECT_EQ(side->Take(c.asked.size()), c.asked) << c.method << " " << c.target;
  }
  const auto next = client.Send({"GET", "/2018-06-01/runtime/invocation/next", {}, std::nullopt, false});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Find("Lambda-Runtime-Aws-Request-Id"), "req-1");
  EXPECT_EQ(next->Find("Lambda-Runtime-Invoked-Function-Arn"), "arn:fn");
  EXPECT_EQ(next->Find("Lambda-Runtime-Trace-Id"), "Root=1-2-3");
  (*server)->Close();
  server->reset();
  loops.Leave(loop);
}

}  // namespace
