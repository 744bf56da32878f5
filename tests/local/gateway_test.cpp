// The HTTP fronts' formats: the choice of a route, the mapping of a function's answer,
// CORS, and request signatures, each a table of cases.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "local/gateway/authorizer.hpp"
#include "local/gateway/cors.hpp"
#include "local/gateway/faults.hpp"
#include "local/gateway/proxy_answer.hpp"
#include "local/gateway/proxy_event.hpp"
#include "local/gateway/route_table.hpp"
#include "local/gateway/sigv4.hpp"

namespace local::gateway {
namespace {

TEST(RouteTable, TheMostSpecificRouteWins) {
  // The general /items/{id} stands before /items/special, so taking the first route that fits
  // would fail. The numbers beside the routes are the indices Find returns.
  const RouteTable table({
      {"GET", "/items/{id}"},        // 0
      {"GET", "/items/special"},     // 1
      {"ANY", "/items/{id}"},        // 2
      {"ANY", "/{proxy+}"},          // 3
      {"POST", "/items/{id}/parts"}, // 4
      {"GET", "/a/{b}/c/{rest+}"},   // 5
      {"GET", "/"},                  // 6
  });
  struct Case {
    const char* method;
    const char* path;
    int route;  // -1: none
    std::vector<std::pair<std::string, std::string>> parameters;
  };
  // A method of its own beats ANY on the same path, so GET /items/7 takes route 0 and PUT takes
  // route 2. GET /items/7/parts fits route 4 by path but not by method, and falls to the greedy
  // route 3. Parameters come decoded: a%20b is given as "a b".
  const Case cases[] = {
      {"GET", "/items/special", 1, {}},
      {"GET", "/items/7", 0, {{"id", "7"}}},
      {"PUT", "/items/7", 2, {{"id", "7"}}},
      {"POST", "/items/7/parts", 4, {{"id", "7"}}},
      {"GET", "/items/7/parts", 3, {{"proxy", "items/7/parts"}}},
      {"DELETE", "/x/y/z", 3, {{"proxy", "x/y/z"}}},
      {"GET", "/items/a%20b", 0, {{"id", "a b"}}},
      {"GET", "/a/1/c/d/e", 5, {{"b", "1"}, {"rest", "d/e"}}},
      {"GET", "/", 6, {}},
      {"POST", "/", -1, {}},           // a greedy parameter takes one segment or more
      {"GET", "/items//parts", 3, {{"proxy", "items//parts"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto match = table.Find(c.method, c.path);
    // Tested before the cast below, which would turn -1 into a huge index.
    if (c.route < 0) {
      EXPECT_FALSE(match);
      continue;
    }
    ASSERT_TRUE(match);
    EXPECT_EQ(match->route, static_cast<std::size_t>(c.route));
    EXPECT_EQ(match->parameters, c.parameters);
  }
}

TEST(RouteTable, DefaultTakesWhatNoOtherRouteFits) {
  // The default stands first and still loses to /hello, so its place in the table does not matter.
  // It takes a known path with another method as well as an unknown path.
  const RouteTable table({{"", "$default"}, {"GET", "/hello"}});
  EXPECT_EQ(table.Find("GET", "/hello")->route, 1u);
  EXPECT_EQ(table.Find("POST", "/hello")->route, 0u);
  EXPECT_EQ(table.Find("GET", "/x/y")->route, 0u);
  // Without a default, a request no route fits gets no match.
  EXPECT_FALSE(RouteTable(std::vector<Route>{{"GET", "/a"}}).Find("GET", "/b"));
}

TEST(RouteTable, RoutePaths) {
  for (const char* good : {"/", "/a", "/a/{b}", "/{proxy+}", "/a/{b}/{c+}"}) EXPECT_TRUE(IsRoutePath(good)) << good;
  // The bad ones break these rules: a path starts with a slash and has no empty segment, not even
  // at its end; a parameter fills its whole segment and has a plain, non-empty name; a greedy one
  // comes last.
  for (const char* bad : {"", "a", "/a/", "//a", "/{proxy+}/a", "/a{b}", "/{}", "/{+}", "/{a{b}}"}) {
    EXPECT_FALSE(IsRoutePath(bad)) << bad;
  }
}

TEST(ResponseOf, MapsAnswersAsEachFormatDoes) {
  struct Case {
    const char* answer;
    Format format;
    int status;  // 0: malformed
    Fields headers;
    // For a malformed answer this is the expected error text instead, and an empty one leaves the
    // wording unchecked.
    std::string body;
  };
  const Case cases[] = {
      {R"({"statusCode":201,"headers":{"A":"1","N":2,"T":true},"body":"made"})", Format::kV1, 201,
       {{"A", "1"}, {"N", "2"}, {"T", "true"}}, "made"},
      // A field in both is multiValueHeaders' alone, each of its values a field.
      {R"({"statusCode":200,"headers":{"X":"one"},"multiValueHeaders":{"x":["a","b"]}})", Format::kV1, 200,
       {{"x", "a"}, {"x", "b"}}, ""},
      {R"({"statusCode":200,"body":"aGk=","isBase64Encoded":true})", Format::kV1, 200, {}, "hi"},
      {R"({"statusCode":"404","body":null})", Format::kV1, 404, {}, ""},
      {R"({"statusCode":200,"cookies":["a=1","b=2"],"body":"x"})", Format::kV2, 200,
       {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "x"},
      // Format 2.0: JSON without statusCode is the body itself.
      {R"({"hello":"world"})", Format::kV2, 200, {{"Content-Type", "application/json"}}, R"({"hello":"world"})"},
      {R"("just text")", Format::kV2, 200, {{"Content-Type", "application/json"}}, "just text"},
      {R"([1,2])", Format::kV2, 200, {{"Content-Type", "application/json"}}, "[1,2]"},
      {"not json", Format::kV2, 200, {{"Content-Type", "application/json"}}, "not json"},
      // Malformed for format 1.0.
      {R"({"hello":"world"})", Format::kV1, 0, {}, "the answer has no statusCode"},
      {R"("text")", Format::kV1, 0, {}, "the answer is not an object"},
      {"not json", Format::kV1, 0, {}, ""},
      {R"({"statusCode":200,"body":{"a":1}})", Format::kV1, 0, {}, "body is not text"},
      {R"({"statusCode":99})", Format::kV1, 0, {}, "statusCode is not an HTTP status"},
      {R"({"statusCode":200,"headers":{"A":{}}})", Format::kV2, 0, {}, "the header A is not text"},
      {R"({"statusCode":200,"body":"!!","isBase64Encoded":true})", Format::kV2, 0, {},
       "isBase64Encoded is true and body is not Base64"},
      {R"({"statusCode":200,"multiValueHeaders":{"x":[1]}})", Format::kV1, 0, {}, "multiValueHeaders.x is not a list of text"},
      // What would end a line of the head early, or is no field name, is never sent.
      {R"({"statusCode":200,"headers":{"X":"a\r\nSet-Cookie: b"}})", Format::kV2, 0, {}, "the header X cannot be sent"},
      {R"({"statusCode":200,"headers":{"A B":"v"}})", Format::kV2, 0, {}, "the header A B cannot be sent"},
      {R"({"statusCode":200,"multiValueHeaders":{"X":["ok","a\u0000"]}})", Format::kV1, 0, {}, "the header X cannot be sent"},
      {R"({"statusCode":200,"cookies":["a=1\nb"]})", Format::kV2, 0, {}, "a cookie cannot be sent"},
      {R"({"statusCode":200,"headers":{"X":"tab\tand obs-text \u00e9"}})", Format::kV2, 200,
       {{"X", "tab\tand obs-text \xc3\xa9"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto r = ResponseOf(c.answer, c.format);
    if (c.status == 0) {
      ASSERT_FALSE(r);
      if (!c.body.empty()) {
        EXPECT_EQ(r.error(), c.body);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    // Order and letter case count here: the cookies must come in the order the function gave them.
    EXPECT_EQ(r->headers, c.headers);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(Cors, PreflightsAndAnswers) {
  Cors cors;
  cors.allow_origins = {"http://a.test"};
  cors.allow_methods = {"GET", "POST"};
  cors.allow_headers = {"content-type"};
  cors.expose_headers = {"x-id"};
  cors.max_age = 300;
  // Asks for Content-Type where the configuration has content-type; header names are matched
  // without regard to case.
  const Fields good = {{"Origin", "http://a.test"}, {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "Content-Type"}};
  ASSERT_TRUE(IsPreflight("OPTIONS", good));
  EXPECT_FALSE(IsPreflight("GET", good));
  // An Origin alone does not make a preflight; the request must also name the method it asks for.
  EXPECT_FALSE(IsPreflight("OPTIONS", {{"Origin", "http://a.test"}}));
  // The answer lists what the configuration allows, not what was asked: POST was requested and
  // GET,POST comes back.
  EXPECT_EQ(PreflightFields(cors, good), (Fields{{"Access-Control-Allow-Origin", "http://a.test"},
                                                 {"Access-Control-Allow-Methods", "GET,POST"},
                                                 {"Access-Control-Allow-Headers", "content-type"},
                                                 {"Access-Control-Max-Age", "300"}}));
  // Each breaks one rule: an origin, a method and a header that are not allowed. One header too
  // many refuses the whole request, though content-type beside it is fine.
  for (const Fields& refused : {
           Fields{{"Origin", "http://b.test"}, {"Access-Control-Request-Method", "POST"}},
           Fields{{"Origin", "http://a.test"}, {"Access-Control-Request-Method", "DELETE"}},
           Fields{{"Origin", "http://a.test"}, {"Access-Control-Request-Method", "GET"},
                  {"Access-Control-Request-Headers", "content-type, x-secret"}},
       }) {
    EXPECT_TRUE(PreflightFields(cors, refused).empty());
  }
  // The function's own CORS fields go; the configuration's come for an allowed origin only.
  Fields answer = {{"access-control-allow-origin", "*"}, {"X", "1"}};
  // The function's field is in lower case and still goes, while X, which has nothing to do with
  // CORS, stays in its place.
  AddAnswerFields(cors, {{"Origin", "http://a.test"}}, answer);
  EXPECT_EQ(answer, (Fields{{"X", "1"}, {"Access-Control-Allow-Origin", "http://a.test"},
                            {"Access-Control-Expose-Headers", "x-id"}}));
  answer = {{"Access-Control-Allow-Origin", "*"}};
  AddAnswerFields(cors, {{"Origin", "http://b.test"}}, answer);
  EXPECT_TRUE(answer.empty());
  // Every origin: *, unless credentials are allowed, when it is the caller's own.
  Cors any;
  any.allow_origins = {"*"};
  // Emptied before each call, because the fields are added to what the answer already holds.
  answer = {};
  AddAnswerFields(any, {{"Origin", "http://c.test"}}, answer);
  EXPECT_EQ(answer, (Fields{{"Access-Control-Allow-Origin", "*"}}));
  // Browsers do not accept * for a request with credentials, so the caller's origin has to be
  // named.
  any.allow_credentials = true;
  answer = {};
  AddAnswerFields(any, {{"Origin", "http://c.test"}}, answer);
  EXPECT_EQ(answer, (Fields{{"Access-Control-Allow-Origin", "http://c.test"}, {"Access-Control-Allow-Credentials", "true"}}));
}

TEST(ProxyEvent, BodiesAreBase64WhenNotText) {
  // A text type decides by itself: the lone \xff is not valid UTF-8 and the body still counts as
  // text. An image type does the same the other way round, even for "abc". Only without a type do
  // the bytes decide.
  EXPECT_TRUE(IsTextBody("application/json; charset=utf-8", "\xff"));
  EXPECT_TRUE(IsTextBody("text/csv", ""));
  EXPECT_TRUE(IsTextBody("application/vnd.api+json", ""));
  EXPECT_FALSE(IsTextBody("image/png", "abc"));
  EXPECT_TRUE(IsTextBody("", "plain"));
  EXPECT_FALSE(IsTextBody("", "bad \xff"));
  EXPECT_TRUE(IsBinaryType("image/png", {"image/*"}));
  // Letter case and anything after the semicolon are left out of the comparison.
  EXPECT_TRUE(IsBinaryType("Image/PNG; q=1", {"image/png"}));
  EXPECT_TRUE(IsBinaryType("anything/at-all", {"*/*"}));
  EXPECT_FALSE(IsBinaryType("image/png", {"image/jpeg"}));
  EXPECT_FALSE(IsBinaryType("", {"*/*"}));
}

TEST(ProxyEvent, RequestTimeIsApiGatewaysForm) {
  // The time is given in UTC, so the result does not depend on the machine's time zone.
  EXPECT_EQ(RequestTime(std::chrono::system_clock::from_time_t(1584039838)), "12/Mar/2020:19:03:58 +0000");
}

TEST(Sigv4, ASignatureIsCheckedAgainstTheRequestItSigned) {
  const Credentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  // The same instant as X-Amz-Date below, so the clock is not at fault in the cases that keep it.
  const auto now = std::chrono::system_clock::from_time_t(1798934400);  // 2027-01-03T00:00:00Z
  Fields headers = {{"Host", "abc.lambda-url.us-east-1.localhost:3000"}, {"X-Amz-Date", "20270103T000000Z"},
                    {"Content-Type", "application/json"}};
  // The request must see the Authorization added to `headers` after this line. If it held a copy,
  // the check below would find it unsigned, so `headers` has to outlive it.
  const Signed request{"POST", "/a%20b/c", "z=1&a=2", headers, R"({"k":1})"};
  // Sign runs before the field is added, so the signature does not cover itself.
  headers.emplace_back("Authorization", Sign(request, keys, "us-east-1", "lambda", "20270103T000000Z"));
  EXPECT_EQ(CheckSignature(request, keys, "us-east-1", "lambda", now), "");
  // What a caller may get wrong, each with its reason.
  struct Case {
    std::string_view method, path, query, body;
    Credentials keys;
    std::chrono::system_clock::time_point now;
    const char* region;
    std::string why;
  };
  // Each row changes one thing and keeps the Authorization made above. A changed body, method,
  // path, query or secret all end in the same answer, a signature that does not match. Another key
  // id, 16 minutes on the clock, another region and missing credentials each get a reason of their
  // own, which tells the caller what to mend.
  const Case cases[] = {
      {"POST", "/a%20b/c", "z=1&a=2", R"({"k":2})", keys, now, "us-east-1", "the signature does not match"},
      {"GET", "/a%20b/c", "z=1&a=2", R"({"k":1})", keys, now, "us-east-1", "the signature does not match"},
      {"POST", "/a%20b/d", "z=1&a=2", R"({"k":1})", keys, now, "us-east-1", "the signature does not match"},
      {"POST", "/a%20b/c", "z=1&a=3", R"({"k":1})", keys, now, "us-east-1", "the signature does not match"},
      {"POST", "/a%20b/c", "z=1&a=2", R"({"k":1})", {"AKIDEXAMPLE", "other", ""}, now, "us-east-1",
       "the signature does not match"},
      {"POST", "/a%20b/c", "z=1&a=2", R"({"k":1})", {"AKIDOTHER", "x", ""}, now, "us-east-1",
       "the request is signed with another access key"},
      {"POST", "/a%20b/c", "z=1&a=2", R"({"k":1})", keys, now + std::chrono::minutes(16), "us-east-1",
       "the signature's X-Amz-Date is more than 15 minutes from now"},
      {"POST", "/a%20b/c", "z=1&a=2", R"({"k":1})", keys, now, "eu-west-1",
       "the signature's scope is 20270103/us-east-1/lambda/aws4_request, not 20270103/eu-west-1/lambda/aws4_request"},
      {"POST", "/a%20b/c", "z=1&a=2", R"({"k":1})", {"", "", ""}, now, "us-east-1",
       "the service was given no credentials to check signatures with (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CheckSignature({c.method, c.path, c.query, headers, c.body}, c.keys, c.region, "lambda", c.now), c.why);
  }
  // A separate list, since `headers` carries the Authorization by now.
  const Fields unsigned_headers = {{"Host", "h"}};
  EXPECT_EQ(CheckSignature({"GET", "/", "", unsigned_headers, ""}, keys, "us-east-1", "lambda", now),
            "the request is not signed (no AWS4-HMAC-SHA256 Authorization)");
}

TEST(Authorizer, PoliciesAndSimpleAnswersDecide) {
  const std::string arn = "arn:aws:execute-api:us-east-1:000000000000:abc/dev/GET/items/1";
  // Wraps statements in a full authorizer answer. The context has text, a number, a boolean and an
  // object, so the check at the end can show which of them are passed on.
  const auto policy = [](std::string statements) {
    return R"({"principalId":"p","policyDocument":{"Version":"2012-10-17","Statement":)" + statements +
           R"(},"context":{"s":"x","n":2,"b":false,"skipped":{"o":1}}})";
  };
  struct Case {
    std::string answer;
    bool simple;
    Verdict verdict;
  };
  // Statement, Action and Resource may each be a single value or a list. When no statement fits,
  // the verdict is kNotAllowed, apart from the kDeny of a statement that forbids: an Allow for
  // another API or another action gives the first. In the simple form isAuthorized must be there;
  // a misnamed member is malformed, not a refusal.
  const Case cases[] = {
      {policy(R"({"Effect":"Allow","Action":"execute-api:Invoke","Resource":")" + arn + R"("})"), false, Verdict::kAllow},
      {policy(R"([{"Effect":"Allow","Action":["execute-api:Invoke"],"Resource":["arn:aws:execute-api:*:*:abc/*"]}])"), false,
       Verdict::kAllow},
      // A Deny that matches wins over an Allow that does.
      {policy(R"([{"Effect":"Allow","Action":"*","Resource":"*"},{"Effect":"Deny","Action":"execute-api:*","Resource":"*/GET/*"}])"),
       false, Verdict::kDeny},
      {policy(R"({"Effect":"Allow","Action":"execute-api:Invoke","Resource":"arn:aws:execute-api:*:*:other/*"})"), false,
       Verdict::kNotAllowed},
      {policy(R"({"Effect":"Allow","Action":"s3:GetObject","Resource":"*"})"), false, Verdict::kNotAllowed},
      {R"({"principalId":"p"})", false, Verdict::kMalformed},
      {R"("nonsense")", false, Verdict::kMalformed},
      {R"({"policyDocument":{"Statement":7}})", false, Verdict::kMalformed},
      {R"({"isAuthorized":true,"context":{"k":"v"}})", true, Verdict::kAllow},
      {R"({"isAuthorized":false})", true, Verdict::kDeny},
      {R"({"authorized":true})", true, Verdict::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(Decide(c.answer, c.simple, arn).verdict, c.verdict);
  }
  const Decision d = Decide(cases[0].answer, false, arn);
  EXPECT_EQ(d.principal, "p");
  // The nested object is dropped, and the rest keep their order and JSON types, so 2 stays a
  // number.
  EXPECT_EQ(d.context, R"({"s":"x","n":2,"b":false})");
}

TEST(Authorizer, ArnPatterns) {
  struct Case {
    const char* pattern;
    const char* arn;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"arn:aws:execute-api:*:*:abc/*/GET/*", "arn:aws:execute-api:r:1:abc/dev/GET/items/1", true},
      {"arn:aws:execute-api:*:*:abc/*/POST/*", "arn:aws:execute-api:r:1:abc/dev/GET/items/1", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"", "", true},
      {"exact", "exact", true},
      {"exact", "exactly", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ArnMatches(c.pattern, c.arn), c.matches) << c.pattern << " " << c.arn;
}

TEST(Authorizer, IdentityAndEvents) {
  Authorizer token;
  token.token = true;
  token.headers = {"Authorization"};
  // The token must match this expression, so "Basic t" gives no identity at all, just as a missing
  // header does.
  token.validation = "Bearer .+";
  const std::map<std::string, std::string> none;
  EXPECT_EQ(IdentityOf(token, {{"authorization", "Bearer t"}}, "", none), (std::vector<std::string>{"Bearer t"}));
  EXPECT_FALSE(IdentityOf(token, {{"Authorization", "Basic t"}}, "", none));
  EXPECT_FALSE(IdentityOf(token, {}, "", none));
  Authorizer request;
  request.headers = {"X-Key"};
  request.query_strings = {"q"};
  request.stage_variables = {"s"};
  // Values come in the order headers, query strings, stage variables, and of a repeated query
  // parameter the last one counts, so q=1&q=2 gives "2".
  EXPECT_EQ(IdentityOf(request, {{"X-Key", "k"}}, "q=1&q=2", {{"s", "v"}}), (std::vector<std::string>{"k", "2", "v"}));
  // An empty value counts as missing, and one missing source leaves the whole identity out.
  EXPECT_FALSE(IdentityOf(request, {{"X-Key", "k"}}, "q=", {{"s", "v"}}));
  EXPECT_FALSE(IdentityOf(request, {{"X-Key", "k"}}, "q=1", none));
  EXPECT_EQ(TokenEvent("t", "arn"), R"({"type":"TOKEN","authorizationToken":"t","methodArn":"arn"})");
  // The version stays first and the new members go right after it, ahead of the rest of the event.
  // The results are compared as text, so that order is part of the check.
  EXPECT_EQ(RequestEvent(R"({"version":"2.0","routeKey":"$default"})", true, "arn", {"k"}),
            R"({"version":"2.0","type":"REQUEST","routeArn":"arn","identitySource":["k"],"routeKey":"$default"})");
  // The 1.0 form calls the ARN methodArn and carries no identitySource.
  EXPECT_EQ(RequestEvent(R"({"resource":"/"})", false, "arn", {"k"}), R"({"type":"REQUEST","methodArn":"arn","resource":"/"})");
  // The path brings its own leading slash, so none is added between the method and it.
  EXPECT_EQ(ExecuteApiArn("r", "1", "abc", "dev", "GET", "/items/{id}"), "arn:aws:execute-api:r:1:abc/dev/GET/items/{id}");
}

TEST(Authorizer, DecisionsAreKeptForTheirTtl) {
  DecisionCache cache;
  const auto t0 = DecisionCache::Clock::now();
  // The time is passed in, so expiry can be tested without waiting.
  cache.Keep("k", "answer", std::chrono::seconds(10), t0);
  EXPECT_EQ(cache.Find("k", t0 + std::chrono::seconds(9)), "answer");
  // The lifetime's end is not part of it: kept for 10 seconds, an answer is found at 9 and gone at
  // 10.
  EXPECT_FALSE(cache.Find("k", t0 + std::chrono::seconds(10)));
  // Runs up to and including kEntries, one more than the cache holds, so at least one entry has to
  // go. All have the same expiry, which leaves the order of keeping to decide which.
  for (std::size_t i = 0; i <= DecisionCache::kEntries; ++i) cache.Keep(std::to_string(i), "a", std::chrono::seconds(10), t0);
  EXPECT_FALSE(cache.Find("0", t0));  // the oldest went for the newest
  EXPECT_TRUE(cache.Find(std::to_string(DecisionCache::kEntries), t0));
}

TEST(Faults, EachFrontWordsItsOwn) {
  // The REST front answers an unknown route with 403 and this message, as API Gateway does, where
  // the HTTP front gives a plain 404.
  EXPECT_EQ(FaultResponse(FrontKind::kRest, Fault::kNoRoute).body, R"({"message":"Missing Authentication Token"})");
  EXPECT_EQ(FaultResponse(FrontKind::kRest, Fault::kNoRoute).status, 403);
  EXPECT_EQ(FaultResponse(FrontKind::kHttp, Fault::kNoRoute).status, 404);
  EXPECT_EQ(FaultResponse(FrontKind::kRest, Fault::kMalformedAnswer).status, 502);
  EXPECT_EQ(FaultResponse(FrontKind::kHttp, Fault::kMalformedAnswer).status, 500);
  // The space after the colon is part of the expected text; the body is compared byte for byte.
  EXPECT_EQ(FaultResponse(FrontKind::kRest, Fault::kTimeout).body, R"({"message": "Endpoint request timed out"})");
}

}  // namespace
}  // namespace local::gateway
