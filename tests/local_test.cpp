/*
 * Checks the building blocks of the local Lambda service one at a time, without running a
 * function. Text-handling parts go through tables of inputs and exact expected results, error
 * messages included, since those are what users and callers see. The invocation state machine is
 * driven by hand with made-up times, while the inbox, outbox, log and loops work on real sockets,
 * files and threads. Tests share no objects, but some touch things that outlive them, such as the
 * process's standard error and folders under /tmp, and restore or remove them before they end.
 */
#include "json/json.hpp"
#include "local/api/answers.hpp"
#include "local/api/api.hpp"
#include "local/async/destinations.hpp"
#include "local/config/options.hpp"
#include "local/config/variables.hpp"
#include "local/core/arn.hpp"
#include "local/core/encoding.hpp"
#include "local/core/files.hpp"
#include "local/core/identity.hpp"
#include "local/core/sha256.hpp"
#include "local/core/words.hpp"
#include "local/environment/lifecycle.hpp"
#include "local/environment/log.hpp"
#include "local/loop/loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <tuple>

namespace {

using local::config::Options;
using local::config::ParseOptions;

// With no arguments at all, concurrency stays unset, which is distinct from any number, while the
// account's concurrency has a value of its own.
TEST(ParseOptions, DefaultsLikeLambda) {
  const auto o = ParseOptions({});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->listen_host, "127.0.0.1");
  EXPECT_EQ(o->listen_port, 9000);
  EXPECT_EQ(o->function_name, "function");
  EXPECT_EQ(o->timeout_seconds, 3);
  EXPECT_EQ(o->memory_mb, 128);
  EXPECT_EQ(o->concurrency, std::nullopt);
  EXPECT_EQ(o->account_concurrency, 1000);
  EXPECT_EQ(o->region, "us-east-1");
  EXPECT_FALSE(o->raw_payloads);
  EXPECT_TRUE(o->command.empty());
}

TEST(ParseOptions, Values) {
  const auto o = ParseOptions({"--account",
                               "123456789012",
                               "--env",
                               "A=b=c",
                               "--env",
                               "EMPTY=",
                               "--env-file",
                               "f.json",
                               "--listen",
                               "[::1]:0",
                               "--function-name",
                               "my_fn-2",
                               "--timeout",
                               "0.5",
                               "--memory",
                               "10240",
                               "--concurrency",
                               "4",
                               "--region",
                               "eu-west-1",
                               "--raw-payloads",
                               "--",
                               "./f",
                               "--timeout",
                               "9"});
  // Ends the test on a refusal and prints its reason, as the lines below read through `o`.
  ASSERT_TRUE(o.has_value()) << o.error().message;
  // The brackets set an IPv6 address apart from the port's colon and are not part of the host.
  EXPECT_EQ(o->listen_host, "::1");
  EXPECT_EQ(o->listen_port, 0);
  EXPECT_EQ(o->function_name, "my_fn-2");
  EXPECT_EQ(o->timeout_seconds, 0.5);
  EXPECT_EQ(o->memory_mb, 10240);
  EXPECT_EQ(o->concurrency, 4);
  EXPECT_EQ(o->region, "eu-west-1");
  EXPECT_TRUE(o->raw_payloads);
  // What follows -- belongs to the command untouched, so its own --timeout 9 does not replace the
  // 0.5 given before.
  EXPECT_EQ(o->command, (std::vector<std::string>{"./f", "--timeout", "9"}));
  EXPECT_EQ(o->account, "123456789012");
  // A variable is split at its first equals sign, so A=b=c is A with the value b=c, and EMPTY= is
  // a variable with an empty value. Repeated --env options add up in the order given.
  EXPECT_EQ(o->env, (std::vector<std::pair<std::string, std::string>>{{"A", "b=c"}, {"EMPTY", ""}}));
  EXPECT_EQ(o->env_files, std::vector<std::string>{"f.json"});
}

TEST(ParseOptions, ValuesJoinedByEqualsAndFlags) {
  // In --env=A=b=c the first equals sign ends the option, the second ends the variable's name and
  // the third is part of the value. --reset passes here because --data comes with it; on its own
  // it is refused.
  const auto o = ParseOptions({"--timeout=0.25", "--env=A=b=c", "--data=/d", "--reset", "--version", "-h",
                               "--listen=127.0.0.1:9001", "--retry-delays=0.05,0.1"});
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->timeout_seconds, 0.25);
  EXPECT_EQ(o->env, (std::vector<std::pair<std::string, std::string>>{{"A", "b=c"}}));
  EXPECT_EQ(o->data_dir, "/d");
  EXPECT_TRUE(o->reset);
  EXPECT_TRUE(o->version);
  EXPECT_TRUE(o->help);
  EXPECT_EQ(o->listen_port, 9001);
  EXPECT_EQ(o->retry_delays, (std::vector<double>{0.05, 0.1}));
  // The help comes from the same table: every option that parses is in it.
  const std::string usage = local::config::Usage();
  // The space after --reset and --version makes the match take the option's whole name, with no
  // value's name joined to it.
  for (const char* name : {"--timeout SECONDS", "--env NAME=VALUE", "--reset ", "--version ", "--zip FILE"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

TEST(ParseOptions, Faults) {
  // Several cases sit one step past a limit: 901 seconds, 127 MB, a name of 65 letters. A nan
  // parses as a number but compares false with both limits, so it has to be refused explicitly or
  // by a check that asks for being within them. --timeout= has a value, an empty one, while
  // --memory at the end has none, and the two are answered differently. --reset=yes comes with
  // --data so that the value is its one fault.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--timeout", "901"}, "--timeout wants seconds above 0 and at most 900, not \"901\""},
      {{"--timeout", "nan"}, "--timeout wants seconds above 0 and at most 900, not \"nan\""},
      {{"--memory", "127"}, "--memory wants MB from 128 to 10240, not \"127\""},
      {{"--concurrency", "0"}, "--concurrency wants 1 to 1000, not \"0\""},
      {{"--listen", "127.0.0.1:70000"}, "--listen wants HOST:PORT, not \"127.0.0.1:70000\""},
      {{"--listen", ":80"}, "--listen wants HOST:PORT, not \":80\""},
      {{"--function-name", "a/b"}, "--function-name wants 1 to 64 letters, digits, - or _, not \"a/b\""},
      {{"--function-name", std::string(65, 'a')},
       "--function-name wants 1 to 64 letters, digits, - or _, not \"" + std::string(65, 'a') + "\""},
      {{"--memory"}, "--memory needs a value"},
      {{"-x"}, "unknown option -x (see --help)"},
      {{"--zip", "a.zip", "--", "cmd"}, "--zip and a command exclude each other"},
      {{"--reset=yes", "--data", "d"}, "--reset takes no value"},
      {{"--timeout="}, "--timeout wants seconds above 0 and at most 900, not \"\""},
      {{"--nope=1"}, "unknown option --nope (see --help)"},
      {{"--on-failure", "arn:aws:sqs:us-east-1:1:q"},
       "--on-failure: \"arn:aws:sqs:us-east-1:1:q\" is not an SQS, SNS, EventBridge, S3 or Lambda ARN: it needs a "
       "region and a 12-digit account"},
      {{"--reset"}, "--reset needs --data: only a kept folder has anything to set aside"},
      {{"--account", "12345"}, "--account wants 12 digits, not \"12345\""},
      {{"--env", "AWS_LAMBDA_RUNTIME_API=x"},
       "--env: AWS_LAMBDA_RUNTIME_API is reserved: Lambda sets it for every function"},
      {{"--env", "A-B=x"}, "--env: \"A-B\" is not a variable name: letters, digits and _"},
      {{"--env", "=x"}, "--env: \"\" is not a variable name: letters, digits and _"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const auto o = ParseOptions(args);
    ASSERT_FALSE(o.has_value());
    // Compares the kind along with the message, so the right words under another kind fail too.
    EXPECT_EQ(o.error(), (local::core::Error{local::core::ErrorKind::kUsage, message}));
  }
}

}  // namespace

namespace {

TEST(Base64, RoundTripsAndRefuses) {
  // Lengths of one, two and three bytes cover both paddings and none. For f, 01100110 is cut into
  // 011001 and 100000, which are Z and g, and two = fill the group of four. The last case gives
  // its length because the NUL would otherwise end the literal at once.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(local::core::Base64(plain), encoded);
    EXPECT_EQ(local::core::FromBase64(encoded), plain);
  }
  EXPECT_EQ(local::core::FromBase64("Zm9vYg"), "foob");  // padding is optional
  // Z and Zm9vY leave one character over, whose six bits cannot make a byte. The other two hold a
  // character outside the alphabet; a space is refused like any other, not skipped.
  for (const std::string bad : {"Zm9v!", "Z", "Zm9vY", "Zm 9v"}) {
    EXPECT_EQ(local::core::FromBase64(bad),
              std::unexpected(local::core::Error{local::core::ErrorKind::kEncoding, "not Base64"}))
        << bad;
  }
}

// Whether `text` has the shape `pattern` gives: 'h' a lowercase hex digit, any other byte itself.
bool Shaped(std::string_view text, std::string_view pattern) {
  // Comes first so that the loop can index both texts by the same `i` without leaving the pattern.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // An h in the pattern stands for a digit, so a literal h cannot be asked for. Uppercase hex
    // fails, as `hex` takes a to f in lowercase alone.
    if (pattern[i] == 'h' ? !hex : c != pattern[i]) return false;
  }
  return true;
}

TEST(Identity, RequestAndTraceIdsHaveTheirShapes) {
  const std::string first = local::core::NewRequestId();
  for (int i = 0; i < 200; ++i) {
    // A version 4 UUID: its variant digit is 8, 9, a or b.
    const std::string id = local::core::NewRequestId();
    EXPECT_TRUE(Shaped(id, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << id;
    // Index 19 is the first digit of the fourth group: 8, 4 and 4 digits and three hyphens come
    // before it. The pattern above accepts any hex digit there.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    // Compares with the first id only, which catches a generator that repeats a constant, not a
    // repeat among later ids.
    EXPECT_NE(id, first);
    const std::string t = local::core::NewTraceId();
    EXPECT_TRUE(Shaped(t, "Root=1-hhhhhhhh-hhhhhhhhhhhhhhhhhhhhhhhh;Parent=hhhhhhhhhhhhhhhh;Sampled=0")) << t;
  }
}

TEST(EndLines, NumbersAsLambdaPrintsThem) {
  // Durations are rounded as printf's %.2f rounds them, halves and long values included.
  for (const double ms : {0.0, 0.004, 0.005, 0.015, 1.125, 2.675, 99.995, 1234567.891, 0.1 + 0.2}) {
    for (const bool cold : {false, true}) {
      local::core::ReportFacts facts;
      facts.duration_ms = ms;
      facts.memory_mb = 128;
      facts.peak_mb = 17;
      // Left unset for a warm start, in which case the report has no Init Duration at all rather
      // than one of zero.
      if (cold) facts.init_ms = ms + 0.5;
      char expected[256];
      // `n` is the length written, so the cold part can be added right behind it. The billed time
      // comes from BilledMs itself: this test checks how it is printed, not how it is worked out.
      const int n = std::snprintf(expected, sizeof expected,
                                  "END RequestId: r\nREPORT RequestId: r\tDuration: %.2f ms\tBilled Duration: %.0f "
                                  "ms\tMemory Size: 128 MB\tMax Memory Used: 17 MB",
                                  ms, local::core::BilledMs(facts));
      if (cold)
        std::snprintf(expected + n, sizeof expected - static_cast<std::size_t>(n), "\tInit Duration: %.2f ms",
                      ms + 0.5);
      EXPECT_EQ(local::core::EndLines("r", facts), expected) << ms;
    }
  }
  // The message names the limit of 3 seconds, not the 3000.12 ms that were measured, and comes
  // before the END line.
  local::core::ReportFacts timed_out;
  timed_out.duration_ms = 3000.12;
  timed_out.timed_out_after_s = 3;
  EXPECT_TRUE(local::core::EndLines("r", timed_out)
                  .starts_with("RequestId: r Error: Task timed out after 3.00 seconds\nEND RequestId: r\n"));
}

TEST(PercentDecode, EscapesAndStrayPercents) {
  // A percent sign is an escape only with two hex digits behind it, and otherwise stands for
  // itself while reading goes on at the next character. In %%41 the first sign is followed by %4,
  // so it stays and %41 becomes A, giving %A. In %4%41 the same happens after two characters,
  // giving %4A. Hex digits count in either case.
  const std::pair<std::string, std::string> cases[] = {
      {"%24LATEST", "$LATEST"},
      {"a%2Fb", "a/b"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"", ""},
      {"%", "%"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"%41%42", "AB"},
      {"a%2", "a%2"},
      {"%2fa%2Fb", "/a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(local::core::PercentDecode(in), out) << in;
}

TEST(QueryParameter, LastOfItsNameDecoded) {
  // The name must match in full, so neither XQualifier nor Qualifiers counts. When no parameter
  // matches, the result is the empty string.
  const std::tuple<std::string, std::string> cases[] = {
      {"Qualifier=%24LATEST", "$LATEST"},
      {"a=1&Qualifier=7&b=2", "7"},
      {"Qualifier=1&Qualifier=2", "2"},
      {"XQualifier=1&Qualifiers=2", ""},
      {"", ""},
  };
  for (const auto& [query, value] : cases) EXPECT_EQ(local::core::QueryParameter(query, "Qualifier"), value) << query;
}

// What a caller's client context becomes in the function's header: no CR, LF or DEL left.
TEST(CompactJson, DropsWhitespaceOutsideStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\r\n\r\n}", "{}"},
      {" { \"a\" :\t[1, 2] }\n", R"({"a":[1,2]})"},
      {R"({"k":"a b\"\r\n c"})", R"({"k":"a b\"\r\n c"})"},
      {"{\"k\":\"\x7f\"}", R"({"k":"\u007f"})"},
      {R"({"\\":"\\"})", R"({"\\":"\\"})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(local::core::CompactJson(in), out) << in;
}

TEST(Routes, MethodAndPathPickTheRow) {
  struct Case {
    const char* method;
    const char* target;
    const char* pattern;  // the row's; nullptr: `status`
    const char* name;
    // Used when there is no row to expect: 405 where the path is known but not for this method,
    // 404 where no row has the path.
    int status;
  };
  // The query is cut off before matching, and {name} takes one non-empty segment, so
  // functions//invocations and functions/a/b/invocations find nothing. The name comes back still
  // percent-encoded, leaving the decoding to the caller. A trailing slash matters: functions and
  // functions/ are separate rows, and invocations/ is none.
  const Case cases[] = {
      {"POST", "/2015-03-31/functions/fn/invocations", "/2015-03-31/functions/{name}/invocations", "fn", 0},
      {"POST", "/2015-03-31/functions/fn%3A%24LATEST/invocations?Qualifier=%24LATEST",
       "/2015-03-31/functions/{name}/invocations", "fn%3A%24LATEST", 0},
      {"GET", "/2015-03-31/functions/fn/invocations", nullptr, nullptr, 405},
      {"POST", "/2015-03-31/functions//invocations", nullptr, nullptr, 404},
      {"POST", "/2015-03-31/functions/a/b/invocations", nullptr, nullptr, 404},
      {"POST", "/2015-03-31/functions/fn/invocations/", nullptr, nullptr, 404},
      {"GET", "/2015-03-31/functions", "/2015-03-31/functions", "", 0},
      {"GET", "/2015-03-31/functions/?MaxItems=1", "/2015-03-31/functions/", "", 0},
      {"GET", "/2015-03-31/functions/fn", "/2015-03-31/functions/{name}", "fn", 0},
      {"DELETE", "/2015-03-31/functions/fn", "/2015-03-31/functions/{name}", "fn", 0},
      {"PUT", "/2015-03-31/functions/fn", nullptr, nullptr, 405},
      {"POST", "/2015-03-31/functions", "/2015-03-31/functions", "", 0},
      {"PUT", "/2015-03-31/functions/fn/configuration", "/2015-03-31/functions/{name}/configuration", "fn", 0},
      {"DELETE", "/2019-09-25/functions/fn/event-invoke-config", "/2019-09-25/functions/{name}/event-invoke-config",
       "fn", 0},
      {"POST", "/2019-09-25/functions/fn/event-invoke-config/list", nullptr, nullptr, 405},
      {"GET", "/2019-09-25/functions/fn/event-invoke-config/list?Qualifier=x",
       "/2019-09-25/functions/{name}/event-invoke-config/list", "fn", 0},
      {"GET", "/", nullptr, nullptr, 404},
      {"GET", "", nullptr, nullptr, 404},
      {"GET", "/2015-03-31/functionsX", nullptr, nullptr, 404},
      {"post", "/2015-03-31/functions/fn/invocations", nullptr, nullptr, 405},  // methods are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto found = local::api::FindRoute(local::api::Routes(), c.method, c.target);
    if (c.pattern == nullptr) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), c.status);
      // There is no route to look at after a refusal; reading through `found` below would be
      // undefined.
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->route->pattern, c.pattern);
    EXPECT_EQ(found->route->method, c.method);
    EXPECT_EQ(found->name, c.name);
  }
  // No row is hidden by one before it: each is what its own method and path find.
  for (const local::api::Route& row : local::api::Routes()) {
    std::string path(row.pattern);
    // 6 is the length of {name}. Rows without a name in their path are looked up as they stand.
    if (const auto at = path.find("{name}"); at != std::string::npos) path.replace(at, 6, "fn");
    const auto found = local::api::FindRoute(local::api::Routes(), row.method, path);
    ASSERT_TRUE(found.has_value()) << row.pattern;
    // Compares addresses, so an equal row elsewhere in the table would not do. This also needs
    // Routes() to hand out the same table on each call.
    EXPECT_EQ(found->route, &row) << row.pattern;
  }
}

// Lambda's error documents say whose fault it was; one the service's disk refused names the
// system's reason and none of the service's paths.
TEST(ServiceError, TypedByWhoseFaultAndNotKeptWithoutPaths) {
  // Returns a copy of the body, as the outcomes passed in below are temporaries that end with
  // their statement.
  const auto body = [](const local::api::Outcome& out) { return out.body; };
  // The status decides the type: 400 and 429 are the User's fault, 503 the Service's. Reason
  // appears only when a fourth argument gives one.
  EXPECT_EQ(body(local::api::ServiceError(400, "ValidationException", "bad")), R"({"Type":"User","message":"bad"})");
  EXPECT_EQ(body(local::api::ServiceError(429, "TooManyRequestsException", "Rate Exceeded.", "R")),
            R"({"Reason":"R","Type":"User","message":"Rate Exceeded."})");
  EXPECT_EQ(body(local::api::ServiceError(503, "ServiceException", "stopping")),
            R"({"Type":"Service","message":"stopping"})");
  // ENOSPC is what the answer's text is made from. The message beside it holds a path under /data,
  // which must not reach the caller.
  const local::api::Outcome full = local::api::NotKept(
      {local::core::ErrorKind::kSystem, "cannot write /data/functions/f/function.json.tmp: No space left", ENOSPC});
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body,
            R"({"Type":"Service","message":"The change was not made, as it cannot be kept: No space left on device."})");
  // Without a system error number there is no reason to name, so a general sentence takes its
  // place, again without the path.
  EXPECT_EQ(body(local::api::NotKept({local::core::ErrorKind::kSystem, "cannot write /x: not a regular file"})),
            R"({"Type":"Service","message":"The change was not made, as it cannot be kept: the service cannot write )"
            R"(its data folder."})");
}

TEST(JsonWriter, BuildsInOrderAndEscapes) {
  json::Writer w;
  // The writer places the commas and colons itself, and escapes keys as it does strings: the key
  // b" comes out as b\".
  w.BeginObject().Key("a").Int(-1).Key("b\"").String("x\ny").Key("c").BeginArray();
  // Empty containers count as elements, so each is followed by a comma. Fixed keeps its trailing
  // zeros, 1.5 with three places becoming 1.500, and Raw puts its text in without quotes.
  w.BeginObject().EndObject().BeginArray().EndArray().Bool(true).Fixed(1.5, 3).Raw("null");
  w.EndArray().Key("d").BeginObject().Key("e").String("").EndObject().EndObject();
  EXPECT_EQ(w.text(), R"({"a":-1,"b\"":"x\ny","c":[{},[],true,1.500,null],"d":{"e":""}})");
  json::Writer empty;
  EXPECT_EQ(empty.BeginArray().EndArray().Take(), "[]");
}

// The environment's invocation state machine, driven as the service and the runtime do.
class LifecycleTest : public ::testing::Test {
 protected:
  using Lifecycle = local::environment::Lifecycle;
  using Clock = local::environment::Clock;
  // Sets nothing but the id, so whatever else a test finds changed was done by the state machine.
  static std::shared_ptr<local::environment::Invocation> Make(const std::string& id) {
    auto inv = std::make_shared<local::environment::Invocation>();
    inv->id = id;
    return inv;
  }
  // Stands for the runtime's answer. The default body is a JSON string, quotes included, and is
  // kept as sent.
  std::expected<std::shared_ptr<local::environment::Invocation>, local::environment::Refusal> Answer(
      const std::string& id, bool is_error = false, std::string body = "\"ok\"") {
    return life.Answer(id, is_error, std::move(body));
  }
  // Asks as the runtime would 40 ms after the start. With the times passed in, the init duration
  // and the deadline can be checked exactly, however slowly the test runs.
  Lifecycle::Next Ask() { return life.AskNext(start + std::chrono::milliseconds(40), wall); }

  const Clock::time_point start = Clock::now();
  // A fixed wall clock time, kept apart from `start`: the deadline told to the function is on the
  // wall clock, the init duration is measured on the other.
  const std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  // Must be declared after `start`, as members are initialized in order and this one reads it. 2.5
  // is the timeout in seconds.
  Lifecycle life{start, 2.5};
};

TEST_F(LifecycleTest, AnInvocationFromClaimToRelease) {
  const auto inv = Make("a");
  // Claimed before the runtime has asked for work, as in a cold start: the invocation is held but
  // not yet delivered.
  ASSERT_TRUE(life.Claim(inv, start));
  EXPECT_FALSE(life.idle());
  EXPECT_FALSE(life.Claim(Make("b"), start)) << "one invocation at a time";
  EXPECT_EQ(life.TakeInitDuration(), std::nullopt) << "the runtime has not asked yet";
  ASSERT_EQ(Ask(), Lifecycle::Next::kDeliver);
  EXPECT_TRUE(inv->delivered);
  // The timeout runs from the delivery: 2.5 seconds after the wall time given to AskNext.
  EXPECT_EQ(inv->deadline, wall + std::chrono::milliseconds(2500));
  EXPECT_EQ(life.TakeInitDuration(), 40.0);
  EXPECT_EQ(life.TakeInitDuration(), std::nullopt) << "reported once, after the cold start";
  EXPECT_EQ(Ask(), Lifecycle::Next::kWait) << "delivered already: the next request waits";
  const auto answered = Answer("a");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, inv);
  EXPECT_EQ(inv->ending, local::environment::Ending::kResponse);
  EXPECT_EQ(inv->body, "\"ok\"");
  // End reports whether it took effect. An answer and a timeout can both come in for one
  // invocation, and the first of them decides.
  EXPECT_FALSE(life.End(local::environment::Ending::kTimeout, "late")) << "a first ending stays";
  // An answer alone does not free the environment: the invocation stays current until this call.
  life.Release();
  EXPECT_TRUE(life.idle());
  EXPECT_EQ(life.current(), nullptr);
}

TEST_F(LifecycleTest, AnswersThatAreRefused) {
  const std::string twice = R"({"errorMessage":"Invalid state transition: a was already answered",)"
                            R"("errorType":"InvalidStateTransition"})";
  // Builds the refusal expected for an id that is not out for an answer, whether it is unknown or
  // not yet delivered.
  const auto unknown = [](const std::string& id) {
    return local::environment::Refusal{
        400, R"({"errorMessage":"Invalid request ID: )" + id + R"(","errorType":"InvalidRequestID"})"};
  };
  EXPECT_EQ(Answer("a").error(), unknown("a")) << "nothing held";
  ASSERT_TRUE(life.Claim(Make("a"), start));
  EXPECT_EQ(Answer("a").error(), unknown("a")) << "held, not yet delivered";
  ASSERT_EQ(Ask(), Lifecycle::Next::kDeliver);
  // A wrong id leaves the held invocation as it was, so the right one can still be answered on the
  // next line.
  EXPECT_EQ(Answer("b").error(), unknown("b"));
  // An error with an empty body still has to give the caller a document, so a default one is put
  // in its place.
  ASSERT_TRUE(Answer("a", true, "").has_value());
  EXPECT_EQ(life.current()->body, R"({"errorMessage":"Unknown application error occurred","errorType":"Unhandled"})");
  EXPECT_EQ(Answer("a").error(), (local::environment::Refusal{403, twice}));
  life.Release();
  // The answered id is remembered past Release, so a repeat gets 403 and not the 400 of an id that
  // was never held.
  EXPECT_EQ(Answer("a").error(), (local::environment::Refusal{403, twice})) << "late, after its report";
  EXPECT_EQ(Answer("c").error(), unknown("c"));
}

TEST_F(LifecycleTest, ARuntimeThatWaitsAndAnEnvironmentThatDies) {
  // Here the runtime asks before there is work. It is told to wait, and that request is later
  // served by DeliverToWaiting rather than by another AskNext.
  EXPECT_EQ(Ask(), Lifecycle::Next::kWait);
  EXPECT_FALSE(life.DeliverToWaiting(start, wall)) << "nothing to deliver";
  const auto inv = Make("a");
  ASSERT_TRUE(life.Claim(inv, start));
  // The claim did not deliver by itself: whoever claims for a waiting runtime has to make this
  // call as well.
  ASSERT_TRUE(life.DeliverToWaiting(start, wall));
  EXPECT_TRUE(inv->delivered);
  EXPECT_FALSE(life.DeliverToWaiting(start, wall)) << "delivered once";
  ASSERT_TRUE(life.End(local::environment::Ending::kTimeout, "timed out"));
  // Death comes while an ended invocation is still held, so Release has to work on a dead
  // environment too.
  life.Die();
  EXPECT_EQ(Ask(), Lifecycle::Next::kGone);
  life.Release();
  // Holds nothing now, yet does not count as idle, since idle means ready to take an invocation.
  EXPECT_FALSE(life.idle());
  EXPECT_FALSE(life.Claim(Make("b"), start)) << "a dead environment takes nothing";
}

// What a socket sends arrives in order whatever the bound, the reads stop at the bound and
// at the end, and what is used in any cuts leaves exactly the rest pending.
TEST(Inbox, ReadsToItsBoundAndKeepsWhatIsUnused) {
  std::string sent;
  // More than two reads of 64 KiB, and the repeating alphabet shows bytes that were lost, doubled
  // or moved.
  for (int i = 0; i < 140000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  // The bounds run from a single byte, past both sides of 65536, to one larger than everything
  // sent, which must never be reported as reached.
  for (const std::size_t most :
       {std::size_t{1}, std::size_t{4096}, std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20}) {
    for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{5000}, std::size_t{70000}}) {
      int fds[2];
      // One thread plays both ends, so both must be non-blocking: a blocking send into a full
      // buffer would wait for a read that cannot come.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
      int big = 1 << 20;
      // The system may grant less than was asked for, so the loop below sends in as many pieces as
      // it takes.
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      std::size_t written = 0;
      std::string got;
      local::loop::Inbox inbox;
      bool ended = false;
      while (!ended) {
        if (written < sent.size()) {
          const ssize_t n = send(fds[0], sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
          if (n > 0) written += static_cast<std::size_t>(n);
          // Closing the sending end is what lets the reader see an end. It happens once, as
          // nothing is left to write afterwards.
          if (written == sent.size()) close(fds[0]);
        }
        const auto read = inbox.ReadFrom(fds[1], most);
        const std::size_t pending = inbox.pending().size();
        // A read stops at the bound, give or take what one receive brought.
        ASSERT_LT(pending, most + 65536) << most;
        if (read == local::loop::Inbox::Read::kFull) {
          // kFull promises at least `most` bytes pending; the check above limits how far past it a
          // read may go.
          ASSERT_GE(pending, most);
        }
        // Less than `cut` may be pending, or nothing at all, when the read came before more was
        // sent.
        const std::size_t take = std::min(cut, pending);
        got.append(inbox.pending().substr(0, take));
        inbox.Consume(take);
        // `got` has just grown by `take`, so the pending bytes must be the ones that come right
        // after it in what was sent.
        ASSERT_EQ(inbox.pending(), std::string_view(sent).substr(got.size(), pending - take));
        ended = read == local::loop::Inbox::Read::kEnd;
      }
      // The end can be reported while bytes are still pending, so they are collected before the
      // comparison.
      got.append(inbox.pending());
      EXPECT_EQ(got, sent) << "most " << most << ", cut " << cut;
      inbox.Consume(inbox.pending().size());
      inbox.Release();
      EXPECT_TRUE(inbox.pending().empty());
      close(fds[1]);
    }
  }
}

// What an outbox sends from a file comes between what was sent before and after it, whole,
// however little the socket takes at a time; a file shorter than it was said to be ends the
// connection rather than an answer short of its length.
TEST(Outbox, AFileGoesInItsPlaceAPieceAtATime) {
  std::string file_bytes;
  // A period of 23 letters makes a piece sent twice or out of place visible in the comparison.
  for (int i = 0; i < 300000; ++i) file_bytes.push_back(static_cast<char>('A' + i % 23));
  const std::string path = testing::TempDir() + "/outbox-file";
  std::ofstream(path, std::ios::binary) << file_bytes;
  // The length told may be that of the whole file, nothing, its first byte, or one byte more than
  // the file has.
  for (const std::size_t told : {file_bytes.size(), std::size_t{0}, std::size_t{1}, file_bytes.size() + 1}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    int small = 4096;
    // Keeps the socket's buffer far below the 300000 bytes of the file, so that the whole file
    // cannot go in one call and the waiting path is taken.
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    local::loop::Outbox out(fds[0]);
    ASSERT_NE(out.Send("head:"), local::loop::Outbox::Sent::kGone);
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // The descriptor is handed over with the call; the test does not close it itself.
    const auto sent = out.SendFile(file, told);
    ASSERT_NE(sent, local::loop::Outbox::Sent::kGone);
    // Once the file waits, so does what follows it, and nothing goes past it.
    const bool waits = sent != local::loop::Outbox::Sent::kWhole;
    // A short piece such as one byte may be gone already, and then the tail goes at once. Both
    // outcomes are right as long as the two calls agree.
    EXPECT_EQ(out.Send(":tail"), waits ? local::loop::Outbox::Sent::kWaits : local::loop::Outbox::Sent::kWhole);
    if (waits) {
      // SendNow takes nothing while something waits, as its bytes would overtake the file; the
      // final comparison would show them if they had gone out.
      EXPECT_EQ(out.SendNow("never"), 0U);
    }
    std::string got;
    auto flushed = local::loop::Outbox::Flushed::kMore;
    // Reading a little and flushing again lets the file through in small pieces. The bound on
    // rounds turns a flush that makes no progress into a failed check instead of a hang.
    for (int rounds = 0; flushed == local::loop::Outbox::Flushed::kMore && rounds < 100000; ++rounds) {
      char buf[3000];
      const ssize_t n = recv(fds[1], buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      flushed = out.Flush();
    }
    // An empty outbox has given everything to the socket, which may still hold some of it. This
    // reads until nothing is left, whether that shows as an end or as a read that would block.
    for (char buf[65536]; true;) {
      const ssize_t n = recv(fds[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // With one byte too many promised, all the file's bytes arrive but the tail does not: sent
    // there, it would be taken for the missing byte.
    if (told > file_bytes.size()) {
      EXPECT_EQ(flushed, local::loop::Outbox::Flushed::kGone);
      EXPECT_EQ(got, "head:" + file_bytes);
    } else {
      EXPECT_EQ(flushed, local::loop::Outbox::Flushed::kEmpty) << told;
      // For a length of 0 this is head::tail, and for 1 it is head:A:tail.
      EXPECT_EQ(got, "head:" + file_bytes.substr(0, told) + ":tail") << told;
      EXPECT_FALSE(out.waiting());
    }
    out.Shut(nullptr);
    close(fds[1]);
  }
  std::filesystem::remove(path);
}

// A line is written whole with its newline at every length, on the stack up to what one
// pipe write takes whole (PIPE_BUF) and on the heap past it, and kept for the log tail.
TEST(Log, EveryLengthAcrossTheStackBound) {
  // An array and not a pointer to a literal, as mkstemp writes the chosen name into it.
  char path[] = "/tmp/local_test_log_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The name can go at once: the file lives on for as long as a descriptor is open, and nothing is
  // left behind if the test stops early.
  unlink(path);
  // Kept so that standard error can be put back; what the process writes there in the meantime
  // lands in the file.
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  local::environment::Log log;
  local::environment::Invocation inv;
  inv.keep_log = true;
  std::string expected;
  // With its newline a line has n + 1 bytes, so the loop passes from below PIPE_BUF, through
  // exactly PIPE_BUF, to three bytes above it.
  for (std::size_t n = 0; n <= PIPE_BUF + 2; ++n) {
    std::string line(n, 'a');
    // The first letter moves on with each length, so lines that were cut short, swapped or mixed
    // do not compare equal.
    for (std::size_t i = 0; i < n; ++i) line[i] = static_cast<char>('a' + (n + i) % 26);
    log.Line(line, &inv);
    expected.append(line).push_back('\n');
  }
  // No invocation is given, so this line goes to standard error but into no invocation's log.
  log.Line("untold");
  dup2(saved, STDERR_FILENO);
  close(saved);
  expected += "untold\n";
  // One byte larger than what is expected, so that anything written too much shows up in the
  // count.
  std::string written(expected.size() + 1, '\0');
  // Reads from offset 0 explicitly, as the writes through the duplicated descriptor have moved the
  // shared position to the end.
  const ssize_t got = pread(file, written.data(), written.size(), 0);
  close(file);
  ASSERT_EQ(got, static_cast<ssize_t>(expected.size()));
  written.resize(expected.size());
  // Compared inside EXPECT_TRUE because the text runs to megabytes, which EXPECT_EQ would print on
  // a failure.
  EXPECT_TRUE(written == expected);
  // 7 is the length of the untold line with its newline, which the invocation's log must lack.
  EXPECT_TRUE(inv.log == expected.substr(0, expected.size() - 7));
  // The last 5 bytes of that log: they begin 7 + 5 = 12 before the end of everything written.
  EXPECT_EQ(log.Tail(inv, 5), expected.substr(expected.size() - 12, 5));
}

// Runtimes settle evenly however the loops were handed out before, without moving the
// callers' turn, and one made by a loop's own thread stays there while that loop holds no
// more than the others.
TEST(Loops, SettleSpreadsEvenlyAndPrefersTheCallingLoop) {
  local::loop::Loops loops(3);
  // The rest counts with the size the set reports rather than with the number asked for.
  const std::size_t n = loops.size();
  ASSERT_GE(n, 1U);
  // Callers' connections handed out in between, as many as would bring the turn back to
  // the same loop each time; those connections keep their own even turn.
  std::map<local::loop::Loop*, int> held, picked;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    ++held[&loops.Settle()];
    // With n of 3, each Settle is followed by two Picks. Were the turn shared, three steps would
    // bring it back to the same loop, and all would settle there.
    for (std::size_t j = 1; j < n; ++j) ++picked[&loops.Pick()];
  }
  ASSERT_EQ(held.size(), n);
  for (const auto& [loop, count] : held) EXPECT_EQ(count, 2);
  // With a single loop the inner loop above picks nothing, so the map stays empty.
  if (n > 1) {
    ASSERT_EQ(picked.size(), n);
  }
  // The picks come to 2n(n - 1) over n loops: with three loops, 12 picks and 4 for each.
  for (const auto& [loop, count] : picked) EXPECT_EQ(count, static_cast<int>(2 * (n - 1)));
  // What leaves makes room where it was.
  local::loop::Loop& last = *held.rbegin()->first;
  // One loop now holds 1 and the others 2, so the next one must settle there, which also restores
  // the even count.
  loops.Leave(last);
  EXPECT_EQ(&loops.Settle(), &last);
  // From a loop's own thread, among equals, that loop.
  for (const auto& [loop, count] : held) {
    std::promise<local::loop::Loop*> settled;
    // Capturing by reference is fine here, as the test waits for the result before the promise
    // goes out of scope. Leaving again at once keeps the loops equal for the next round.
    loop->Post([&] {
      local::loop::Loop& got = loops.Settle();
      loops.Leave(got);
      settled.set_value(&got);
    });
    EXPECT_EQ(settled.get_future().get(), loop);
  }
  for (const auto& [loop, count] : held) {
    // Gives back as many as were settled, so the set ends with nothing counted as held.
    for (int i = 0; i < count; ++i) loops.Leave(*loop);
  }
}

// What the loops still hold when the set ends (a watch's callback, a timer, a task posted
// too late) goes while the set is whole, and may leave its loop and forget its watch as it
// goes, as an environment held by its runtime's connection does.
TEST(Loops, WhatTheyHoldAtTheEndMayLeaveItsLoop) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<int> left{0};
  {
    // Declared inside the block, so the set ends before `left` and the descriptors that its last
    // callbacks still use.
    local::loop::Loops loops(2);
    struct Settled {
      local::loop::Loops& loops;
      local::loop::Loop& loop;
      int fd;
      std::atomic<int>& left;
      // Uses both the loop and the set, so it would touch freed memory if it ran after either was
      // gone.
      ~Settled() {
        loop.Forget(fd);
        loops.Leave(loop);
        ++left;
      }
    };
    local::loop::Loop& loop = loops.Settle();
    std::shared_ptr<Settled> held(new Settled{loops, loop, fds[0], left});
    std::promise<void> watching;
    loop.Post([&loop, &watching, fd = fds[0], held = std::move(held)]() mutable {
      // Two copies of one owner, for the watch and for the timer: whichever goes last runs the
      // destructor, and the order does not matter.
      const std::shared_ptr<Settled> by_watch = held, by_timer = held;
      ASSERT_TRUE(loop.Watch(fd, EPOLLIN, [by_watch](std::uint32_t) {}));
      (void)loop.After(std::chrono::hours(1), [by_timer] {});
      // Drops the task's own share, so that from here on the loop alone keeps the object alive.
      held.reset();
      watching.set_value();
    });
    // Waits until the watch and timer are in place; the posted task also refers to locals of this
    // block.
    watching.get_future().get();
    // Nothing was sent on the socket and the timer is an hour away, so neither callback can have
    // run or been let go.
    EXPECT_EQ(left.load(), 0);
  }
  // The destructor ran while the set was ending, and once, though two callbacks held the object.
  EXPECT_EQ(left.load(), 1);
  close(fds[0]);
  close(fds[1]);
}

// A callback that forgets its own descriptor, and watches it anew, runs on to its end with
// what it holds intact (the sanitizer builds see any use after its end): one small enough
// to be held inside the callback's wrapper, and one held apart. What it held is let go by
// the next round.
TEST(Loop, ACallbackThatForgetsItselfRunsToItsEnd) {
  local::loop::Loop loop;
  struct Case {
    local::loop::Loop& loop;
    int fd = -1;
    // One promise for each of the two callbacks. Setting either a second time would throw, so a
    // callback that ran twice would not pass unseen.
    std::promise<std::string> seen, again;
    // Watched anew from within the callback that forgot it.
    static bool WatchAgain(Case* k) {
      // The byte that woke the first callback is not read by anyone, so the descriptor is still
      // readable and the new watch fires for it too.
      return k->loop.Watch(k->fd, EPOLLIN, [k](std::uint32_t) {
        // Forgets before it reports, as the test closes the descriptor and drops the case soon
        // after it has the result.
        k->loop.Forget(k->fd);
        k->again.set_value("again");
      });
    }
  };
  for (const bool large : {false, true}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Case c{loop, fds[0], {}, {}};
    auto held = std::make_shared<std::string>(100, 'x');
    // Watches the text without keeping it alive, to tell when the callback's copy has been let go.
    const std::weak_ptr<std::string> watched = held;
    loop.Post([&, held = std::move(held)]() mutable {
      if (large) {
        ASSERT_TRUE(loop.Watch(c.fd, EPOLLIN, [k = &c, held](std::uint32_t) {
          // From here on the loop no longer has this watch, and WatchAgain puts another in its
          // place, while `k` and `held` are still to be used below.
          k->loop.Forget(k->fd);
          ASSERT_TRUE(Case::WatchAgain(k));
          k->seen.set_value(*held);
        }));
      } else {
        // One pointer: held in place.
        ASSERT_TRUE(loop.Watch(c.fd, EPOLLIN, [k = &c](std::uint32_t) {
          k->loop.Forget(k->fd);
          ASSERT_TRUE(Case::WatchAgain(k));
          k->seen.set_value(std::string(100, 'x'));
        }));
      }
      // Leaves the watching callback as the text's one owner in the large case; in the small case
      // the text ends here.
      held.reset();
    });
    // May come before the watch is set up: the byte waits in the socket and is seen once the watch
    // begins.
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    EXPECT_EQ(c.seen.get_future().get(), std::string(100, 'x'));
    EXPECT_EQ(c.again.get_future().get(), "again");
    std::promise<bool> expired;
    // Asked on the loop's own thread, in a task posted after the second callback reported, so it
    // does not race with the callback's end.
    loop.Post([&] { expired.set_value(watched.expired()); });
    EXPECT_TRUE(expired.get_future().get());
    close(fds[0]);
    close(fds[1]);
  }
}

// FIPS 180-2's examples and the digest Lambda shows of an empty package; every message up
// to three blocks long gives one digest however it is cut into updates.
TEST(Sha256, KnownDigestsAndEveryCut) {
  const auto hex = [](const std::array<std::uint8_t, 32>& d) {
    std::string out;
    for (const std::uint8_t b : d) {
      // High half first, then the low half, so each byte gives two digits in reading order.
      out.push_back("0123456789abcdef"[b >> 4]);
      out.push_back("0123456789abcdef"[b & 15]);
    }
    return out;
  };
  const auto one_shot = [](std::string_view text) {
    local::core::Sha256 sha;
    sha.Update(text);
    return sha.Final();
  };
  EXPECT_EQ(hex(one_shot("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(one_shot("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(one_shot("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(one_shot(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The same digest as the first one above, in Base64 instead of hex.
  EXPECT_EQ(local::core::Sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  std::string text;
  // 193 bytes are three blocks of 64 and one more. Steps of 7 do not repeat within 256 values, so
  // all these bytes differ and a misplaced one changes the digest.
  for (int i = 0; i < 193; ++i) text.push_back(static_cast<char>(i * 7 + 3));
  for (std::size_t length = 0; length <= text.size(); ++length) {
    // The message ends an allocation of its own size, so a read past it would be seen.
    const std::unique_ptr<char[]> exact(new char[length]);
    std::copy_n(text.data(), length, exact.get());
    const std::string_view message(exact.get(), length);
    const auto whole = one_shot(message);
    // Includes both ends, where one of the two updates is empty and must change nothing.
    for (std::size_t cut = 0; cut <= length; ++cut) {
      local::core::Sha256 sha;
      sha.Update(message.substr(0, cut));
      sha.Update(message.substr(cut));
      // ASSERT and not EXPECT: there are almost 19000 combinations, and a broken digest would
      // report nearly all of them.
      ASSERT_EQ(sha.Final(), whole) << length << " cut at " << cut;
    }
    local::core::Sha256 bytes;
    // Fills the blocks a byte at a time, so partial blocks are carried over more than one update,
    // which the two-part cuts cannot show.
    for (const char c : message) bytes.Update(std::string_view(&c, 1));
    ASSERT_EQ(bytes.Final(), whole) << length << " byte by byte";
  }
}

TEST(NamesFunction, NamesArnsAndQualifiers) {
  const local::core::FunctionIdentity f{"fn", "arn:aws:lambda:eu-west-1:000000000000:function:fn"};
  // The qualifier may stand behind the name or come separately, and must be $LATEST or absent. fn:
  // has one that is empty, which is not the same as none, and fn:$LATEST with 1 contradicts
  // itself. A whole ARN must match in its region too.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"fn", "", true},
      {"fn:$LATEST", "", true},
      {"fn", "$LATEST", true},
      {"000000000000:function:fn", "", true},
      {"arn:aws:lambda:eu-west-1:000000000000:function:fn:$LATEST", "", true},
      {"fn:", "", false},
      {"fn:1", "", false},
      {"fn:$LATEST", "1", false},
      {"other", "", false},
      {"arn:aws:lambda:us-east-1:000000000000:function:fn", "", false},
  };
  for (const auto& [name, qualifier, names] : cases)
    EXPECT_EQ(local::api::NamesFunction(f, name, qualifier), names) << name;
}

}  // namespace

namespace {

// One file per whole ARN, named so that no two ARNs share one; ARNs Lambda would refuse are
// refused with the reason.
TEST(TargetFileName, WholeArnsAndRefusals) {
  // The ARN is kept readable, with .jsonl added. A slash cannot be part of a file name, so it is
  // written as %2F; colons and the dollar sign stay.
  const std::pair<std::string, std::string> named[] = {
      {"arn:aws:sqs:us-east-1:000000000000:failed", "arn:aws:sqs:us-east-1:000000000000:failed.jsonl"},
      {"arn:aws:sqs:eu-west-1:000000000000:failed", "arn:aws:sqs:eu-west-1:000000000000:failed.jsonl"},
      {"arn:aws:sns:us-east-1:123456789012:done", "arn:aws:sns:us-east-1:123456789012:done.jsonl"},
      {"arn:aws:events:us-east-1:000000000000:event-bus/bus",
       "arn:aws:events:us-east-1:000000000000:event-bus%2Fbus.jsonl"},
      {"arn:aws:s3:::bucket", "arn:aws:s3:::bucket.jsonl"},
      {"arn:aws:lambda:us-east-1:000000000000:function:f:$LATEST",
       "arn:aws:lambda:us-east-1:000000000000:function:f:$LATEST.jsonl"},
      {"arn:aws-cn:sqs:cn-north-1:000000000000:q", "arn:aws-cn:sqs:cn-north-1:000000000000:q.jsonl"},
  };
  for (const auto& [arn, name] : named) EXPECT_EQ(local::core::TargetFileName(arn), name) << arn;
  // The rules depend on the service: a queue needs a region and an account, a bucket must have
  // neither, and events takes only an event bus. A resource such as ../x would otherwise lead out
  // of the folder its file belongs in.
  const std::pair<std::string, std::string> refused[] = {
      {"arn:aws:sqs:us-east-1:failed", "it has fewer than six fields"},
      {"arn:nope:sqs:us-east-1:000000000000:q", "unknown partition"},
      {"arn:aws:sqs:::q", "it needs a region and a 12-digit account"},
      {"arn:aws:sqs:us-east-1:12345:q", "it needs a region and a 12-digit account"},
      {"arn:aws:s3:us-east-1:000000000000:bucket", "a bucket's ARN has no region or account"},
      {"arn:aws:sqs:us-east-1:000000000000:../x", "the resource is not a plain name"},
      {"arn:aws:events:us-east-1:000000000000:rule/r", "not an event bus"},
      {"arn:aws:dynamodb:us-east-1:000000000000:table", "unknown service"},
      {"urn:aws:sqs:us-east-1:000000000000:q", "it does not start with arn:"},
  };
  for (const auto& [arn, why] : refused) {
    const auto name = local::core::TargetFileName(arn);
    ASSERT_FALSE(name.has_value()) << arn;
    EXPECT_EQ(name.error().message, "\"" + arn + "\" is not an SQS, SNS, EventBridge, S3 or Lambda ARN: " + why);
  }
}

// Only a whole record of the right kind names its event: not another event's payload
// quoting the id, nor a line of the other kind, nor a torn line.
TEST(RecordedRequestId, WholeRecordsOfTheirKind) {
  using local::async::RecordKind;
  const std::string id = "0f1e2d3c-0000-4000-8000-000000000001";
  // Each kind keeps the id in a place of its own: requestContext.requestId for an invocation
  // record, attributes.RequestID for a dead letter. The third case is a sound dead letter read as
  // the other kind, so it gives nothing. The record with the id in its payload gives other, its
  // own id, and the torn line gives nothing although the id is complete.
  const std::tuple<std::string, RecordKind, std::string> cases[] = {
      {R"({"version":"1.0","requestContext":{"requestId":")" + id + R"(","condition":"Success"}})",
       RecordKind::kInvocationRecord, id},
      {R"({"body":"{}","attributes":{"RequestID":")" + id + R"(","ErrorCode":"200"}})", RecordKind::kDeadLetter, id},
      {R"({"body":"{}","attributes":{"RequestID":")" + id + R"("}})", RecordKind::kInvocationRecord, ""},
      {R"({"requestContext":{"requestId":"other"},"requestPayload":{"x":")" + id + R"("}})",
       RecordKind::kInvocationRecord, "other"},
      {R"({"version":"1.0","requestContext":{"requestId":")" + id, RecordKind::kInvocationRecord, ""},
      {"not json", RecordKind::kDeadLetter, ""},
  };
  for (const auto& [line, kind, want] : cases) EXPECT_EQ(local::async::RecordedRequestId(line, kind), want) << line;
}

// A torn last line is cut back before the next record, which then starts a line of its own.
TEST(Destinations, AppendCutsATornTailAndHoldsFindsWholeRecords) {
  char tmpl[] = "/tmp/destinations-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Also has to make the destinations folder, as the test writes a file straight into it below.
  auto destinations = local::async::Destinations::Open(dir);
  ASSERT_TRUE(destinations.has_value());
  const std::string arn = "arn:aws:sqs:us-east-1:000000000000:q";
  const std::string path = dir + "/destinations/" + *local::core::TargetFileName(arn);
  const std::string first = R"({"body":"1","attributes":{"RequestID":"a"}})";
  const std::string torn = R"({"body":"2","attributes":{"Requ)";
  {
    std::ofstream out(path, std::ios::binary);
    // No newline after the torn part, as if the writer had stopped in the middle of a record.
    out << first << "\n" << torn;
  }
  std::size_t cut = 0;
  const std::string next = R"({"body":"3","attributes":{"RequestID":"c"}})";
  ASSERT_TRUE(destinations->Append(arn, next, cut).has_value());
  // Append tells how many bytes it cut: the torn part alone, without the newline that ends the
  // first record.
  EXPECT_EQ(cut, torn.size());
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, first + "\n" + next + "\n");
  // The first record was there before Append ran, so this shows that the cut left it whole. The
  // torn record b, asked for below, must not be found.
  EXPECT_TRUE(destinations->Holds(arn, "a", local::async::RecordKind::kDeadLetter));
  EXPECT_TRUE(destinations->Holds(arn, "c", local::async::RecordKind::kDeadLetter));
  EXPECT_FALSE(destinations->Holds(arn, "c", local::async::RecordKind::kInvocationRecord));
  EXPECT_FALSE(destinations->Holds(arn, "b", local::async::RecordKind::kDeadLetter));
  // A target whose file cannot be written fails, and leaves nothing behind.
  const std::string blocked = "arn:aws:sqs:us-east-1:000000000000:blocked";
  // A folder where the file should be makes opening it for writing fail even for root, whom
  // missing permissions would not stop.
  ASSERT_TRUE(std::filesystem::create_directory(dir + "/destinations/" + *local::core::TargetFileName(blocked)));
  const auto refused = destinations->Append(blocked, next, cut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, local::core::ErrorKind::kSystem);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Lambda's bound on variables: their JSON object at most 4096 bytes, and no NUL in a value.
TEST(CheckVariables, FourKilobytesAndNoNul) {
  // {"A":"..."} is 8 bytes around the value.
  const std::vector<std::pair<std::string, std::string>> at_the_bound = {{"A", std::string(4088, 'v')}};
  // 8 + 4088 = 4096 bytes, exactly the bound, which is still accepted.
  EXPECT_TRUE(local::config::CheckVariables(at_the_bound).has_value());
  const auto over = local::config::CheckVariables({{"A", std::string(4089, 'v')}});
  ASSERT_FALSE(over.has_value());
  // Compares the start only, as the message goes on with the measured JSON, over 4000 bytes of it.
  EXPECT_TRUE(over.error().message.starts_with(
      "Lambda was unable to configure your environment variables because the environment variables you have "
      "provided exceeded the 4KB limit. String measured: {\"A\":\"vvv"))
      << over.error().message;
  // Escapes count as written: each quote is two bytes.
  EXPECT_TRUE(local::config::CheckVariables({{"A", std::string(2044, '"')}}).has_value());
  EXPECT_FALSE(local::config::CheckVariables({{"A", std::string(2045, '"')}}).has_value());
  // The length is given because the literal would otherwise end at its NUL, leaving the plain
  // value a.
  const auto nul = local::config::CheckVariables({{"B", std::string("a\0b", 3)}});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(),
            (local::core::Error{local::core::ErrorKind::kUsage,
                                "Lambda was unable to configure your environment variables because the value "
                                "of B holds a NUL character"}));
}

}  // namespace

namespace {

// A service's run folders carry its pid, so the next one removes those of services that
// were killed before they could, and nothing else.
TEST(MakeRunFolder, SweepsTheFoldersOfServicesThatAreGone) {
  char tmpl[] = "/tmp/run-folder-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string parent = tmpl;
  // A pid that was just freed, and one that is alive (this test's).
  const pid_t child = fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers that the child
  // copied from the test.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is waited for, an exited child still holds its pid and would look alive, so this must
  // come before the sweep.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string gone = "local-lambda-task-" + std::to_string(child) + "-abc123";
  // The parent's pid, which is alive and differs from the pid that the new folder carries.
  const std::string alive = "local-lambda-task-" + std::to_string(getppid()) + "-abc123";
  // Besides the live one, these hold something that is no pid, a longer word in place of the
  // prefix, and a dead pid under another prefix. Each must survive a sweep for local-lambda-task.
  const std::string others[] = {alive, "local-lambda-task-x-abc123",
                                "local-lambda-taskish-" + std::to_string(child) + "-a",
                                "local-lambda-data-" + std::to_string(child) + "-f-abc123"};
  // Has a folder inside, so a removal that manages only empty folders would fail.
  ASSERT_TRUE(std::filesystem::create_directories(parent + "/" + gone + "/inside"));
  for (const std::string& name : others) ASSERT_TRUE(std::filesystem::create_directory(parent + "/" + name));
  const auto made = local::core::MakeRunFolder(parent, "local-lambda-task", "");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE(made->starts_with(parent + "/local-lambda-task-" + std::to_string(getpid()) + "-")) << *made;
  // Masked with `all` and compared for equality, so the owner has full access and no one else has
  // any.
  EXPECT_EQ(std::filesystem::status(*made).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(parent + "/" + gone));
  for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(parent + "/" + name)) << name;
  // The third argument becomes part of the name, between the pid and the random end. This call
  // sweeps local-lambda-data, so the folder spared above goes now.
  const auto named = local::core::MakeRunFolder(parent, "local-lambda-data", "fn");
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->starts_with(parent + "/local-lambda-data-" + std::to_string(getpid()) + "-fn-")) << *named;
  EXPECT_FALSE(std::filesystem::exists(parent + "/" + others[3])) << "another kind's, gone too";
  std::filesystem::remove_all(parent);
}

}  // namespace
