/*
 * Runs the invocation loop: fetch the next invocation, decode its context, call the handler, send
 * back its response or error, and start over. A handler's error is reported to the API and the
 * loop goes on; a ServingFault, from a failed exchange with the API, travels up through the Step
 * results and ends it. One HTTP client carries all requests in turn, the streamed ones included,
 * so a stream has to be finished before the next invocation is fetched. The public entry points
 * differ in the kind of handler and in whether they return the fault or log it and exit.
 */
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "http/client.hpp"
#include "runtime/context.hpp"
#include "runtime/error_body.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_api.hpp"
#include "unicode/unicode.hpp"

namespace runtime {
namespace {

// Serving ends with a fault; an invocation goes on.
using Step = std::expected<void, ServingFault>;

std::unexpected<ServingFault> Fatal(std::string message) { return std::unexpected(ServingFault{std::move(message)}); }

// Doubles the buffer from 256 bytes while getcwd says ERANGE; the last size tried is 2 MiB. Any
// other error, or a path longer than that, gives an empty string.
std::string WorkingDirectory() {
  std::string dir(256, '\0');
  for (;;) {
    if (getcwd(dir.data(), dir.size()) != nullptr) {
      dir.resize(std::char_traits<char>::length(dir.c_str()));
      return dir;
    }
    if (errno != ERANGE || dir.size() > (1 << 20)) return {};
    dir.resize(dir.size() * 2);
  }
}

// The process environment's _X_AMZN_TRACE_ID, rewritten in a buffer of our own: setenv
// keeps every value it was ever given alive, and each invocation brings a new one.
class TraceVariable {
 public:
  // putenv keeps the pointer it is given, not a copy, so writing into the buffer changes the
  // variable without another call. The entry's name and "=" take 17 bytes and the NUL one, so the
  // first buffer of 256 bytes holds values of up to 238 characters.
  void Set(std::string_view value) {
    constexpr std::string_view kEntry = "_X_AMZN_TRACE_ID=";
    const std::size_t size = kEntry.size() + value.size() + 1;
    // Someone else's setenv may have put another entry in our place.
    const bool ours = buffer_ && getenv("_X_AMZN_TRACE_ID") == buffer_.get() + kEntry.size();
    // Writing in place works only while the environment still points into our buffer, just past
    // the "=", and the new entry fits. Otherwise a new buffer is put in the environment.
    if (!ours || size > capacity_) {
      capacity_ = std::max<std::size_t>(size, 256);
      auto next = std::make_unique<char[]>(capacity_);
      Write(next.get(), kEntry, value);
      // This has to come before the move below, which frees the old buffer: the other way round,
      // the environment would for a moment point at freed memory.
      putenv(next.get());
      buffer_ = std::move(next);  // the old buffer is no longer in the environment
      return;
    }
    Write(buffer_.get(), kEntry, value);
  }

 private:
  // The caller makes sure that `at` has room for entry, value and the closing NUL.
  static void Write(char* at, std::string_view entry, std::string_view value) {
    std::memcpy(at, entry.data(), entry.size());
    std::memcpy(at + entry.size(), value.data(), value.size());
    at[entry.size() + value.size()] = '\0';
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// RFC 4648 section 4, for the error document a failed stream carries in its trailer.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes, a partial one included, becomes four characters: 4 bytes give (4 +
  // 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Bytes missing from the last group count as zero, so v is 24 bits wide in each round and
      // the shifts below need no special case.
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    // n bytes fill n + 1 characters and the rest is padding: "M" (0x4D) makes v 0x4D0000, whose
    // first two groups of six bits are 19 and 16, giving "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// One streamed response: gathered in `buffer_` and sent a chunk at a time on a request of
// its own, begun with the first chunk.
class Stream final : public lambda::ResponseStream {
 public:
  static constexpr std::size_t kGather = 65536;

  Stream(http::Client& client, std::string target) : client_(client), target_(std::move(target)) {}

  // Sends only once 65536 bytes or more are gathered, and then all of them as one piece: writes of
  // 40000 and 30000 bytes go out together as 70000. False means the stream has failed and takes no
  // more.
  bool Write(std::string_view bytes) override {
    if (fault_) return false;
    buffer_.append(bytes);
    return buffer_.size() < kGather || Flush();
  }

  bool Flush() override {
    if (fault_) return false;
    // With nothing gathered the request is not begun, so the content type can still change and an
    // error can still be sent as an ordinary one.
    if (buffer_.empty()) return true;
    if (!begun_) {
      // Set before the attempt, so that a failed BeginStream still counts as begun: the stream
      // then ends through Finish, which reports the fault.
      begun_ = true;
      const http::Request head{"POST",
                               target_,
                               {{"User-Agent", kUserAgent},
                                {"Content-Type", content_type_},
                                {kResponseModeHeader, "streaming"},
                                {"Trailer", kErrorTrailers}},
                               std::nullopt,
                               false};
      if (auto begun = client_.BeginStream(head); !begun) return Failed(begun.error());
    }
    auto sent = client_.StreamPiece(buffer_);
    buffer_.clear();
    if (!sent) return Failed(sent.error());
    return true;
  }

  // Possible until the request head has gone out; bytes that are merely gathered do not prevent
  // it. The view is kept as it is, so its text must last until the first chunk is sent.
  bool SetContentType(std::string_view type) override {
    if (begun_) return false;
    content_type_ = type;
    return true;
  }

  // Gathered bytes count although none may have been sent. A handler that writes 10 bytes and then
  // fails therefore has its error sent in the trailers, after those 10 bytes.
  [[nodiscard]] bool begun() const noexcept { return begun_ || !buffer_.empty(); }

  // Sends what is left and the end: `error`, when given, in the trailers. The reply's
  // fault, or the first fault of the stream, ends the serving.
  Step Finish(const std::optional<lambda::Error>& error, std::string_view report) {
    // Flush returns false only with fault_ set, which is what allows the message to read it.
    if (!Flush() || fault_) {
      return Fatal("unexpected error occurred when streaming the function response to the API: " + fault_->message);
    }
    std::vector<http::Header> trailers;
    // Declared outside the branch, so the encoded text lives until FinishStream has returned.
    std::string body;
    if (error) {
      // Base64 has no line breaks or other control characters, so the document fits in a single
      // trailer field.
      body = Base64(report);
      trailers = {{kErrorTypeHeader, error->type}, {kErrorBodyTrailer, body}};
    }
    auto reply = client_.FinishStream(trailers);
    if (!reply) {
      return Fatal("unexpected error occurred when streaming the function response to the API: " +
                   reply.error().message);
    }
    if (reply->status != 202) {
      return Fatal("failed to POST to " + target_ + ": got unexpected status code: " + std::to_string(reply->status));
    }
    return {};
  }

 private:
  // Returns false so that callers can pass it straight on. The fault is never cleared: from then
  // on Write and Flush refuse at once.
  bool Failed(const http::Error& error) {
    fault_ = error;
    return false;
  }

  http::Client& client_;
  std::string target_;
  std::string buffer_;
  bool begun_ = false;
  std::string_view content_type_ = "application/octet-stream";  // the caller's, as SetContentType says
  std::optional<http::Error> fault_;
};

// Each constructor sets one of handler_ and streaming_ and leaves the other null, which is how
// Handle tells the two modes apart. The handler is only pointed to and must outlive the loop.
class Loop {
 public:
  Loop(const lambda::Handler& handler, http::Endpoint endpoint)
      : handler_(&handler),
        client_(std::move(endpoint)),
        base_("http://" + client_.endpoint().authority + std::string(kInvocationPath)) {}
  Loop(const lambda::StreamingHandler& handler, http::Endpoint endpoint)
      : streaming_(&handler),
        client_(std::move(endpoint)),
        base_("http://" + client_.endpoint().authority + std::string(kInvocationPath)) {}

  ServingFault Run() {
    for (;;) {
      if (auto step = Next(); !step) return step.error();
    }
  }

 private:
  Step Next() {
    auto reply = client_.Send({"GET", kNextPath, {{"User-Agent", kUserAgent}}, std::nullopt, true});
    const auto url = [this] { return base_ + "next"; };
    if (!reply) return Fatal("failed to get the next invoke: GET " + url() + ": " + reply.error().message);
    if (reply->status != 200) {
      return Fatal("failed to GET " + url() + ": got unexpected status code: " + std::to_string(reply->status));
    }
    // Checked before Handle, so that the handler does not get a payload whose reading failed.
    if (reply->body_error) return Fatal("failed to read the invoke payload: " + reply->body_error->message);
    return Handle(*reply);
  }

  Step Handle(http::Reply& invocation) {
    const std::string request_id(invocation.Find(kRequestIdHeader).value_or(""));
    std::stop_source answered;
    // The context is cancelled once the invocation has been answered, however it ends.
    struct Cancel {
      // A return expression is evaluated before locals are destroyed, so the stop is requested
      // after SendError, Finish or Post has come back. answered is declared first and so outlives
      // this reference to it.
      std::stop_source& source;
      ~Cancel() { source.request_stop(); }
    } cancel{answered};
    auto context = DecodeContext(invocation);
    // A context that cannot be decoded fails this one invocation: the handler is not called, and
    // the loop goes on once the error is sent.
    if (!context) return SendError(request_id, context.error());
    context->cancelled = answered.get_token();
    // Has to come before the handler is called, so that code reading the variable sees this
    // invocation's trace id and not the previous one's.
    trace_variable_.Set(context->trace_id);

    if (streaming_ != nullptr) {
      Stream stream(client_,
                    std::string(kInvocationPath) + EscapePathSegment(request_id) + std::string(kResponseSuffix));
      auto streamed = (*streaming_)(*context, std::move(invocation.body), stream);
      // A failure before any byte was written is an invocation error as any other.
      if (!streamed && !stream.begun()) return SendError(request_id, streamed.error());
      // Stays empty on success, when Finish gets no error either and does not read it.
      std::string report;
      if (!streamed) {
        report = EncodeErrorReport(streamed.error());
        Log(report);
      }
      return stream.Finish(streamed ? std::nullopt : std::optional<lambda::Error>(streamed.error()), report);
    }
    lambda::Result result = (*handler_)(*context, std::move(invocation.body));
    if (!result) return SendError(request_id, result.error());
    if (auto sent = Post(request_id, kResponseSuffix, result->view(), std::nullopt); !sent) {
      return Fatal("unexpected error occurred when sending the function functionResponse to the API: " +
                   sent.error().message);
    }
    return {};
  }

  // Logs the report before sending it, so it is on record even when the post fails. Success here
  // means the error was delivered, and the loop carries on.
  Step SendError(const std::string& request_id, const lambda::Error& error) {
    const std::string report = EncodeErrorReport(error);
    Log(report);
    const std::string cwd = WorkingDirectory();
    std::optional<std::string> cause;
    // The length is worked out first, so an oversized cause is never built. It is optional: at
    // 1048576 bytes or more it is left out and the error is sent without it.
    if (XrayCauseLength(report.size(), cwd) < kMaxXrayCause) cause = EncodeXrayCause(error, report, cwd);
    if (auto sent = Post(request_id, kErrorSuffix, report, cause); !sent) {
      return Fatal("unexpected error occurred when sending the function error to the API: " + sent.error().message);
    }
    return {};
  }

  // Sends a response or an error document, as the suffix `what` says. Only status 202 counts as
  // accepted; the status is checked ahead of a failed read of the reply's body, so a refusal is
  // what gets reported when both happen.
  Step Post(const std::string& request_id, std::string_view what, std::string_view body,
            const std::optional<std::string>& cause) {
    const std::string segment = EscapePathSegment(request_id);
    const std::string target = std::string(kInvocationPath) + segment + std::string(what);
    // The full address is only ever needed for a message.
    const auto url = [&] { return base_ + segment + std::string(what); };
    http::Request request{"POST",
                          target,
                          {{"User-Agent", kUserAgent}, {"Content-Type", kContentType}, {"Trailer", kErrorTrailers}},
                          body,
                          false};
    if (cause) request.headers.push_back({kXrayCauseHeader, *cause});
    auto reply = client_.Send(request);
    if (!reply) return Fatal("failed to POST to " + url() + ": " + reply.error().message);
    if (reply->status != 202) {
      return Fatal("failed to POST to " + url() + ": got unexpected status code: " + std::to_string(reply->status));
    }
    if (reply->body_error) {
      return Fatal("something went wrong reading the POST response from " + url() + ": " + reply->body_error->message);
    }
    return {};
  }

  const lambda::Handler* handler_ = nullptr;
  const lambda::StreamingHandler* streaming_ = nullptr;
  // Must stay declared before base_: members are initialized in this order, and base_ is built
  // from client_'s endpoint after the constructor's own argument has been moved from.
  http::Client client_;
  std::string base_;

  TraceVariable trace_variable_;
};

}  // namespace

std::string EscapePathSegment(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    // Through unsigned char, since a plain char may be negative for bytes from 0x80 up and would
    // then index outside the digit table. A "/" (0x2F) splits into 2 and 15 and becomes %2F, so an
    // id cannot add a segment to the path.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out += {'%', unicode::kHexUpper[b >> 4], unicode::kHexUpper[b & 15]};
    }
  }
  // "." and ".." would still move the path as segments of their own.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

namespace {

// The handler's type picks the Loop constructor and with it the mode. An authority that does not
// parse comes back as a fault before any request is made.
template <class H>
ServingFault ServeWith(const H& handler, std::string_view authority) {
  auto endpoint = http::ParseAuthority(authority);
  if (!endpoint) {
    return {"failed to construct GET request to http://" + std::string(authority) + std::string(kNextPath) + ": " +
            endpoint.error().message};
  }
  return Loop(handler, std::move(*endpoint)).Run();
}

template <class H>
[[noreturn]] void StartWith(const H& handler) {
  // Keep freed memory for the next invocation instead of handing it back and faulting it
  // in again: large payloads would otherwise cost a page fault per 4 KiB every time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // With glibc, blocks below the 32 MiB set above come from the heap instead of mappings of their
  // own, and the heap's free top is given back only beyond 512 MiB. Setting these values also
  // stops glibc from adjusting the mapping threshold by itself.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API");
  if (api == nullptr || *api == '\0') {
    Log("expected AWS Lambda environment variables [AWS_LAMBDA_RUNTIME_API] are not defined");
  } else {
    // ServeWith comes back only with a fault, so after logging it there is nothing left but to
    // exit.
    Log(ServeWith(handler, api).message);
  }
  std::exit(1);
}

}  // namespace

ServingFault Serve(const lambda::Handler& handler, std::string_view authority) { return ServeWith(handler, authority); }

ServingFault ServeStreaming(const lambda::StreamingHandler& handler, std::string_view authority) {
  return ServeWith(handler, authority);
}

void Start(const lambda::Handler& handler) { StartWith(handler); }

void StartStreaming(const lambda::StreamingHandler& handler) { StartWith(handler); }

}  // namespace runtime
