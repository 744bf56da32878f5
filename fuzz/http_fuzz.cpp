// Arbitrary bytes as what the Runtime API peer or an Invoke API caller sends: response
// heads, request heads and chunked bodies. Fed whole and in two pieces, the parsers must
// agree, stay within their limits and never read past what they were given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

struct Chunked {
  bool failed = false;
  bool done = false;
  std::size_t used = 0;
  std::string body;
};

// Feeds `pieces` in turn, as the bytes would arrive.
template <class... Pieces>
Chunked Decode(const http::Limits& limits, Pieces... pieces) {
  Chunked out;
  http::ChunkedDecoder d(limits);
  for (const std::string_view piece : {std::string_view(pieces)...}) {
    if (out.done || out.failed) break;
    const auto used = d.Feed(piece, out.body);
    if (!used) {
      out.failed = true;
      break;
    }
    Check(*used <= piece.size(), "used no more than given");
    out.used += *used;
    out.done = d.done();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const http::Limits limits{128, 8, 512};

  http::ResponseHead response;
  if (const auto r = http::ParseResponseHead(in, response, limits); r && *r != 0) {
    Check(*r <= in.size() && *r <= limits.header_bytes, "response head within bounds");
    Check(response.headers.size() <= limits.header_count, "header count within the limit");
    Check(response.status >= 100 && response.status <= 999, "three-digit status");
    // A complete head stays complete, and the same, with more bytes after it.
    http::ResponseHead again;
    const std::string longer = std::string(in) + "X";
    const auto r2 = http::ParseResponseHead(longer, again, limits);
    Check(r2 && *r2 == *r && again.headers.size() == response.headers.size(), "complete heads are stable");
  }
  http::RequestHead request;
  if (const auto r = http::ParseRequestHead(in, request, limits); r && *r != 0) {
    Check(*r <= in.size() && !request.method.empty() && !request.target.empty(), "request head within bounds");
  }

  const Chunked whole = Decode(limits, in);
  const std::size_t cut = size == 0 ? 0 : data[0] % size;
  const Chunked split = Decode(limits, in.substr(0, cut), in.substr(cut));
  Check(whole.failed == split.failed, "same verdict however the bytes arrive");
  if (!whole.failed) {
    Check(whole.done == split.done && whole.body == split.body, "same body however the bytes arrive");
    if (whole.done) Check(whole.used == split.used, "same end however the bytes arrive");
  }
  return 0;
}
