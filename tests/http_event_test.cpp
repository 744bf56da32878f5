// The runtime layer's HTTP helpers: the events of both payload formats read, and answers
// written in each, against the events local-lambda's fronts write.
#include <gtest/gtest.h>

#include <string>

#include "runtime/http_event.hpp"

namespace runtime {
namespace {

// Feeds literal event JSON through HttpRequest::Parse and checks the fields and lookups of the
// request it yields, then builds HttpResponse objects and compares their serialised text byte for
// byte. Parse gives either a request or an error, so each test asserts which one it got before
// reading it. Because the output is compared as whole strings, member order and the absence of
// optional members are part of what is checked.
TEST(HttpRequest, ReadsBothFormats) {
  // Format 1.0, with an escaped path, a multi-valued query and a Base64 body.
  const std::string v1 =
      R"({"resource":"/items/{id}","path":"/items/a\u00e9","httpMethod":"POST","headers":{"Content-Type":"image/png",)"
      R"("Cookie":"a=1; b=2"},"multiValueHeaders":{},"queryStringParameters":{"q":"2"},)"
      R"("multiValueQueryStringParameters":{"q":["1","2"]},"pathParameters":{"id":"a\u00e9"},"stageVariables":null,)"
      R"("requestContext":{"stage":"dev","identity":{"sourceIp":"127.0.0.1"}},"body":"iVBORw==","isBase64Encoded":true})";
  auto r = HttpRequest::Parse(v1);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/items/a\xc3\xa9");
  EXPECT_EQ(r->route_key, "/items/{id}");
  // The four bytes 89 50 4E 47, decoded from "iVBORw==" because isBase64Encoded is true.
  EXPECT_EQ(r->body, "\x89PNG");
  EXPECT_EQ(r->Header("content-type"), "image/png");
  // The multi-valued map wins: the single-valued one holds only q=2, yet both values come back, in
  // order.
  EXPECT_EQ(r->query, (HttpRequest::Pairs{{"q", "1"}, {"q", "2"}}));
  EXPECT_EQ(r->PathParameter("id"), "a\xc3\xa9");
  // Format 1.0 has no cookie list here, so the Cookie header is split at "; ".
  EXPECT_EQ(r->cookies, (std::vector<std::string_view>{"a=1", "b=2"}));
  // Format 2.0: the method in requestContext.http, cookies of their own.
  const std::string v2 =
      R"({"version":"2.0","routeKey":"GET /hello","rawPath":"/hello","rawQueryString":"name=Ada","cookies":["c=3"],)"
      R"("headers":{"x-a":"1,2"},"queryStringParameters":{"name":"Ada"},"requestContext":{"accountId":"1",)"
      R"("http":{"method":"GET","path":"/hello"},"stage":"$default"},"isBase64Encoded":false})";
  r = HttpRequest::Parse(v2);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, 2);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->route_key, "GET /hello");
  EXPECT_EQ(r->Query("name"), "Ada");
  // Lookup ignores case, and a value with a comma stays whole.
  EXPECT_EQ(r->Header("X-A"), "1,2");
  EXPECT_EQ(r->cookies, (std::vector<std::string_view>{"c=3"}));
  // This event has no body member, which reads as an empty body.
  EXPECT_EQ(r->body, "");
  // A view survives the request's move.
  HttpRequest moved = std::move(*r);
  EXPECT_EQ(moved.Query("name"), "Ada");
}

TEST(HttpRequest, RefusesWhatIsNoFrontsEvent) {
  // In turn: an object of neither format, an array, text that isn't JSON, a method that isn't a
  // string, and a body that isn't Base64.
  for (const char* payload : {R"({"Echo":"hi"})", "[1]", "not json", R"({"httpMethod":7,"path":"/"})",
                              R"({"httpMethod":"GET","path":"/","body":"!!","isBase64Encoded":true})"}) {
    const auto r = HttpRequest::Parse(payload);
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(r.error().type, "InvalidEvent");
  }
}

TEST(HttpResponse, WritesEachFormat) {
  HttpResponse out(201);
  out.Header("content-type", "text/plain").Cookie("a=1").Text("made \"it\"");
  EXPECT_EQ(out.Format2(), R"({"statusCode":201,"headers":{"content-type":"text/plain"},"cookies":["a=1"],)"
                           R"("body":"made \"it\"","isBase64Encoded":false})");
  // Format 1.0 carries cookies as Set-Cookie under multiValueHeaders instead of in a list of their
  // own.
  EXPECT_EQ(out.Format1(), R"({"statusCode":201,"headers":{"content-type":"text/plain"},)"
                           R"("multiValueHeaders":{"Set-Cookie":["a=1"]},"body":"made \"it\"","isBase64Encoded":false})");
  // Without cookies the cookies member is left out, while empty headers are still written.
  EXPECT_EQ(HttpResponse(200).Binary("\x89PNG").Format2(),
            R"({"statusCode":200,"headers":{},"body":"iVBORw==","isBase64Encoded":true})");
  // The prelude has no body members and ends in eight NUL bytes, appended as a counted string
  // since a literal would stop at the first.
  EXPECT_EQ(HttpResponse(302).Header("location", "/x").Prelude(),
            std::string(R"({"statusCode":302,"headers":{"location":"/x"}})") + std::string(8, '\0'));
}

}  // namespace
}  // namespace runtime
