/*
 * Checks the HTTP layer's parsers, buffers and writers, almost wholly on strings in memory; one
 * test uses a local socket pair. The incremental parsers report how many bytes they used: zero
 * from a head parser means that more input is needed, and the total must end exactly where the
 * message does. Many inputs are therefore given both at once and cut into pieces, with the same
 * result expected. Most of the request reader's tests share a helper that plays the connection's
 * part: it appends input, drops what was used and collects the steps.
 */
#include "http/address.hpp"
#include "http/internal.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using http::ErrorKind;

TEST(ParseResponseHead, CompleteHeads) {
  struct Case {
    std::string text;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, {}},
      {"HTTP/1.1 202 Accepted\r\nContent-Length: 16\r\nX-A:  spaced \t\r\n\r\n",
       202,
       {{"Content-Length", "16"}, {"X-A", "spaced"}}},
      {"HTTP/1.0 500\r\n\r\n", 500, {}},
      {"HTTP/1.1 204 \r\nEmpty:\r\n\r\n", 204, {{"Empty", ""}}},
      {"HTTP/1.1 200 OK\nBare: lf\n\n", 200, {{"Bare", "lf"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The extra text stands for what follows a head on the connection; it must not be counted as
    // used.
    const std::string buf = c.text + "BODY";
    // One head serves all the prefixes and then the whole text, so fields read from an incomplete
    // head must not pile up in the final one.
    http::ResponseHead head;
    // Every prefix short of the blank line needs more; the whole head is used exactly.
    for (std::size_t n = 0; n < c.text.size(); ++n) {
      const auto r = http::ParseResponseHead(std::string_view(buf).substr(0, n), head);
      ASSERT_TRUE(r.has_value()) << n << ": " << r.error().message;
      // Zero means incomplete and is not an error, so a caller can read more and parse again from
      // the start.
      ASSERT_EQ(*r, 0u) << n;
    }
    const auto r = http::ParseResponseHead(buf, head);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.text.size());
    EXPECT_EQ(head.status, c.status);
    ASSERT_EQ(head.headers.size(), c.headers.size());
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(head.headers[i].name, c.headers[i].first);
      EXPECT_EQ(head.headers[i].value, c.headers[i].second);
    }
  }
  http::ResponseHead head;
  ASSERT_TRUE(http::ParseResponseHead("HTTP/1.1 200 OK\r\ncontent-TYPE: x\r\n\r\n", head).has_value());
  // Names are looked up without regard to case.
  EXPECT_EQ(head.Find("Content-Type"), "x");
  EXPECT_EQ(head.Find("Content-Length"), std::nullopt);
}

TEST(ParseResponseHead, FaultsAndLimits) {
  struct Case {
    std::string text;
    ErrorKind kind;
  };
  // Limits small enough for short inputs to cross: the 75-byte status line against 64, four fields
  // against 3, and a field of over 300 bytes against 256.
  const http::Limits limits{64, 3, 256};
  const Case cases[] = {
      {"HTTP/1.1 2OO OK\r\n\r\n", ErrorKind::kStatusLine},
      {"HTTP/2 200 OK\r\n\r\n", ErrorKind::kStatusLine},
      {"HTTP/1.1 200OK\r\n\r\n", ErrorKind::kStatusLine},
      {"HTTP/1.1 099 Low\r\n\r\n", ErrorKind::kStatusLine},
      {"ICY 200 OK\r\n\r\n", ErrorKind::kStatusLine},
      {"HTTP/1.1 200 OK" + std::string(60, 'k'), ErrorKind::kStatusLineTooLong},  // incomplete, but already too long
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", ErrorKind::kHeader},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", ErrorKind::kHeader},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n folded\r\n\r\n", ErrorKind::kHeader},
      {"HTTP/1.1 200 OK\r\nA: x\x01y\r\n\r\n", ErrorKind::kHeader},
      {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", ErrorKind::kTooManyHeaders},
      {"HTTP/1.1 200 OK\r\nA: " + std::string(300, 'v'), ErrorKind::kHeadersTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    http::ResponseHead head;
    // The two longest inputs have no line end after the part that is too long, so the limits must
    // be applied to incomplete lines too; otherwise the parser would go on asking for more.
    const auto r = http::ParseResponseHead(c.text, head, limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
}

TEST(ChunkedDecoder, WholeAndByteByByte) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string wire;
    std::string body;
    Fields trailers;
  };
  const Case cases[] = {
      {"0\r\n\r\n", "", {}},
      {"5\r\nhello\r\n0\r\n\r\n", "hello", {}},
      {"3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer-A: x\r\nTrailer-B:  y z \r\n\r\n",
       "abc0123456789",
       {{"Trailer-A", "x"}, {"Trailer-B", "y z"}}},
      {"1\nx\n0\n\n", "x", {}},
      // Lines that are not fields are dropped: no name, a space in the name, no colon.
      {"0\r\n: x\r\nBad Name: y\r\nno colon\r\nGood:v\r\n\r\n", "", {{"Good", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    // NEXT stands for the start of a following message, which the decoder must leave unused.
    const std::string wire = c.wire + "NEXT";
    {
      http::ChunkedDecoder d;
      std::string body;
      const auto used = d.Feed(wire, body);
      ASSERT_TRUE(used.has_value()) << used.error().message;
      EXPECT_EQ(*used, c.wire.size());
      EXPECT_TRUE(d.done());
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(d.trailers(), c.trailers);
    }
    // A fresh decoder, fed one byte at a time, has to carry its state through the size lines, the
    // data and the trailers.
    http::ChunkedDecoder d;
    std::string body;
    for (std::size_t i = 0; i < c.wire.size(); ++i) {
      // Checked before every byte, the last included: in `5\r\nhello\r\n0\r\n\r\n` the zero size
      // alone does not end the body, the blank line after it does.
      EXPECT_FALSE(d.done()) << i;
      const auto used = d.Feed(std::string_view(c.wire).substr(i, 1), body);
      ASSERT_TRUE(used.has_value()) << used.error().message;
      ASSERT_EQ(*used, 1u);
    }
    EXPECT_TRUE(d.done());
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(d.trailers(), c.trailers);
  }
}

TEST(ChunkedDecoder, Faults) {
  // The last input has no line end at all, so the length limit has to stop it. In `2\r\nabX` both
  // data bytes are taken and the X stands where the line end should be.
  const std::pair<std::string, std::string> cases[] = {
      {"zz\r\n", "bad chunk size \"zz\""},
      {"\r\n", "bad chunk size \"\""},
      {"1000000000000000\r\n", "bad chunk size \"1000000000000000\""},  // would not fit
      {"-1\r\n", "bad chunk size \"-1\""},
      {"2\r\nabX", "chunk data not followed by CRLF"},
      {std::string(2000, '1'), "chunk size line or trailer too long"},
  };
  for (const auto& [wire, message] : cases) {
    SCOPED_TRACE(wire.substr(0, 20));
    http::ChunkedDecoder d;
    std::string body;
    const auto used = d.Feed(wire, body);
    ASSERT_FALSE(used.has_value());
    // Kind and text are both compared, so rewording a fault's message breaks this test.
    EXPECT_EQ(used.error(), (http::Error{ErrorKind::kChunk, message}));
  }
}

TEST(ParseRequestHead, ByteByByteAndFaults) {
  const std::string text =
      "POST /2015-03-31/functions/f/invocations?Qualifier=%24LATEST HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nContent-Length: 2\r\n\r\n";
  const std::string buf = text + "{}";
  http::RequestHead head;
  for (std::size_t n = 0; n < text.size(); ++n) {
    const auto r = http::ParseRequestHead(std::string_view(buf).substr(0, n), head);
    ASSERT_TRUE(r.has_value()) << n;
    ASSERT_EQ(*r, 0u) << n;
  }
  const auto r = http::ParseRequestHead(buf, head);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, text.size());
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/2015-03-31/functions/f/invocations?Qualifier=%24LATEST");
  EXPECT_EQ(head.Find("content-length"), "2");

  // A bad request line gets the same kinds as a bad status line. The 2005 bytes of the last case
  // come without a line end.
  const std::pair<std::string, ErrorKind> faults[] = {
      {"GET\r\n\r\n", ErrorKind::kStatusLine},
      {"GET / HTTP/2.0\r\n\r\n", ErrorKind::kStatusLine},
      {"G(T / HTTP/1.1\r\n\r\n", ErrorKind::kStatusLine},
      {"GET /a b HTTP/1.1\r\n\r\n", ErrorKind::kStatusLine},
      {"GET / HTTP/1.1\r\nBad header\r\n\r\n", ErrorKind::kHeader},
      {"GET /" + std::string(2000, 'a'), ErrorKind::kStatusLineTooLong},
  };
  for (const auto& [bad, kind] : faults) {
    SCOPED_TRACE(bad.substr(0, 30));
    const auto f = http::ParseRequestHead(bad, head);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind, kind);
  }
}

// Every byte in a field name and in a method: only RFC 9110's tchar is taken, as its
// grammar spells it (section 5.6.2).
TEST(ParseRequestHead, TokenCharactersEveryByte) {
  const std::string_view tchar = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  http::RequestHead head;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    // The view is made from a literal without its closing NUL, so byte 0 is not found in it.
    const bool token = tchar.find(c) != std::string_view::npos;
    // The byte goes between two letters, so it is judged as part of the name and not as a line's
    // start or end. Building it with a count keeps byte 0 in the text.
    const auto field = http::ParseRequestHead("GET / HTTP/1.1\r\nA" + std::string(1, c) + "B: v\r\n\r\n", head);
    // A colon ends the name "A" early, which is a field all the same.
    EXPECT_EQ(field.has_value(), token || c == ':');
    // A colon has no part to play in a method, so here it is refused like the other separators.
    const auto method = http::ParseRequestHead("G" + std::string(1, c) + "T / HTTP/1.1\r\n\r\n", head);
    EXPECT_EQ(method.has_value(), token);
  }
}

// Every byte in a field value (leading, inside and trailing) and in a request target:
// controls but HT, and DEL, are refused (RFC 9110 section 5.5); a space or HT at either
// end of a value is not part of it; a space ends a target.
TEST(ParseRequestHead, ValueAndTargetBytesEveryByte) {
  http::RequestHead head;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    if (c == '\n') continue;  // ends the line, and is its own case below
    // Bytes from 0x80 up count as neither control nor space, so they must be accepted in values
    // and targets alike.
    const bool control = (b < 0x20 && c != '\t') || b == 0x7F;
    const bool space = c == ' ' || c == '\t';
    for (const std::string& value : {std::string(1, c) + "v", "v" + std::string(1, c) + "v", "v" + std::string(1, c)}) {
      const std::string text = "GET / HTTP/1.1\r\nName: " + value + "\r\n\r\n";
      const auto r = http::ParseRequestHead(text, head);
      if (control) {
        ASSERT_FALSE(r.has_value()) << testing::PrintToString(value);
        EXPECT_EQ(r.error(), (http::Error{ErrorKind::kHeader, "control character in header field Name"}));
        continue;
      }
      ASSERT_TRUE(r.has_value()) << testing::PrintToString(value) << ": " << r.error().message;
      EXPECT_EQ(*r, text.size());
      ASSERT_EQ(head.headers.size(), 1u);
      // For a space the leading and trailing forms shrink to `v`, while `v v` with it in the
      // middle stays whole; other bytes are kept at all three places.
      EXPECT_EQ(head.headers[0].value, space && value != "v" + std::string(1, c) + "v" ? "v" : value);
    }
    const std::string line = "GET /a" + std::string(1, c) + "b HTTP/1.1";
    const std::string request = line + "\r\n\r\n";
    const auto t = http::ParseRequestHead(request, head);
    // A space would split the line into four parts instead of three, so it fails here along with
    // the controls, though a value may hold one.
    if (control || c == ' ') {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), (http::Error{ErrorKind::kStatusLine, "malformed request line \"" + line + "\""}));
    } else {
      ASSERT_TRUE(t.has_value()) << t.error().message;
      EXPECT_EQ(head.target, "/a" + std::string(1, c) + "b");
    }
  }
  // A bare LF ends the field's line: what follows is the next line, here not a field.
  const auto lf = http::ParseRequestHead("GET / HTTP/1.1\r\nName: v\nv\r\n\r\n", head);
  ASSERT_FALSE(lf.has_value());
  EXPECT_EQ(lf.error(), (http::Error{ErrorKind::kHeader, "malformed header field \"v\""}));
}

TEST(ParseAuthority, Forms) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  const Case ok[] = {{"127.0.0.1:9001", "127.0.0.1", 9001}, {"[::1]:80", "::1", 80}, {"localhost:1", "localhost", 1}};
  for (const Case& c : ok) {
    const auto e = http::ParseAuthority(c.text);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    // The authority keeps the text as given, brackets included, while the host loses them:
    // `[::1]:80` gives host `::1` and port 80.
    EXPECT_EQ(e->authority, c.text);
  }
  // Ports 0 and 65536 are the nearest values on either side of 1 to 65535. Digits followed by a
  // letter, a missing closing bracket and a host with a space or line break are refused as well.
  for (const std::string bad :
       {"127.0.0.1", "host:", "host:0", "host:65536", "host:80x", "[::1:80", "bad host:80", "a\r\nb:80", ":80"}) {
    EXPECT_EQ(http::ParseAuthority(bad).error().kind, ErrorKind::kAddress) << bad;
  }
}

TEST(HostsAddress, NamesInAHostsFile) {
  // One file with many forms of line: tabs or spaces between names, several names, a comment after
  // them, blanks alone, a CRLF end and no end.
  const std::string hosts =
      "# The hosts of this machine\n"
      "127.0.0.1\tlocalhost\n"
      "::1     localhost ip6-localhost ip6-loopback\n"
      "10.0.0.7 api.internal API-Alias # the Runtime API\n"
      "  \t\n"
      "10.0.0.8 api.internal\r\n"
      "192.168.1.1 last";  // no newline at the end
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"localhost", "127.0.0.1"}, {"ip6-loopback", "::1"},   {"api.internal", "10.0.0.7"}, {"api-alias", "10.0.0.7"},
      {"last", "192.168.1.1"},    {"the", std::nullopt},     {"10.0.0.7", std::nullopt},   {"", std::nullopt},
      {"api", std::nullopt},      {"Runtime", std::nullopt},  // in a comment
  };
  for (const auto& [name, address] : cases) EXPECT_EQ(http::HostsAddress(hosts, name), address) << name;
  EXPECT_EQ(http::HostsAddress("", "localhost"), std::nullopt);
}

TEST(Resolve, LiteralsAndNoDns) {
  const auto literal = http::Resolve({"127.0.0.1:9001", "127.0.0.1", 9001});
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->port(), 9001);
  // The .invalid domain is reserved for names that do not exist, so the lookup is expected to fail
  // wherever the test runs.
  const auto unknown = http::Resolve({"no-such-host.invalid:80", "no-such-host.invalid", 80});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            (http::Error{ErrorKind::kAddress,
                         "cannot look up \"no-such-host.invalid\": give an IP address, localhost or a name in "
                         "/etc/hosts (there is no DNS lookup in a static executable)"}));
}

}  // namespace

namespace {

// A peer that always keeps the start of the next message queued behind the current one
// must not make the buffer keep every byte ever received.
TEST(Received, HoldsOnlyWhatIsPendingPlusOneRead) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string message(1000, 'm');
  const std::string writes(1500, 'm');
  http::ReceiveBuffer in;
  std::size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    // Each write is a message and a half, so there is always a partial one left over.
    ASSERT_EQ(write(fds[1], writes.data(), i % 2 == 0 ? 1500 : 500), i % 2 == 0 ? 1500 : 500);
    ASSERT_GT(in.Fill(fds[0]).value_or(0), 0u);
    while (in.pending().size() >= message.size()) in.Consume(message.size());
    // Measured after the whole messages are consumed, when a buffer that frees nothing would show
    // its growth.
    most = std::max(most, in.held());
  }
  close(fds[0]);
  close(fds[1]);
  // The loop sends 2,000,000 bytes in all and the bound is 66,536, so a buffer that kept what was
  // already consumed would go far past it.
  EXPECT_LE(most, message.size() + 64 * 1024);
}

TEST(FramingOf, LengthsAndCodings) {
  struct Case {
    std::vector<http::Header> headers;
    // Absent both for a chunked body and for a message with neither field; `chunked` tells the two
    // apart.
    std::optional<std::uint64_t> length;
    bool chunked;
    std::string fault;  // empty when the framing is sound
  };
  // Equal lengths count as one, whether in two fields or in one list; different ones are refused.
  // 18446744073709551616 is 2 to the 64th, one more than 64 bits can hold.
  const Case cases[] = {
      {{}, std::nullopt, false, ""},
      {{{"Content-Length", "5"}}, 5, false, ""},
      {{{"content-length", "5"}, {"Content-Length", "5"}}, 5, false, ""},
      {{{"Content-Length", "5, 5"}}, 5, false, ""},
      {{{"Transfer-Encoding", "chunked"}}, std::nullopt, true, ""},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt, false, "conflicting Content-Length fields"},
      {{{"Content-Length", "5, 6"}}, std::nullopt, false, "conflicting Content-Length fields"},
      {{{"Content-Length", "-1"}}, std::nullopt, false, "bad Content-Length \"-1\""},
      {{{"Content-Length", "18446744073709551616"}},
       std::nullopt,
       false,
       "bad Content-Length \"18446744073709551616\""},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       std::nullopt,
       false,
       "both Transfer-Encoding and Content-Length"},
      {{{"Transfer-Encoding", "gzip, chunked"}}, std::nullopt, false, "unsupported transfer coding \"gzip, chunked\""},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       std::nullopt,
       false,
       "unsupported transfer coding \"chunked\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fault));
    const auto framing = http::FramingOf(c.headers);
    if (!c.fault.empty()) {
      ASSERT_FALSE(framing.has_value());
      EXPECT_EQ(framing.error(), (http::Error{http::ErrorKind::kFraming, c.fault}));
      continue;
    }
    ASSERT_TRUE(framing.has_value()) << framing.error().message;
    EXPECT_EQ(framing->length, c.length);
    EXPECT_EQ(framing->chunked, c.chunked);
  }
}

}  // namespace

namespace {

// What a connection gets from a RequestReader fed `input`: all at once, or as a connection
// would, one more byte at a time onto what it has not used yet.
struct Reading {
  std::vector<http::RequestReader::Step> steps;  // all but kNeedMore
  std::vector<http::ServerRequest> requests;
  std::optional<http::Error> fault;
  // The outer layer tells whether kTooLarge was reached, the inner one whether the reader could
  // say how many bytes are left to discard.
  std::optional<std::optional<std::uint64_t>> discard;  // after kTooLarge
};

// Plays a connection. The defaults set no limit by head and allow 1000 body bytes; reading stops
// at the first fault, at kTooLarge or when the input is used up.
Reading Read(std::string_view input, bool byte_by_byte, http::RequestReader::BodyLimit limit = {},
             std::size_t max_body = 1000) {
  http::RequestReader reader(max_body);
  reader.SetBodyLimit(std::move(limit));
  Reading r;
  std::string buffer;
  for (std::size_t fed = 0; fed < input.size() || !buffer.empty();) {
    const std::size_t more = byte_by_byte ? 1 : input.size() - fed;
    buffer.append(input.substr(fed, more));
    fed += std::min(more, input.size() - fed);
    for (;;) {
      const auto step = reader.Feed(buffer);
      if (!step) {
        r.fault = step.error();
        return r;
      }
      // Used bytes are dropped before the step is looked at, so a kNeedMore that used some of them
      // is handled too.
      buffer.erase(0, step->first);
      if (step->second == http::RequestReader::Step::kNeedMore) break;
      r.steps.push_back(step->second);
      if (step->second == http::RequestReader::Step::kRequest) r.requests.push_back(reader.Take());
      if (step->second == http::RequestReader::Step::kTooLarge) {
        r.discard = reader.discard();
        return r;
      }
      if (buffer.empty()) break;
    }
    // Bytes still unused at the end of the input belong to an unfinished message and would
    // otherwise keep the loop going for ever.
    if (fed == input.size()) break;
  }
  return r;
}

using Step = http::RequestReader::Step;

TEST(RequestReader, RequestsWholeAndByteByByte) {
  struct Case {
    std::string input;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::string>> targets_and_bodies;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", {Step::kRequest}, {{"/", ""}}},
      {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {Step::kRequest}, {{"/a", "hello"}}},
      {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {Step::kRequest},
       {{"/c", "abcde"}}},
      // Two in one buffer: the first ends where its body does.
      {"POST /1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /2 HTTP/1.1\r\n\r\n",
       {Step::kRequest, Step::kRequest},
       {{"/1", "x"}, {"/2", ""}}},
      // RFC 9112 section 3.2.2: an absolute-form target is taken as its path and query.
      {"GET http://h:1/a/b?q=1 HTTP/1.1\r\n\r\n", {Step::kRequest}, {{"/a/b?q=1", ""}}},
      {"GET http://h HTTP/1.1\r\n\r\n", {Step::kRequest}, {{"/", ""}}},
      {"GET HTTPS://h?x HTTP/1.1\r\n\r\n", {Step::kRequest}, {{"/?x", ""}}},
      {"OPTIONS * HTTP/1.1\r\n\r\n", {Step::kRequest}, {{"*", ""}}},
  };
  for (const Case& c : cases) {
    for (const bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(c.input + (byte_by_byte ? " byte by byte" : " at once"));
      const Reading r = Read(c.input, byte_by_byte);
      ASSERT_FALSE(r.fault.has_value()) << r.fault->message;
      // kNeedMore is left out of the steps, so both ways of feeding must give the same list.
      EXPECT_EQ(r.steps, c.steps);
      ASSERT_EQ(r.requests.size(), c.targets_and_bodies.size());
      for (std::size_t i = 0; i < r.requests.size(); ++i) {
        EXPECT_EQ(r.requests[i].target, c.targets_and_bodies[i].first);
        EXPECT_EQ(r.requests[i].body, c.targets_and_bodies[i].second);
      }
    }
  }
}

// A streamed request's body comes as pieces, in order, at every cut of the input; its
// trailers come with its end, and the request after it is read whole.
TEST(RequestReader, StreamedBodiesComeInPieces) {
  struct Case {
    std::string input;
    std::string body;
    std::vector<std::pair<std::string, std::string>> trailers;
  };
  const Case cases[] = {
      {"POST /s HTTP/1.1\r\nMode: streaming\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n"
       "Error-Type: T\r\n\r\n",
       "abcde",
       {{"Error-Type", "T"}}},
      {"POST /s HTTP/1.1\r\nMode: streaming\r\nContent-Length: 4\r\n\r\nwxyz", "wxyz", {}},
  };
  // A plain request behind the streamed one shows that the stream's end was found exactly.
  const std::string next = "POST /n HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
  for (const Case& c : cases) {
    const std::string input = c.input + next;
    // Cuts at 0 and at the full length leave one part empty, so the reader is also fed an empty
    // buffer and must ask for more.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      SCOPED_TRACE(c.input + " cut at " + std::to_string(cut));
      http::RequestReader reader(4);  // the whole-body limit does not hold for a stream
      reader.SetStreamed([](const http::ServerRequest& head) { return head.Find("Mode").has_value(); });
      std::string buffer, body;
      std::vector<http::ServerRequest> whole;
      bool started = false;
      for (const std::string_view part :
           {std::string_view(input).substr(0, cut), std::string_view(input).substr(cut)}) {
        buffer.append(part);
        for (;;) {
          const auto fed = reader.Feed(buffer);
          ASSERT_TRUE(fed.has_value()) << fed.error().message;
          buffer.erase(0, fed->first);
          if (fed->second == Step::kNeedMore) break;
          if (fed->second == Step::kStreamStart) {
            EXPECT_FALSE(started);
            EXPECT_EQ(reader.head().target, "/s");
            started = true;
          } else if (fed->second == Step::kStreamPiece) {
            ASSERT_TRUE(started);
            body += reader.TakePiece();
          } else {
            ASSERT_EQ(fed->second, Step::kRequest);
            // Both the end of the stream and the plain request arrive as kRequest, which is why
            // two are expected.
            whole.push_back(reader.Take());
          }
        }
      }
      ASSERT_TRUE(started);
      ASSERT_EQ(whole.size(), 2u);
      // The last bytes may come with the closing request rather than as a piece, so the two are
      // joined for the comparison.
      EXPECT_EQ(body + whole[0].body, c.body);
      EXPECT_EQ(whole[0].trailers, c.trailers);
      EXPECT_EQ((whole[1].target + " " + whole[1].body), "/n ok");
    }
  }
}

TEST(RequestReader, KeepAliveByVersionAndConnection) {
  // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes unless told to keep it.
  // `close` is found inside a list and whatever the case of its letters.
  const std::pair<std::string, bool> cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& [sent, keep_alive] : cases) {
    const Reading r = Read(sent, false);
    ASSERT_EQ(r.requests.size(), 1u) << sent;
    EXPECT_EQ(r.requests[0].keep_alive, keep_alive) << sent;
  }
}

// A reader that keeps only some fields still frames by all of them, and keeps the ones a
// later request asks for even when an earlier one had none.
TEST(RequestReader, KeptFieldsAndFramingByAll) {
  http::RequestReader reader(1024);
  // The prefix matches without regard to case: the first request spells it in lower case and its
  // field is kept.
  reader.KeepFieldsNamed("Lambda-");
  const std::string first =
      "POST /a HTTP/1.1\r\nHost: x\r\nlambda-runtime-function-error-type: E\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\nExpect: 100-continue\r\nLambda-X: 1\r\nUser-Agent: u\r\n\r\n";
  const std::string both = first + second;
  auto fed = reader.Feed(both);
  ASSERT_TRUE(fed.has_value());
  ASSERT_EQ(fed->second, http::RequestReader::Step::kRequest);
  ASSERT_EQ(fed->first, first.size());
  const http::ServerRequest a = reader.Take();
  EXPECT_EQ(a.body, "hi");
  // Connection was not kept among the fields, yet its `close` still counts.
  EXPECT_FALSE(a.keep_alive);
  const std::vector<std::pair<std::string, std::string>> a_fields{{"lambda-runtime-function-error-type", "E"}};
  EXPECT_EQ(a.headers, a_fields);
  fed = reader.Feed(std::string_view(both).substr(first.size()));
  ASSERT_TRUE(fed.has_value());
  ASSERT_EQ(fed->second, http::RequestReader::Step::kRequest);
  const http::ServerRequest b = reader.Take();
  // Expect is kept without having the prefix, and the fields stay in the order sent. With no body
  // to wait for, the step is a request and not kContinue.
  const std::vector<std::pair<std::string, std::string>> b_fields{{"Expect", "100-continue"}, {"Lambda-X", "1"}};
  EXPECT_EQ(b.headers, b_fields);
  EXPECT_TRUE(b.keep_alive);
}

// 100-continue is asked for only when the body is wanted and none of it has come; a body
// over the limit its head allows is refused before it is read, and before a 100-continue
// would ask for it; what follows the refused head is told to the connection.
TEST(RequestReader, ContinueAndBodiesTooLarge) {
  // Allows 10 bytes when X-Small is present and 1000 otherwise, so the limit depends on the head
  // just read.
  const auto small = [](const http::ServerRequest& head) -> std::size_t { return head.Find("X-Small") ? 10 : 1000; };
  const std::string expect = "Expect: 100-continue\r\n";
  {
    const Reading r = Read("POST / HTTP/1.1\r\nContent-Length: 3\r\n" + expect + "\r\n", false);
    EXPECT_EQ(r.steps, std::vector<Step>{Step::kContinue});
    const Reading sent = Read("POST / HTTP/1.1\r\nContent-Length: 3\r\n" + expect + "\r\nabc", false);
    EXPECT_EQ(sent.steps, std::vector<Step>{Step::kRequest}) << "the body came already: no 100 Continue";
  }
  for (const bool with_expect : {false, true}) {
    for (const bool byte_by_byte : {false, true}) {
      const Reading r = Read("POST / HTTP/1.1\r\nX-Small: 1\r\nContent-Length: 20\r\n" +
                                 (with_expect ? expect : std::string()) + "\r\n" + std::string(20, 'b'),
                             byte_by_byte, small);
      EXPECT_EQ(r.steps, std::vector<Step>{Step::kTooLarge});
      ASSERT_TRUE(r.discard.has_value());
      // Without Expect the 20 bytes are on their way and can be read past. With it the client may
      // hold them back, so no count can be given.
      EXPECT_EQ(*r.discard, with_expect ? std::nullopt : std::optional<std::uint64_t>(20));
    }
  }
  // A chunked body past the most any may hold: its end cannot be told, nothing to discard.
  const Reading chunked = Read(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'c') + "\r\n0\r\n\r\n", false);
  // The size 7d0 is 2000 in hexadecimal, twice the 1000 that Read allows by default.
  EXPECT_EQ(chunked.steps, std::vector<Step>{Step::kTooLarge});
  ASSERT_TRUE(chunked.discard.has_value());
  EXPECT_EQ(*chunked.discard, std::nullopt);
  // A chunked body is held to its head's own limit too, whether it comes in one chunk or
  // in many, whole or byte by byte.
  for (const std::string& chunks :
       {"14\r\n" + std::string(20, 'c') + "\r\n", std::string("5\r\nccccc\r\n5\r\nccccc\r\n1\r\nc\r\n")}) {
    // Hexadecimal 14 is 20 bytes in one chunk; the other body reaches 11 with its third chunk, one
    // over the limit of 10.
    for (const bool byte_by_byte : {false, true}) {
      const Reading r =
          Read("POST / HTTP/1.1\r\nX-Small: 1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n",
               byte_by_byte, small);
      EXPECT_EQ(r.steps, std::vector<Step>{Step::kTooLarge}) << chunks;
    }
  }
  const Reading odd = Read("POST / HTTP/1.1\r\nContent-Length: 1\r\nExpect: teapot\r\n\r\nx", false);
  ASSERT_TRUE(odd.fault.has_value());
  // The whole body is there, and still an expectation other than 100-continue is refused.
  EXPECT_EQ(*odd.fault, (http::Error{http::ErrorKind::kFraming, "unsupported expectation \"teapot\""}));
}

}  // namespace

// The copy that steps around page aliasing copies exactly, whichever way it runs.
TEST(CopyBytes, ExactAtEveryDistance) {
  std::vector<char> source(3 * 4096 + 20000);
  // The second term changes the pattern from page to page: `i * 131` alone repeats every 256
  // bytes, and a copy from the wrong block could pass unseen.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 + i / 7);
  // Two spare pages leave room for an offset of up to 4095 and for the byte checked after the
  // copy.
  std::vector<char> target(source.size() + 2 * 4096);
  for (const std::size_t distance : {0u, 1u, 15u, 63u, 64u, 100u, 4095u}) {
    for (const std::size_t n : {0u, 63u, 4095u, 4096u, 4097u, 20000u}) {
      // Destination `distance` bytes past the source modulo the page.
      const auto src_offset = reinterpret_cast<std::uintptr_t>(source.data()) & 4095;
      const auto dst_base = reinterpret_cast<std::uintptr_t>(target.data()) & 4095;
      // Adding two pages keeps the unsigned sum from going below zero. With src_offset 16,
      // distance 100 and dst_base 48 the offset is 68, and 48 + 68 is 116, just 100 past 16.
      const std::size_t dst_offset = (src_offset + distance - dst_base + 2 * 4096) & 4095;
      std::fill(target.begin(), target.end(), '\0');
      http::internal::CopyBytes(target.data() + dst_offset, source.data(), n);
      EXPECT_TRUE(std::equal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n),
                             target.begin() + static_cast<std::ptrdiff_t>(dst_offset)))
          << "distance " << distance << ", " << n << " bytes";
      // The target was cleared before each copy, so this byte is still zero unless something else
      // was written past the end.
      EXPECT_EQ(target[dst_offset + n], '\0') << "nothing past the end";
    }
  }
}

TEST(ResponseWriter, FieldsLengthCloseAndChunkedHeads) {
  // The length is counted from the body and written after the caller's fields.
  EXPECT_EQ(http::ResponseWriter(200, 0).Field("X-Test", "1").Finish("body", false),
            "HTTP/1.1 200 OK\r\nX-Test: 1\r\nContent-Length: 4\r\n\r\nbody");
  // An empty body still gets a Content-Length, and closing adds its own field after it.
  EXPECT_EQ(http::ResponseWriter(413, 0).Finish("", true),
            "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Only the head is made here: the chunked coding takes the place of a Content-Length and no body
  // follows in the text.
  EXPECT_EQ(http::ResponseWriter(200, 0).Fields({{"A", "1"}, {"B", "2"}}).FinishChunked(false),
            "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Room too small is only slower: the fields and a body past it still go whole.
  const std::string big(100000, 'x');
  const std::string made = http::ResponseWriter(200, 0).Field("X-Big", big).Finish(big, false);
  EXPECT_EQ(made.size(), 17 + 9 + big.size() + 24 + 2 + big.size()) << made.substr(0, 40);
  EXPECT_TRUE(made.ends_with("Content-Length: 100000\r\n\r\n" + big));
}
