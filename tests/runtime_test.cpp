// The runtime in this process, serving handlers of the test's own against the stand-in.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "http/socket.hpp"
#include "support/stub_api.hpp"

namespace {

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
  std::vector<std::stop_token> tokens;
  const std::string fatal = runtime::Serve(
                                [&](const lambda::InvocationContext& context, std::string payload) -> lambda::Result {
                                  EXPECT_EQ(payload, "{}");
                                  EXPECT_FALSE(context.cancelled.stop_requested());
                                  seen.push_back(context);
                                  tokens.push_back(context.cancelled);
                                  const char* v = std::getenv("_X_AMZN_TRACE_ID");
                                  trace_variable.push_back(v == nullptr ? "(unset)" : v);
                                  return "\"ok\"";
                                },
                                api.authority())
                                .message;
  EXPECT_EQ(fatal, "failed to GET http://" + api.authority() +
                       "/2018-06-01/runtime/invocation/next: got unexpected status code: 500");
  ASSERT_EQ(seen.size(), 2u);
  const lambda::InvocationContext& first = seen[0];
  EXPECT_EQ(first.request_id, "id-1");
  EXPECT_EQ(first.deadline.time_since_epoch(), std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(first.invoked_function_arn, "arn:aws:lambda:us-east-1:1:function:f");
  EXPECT_EQ(first.trace_id, "Root=1-a");
  EXPECT_EQ(first.client_context.client.app_title, "t");
  EXPECT_EQ(first.client_context.client.installation_id, "i");
  EXPECT_EQ(first.client_context.env, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(first.client_context.custom, (std::map<std::string, std::string>{{"c", ""}}));
  EXPECT_EQ(first.identity.identity_id, "u");
  EXPECT_EQ(first.identity.identity_pool_id, "p");
  EXPECT_EQ(trace_variable, (std::vector<std::string>{"Root=1-a", ""}));
  for (const std::stop_token& t : tokens) EXPECT_TRUE(t.stop_requested());
}

TEST(Serve, TraceVariableSurvivesAHandlerThatSetsItToo) {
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
        seen.emplace_back(std::getenv("_X_AMZN_TRACE_ID"));
        setenv("_X_AMZN_TRACE_ID", "set by the handler", 1);
        return "1";
      },
      api.authority());
  // Longer than any earlier value, and after the handler replaced the variable itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"Root=1-a", "Root=1-" + std::string(300, 'b'), "Root=1-c"}));
}

// Socket calls that write one byte at a time and are interrupted before every read.
ssize_t OneByteSendmsg(int fd, const msghdr* msg, int flags) {
  msghdr one = *msg;
  iovec first{msg->msg_iov[0].iov_base, std::min<std::size_t>(msg->msg_iov[0].iov_len, 1)};
  one.msg_iov = &first;
  one.msg_iovlen = 1;
  return ::sendmsg(fd, &one, flags);
}

ssize_t InterruptedRecv(int fd, void* buf, std::size_t len, int flags) {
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
  http::g_socket_ops = &ops;
  stub::StubApi api({{stub::Invocation("id", R"({"Echo":"x"})")}, {std::string(stub::kAccepted)}});
  const std::string fatal = runtime::Serve([](const lambda::InvocationContext&,
                                              std::string) -> lambda::Result { return std::string(100000, 'a'); },
                                           api.authority())
                                .message;
  http::g_socket_ops = &http::kSystemSocketOps;
  EXPECT_TRUE(fatal.ends_with("got unexpected status code: 500")) << fatal;
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, std::string(100000, 'a'));
}

TEST(Serve, ResetWhileSendingIsAFault) {
  const http::SocketOps ops{::socket,
                            ::connect,
                            ::setsockopt,
                            [](int, const msghdr*, int) -> ssize_t {
                              errno = ECONNRESET;
                              return -1;
                            },
                            ::recv,
                            ::close,
                            ::poll};
  http::g_socket_ops = &ops;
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
