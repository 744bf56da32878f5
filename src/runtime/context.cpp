/*
 * Turns the headers of one invocation reply into the context for that invocation. DecodeContext
 * drives the work: it parses the deadline first, takes the plain text headers as they come, and
 * passes the two JSON headers to a decoder each. The helpers return either a value or an error,
 * and DecodeContext puts the name of the failed step in front of the message. The first failure
 * ends the decoding, so a caller gets a complete context or an error, not a half-filled one. No
 * state is kept between calls.
 */
#include "runtime/context.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "json/json.hpp"
#include "runtime/runtime_api.hpp"

namespace runtime {
namespace {

using lambda::Error;
using lambda::kErrorString;

// An absent header and an empty one look the same to callers: both give an empty view.
std::string_view HeaderOr(const http::Reply& reply, std::string_view name) {
  return reply.Find(name).value_or(std::string_view());
}

// A base-10 signed 64-bit integer, with an optional sign.
std::expected<std::int64_t, std::string> ParseInt64(std::string_view text) {
  // from_chars takes a leading '-' but not a '+', so the plus is removed here; `text` keeps it for
  // the error messages.
  std::string_view digits = text;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow `end` still stops after the last digit, so this holds only when the whole text is
  // a number: "9223372036854775808" is out of range, while the same digits followed by "x" fall
  // through to the next error.
  if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    return std::unexpected("\"" + std::string(text) + "\" is out of range for a 64-bit integer");
  }
  // from_chars stops at the first character it can't use, so "12ms" parses as 12 and only the
  // check on `end` rejects it. With the plus removed, "+-5" would read as -5, hence the last
  // condition.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (plus && digits.starts_with('-'))) {
    return std::unexpected("\"" + std::string(text) + "\" is not a base-10 integer");
  }
  return value;
}

// Milliseconds since the epoch. Every 64-bit count is a deadline; the clock counts in finer
// units and holds about 292 years either side of the epoch, so a count past that is held
// at the clock's end, in milliseconds, before it is converted (converting first overflows).
std::expected<std::chrono::system_clock::time_point, std::string> ParseDeadline(std::string_view text) {
  const auto ms = ParseInt64(text);
  if (!ms) return std::unexpected(ms.error());
  using std::chrono::milliseconds;
  using Clock = std::chrono::system_clock;
  // The cast rounds toward zero, so both limits convert back without overflow. With a nanosecond
  // clock the latest is 9223372036854 ms, and a larger count becomes that.
  constexpr auto kLatest = std::chrono::duration_cast<milliseconds>(Clock::duration::max()).count();
  constexpr auto kEarliest = std::chrono::duration_cast<milliseconds>(Clock::duration::min()).count();
  return Clock::time_point(milliseconds(std::clamp<std::int64_t>(*ms, kEarliest, kLatest)));
}

std::expected<lambda::ClientContext, json::Error> DecodeClientContext(std::string_view text) {
  auto d = json::Open(text, json::Extent::kWholeDocument);
  if (!d) return std::unexpected(d.error());
  lambda::ClientContext context;
  if (d->Object({}, "ClientContext")) {
    for (std::string_view key; d->NextKey(key);) {
      if (json::KeyMatches(key, "Client")) {
        // When the object can't be entered, the loop goes on with the next outer key; a recorded
        // mismatch is still returned after the loop.
        if (!d->Object("ClientContext.Client", "ClientApplication")) continue;
        lambda::ClientApplication& app = context.client;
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
            d->Skip();
          }
        }
      } else if (json::KeyMatches(key, "env")) {
        d->TextMap(context.env, "ClientContext.env");
      } else if (json::KeyMatches(key, "custom")) {
        d->TextMap(context.custom, "ClientContext.custom");
      } else {
        // Unknown keys are passed over, so extra fields in the context don't fail the invocation.
        d->Skip();
      }
    }
  }
  // Mismatches are checked once, after the walk, and one is enough to discard everything read into
  // `context`.
  if (d->mismatch()) return std::unexpected(*d->mismatch());
  return context;
}

std::expected<lambda::CognitoIdentity, json::Error> DecodeCognitoIdentity(std::string_view text) {
  auto d = json::Open(text, json::Extent::kWholeDocument);
  if (!d) return std::unexpected(d.error());
  lambda::CognitoIdentity identity;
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

}  // namespace

// Only the deadline is required: without its header the empty text fails as "not a base-10
// integer".
std::expected<lambda::InvocationContext, Error> DecodeContext(const http::Reply& invocation) {
  lambda::InvocationContext context;
  const auto deadline = ParseDeadline(HeaderOr(invocation, kDeadlineHeader));
  if (!deadline)
    return std::unexpected(Error{"failed to parse deadline: " + deadline.error(), std::string(kErrorString)});
  context.deadline = *deadline;
  context.request_id = HeaderOr(invocation, kRequestIdHeader);
  context.invoked_function_arn = HeaderOr(invocation, kFunctionArnHeader);
  // Without a value the client context stays as constructed; the empty text must not reach the
  // decoder, as it isn't a JSON document.
  if (const std::string_view text = HeaderOr(invocation, kClientContextHeader); !text.empty()) {
    auto decoded = DecodeClientContext(text);
    if (!decoded) {
      return std::unexpected(
          Error{"failed to unmarshal client context json: " + decoded.error().message, std::string(kErrorString)});
    }
    context.client_context = std::move(*decoded);
  }
  if (const std::string_view text = HeaderOr(invocation, kCognitoIdentityHeader); !text.empty()) {
    auto decoded = DecodeCognitoIdentity(text);
    if (!decoded) {
      return std::unexpected(
          Error{"failed to unmarshal cognito identity json: " + decoded.error().message, std::string(kErrorString)});
    }
    context.identity = std::move(*decoded);
  }
  context.trace_id = HeaderOr(invocation, kTraceIdHeader);
  return context;
}

}  // namespace runtime
