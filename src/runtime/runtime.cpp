/*
 * Polls the Lambda runtime API for invocations, passes each payload to the handler and posts the
 * result, all through one client. Handle checks the deadline, client context and identity headers
 * before the handler runs; a bad one is posted by SendError just as a handler's error is, and the
 * loop continues. A Step that holds a string ends Run, and Serve returns that string as the
 * reason. Start logs it and exits the process.
 */
#include "runtime/runtime.hpp"

#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "codec/codec.hpp"
#include "json/json.hpp"
#include "runtime/http.hpp"
#include "runtime/socket.hpp"

namespace lambda {
namespace {

// Ends in a slash, so "next" or an escaped request id can be appended directly.
constexpr std::string_view kApiPath = "/2018-06-01/runtime/invocation/";
constexpr std::size_t kMaxCauseHeader = 1048576;  // a cause this long or longer is not sent

// Serving fails with a message; an invocation goes on.
using Step = std::expected<void, std::string>;

// A missing header reads as empty, so callers cannot tell the two apart. The view points into the
// reply, which must outlive it.
std::string_view HeaderOr(const http::Reply& reply, std::string_view name) {
  return reply.Find(name).value_or(std::string_view());
}

// A base-10 signed 64-bit integer, with an optional sign.
std::expected<std::int64_t, std::string> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts a leading minus but not a plus, so the plus is taken off here.
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars still passes over all the digits, so stopping at the end means a
  // well-formed number that is too large. Twenty nines followed by "x" stop short of the end and
  // are reported below as not an integer.
  if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    return std::unexpected("\"" + std::string(text) + "\" is out of range for a 64-bit integer");
  }
  // The last test refuses "+-5", which would otherwise parse as -5 once the plus is gone. Trailing
  // characters, as in "12a", leave `end` short of the text's end.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || (plus && digits.starts_with('-'))) {
    return std::unexpected("\"" + std::string(text) + "\" is not a base-10 integer");
  }
  return value;
}

std::expected<ClientContext, json::Error> DecodeClientContext(std::string_view text) {
  auto d = json::Open(text, json::Extent::kWholeDocument);
  if (!d) return std::unexpected(d.error());
  ClientContext context;
  if (d->Object({}, "ClientContext")) {
    for (std::string_view key; d->NextKey(key);) {
      if (json::KeyMatches(key, "Client")) {
        // Without an object there are no inner keys to read, so the outer loop moves on to its
        // next key.
        if (!d->Object("ClientContext.Client", "ClientApplication")) continue;
        ClientApplication& app = context.client;
        for (std::string_view k; d->NextKey(k);) {
          if (json::KeyMatches(k, "installation_id")) {
            d->Text(app.installation_id, "ClientApplication.installation_id");
          } else if (json::KeyMatches(k, "app_title")) {
            d->Text(app.app_title, "ClientApplication.app_title");
          } else if (json::KeyMatches(k, "app_version_code")) {
            d->Text(app.app_version_code, "ClientApplication.app_version_code");
          } else if (json::KeyMatches(k, "app_package_name")) {
            d->Text(app.app_package_name, "ClientApplication.app_package_name");
          } else {
            // Unknown keys are passed over rather than refused, so additional fields do not make
            // the context fail.
            d->Skip();
          }
        }
      } else if (json::KeyMatches(key, "env")) {
        d->TextMap(context.env, "ClientContext.env");
      } else if (json::KeyMatches(key, "custom")) {
        d->TextMap(context.custom, "ClientContext.custom");
      } else {
        d->Skip();
      }
    }
  }
  // The field calls above are not checked one by one. A mismatch is looked for once here, and a
  // context with one is dropped as a whole.
  if (d->mismatch()) return std::unexpected(*d->mismatch());
  return context;
}

// Works as DecodeClientContext does, for a flat object. A key that is absent leaves its field as
// constructed.
std::expected<CognitoIdentity, json::Error> DecodeCognitoIdentity(std::string_view text) {
  auto d = json::Open(text, json::Extent::kWholeDocument);
  if (!d) return std::unexpected(d.error());
  CognitoIdentity identity;
  if (d->Object({}, "CognitoIdentity")) {
    for (std::string_view key; d->NextKey(key);) {
      if (json::KeyMatches(key, "CognitoIdentityID")) {
        d->Text(identity.identity_id, "CognitoIdentity.CognitoIdentityID");
      } else if (json::KeyMatches(key, "CognitoIdentityPoolID")) {
        d->Text(identity.identity_pool_id, "CognitoIdentity.CognitoIdentityPoolID");
      } else {
        d->Skip();
      }
    }
  }
  if (d->mismatch()) return std::unexpected(*d->mismatch());
  return identity;
}

// The process environment's _X_AMZN_TRACE_ID, rewritten in a buffer of our own: setenv
// keeps every value it was ever given alive, and each invocation brings a new one.
class TraceVariable {
 public:
  void Set(std::string_view value) {
    constexpr std::string_view kEntry = "_X_AMZN_TRACE_ID=";
    const std::size_t size = kEntry.size() + value.size() + 1;
    // Someone else's setenv may have put another entry in our place.
    const bool ours = buffer_ && getenv("_X_AMZN_TRACE_ID") == buffer_.get() + kEntry.size();
    // Rewriting in place needs both our entry to be the current one and room for the new text.
    // Otherwise a new buffer is put into the environment.
    if (!ours || size > capacity_) {
      // With at least 256 bytes, values of up to 238 characters fit beside the 17-byte name and
      // the NUL, so later calls can usually reuse the buffer.
      capacity_ = std::max<std::size_t>(size, 256);
      auto next = std::make_unique<char[]>(capacity_);
      Write(next.get(), kEntry, value);
      // The environment now points straight into this buffer, so later in-place writes change what
      // getenv shows without another putenv.
      putenv(next.get());
      buffer_ = std::move(next);  // the old buffer is no longer in the environment
      return;
    }
    Write(buffer_.get(), kEntry, value);
  }

 private:
  static void Write(char* at, std::string_view entry, std::string_view value) {
    std::memcpy(at, entry.data(), entry.size());
    std::memcpy(at + entry.size(), value.data(), value.size());
    at[entry.size() + value.size()] = '\0';
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

std::string WorkingDirectory() {
  std::string dir(256, '\0');
  for (;;) {
    if (getcwd(dir.data(), dir.size()) != nullptr) {
      // Drops the unused tail after the NUL, which would otherwise be part of the string's size.
      dir.resize(std::char_traits<char>::length(dir.c_str()));
      return dir;
    }
    // ERANGE means the path did not fit, and the buffer is doubled while it is no larger than 1
    // MiB. On giving up, the result is an empty string and callers carry on with it.
    if (errno != ERANGE || dir.size() > (1 << 20)) return {};
    dir.resize(dir.size() * 2);
  }
}

class Loop {
 public:
  Loop(const Handler& handler, http::Endpoint endpoint)
      : handler_(handler), client_(std::move(endpoint)), base_("http://" + client_.endpoint().authority + std::string(kApiPath)) {}

  std::string Run() {
    for (;;) {
      if (auto step = Next(); !step) return step.error();
    }
  }

 private:
  Step Next() {
    // Request holds a view of the target, which is a member here and so stays valid for the whole
    // call. The final true permits the resend on a stale connection.
    auto reply = client_.Send({"GET", next_target_, {{"User-Agent", kUserAgent}}, std::nullopt, true});
    const auto url = [this] { return base_ + "next"; };
    if (!reply) return std::unexpected("failed to get the next invoke: GET " + url() + ": " + reply.error().message);
    if (reply->status != 200) {
      return std::unexpected("failed to GET " + url() + ": got unexpected status code: " + std::to_string(reply->status));
    }
    if (reply->body_error) return std::unexpected("failed to read the invoke payload: " + reply->body_error->message);
    return Handle(*reply);
  }

  Step Handle(http::Reply& invocation) {
    const std::string request_id(HeaderOr(invocation, "Lambda-Runtime-Aws-Request-Id"));
    std::stop_source answered;
    InvocationContext context;
    context.cancelled = answered.get_token();
    // The context is cancelled once the invocation has been answered, however it ends.
    struct Cancel {
      std::stop_source& source;
      ~Cancel() { source.request_stop(); }
    } cancel{answered};

    // A missing header arrives as empty text, fails to parse, and is posted as an invocation error
    // without the handler being called.
    const auto deadline = ParseInt64(HeaderOr(invocation, "Lambda-Runtime-Deadline-Ms"));
    if (!deadline) return SendError(request_id, {"failed to parse deadline: " + deadline.error(), std::string(kErrorString)});
    // The clock counts in units finer than milliseconds, so not every 64-bit count fits.
    constexpr auto kClockRange = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::duration::max()).count();
    // Converting a larger count to clock ticks would overflow. If the clock ticks in 64-bit
    // nanoseconds, the limit is 9223372036854 ms either way from the epoch.
    if (*deadline > kClockRange || *deadline < -kClockRange) {
      return SendError(request_id, {"failed to parse deadline: \"" + std::string(HeaderOr(invocation, "Lambda-Runtime-Deadline-Ms")) +
                                        "\" is out of range for the clock", std::string(kErrorString)});
    }
    context.deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(*deadline));
    context.request_id = request_id;
    context.invoked_function_arn = HeaderOr(invocation, "Lambda-Runtime-Invoked-Function-Arn");
    // No header, or an empty one, leaves the client context unset; text that is present but does
    // not decode fails the invocation.
    if (const std::string_view text = HeaderOr(invocation, "Lambda-Runtime-Client-Context"); !text.empty()) {
      auto decoded = DecodeClientContext(text);
      if (!decoded) {
        return SendError(request_id, {"failed to unmarshal client context json: " + decoded.error().message, std::string(kErrorString)});
      }
      context.client_context = std::move(*decoded);
    }
    if (const std::string_view text = HeaderOr(invocation, "Lambda-Runtime-Cognito-Identity"); !text.empty()) {
      auto decoded = DecodeCognitoIdentity(text);
      if (!decoded) {
        return SendError(request_id, {"failed to unmarshal cognito identity json: " + decoded.error().message, std::string(kErrorString)});
      }
      context.identity = std::move(*decoded);
    }
    context.trace_id = HeaderOr(invocation, "Lambda-Runtime-Trace-Id");
    trace_variable_.Set(context.trace_id);

    Result result = handler_(context, std::move(invocation.body));
    // A handler's error is part of normal service: once SendError has posted it, the loop fetches
    // the next invocation.
    if (!result) return SendError(request_id, result.error());
    if (auto sent = Post(request_id, "/response", *result, std::nullopt); !sent) {
      return std::unexpected("unexpected error occurred when sending the function functionResponse to the API: " + sent.error());
    }
    return {};
  }

  Step SendError(const std::string& request_id, const Error& error) {
    const std::string report = codec::EncodeErrorReport(error);
    // Comes before the POST so that the report is logged whatever happens to the request.
    Log(report);
    const std::string cwd = WorkingDirectory();
    std::optional<std::string> cause;
    // The comparison is strict: a cause of 1048575 bytes is sent and one of 1048576 is left out,
    // with the report still posted.
    if (codec::XrayCauseLength(report.size(), cwd) < kMaxCauseHeader) cause = codec::EncodeXrayCause(error, cwd);
    if (auto sent = Post(request_id, "/error", report, cause); !sent) {
      return std::unexpected("unexpected error occurred when sending the function error to the API: " + sent.error());
    }
    return {};
  }

  Step Post(const std::string& request_id, std::string_view what, std::string_view body, const std::optional<std::string>& cause) {
    const std::string segment = EscapePathSegment(request_id);
    const std::string target = std::string(kApiPath) + segment + std::string(what);
    // The full address is only ever needed for a message.
    const auto url = [&] { return base_ + segment + std::string(what); };
    http::Request request{"POST", target,
                          {{"User-Agent", kUserAgent},
                           {"Content-Type", codec::kContentType},
                           {"Trailer", "Lambda-Runtime-Function-Error-Body, Lambda-Runtime-Function-Error-Type"}},
                          body, false};
    // The header views the string inside `cause`, which the caller holds until Post returns.
    if (cause) request.headers.push_back({"Lambda-Runtime-Function-Xray-Error-Cause", *cause});
    auto reply = client_.Send(request);
    if (!reply) return std::unexpected("failed to POST to " + url() + ": " + reply.error().message);
    // Only 202 counts as accepted; other statuses, 200 included, end serving.
    if (reply->status != 202) {
      return std::unexpected("failed to POST to " + url() + ": got unexpected status code: " + std::to_string(reply->status));
    }
    if (reply->body_error) {
      return std::unexpected("something went wrong reading the POST response from " + url() + ": " +
                             reply->body_error->message);
    }
    return {};
  }

  // A reference, so the caller's handler must stay alive for as long as Run does.
  const Handler& handler_;
  http::Client client_;
  std::string base_;
  const std::string next_target_ = std::string(kApiPath) + "next";
  TraceVariable trace_variable_;
};

}  // namespace

std::string EscapePathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // The high half of the byte comes first: a space, 0x20, gives "%20", and "a b/c" becomes
      // "a%20b%2Fc".
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  // "." and ".." would still move the path as segments of their own.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

void Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  // The prefix takes 20 characters with a four-digit year, well within the buffer. n leaves out
  // the NUL, so none reaches the log.
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  char newline = '\n';
  // iovec has no const form, hence the cast; writev only reads the bytes.
  iovec iov[3] = {{prefix, n}, {const_cast<char*>(message.data()), message.size()}, {&newline, 1}};
  // A count of 2 leaves out the newline entry, so a message that already ends its line is not
  // followed by a blank one.
  int count = message.ends_with('\n') ? 2 : 3;
  iovec* next = iov;
  // One write for the line where the system allows, so lines never interleave.
  while (count > 0) {
    const ssize_t w = writev(STDERR_FILENO, next, count);
    if (w < 0) {
      // An interrupted call wrote nothing, so the same entries are tried again. Other failures
      // drop the rest of the line, as there is nowhere left to report them.
      if (errno == EINTR) continue;
      return;
    }
    net::Advance(next, count, static_cast<std::size_t>(w));
  }
}

// Returns only on failure: either the authority does not parse and no request is made, or Run has
// stopped with its message.
std::string Serve(const Handler& handler, std::string_view authority) {
  auto endpoint = http::ParseAuthority(authority);
  if (!endpoint) {
    return "failed to construct GET request to http://" + std::string(authority) + std::string(kApiPath) +
           "next: " + endpoint.error().message;
  }
  return Loop(handler, std::move(*endpoint)).Run();
}

void Start(const Handler& handler) {
  // Keep freed memory for the next invocation instead of handing it back and faulting it
  // in again: large payloads would otherwise cost a page fault per 4 KiB every time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Free memory at the top of the heap is kept until it passes 512 MiB. Like the mmap threshold,
  // this applies to the whole process, the handler's allocations included.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API");
  if (api == nullptr || *api == '\0') {
    Log("expected AWS Lambda environment variables [AWS_LAMBDA_RUNTIME_API] are not defined");
  } else {
    Log(Serve(handler, api));
  }
  // Reached after a missing address and after a serving failure alike, so the process does not
  // report success.
  std::exit(1);
}

}  // namespace lambda
