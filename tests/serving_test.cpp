// The real bootstrap process against the Runtime API stand-in.
#include <elf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>

#include "support/process.hpp"
#include "support/stub_api.hpp"

namespace {

using stub::Step;

// The trailing slash lets a test append "next", "id/response" or "id/error" directly. Recorded
// request targets are compared with this path alone, while Url puts the scheme and authority in
// front of it for the log messages.
constexpr std::string_view kPath = "/2018-06-01/runtime/invocation/";

// Whether `line` starts with "YYYY/MM/DD hh:mm:ss ".
bool HasStamp(std::string_view line) {
  // A '0' stands for a digit position, and any other character must appear as it is. The shape is
  // 20 characters long with its final space, the same 20 that Messages cuts off.
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // Only the shape is checked, not the calendar: "2024/99/99 99:99:99 " passes, while "2024/1/02
    // ..." fails at index 6, where a '/' stands in a digit's place.
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Runs the binary against a stub at `authority` and returns once its outcome is known. `cwd`
// matters because the working directory is part of the error cause sent to the API.
proc::Outcome RunBootstrap(const std::string& authority, const std::string& cwd = "/") {
  return proc::Run(BOOTSTRAP_PATH, {"AWS_LAMBDA_RUNTIME_API=" + authority, "TZ=UTC"}, cwd);
}

// The log lines without their date and time, which must be there.
std::vector<std::string> Messages(const proc::Outcome& out) {
  std::vector<std::string> messages;
  for (const std::string& line : out.Lines()) {
    // A line without a stamp fails the test but is kept whole, so the comparison in the caller
    // still shows its text. HasStamp has made sure of at least 20 characters before substr(20) is
    // used.
    const bool stamped = HasStamp(line);
    EXPECT_TRUE(stamped) << line;
    messages.push_back(stamped ? line.substr(20) : line);
  }
  return messages;
}

// The full address as the bootstrap prints it in its messages. The stub's authority differs from
// run to run, so expected messages have to be built from the live stub.
std::string Url(const stub::StubApi& api, std::string_view rest) {
  return "http://" + api.authority() + std::string(kPath) + std::string(rest);
}

// A request id as its path segment: only '+' of the ids used here needs escaping.
std::string EscapedId(std::string id) {
  // Replaces the first '+' only, which is enough for "+1", the one id with a plus; "-0" and the
  // rest come back unchanged.
  if (const auto at = id.find('+'); at != std::string::npos) id.replace(at, 1, "%2B");
  return id;
}

// The last log line of a run that used up its script: the next GET then gets status 500, which
// ends the process. Seeing it proves that the bootstrap came back for more work after the last
// scripted invocation.
std::string EndOfScript(const stub::StubApi& api) {
  return "failed to GET " + Url(api, "next") + ": got unexpected status code: 500";
}

TEST(Bootstrap, NeedsTheRuntimeApiVariable) {
  // A variable that is set but empty has to be treated like one that is missing, with the same
  // message and exit status.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"TZ=UTC"}, {"TZ=UTC", "AWS_LAMBDA_RUNTIME_API="}}) {
    const proc::Outcome out = proc::Run(BOOTSTRAP_PATH, env);
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_EQ(Messages(out), std::vector<std::string>{
                                 "expected AWS Lambda environment variables [AWS_LAMBDA_RUNTIME_API] are not defined"});
  }
}

TEST(Bootstrap, EchoIsOnePostAndNoLogLine) {
  // The script holds just the invocation. The POST that follows has no step of its own and still
  // counts as accepted, since the expected failure is that of the GET after it.
  stub::StubApi api({{stub::Invocation("id-1", R"({"Echo":"hi"})")}});
  const proc::Outcome out = RunBootstrap(api.authority());
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(Messages(out), std::vector<std::string>{EndOfScript(api)});
  const auto requests = api.requests();
  // An assertion rather than an expectation, because the lines below index into the requests: GET
  // next, POST of the response, GET next.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET " + std::string(kPath) + "next");
  EXPECT_FALSE(requests[0].Header("User-Agent").empty());
  const stub::Recorded& post = requests[1];
  EXPECT_EQ(post.method + " " + post.target, "POST " + std::string(kPath) + "id-1/response");
  EXPECT_EQ(post.body, "\"hi\"");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  // The trailer names are announced before the outcome of the body is known, so they appear on a
  // successful answer too; the empty trailer block below shows that no error was put in them.
  EXPECT_EQ(post.Header("Trailer"), "Lambda-Runtime-Function-Error-Body, Lambda-Runtime-Function-Error-Type");
  EXPECT_TRUE(post.chunked);
  EXPECT_EQ(post.trailers, "");
  EXPECT_FALSE(post.Has("Lambda-Runtime-Function-Xray-Error-Cause"));
  EXPECT_EQ(requests[2].target, std::string(kPath) + "next");
  // Three requests over one connection: it is kept open between GET and POST and used again.
  EXPECT_EQ(api.connections(), 1);
}

TEST(Bootstrap, NilEventIsLoggedAndReportedWithItsCause) {
  // Steps are used up one per request, so the POST for id-2 needs an accepting step of its own;
  // without it the second invocation would be spent as the reply to that POST.
  stub::StubApi api({{stub::Invocation("id-2", "null")},
                     {std::string(stub::kAccepted)},
                     {stub::Invocation("id-3", R"({"Echo":"after"})")}});
  // A directory other than the default "/" shows that the cause reports where the process really
  // runs.
  const proc::Outcome out = RunBootstrap(api.authority(), "/tmp");
  // The same JSON text is expected twice, as the log line and as the body of the error POST.
  const std::string report = R"({"errorMessage":"received nil event","errorType":"errorString"})";
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(Messages(out), (std::vector<std::string>{report, EndOfScript(api)}));
  const auto requests = api.requests();
  // GET, POST id-2/error, GET, POST id-3/response and the GET that meets the end of the script.
  // The POSTs are therefore at the odd indexes.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].target, std::string(kPath) + "id-2/error");
  EXPECT_EQ(requests[1].body, report);
  EXPECT_EQ(
      requests[1].Header("Lambda-Runtime-Function-Xray-Error-Cause"),
      R"({"working_directory":"/tmp","exceptions":[{"type":"errorString","message":"received nil event","stack":[]}],"paths":[]})");
  EXPECT_EQ(requests[3].target, std::string(kPath) + "id-3/response");
  EXPECT_EQ(requests[3].body, "\"after\"");
}

TEST(Bootstrap, PerInvocationFaultsAreReportedAndServingGoesOn) {
  struct Case {
    std::string name;
    // Handed to stub::Invocation even when empty; the first case relies on an empty list leaving
    // the deadline out.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload;
    std::string report;
  };
  // A deadline that parses, so the cases carrying it fail on the part they are named after and not
  // on the deadline.
  const std::string deadline = "4102444800000";
  const Case cases[] = {
      {"missing deadline",
       {},
       "{}",
       R"({"errorMessage":"failed to parse deadline: \"\" is not a base-10 integer","errorType":"errorString"})"},
      {"bad deadline",
       {{"Lambda-Runtime-Deadline-Ms", "12x"}},
       "{}",
       R"({"errorMessage":"failed to parse deadline: \"12x\" is not a base-10 integer","errorType":"errorString"})"},
      {"huge deadline",
       {{"Lambda-Runtime-Deadline-Ms", "99999999999999999999"}},
       "{}",
       R"({"errorMessage":"failed to parse deadline: \"99999999999999999999\" is out of range for a 64-bit integer","errorType":"errorString"})"},
      {"client context",
       {{"Lambda-Runtime-Deadline-Ms", deadline}, {"Lambda-Runtime-Client-Context", "{bad"}},
       "{}",
       R"({"errorMessage":"failed to unmarshal client context json: invalid character 'b' looking for beginning of object key string","errorType":"errorString"})"},
      {"client context trailing",
       {{"Lambda-Runtime-Deadline-Ms", deadline}, {"Lambda-Runtime-Client-Context", "{} {}"}},
       "{}",
       R"({"errorMessage":"failed to unmarshal client context json: invalid character '{' after top-level value","errorType":"errorString"})"},
      {"cognito identity",
       {{"Lambda-Runtime-Deadline-Ms", deadline}, {"Lambda-Runtime-Cognito-Identity", R"({"CognitoIdentityID":5})"}},
       "{}",
       R"({"errorMessage":"failed to unmarshal cognito identity json: cannot decode JSON number into field CognitoIdentity.CognitoIdentityID of type string","errorType":"errorString"})"},
      {"payload syntax",
       {{"Lambda-Runtime-Deadline-Ms", deadline}},
       "{x",
       R"({"errorMessage":"invalid character 'x' looking for beginning of object key string","errorType":"SyntaxError"})"},
      {"fail on request",
       {{"Lambda-Runtime-Deadline-Ms", deadline}},
       R"({"shouldfail":true,"Echo":"<hi>"})",
       R"({"errorMessage":"Failed to handle \u0026main.Event{ShouldFail:true, Echo:\"\u003chi\u003e\"}","errorType":"errorString"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own stub and process, so a fault in one cannot affect the next.
    stub::StubApi api({{stub::Invocation("id", c.payload, c.headers)}});
    const proc::Outcome out = RunBootstrap(api.authority());
    EXPECT_EQ(Messages(out), (std::vector<std::string>{c.report, EndOfScript(api)}));
    const auto requests = api.requests();
    // The third request is the point of the test: after the error POST the bootstrap asks for the
    // next invocation instead of ending.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, std::string(kPath) + "id/error");
    EXPECT_EQ(requests[1].body, c.report);
  }
}

// Every deadline that parses as a signed 64-bit count of milliseconds reaches the handler,
// however far it lies outside the clock's range.
TEST(Bootstrap, EveryDeadlineThatParsesIsServed) {
  // The two ends of the signed 64-bit range come first. 9223372036855 ms is the smallest count
  // that no longer fits in 64 bits as nanoseconds: 9223372036855000000 is above
  // 9223372036854775807. The rest cover an explicit plus sign, a negative zero and zero.
  const std::string deadlines[] = {"9223372036854775807", "-9223372036854775808", "9223372036855", "-9223372036855",
                                   "+1", "-0", "0"};
  std::vector<Step> script;
  for (const std::string& deadline : deadlines) {
    // The deadline doubles as the request id, so the target of each POST shows which deadline it
    // answers.
    script.push_back({stub::Invocation(deadline, R"({"Echo":"x"})", {{"Lambda-Runtime-Deadline-Ms", deadline}})});
    script.push_back({std::string(stub::kAccepted)});
  }
  stub::StubApi api(script);
  const proc::Outcome out = RunBootstrap(api.authority());
  EXPECT_EQ(Messages(out), std::vector<std::string>{EndOfScript(api)});
  const auto requests = api.requests();
  // Each deadline costs a GET and a POST, and one last GET finds the script at its end: 2 * 7 + 1
  // = 15 requests. The POST for deadline i is number 2 * i + 1.
  ASSERT_EQ(requests.size(), 2 * std::size(deadlines) + 1);
  for (std::size_t i = 0; i < std::size(deadlines); ++i) {
    EXPECT_EQ(requests[2 * i + 1].target, std::string(kPath) + EscapedId(deadlines[i]) + "/response");
    EXPECT_EQ(requests[2 * i + 1].body, "\"x\"");
  }
}

// Through the real loop, every cut of these payloads comes right after a longer invocation
// whose bytes the cut's buffer may be given again: its answer is short input all the same.
TEST(Bootstrap, CutPayloadsAfterLongOnesAreShortInput) {
  // Between them these payloads place cuts inside strings, escapes, surrogate pairs, numbers,
  // literals and leading white space. A whole {"Echo":5,...} has a value of the wrong type, but
  // its cuts must still be reported as short input, not as a type mismatch.
  const std::string payloads[] = {
      R"({"Echo":"xxxxxxxxxxxxxxxxxxxx"})",
      " \n\t{\"ShouldFail\":true}",
      R"({"Echo":5,"x":"abc"})",
      R"({"Echo":"\ud83d\ude00"})",
      R"({"a":[1,-2.5e3,true,false,null],"Echo":"\u0041"})",
  };
  std::vector<Step> script;
  std::vector<std::string> want;
  for (const std::string& payload : payloads) {
    // Decides which of the two messages a cut gets. With " \n\t{" it is 3, so cuts 0 to 3 hold
    // nothing but white space and give "EOF", while cut 4 includes the brace and gives "unexpected
    // EOF". For payloads that start with '{', only the empty cut gives "EOF".
    const std::size_t first = payload.find_first_not_of(" \t\r\n");
    // The full length is left out, since the whole payload is not short input.
    for (std::size_t cut = 0; cut < payload.size(); ++cut) {
      // The whole payload, then white space, which is ignored: the filler an earlier
      // invocation leaves where the cut is read.
      script.push_back({stub::Invocation("long", payload + std::string(300, ' '))});
      script.push_back({std::string(stub::kAccepted)});
      // The ids "long" and "cut" let the check below pick out the answers that matter; what the
      // long invocations are answered with is not compared.
      script.push_back({stub::Invocation("cut", payload.substr(0, cut))});
      script.push_back({std::string(stub::kAccepted)});
      want.push_back(cut <= first ? R"({"errorMessage":"EOF","errorType":"errorString"})"
                                  : R"({"errorMessage":"unexpected EOF","errorType":"errorString"})");
    }
  }
  stub::StubApi api(script);
  (void)RunBootstrap(api.authority());
  std::vector<std::string> seen;
  for (const stub::Recorded& r : api.requests()) {
    // Matches on the id alone, so a cut wrongly answered with a response instead of an error is
    // collected too and fails the comparison of bodies.
    if (r.target.find("/cut/") != std::string::npos) seen.push_back(r.body);
  }
  // The sizes differ if the process ended before the script did. It must hold before the loop,
  // which indexes both vectors together.
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], want[i]) << "cut " << i;
}

TEST(Bootstrap, CauseOfAMegabyteOrMoreIsNotSent) {
  // 1 << 20 is 1048576 characters. The handler's failure message repeats the echo, so a cause
  // built around that message is longer still.
  const std::string echo(1 << 20, 'a');
  stub::StubApi api({{stub::Invocation("big", R"({"ShouldFail":true,"Echo":")" + echo + "\"}")}});
  const proc::Outcome out = RunBootstrap(api.authority());
  EXPECT_EQ(out.exit_status, 1);
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, std::string(kPath) + "big/error");
  EXPECT_FALSE(requests[1].Has("Lambda-Runtime-Function-Xray-Error-Cause"));
  // Leaving out the cause header must not shorten the report: the body still ends with the full
  // megabyte of echo and the closing JSON.
  EXPECT_TRUE(requests[1].body.ends_with(echo + R"(\"}","errorType":"errorString"})"));
}

TEST(Bootstrap, RequestIdIsOnePathSegment) {
  // Pairs of an id and the segment it must become. A '/' is escaped so that the id cannot add
  // segments, and '?' and '#' so that it cannot end the path. Dots are left alone inside
  // "..%2F..%2Fx" but escaped when the segment is exactly "..", which would otherwise mean the
  // parent directory. An empty id leaves an empty segment, giving "invocation//response".
  const std::pair<std::string, std::string> cases[] = {
      {"8476a536-e9f4-11e8-9739-2dfe598c3fcd", "8476a536-e9f4-11e8-9739-2dfe598c3fcd"},
      {"../../x", "..%2F..%2Fx"},
      {"..", "%2E%2E"},
      {"a?b=c#d", "a%3Fb%3Dc%23d"},
      {"a b%", "a%20b%25"},
      {"", ""},
  };
  for (const auto& [id, segment] : cases) {
    SCOPED_TRACE(id);
    stub::StubApi api({{stub::Invocation(id, R"({"Echo":"x"})")}});
    (void)RunBootstrap(api.authority());
    const auto requests = api.requests();
    // Only the POST is examined, so two requests are enough to index it.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, std::string(kPath) + segment + "/response");
  }
}

// Finds a port with no listener: the address is zero-initialised, so bind is asked for port 0 and
// the kernel picks a free one, which getsockname reads back. The socket never listens and is
// closed before the number is used.
std::uint16_t UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // The port is stored in network byte order and has to be converted before it is printed in an
  // authority.
  return ntohs(addr.sin_port);
}

TEST(Bootstrap, ServingFaultsEndTheProcess) {
  // Used as a first step to get the bootstrap as far as its POST, so that the second step can
  // spoil the reply: this one leads to a POST of a response, the "null" payload below to a POST of
  // an error.
  const std::string invocation = stub::Invocation("id", R"({"Echo":"x"})");
  const std::string failure = stub::Invocation("id", "null");
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::string message;  // with {next}, {response} and {error} for the addresses
  };
  // The sizes sit around the body limit of 67108864 bytes, which is 64 << 20; the unframed stream
  // is given 80 << 20 to run past it. 9223372036854775808 is 2^63, which a signed 64-bit length
  // cannot hold, and 18446744073709551615 is the largest unsigned one: either must be refused as
  // too big, not wrapped into a small or negative length.
  const Case cases[] = {
      {"500 on next", {}, "failed to GET {next}: got unexpected status code: 500"},
      {"closed during the headers",
       {{"HTTP/1.1 200 OK\r\nLambda-Runtime-", true}},
       "failed to get the next invoke: GET {next}: connection closed before the reply was complete"},
      {"closed during the body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"Ec", true}},
       "failed to read the invoke payload: connection closed before the end of the body"},
      {"malformed status line",
       {{"HTTP/1.1 2OO OK\r\n\r\n", false}},
       "failed to get the next invoke: GET {next}: malformed status line \"HTTP/1.1 2OO OK\""},
      {"bad chunk size",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false}},
       "failed to read the invoke payload: bad chunk size \"zz\""},
      {"header block over the limit",
       {{"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false}},
       "failed to get the next invoke: GET {next}: header block too large"},
      {"Content-Length past 2^63",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", false, 1 << 20}},
       "failed to read the invoke payload: body of 9223372036854775808 bytes is over the limit of 67108864"},
      {"Content-Length of 2^64-1",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", false, 1 << 20}},
       "failed to read the invoke payload: body of 18446744073709551615 bytes is over the limit of 67108864"},
      {"huge chunk",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n", false, 1 << 20}},
       "failed to read the invoke payload: chunked body over 67108864 bytes"},
      {"unframed body streaming",
       {{"HTTP/1.1 200 OK\r\n\r\n", false, 80 << 20}},
       "failed to read the invoke payload: body over the limit of 67108864 bytes"},
      {"two Content-Length values",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false}},
       "failed to read the invoke payload: conflicting Content-Length fields"},
      {"Content-Length beside chunked",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false}},
       "failed to read the invoke payload: both Transfer-Encoding and Content-Length"},
      {"endless interim replies",
       {{[] {
           // A lambda builds the text in place so that it can stand inside the table. A hundred
           // interim replies are far more than the eight allowed, so the client has to give up
           // well before it has read them all.
           std::string r;
           for (int i = 0; i < 100; ++i) r += "HTTP/1.1 100 Continue\r\n\r\n";
           return r;
         }(),
         false}},
       "failed to get the next invoke: GET {next}: more than 8 interim replies"},
      {"closed before answering the response",
       {{invocation, false}, {"", true}},
       "unexpected error occurred when sending the function functionResponse to the API: failed to POST to {response}: "
       "connection closed before the reply"},
      {"200 to the response",
       {{invocation, false}, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false}},
       "unexpected error occurred when sending the function functionResponse to the API: failed to POST to {response}: "
       "got unexpected status code: 200"},
      {"200 to the error",
       {{failure, false}, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false}},
       "unexpected error occurred when sending the function error to the API: failed to POST to {error}: "
       "got unexpected status code: 200"},
      {"unreadable POST reply",
       {{invocation, false}, {"HTTP/1.1 202 Accepted\r\nContent-Length: 10\r\n\r\n{", true}},
       "unexpected error occurred when sending the function functionResponse to the API: something went wrong reading "
       "the POST response from {response}: connection closed before the end of the body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub::StubApi api(c.script);
    const proc::Outcome out = RunBootstrap(api.authority());
    // The table is filled before any stub exists, so the placeholders are replaced here, once the
    // authority of this case's stub is known.
    std::string want = c.message;
    for (const auto& [key, rest] :
         {std::pair{"{next}", "next"}, {"{response}", "id/response"}, {"{error}", "id/error"}}) {
      // A message holds at most one placeholder, so one replacement for each key is enough.
      if (const auto at = want.find(key); at != std::string::npos)
        want.replace(at, std::string_view(key).size(), Url(api, rest));
    }
    EXPECT_EQ(out.exit_status, 1);
    const auto messages = Messages(out);
    // Guards the call of back() below, which is undefined on an empty vector.
    ASSERT_FALSE(messages.empty());
    // Only the last line is compared, because the case with the error POST logs the failure report
    // before the line that ends the process.
    EXPECT_EQ(messages.back(), want);
    // What a hostile peer announces or streams is never held whole (a sanitizer's
    // quarantine keeps freed memory a while, so it is given more room).
    EXPECT_LT(out.max_rss_kb, (BOOTSTRAP_STATIC ? 256 : 1024) * 1024);
  }
}

// A reply that has begun has ten seconds to come whole, however it trickles; the cases run
// at once.
TEST(Bootstrap, StalledRepliesEndTheProcess) {
  struct Case {
    std::string name;
    std::string reply;  // sent, and then nothing more
    int trickle_ms;     // a byte at a time, this long apart,
    std::size_t trickle_after;  // after the first bytes at once
    std::string message;
  };
  // 78 bytes without the blank line that ends a header block. One byte goes at once and 77 follow
  // at 400 ms, about 31 s in all. The gaps are much shorter than 10 s, so a limit on silence alone
  // would not stop it; the limit on the whole reply has to.
  const std::string slow_head = "HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: " + std::string(30, 'a');
  // The trickled case sends this head and one body byte at once, then the other 39 bytes at 400
  // ms, about 15.6 s, which is past the ten allowed. The time limit thus falls in the body and
  // gives the payload message.
  const std::string body_head = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
  const Case cases[] = {
      {"partial head", "HTTP/1.1 200 OK\r\nLambda-Runtime-", 0, 0,
       "failed to get the next invoke: GET {next}: the reply stopped coming: nothing for 10 s"},
      {"partial body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 0, 0,
       "failed to read the invoke payload: the reply stopped coming: nothing for 10 s"},
      // A byte every 400 ms, which would take 20 s and more.
      {"trickled head", slow_head, 400, 1,
       "failed to get the next invoke: GET {next}: the reply did not come whole within 10 s"},
      {"trickled body", body_head + std::string(40, 'b'), 400, body_head.size() + 1,
       "failed to read the invoke payload: the reply did not come whole within 10 s"},
  };
  // Held by pointer so that growing the vector leaves each stub at its address while it serves.
  // The stubs are declared before the futures, so they are destroyed after them and outlive the
  // runs.
  std::vector<std::unique_ptr<stub::StubApi>> apis;
  std::vector<std::future<proc::Outcome>> runs;
  for (const Case& c : cases) {
    apis.push_back(std::make_unique<stub::StubApi>(std::vector<Step>{{c.reply, false, 0, c.trickle_ms, c.trickle_after}}));
    // std::launch::async starts the run on its own thread at once; a deferred run would start only
    // at get() and the waits would add up. The authority is copied into the lambda, so the thread
    // does not touch the vector while it grows.
    runs.push_back(
        std::async(std::launch::async, [authority = apis.back()->authority()] { return RunBootstrap(authority); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Waits for the run with the same index as its case and stub, whichever finishes first.
    const proc::Outcome out = runs[i].get();
    std::string want = cases[i].message;
    if (const auto at = want.find("{next}"); at != std::string::npos) want.replace(at, 6, Url(*apis[i], "next"));
    // Tells the bootstrap's own time limit apart from a run that the test harness had to cut
    // short.
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_status, 1);
    // The whole log is compared, so the process must end with this one line and not try again.
    EXPECT_EQ(Messages(out), std::vector<std::string>{want});
  }
}

TEST(Bootstrap, ConnectionRefused) {
  // The authority appears twice in the expected message, in the address of the request and as the
  // target of the connect.
  const std::string authority = "127.0.0.1:" + std::to_string(UnusedPort());
  const proc::Outcome out = RunBootstrap(authority);
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(Messages(out),
            std::vector<std::string>{"failed to get the next invoke: GET http://" + authority + std::string(kPath) +
                                     "next: connect " + authority + ": Connection refused"});
}

TEST(Bootstrap, UnusableAddressCannotBuildTheRequest) {
  // The text after the last colon, "9001/x y", is taken as the port and is not a number, so the
  // run fails while building the request, before any connection.
  const proc::Outcome out = RunBootstrap("127.0.0.1:9001/x y");
  EXPECT_EQ(Messages(out),
            std::vector<std::string>{
                "failed to construct GET request to http://127.0.0.1:9001/x y/2018-06-01/runtime/invocation/next: "
                "invalid port in \"127.0.0.1:9001/x y\""});
}

TEST(Bootstrap, NextGoesOnceMoreWhenTheIdleConnectionWasClosed) {
  // The reply to the POST closes the connection without saying so.
  stub::StubApi api({{stub::Invocation("id", R"({"Echo":"x"})")}, {std::string(stub::kAccepted), true}});
  const proc::Outcome out = RunBootstrap(api.authority());
  EXPECT_EQ(Messages(out), std::vector<std::string>{EndOfScript(api)});
  // The GET that met the closed connection does not show up as a request of its own: the stub
  // records GET, POST and the repeated GET, the last of them on the second connection.
  EXPECT_EQ(api.requests().size(), 3u);
  EXPECT_EQ(api.connections(), 2);
}

TEST(Bootstrap, PostIsNeverSentTwice) {
  // The connection is closed right after the invocation is handed out, so the POST finds it gone.
  // Unlike the GET in the test above, a POST is not repeated, since its sender cannot tell whether
  // the first one was already acted on.
  stub::StubApi api({{stub::Invocation("id", R"({"Echo":"x"})"), true}});
  const proc::Outcome out = RunBootstrap(api.authority());
  EXPECT_EQ(Messages(out),
            std::vector<std::string>{"unexpected error occurred when sending the function functionResponse to the API: "
                                     "failed to POST to " +
                                     Url(api, "id/response") + ": connection closed before the reply"});
  // Just the GET was recorded; a second attempt at the POST would have arrived on a new connection
  // and been counted here.
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST(Bootstrap, IsStaticallyLinked) {
#if !BOOTSTRAP_STATIC
  // Leaves the test at run time; the code below is still compiled in such a build.
  GTEST_SKIP()
      << "a sanitizer build links the bootstrap dynamically: the sanitizer runtimes cannot be linked statically";
#endif
  std::ifstream in(BOOTSTRAP_PATH, std::ios::binary);
  Elf64_Ehdr eh{};
  // Fatal on a short read, because the loop below takes its offsets and count from this header.
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&eh), sizeof eh));
  // \177 is octal for 0x7f. An octal escape ends after three digits, whereas "\x7fE" would take
  // the E as another hexadecimal digit. The length of 4 is given because e_ident is not a
  // NUL-terminated string.
  ASSERT_EQ(std::string_view(reinterpret_cast<char*>(eh.e_ident), 4), "\177ELF");
  EXPECT_EQ(eh.e_type, ET_EXEC) << "a position-independent executable needs a loader";
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    // The distance between entries comes from the file and not from sizeof ph. With a table at 64
    // and entries of 56 bytes, entry 2 is at 64 + 2 * 56 = 176. The product is widened to 64 bits
    // before it is added.
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<std::uint64_t>(i) * eh.e_phentsize));
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&ph), sizeof ph));
    // PT_INTERP names the loader the kernel would start first and PT_DYNAMIC marks data for
    // dynamic linking; a fully static ET_EXEC file has neither.
    EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "has a program interpreter";
    EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
  }
}

}  // namespace
