// The connection both HTTP servers are built on, over a real socket pair: what is sent from
// any thread while the peer reads nothing waits and then arrives whole and in order, a
// protocol that stops reading is not woken by what comes, and the deadline comes once, at
// its latest setting.
#include "local/loop/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads nothing unless told to; counts its wake-ups and expiries.
class Probe final : public local::loop::Connection {
 public:
  Probe(local::loop::Loop& loop, int fd) : Connection(loop, fd) {}
  bool Open() { return Watch(); }
  bool Reading() const override { return reading.load(); }
  void Ready(std::uint32_t events) override {
    ++readies;
    if ((events & EPOLLOUT) != 0) (void)Flush();
    if ((events & EPOLLIN) != 0) (void)in_.ReadFrom(out_.fd(), 1 << 20);
  }
  void Expired() override { expired.push_back(Clock::now()); }
  using Connection::Arm;
  using Connection::Interest;
  using Connection::Send;
  using Connection::sending;
  using Connection::Shut;
  std::size_t pending() const { return in_.pending().size(); }

  std::atomic<bool> reading{true};
  std::atomic<int> readies{0};
  std::vector<Clock::time_point> expired;  // the loop's
};

// Runs `task` on the loop and waits for it.
template <typename F>
auto OnLoop(local::loop::Loop& loop, F task) {
  std::promise<decltype(task())> done;
  loop.Post([&] { done.set_value(task()); });
  return done.get_future().get();
}

// A probe on one end of a socket pair, served by a loop of its own; `peer` is the other end.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    peer = fds[1];
    probe = std::make_shared<Probe>(loop, fds[0]);
    ASSERT_TRUE(OnLoop(loop, [&] { return probe->Open(); }));
  }
  void TearDown() override {
    if (probe) OnLoop(loop, [&] { return probe->Shut(); });
    if (peer >= 0) close(peer);
  }
  local::loop::Loop loop;
  std::shared_ptr<Probe> probe;
  int peer = -1;
};

TEST_F(Connection, SendsFromAnyThreadWaitForAPeerThatDoesNotRead) {
  // Far more than the socket holds, in pieces of every size up to 1 KiB, from four threads
  // at once; each thread's pieces are marked so their order can be checked.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 3072; ++i) {
        std::string piece(static_cast<std::size_t>(i % 1024) + 8, static_cast<char>('a' + t));
        const std::string mark = std::to_string(t) + ":" + std::to_string(i) + ";";
        piece.replace(0, std::min(mark.size(), piece.size()), mark.substr(0, piece.size()));
        EXPECT_TRUE(probe->Send(piece + "\n"));
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(OnLoop(loop, [&] { return probe->sending(); })) << "the socket took it all";
  // The peer reads now: everything arrives, each thread's pieces in the order sent.
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  char buf[65536];
  while (Clock::now() < deadline && OnLoop(loop, [&] { return probe->sending(); })) {
    const ssize_t n = read(peer, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  for (ssize_t n; (n = read(peer, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  std::vector<int> next(4, 0);
  std::size_t lines = 0;
  for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    const int t = got[at] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << at;
    const std::size_t colon = got.find(':', at);
    ASSERT_EQ(std::stoi(got.substr(colon + 1, 8)), next[static_cast<std::size_t>(t)]++) << "thread " << t;
  }
  EXPECT_EQ(lines, 4U * 3072U);
}

TEST_F(Connection, ANotReadingProtocolIsNotWokenAndTheDeadlineComesOnce) {
  probe->reading = false;
  OnLoop(loop, [&] {
    probe->Interest();
    return 0;
  });
  ASSERT_EQ(write(peer, "hello", 5), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probe->readies.load(), 0);
  probe->reading = true;
  OnLoop(loop, [&] {
    probe->Interest();
    return 0;
  });
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (OnLoop(loop, [&] { return probe->pending(); }) < 5 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(OnLoop(loop, [&] { return probe->pending(); }), 5U);
  // Armed for 20 ms, then moved to 60 ms before it came: one expiry, no earlier than 60 ms.
  const auto armed = Clock::now();
  OnLoop(loop, [&] {
    probe->Arm(armed + std::chrono::milliseconds(20));
    probe->Arm(armed + std::chrono::milliseconds(60));
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto expired = OnLoop(loop, [&] { return probe->expired; });
  ASSERT_EQ(expired.size(), 1U);
  EXPECT_GE(expired[0] - armed, std::chrono::milliseconds(60));
}

}  // namespace
