// The runtime in this process, serving handlers of the test's own against the stand-in.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "http/socket.hpp"
#include "support/stub_api.hpp"

namespace {

// The handler copies out what it is given and the checks run after Serve returns. Serve ends with
// a message, here because a GET for the next invocation is answered with status 500.
TEST(Serve, ContextFromTheHeadersAndTheTraceVariable) {
  stub::StubApi api(
      {{stub::Invocation(
           "id-1", "{}",
           {{"Lambda-Runtime-Deadline-Ms", "1700000000123"},
            {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:us-east-1:1:function:f"},
            {"Lambda-Runtime-Trace-Id", "Root=1-a"},
            {"Lambda-Runtime-Client-Context",
             R"({"client":{"app_title":"t","installation_id":"i"},"env":{"k":"v"},"Custom":{"c":null}})"},
            {"Lambda-Runtime-Cognito-Identity", R"({"cognitoidentityid":"u","CognitoIdentityPoolID":"p"})"}})},
       {std::string(stub::kAccepted)},
       {stub::Invocation("id-2", "{}")}});
  std::vector<lambda::InvocationContext> seen;
  std::vector<std::string> trace_variable;
  // Copies of the tokens outlive their invocations, so one token can be seen unstopped inside the
  // handler and stopped once Serve has returned.
  std::vector<std::stop_token> tokens;
  const std::string fatal = runtime::Serve(
                                [&](const lambda::InvocationContext& context, std::string payload) -> lambda::Result {
                                  EXPECT_EQ(payload, "{}");
                                  EXPECT_FALSE(context.cancelled.stop_requested());
                                  seen.push_back(context);
                                  tokens.push_back(context.cancelled);
                                  // An unset variable is recorded apart from an empty one. The
                                  // second invocation has no trace header and is expected to give
                                  // "", so the variable must be emptied, not removed and not left
                                  // at "Root=1-a".
                                  const char* v = std::getenv("_X_AMZN_TRACE_ID");
                                  trace_variable.push_back(v == nullptr ? "(unset)" : v);
                                  return "\"ok\"";
                                },
                                api.authority())
                                .message;
  EXPECT_EQ(fatal, "failed to GET http://" + api.authority() +
                       "/2018-06-01/runtime/invocation/next: got unexpected status code: 500");
  // An assertion, not an expectation, because seen[0] is read next.
  ASSERT_EQ(seen.size(), 2u);
  const lambda::InvocationContext& first = seen[0];
  EXPECT_EQ(first.request_id, "id-1");
  EXPECT_EQ(first.deadline.time_since_epoch(), std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(first.invoked_function_arn, "arn:aws:lambda:us-east-1:1:function:f");
  EXPECT_EQ(first.trace_id, "Root=1-a");
  EXPECT_EQ(first.client_context.client.app_title, "t");
  EXPECT_EQ(first.client_context.client.installation_id, "i");
  EXPECT_EQ(first.client_context.env, (std::map<std::string, std::string>{{"k", "v"}}));
  // A null member keeps its key and reads as an empty string.
  EXPECT_EQ(first.client_context.custom, (std::map<std::string, std::string>{{"c", ""}}));
  // The two identity keys are spelled in different letter case in the header, and both must still
  // be found.
  EXPECT_EQ(first.identity.identity_id, "u");
  EXPECT_EQ(first.identity.identity_pool_id, "p");
  EXPECT_EQ(trace_variable, (std::vector<std::string>{"Root=1-a", ""}));
  for (const std::stop_token& t : tokens) EXPECT_TRUE(t.stop_requested());
}

TEST(Serve, TraceVariableSurvivesAHandlerThatSetsItToo) {
  // The trace values are 8, 307 and 8 bytes long, so the variable has to grow and then shrink
  // without keeping the tail of the longer value.
  stub::StubApi api(
      {{stub::Invocation("a", "{}", {{"Lambda-Runtime-Deadline-Ms", "1"}, {"Lambda-Runtime-Trace-Id", "Root=1-a"}})},
       {std::string(stub::kAccepted)},
       {stub::Invocation(
           "b", "{}",
           {{"Lambda-Runtime-Deadline-Ms", "1"}, {"Lambda-Runtime-Trace-Id", "Root=1-" + std::string(300, 'b')}})},
       {std::string(stub::kAccepted)},
       {stub::Invocation("c", "{}", {{"Lambda-Runtime-Deadline-Ms", "1"}, {"Lambda-Runtime-Trace-Id", "Root=1-c"}})}});
  std::vector<std::string> seen;
  (void)runtime::Serve(
      [&](const lambda::InvocationContext&, std::string) -> lambda::Result {
        // Building a string from a null pointer is undefined, so this relies on the variable being
        // set, which is why all three invocations carry a trace header. The copy is taken before
        // setenv below, which may invalidate the pointer.
        seen.emplace_back(std::getenv("_X_AMZN_TRACE_ID"));
        setenv("_X_AMZN_TRACE_ID", "set by the handler", 1);
        return "1";
      },
      api.authority());
  // Longer than any earlier value, and after the handler replaced the variable itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"Root=1-a", "Root=1-" + std::string(300, 'b'), "Root=1-c"}));
}

// A deadline outside the clock's range is held at its end; the handler is called all the same.
TEST(Serve, DeadlinesOutsideTheClockAreHeldAtItsEnds) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::system_clock;
  // The cast truncates toward zero, so both limits convert back to clock ticks without overflow.
  // With nanosecond ticks the largest deadline is 9223372036854 ms.
  const auto latest = std::chrono::duration_cast<milliseconds>(Clock::duration::max());
  const auto earliest = std::chrono::duration_cast<milliseconds>(Clock::duration::min());
  // The table covers the 64-bit extremes, the last value that fits, the first one past either end,
  // a leading plus sign and a time before the epoch.
  const std::pair<std::string, milliseconds> cases[] = {
      {"9223372036854775807", latest},
      {"-9223372036854775808", earliest},
      {std::to_string(latest.count()), latest},
      {std::to_string(latest.count() + 1), latest},
      {std::to_string(earliest.count() - 1), earliest},
      {"+1700000000123", milliseconds(1700000000123)},
      {"-1", milliseconds(-1)},
  };
  std::vector<stub::Step> script;
  // An invocation takes two steps of the script, one reply to the GET and one to the posted
  // result.
  for (const auto& [header, _] : cases) {
    script.push_back({stub::Invocation("id", "{}", {{"Lambda-Runtime-Deadline-Ms", header}})});
    script.push_back({std::string(stub::kAccepted)});
  }
  stub::StubApi api(script);
  std::vector<Clock::duration> seen;
  (void)runtime::Serve(
      [&](const lambda::InvocationContext& context, std::string) -> lambda::Result {
        seen.push_back(context.deadline.time_since_epoch());
        return "1";
      },
      api.authority());
  ASSERT_EQ(seen.size(), std::size(cases));
  // The comparison is made in the finer unit, so a held deadline must equal the whole millisecond
  // exactly: 9223372036854000000 ns for the upper end, not the clock's own maximum.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].second) << cases[i].first;
}

// The handler is given the body and nothing past it, at every length, framed either way,
// each after a longer body whose bytes are still in the freed memory it may get.
TEST(Serve, PayloadIsTheBodyAndNothingPastIt) {
  // Longer than the longest tested body, 80 bytes, and made of a capital letter the bodies never
  // use, so a leftover byte would show.
  const std::string filler = std::string(200, 'Z');
  std::vector<stub::Step> script;
  std::vector<std::string> want;
  for (std::size_t length = 0; length <= 80; ++length) {
    // The letter changes with the length, so neighbouring lengths differ in content too: 26 gives
    // 'a', 27 gives 'b'.
    const std::string body(length, static_cast<char>('a' + length % 26));
    for (const bool chunked : {false, true}) {
      script.push_back({stub::Invocation("long", filler)});
      script.push_back({std::string(stub::kAccepted)});
      want.push_back(filler);
      std::string reply = stub::Invocation("id", body);
      if (chunked) {
        // Everything from Content-Length on is dropped, including the blank line and the body, so
        // the chunked form below has to supply both again.
        const std::string head = reply.substr(0, reply.find("Content-Length"));
        char size[32];
        // Chunk sizes are written in hexadecimal: a body of 80 bytes is announced as "50".
        std::snprintf(size, sizeof size, "%zx\r\n", length);
        // A chunk of size zero ends the body, so an empty body is sent as the closing chunk alone;
        // a data chunk of length 0 before it would end the message early.
        reply = head + "Transfer-Encoding: chunked\r\n\r\n" + (length == 0 ? "" : size + body + "\r\n") + "0\r\n\r\n";
      }
      script.push_back({reply});
      script.push_back({std::string(stub::kAccepted)});
      want.push_back(body);
    }
  }
  stub::StubApi api(script);
  std::vector<std::string> seen;
  (void)runtime::Serve(
      [&](const lambda::InvocationContext&, std::string payload) -> lambda::Result {
        seen.push_back(std::move(payload));
        return "1";
      },
      api.authority());
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Even indexes are the filler and odd ones the tested bodies: index 7 is length 1, chunked.
    ASSERT_EQ(seen[i], want[i]) << "invocation " << i << ", " << want[i].size() << " bytes";
  }
}

// Socket calls that write one byte at a time and are interrupted before every read.
ssize_t OneByteSendmsg(int fd, const msghdr* msg, int flags) {
  // The copy keeps the other message fields and swaps in a one-entry vector. The return value is
  // at most 1, so the caller has to advance through its buffers itself, and an empty first entry
  // would send nothing.
  msghdr one = *msg;
  iovec first{msg->msg_iov[0].iov_base, std::min<std::size_t>(msg->msg_iov[0].iov_len, 1)};
  one.msg_iov = &first;
  one.msg_iovlen = 1;
  return ::sendmsg(fd, &one, flags);
}

ssize_t InterruptedRecv(int fd, void* buf, std::size_t len, int flags) {
  // The flag flips on each call, so the first call fails with EINTR and the next one reads. It is
  // kept per thread, so reads on another thread do not disturb the alternation.
  static thread_local bool interrupt = false;
  interrupt = !interrupt;
  if (interrupt) {
    errno = EINTR;
    return -1;
  }
  return ::recv(fd, buf, len, flags);
}

TEST(Serve, ShortWritesAndInterruptedReads) {
  const http::SocketOps ops{::socket, ::connect, ::setsockopt, OneByteSendmsg, InterruptedRecv, ::close, ::poll};
  // The global now points at a local object, so it must be set back before this test returns.
  http::g_socket_ops = &ops;
  stub::StubApi api({{stub::Invocation("id", R"({"Echo":"x"})")}, {std::string(stub::kAccepted)}});
  const std::string fatal = runtime::Serve([](const lambda::InvocationContext&,
                                              std::string) -> lambda::Result { return std::string(100000, 'a'); },
                                           api.authority())
                                .message;
  http::g_socket_ops = &http::kSystemSocketOps;
  EXPECT_TRUE(fatal.ends_with("got unexpected status code: 500")) << fatal;
  const auto requests = api.requests();
  // The GET, the posted result, and the second GET that is answered 500.
  ASSERT_EQ(requests.size(), 3u);
  // A byte lost or sent twice when resuming after a short write would change this body.
  EXPECT_EQ(requests[1].body, std::string(100000, 'a'));
}

TEST(Serve, ResetWhileSendingIsAFault) {
  const http::SocketOps ops{::socket,
                            ::connect,
                            ::setsockopt,
                            [](int, const msghdr*, int) -> ssize_t {
                              // errno is set before the failing return because the expected
                              // message ends in the text for ECONNRESET.
                              errno = ECONNRESET;
                              return -1;
                            },
                            ::recv,
                            ::close,
                            ::poll};
  http::g_socket_ops = &ops;
  // The script is empty because the first write already fails, so no invocation is ever received.
  stub::StubApi api({});
  const std::string fatal =
      runtime::Serve([](const lambda::InvocationContext&, std::string) -> lambda::Result { return "1"; },
                     api.authority())
          .message;
  http::g_socket_ops = &http::kSystemSocketOps;
  EXPECT_EQ(fatal, "failed to get the next invoke: GET http://" + api.authority() +
                       "/2018-06-01/runtime/invocation/next: write: Connection reset by peer");
}

}  // namespace
