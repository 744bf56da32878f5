/*
 * Reads and changes a function's tags and its reserved concurrency. Each operation first checks
 * that the call names this context's function, and the two that take a body then parse it and
 * refuse fields they do not know. Writes go through Change, which runs the lambda with the
 * context's lock held and keeps the result, so the lambdas must not take that lock themselves; the
 * reads take it on their own. The scheduler hears of a new concurrency only after Change has
 * succeeded.
 */
#include "local/api/tags.hpp"

#include <vector>

#include "local/api/body.hpp"
#include "local/api/kept.hpp"
#include "local/api/validation.hpp"
#include "local/core/encoding.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"

namespace local::api {
namespace {

// Lambda's bounds on tags: 50 to a function, keys of 1 to 128 characters that do not start
// with "aws:", values of at most 256.
constexpr std::size_t kMostTags = 50;

Outcome Answered204() { return {204, {{"x-amzn-RequestId", core::NewRequestId()}}, "", 0}; }

}  // namespace

// Stops at the first fault, in key order, and looks at the count last: 50 tags pass, 51 are
// refused.
std::optional<Outcome> CheckTags(const std::map<std::string, std::string>& tags) {
  for (const auto& [key, value] : tags) {
    if (key.empty() || key.size() > 128 || key.starts_with("aws:")) {
      return InvalidParameter("The tag key " + key + " is not valid: 1 to 128 characters, not starting with aws:.");
    }
    if (value.size() > 256) return InvalidParameter("The value of the tag " + key + " is over 256 characters.");
  }
  if (tags.size() > kMostTags) return InvalidParameter("A function may have at most 50 tags.");
  return std::nullopt;
}

Outcome TagResource(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(context.function, call);
  struct Fields {
    std::optional<std::map<std::string, std::string>> tags;
  } fields;
  static constexpr FieldRow<Fields> kRows[] = {{"Tags", &Fields::tags}};
  BodyRead read = ReadBody(
      call.request.body, BodyTable<Fields>{kRows, {}, {Others::Kind::kRefuse, "{} is not a field of TagResource."}},
      fields);
  if (read.invalid) return std::move(*read.invalid);
  if (read.refused) return std::move(*read.refused);
  // A body without Tags counts as an empty set, which adds nothing and still answers 204.
  const std::map<std::string, std::string> tags = fields.tags.value_or(std::map<std::string, std::string>{});
  if (auto bad_tags = CheckTags(tags)) return std::move(*bad_tags);
  // The request's own tags were checked before the lock was taken; here the merged set is checked,
  // since 30 tags already there and 30 new ones each pass alone but make 60 together. A key that
  // exists gets the new value and does not add to the count. The refusal comes after the map was
  // written, so this relies on Change to undo it.
  if (auto unkept = Change(context, [&](Context& c) -> std::optional<Outcome> {
        for (const auto& [key, value] : tags) c.tags[key] = value;
        return CheckTags(c.tags);
      })) {
    return std::move(*unkept);
  }
  return Answered204();
}

Outcome UntagResource(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(context.function, call);
  // tagKeys=a&tagKeys=b: every one of them.
  const std::string& target = call.request.target;
  // The query is split at each '&' before anything is decoded, so an encoded "%26" stays part of
  // its key. "?tagKeys=a&x=1&tagKeys=b" gives the keys a and b; other parameters are passed over.
  const std::size_t q = target.find('?');
  std::vector<std::string> keys;
  for (std::string_view query = q == std::string::npos ? "" : std::string_view(target).substr(q + 1); !query.empty();) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("tagKeys=")) keys.push_back(core::PercentDecode(pair.substr(8)));
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
  }
  if (auto refused = Change(context, [&](Context& c) -> std::optional<Outcome> {
        // Erasing a key that is not there does nothing, so repeating the call gives the same 204.
        for (const std::string& key : keys) c.tags.erase(key);
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  return Answered204();
}

Outcome ListTags(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(context.function, call);
  json::Writer w;
  w.BeginObject().Key("Tags").BeginObject();
  {
    // Held only while the tags are copied into the writer; they come out in key order, as the map
    // has them.
    std::lock_guard lock(context.mu);
    for (const auto& [key, value] : context.tags) w.Key(key).String(value);
  }
  w.EndObject().EndObject();
  return Ok(w.Take());
}

Outcome PutFunctionConcurrency(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(context.function, call);
  struct Fields {
    std::optional<std::int64_t> reserved;
  } fields;
  // The shape keeps negative numbers out. `*reserved` is read below without a check, so ReadBody
  // must have refused a body that lacks the member.
  static constexpr FieldRow<Fields> kRows[] = {{"ReservedConcurrentExecutions", &Fields::reserved,
                                               "reservedConcurrentExecutions",
                                               &shape::kReservedConcurrentExecutions, true}};
  BodyRead read = ReadBody(
      call.request.body,
      BodyTable<Fields>{kRows, {}, {Others::Kind::kRefuse, "{} is not a field of PutFunctionConcurrency."}}, fields);
  if (read.invalid) return std::move(*read.invalid);
  if (read.refused) return std::move(*read.refused);
  const std::optional<std::int64_t>& reserved = fields.reserved;
  // What the account keeps unreserved for every other function.
  const int most = context.unreserved > core::kUnreservedMinimum ? context.unreserved - core::kUnreservedMinimum
                                                                 : context.unreserved;
  // Compared as 64-bit numbers, so a huge value is refused here and the casts to int below lose
  // nothing. If the minimum were 100, an account with 1000 unreserved would allow 900 and the
  // message would name 100; one with 50 would allow all 50 and the message would name 0.
  if (*reserved > most) {
    return InvalidParameter("Specified ReservedConcurrentExecutions for function decreases account's "
                            "UnreservedConcurrentExecution below its minimum value of [" +
                            std::to_string(context.unreserved - most) + "].");
  }
  if (auto unkept = Change(context, [&](Context& c) -> std::optional<Outcome> {
        c.reserved = static_cast<int>(*reserved);
        return std::nullopt;
      })) {
    return std::move(*unkept);
  }
  // Last, so that a setting that could not be kept never reaches the scheduler.
  context.scheduler.SetConcurrency(static_cast<int>(*reserved));
  json::Writer w;
  w.BeginObject().Key("ReservedConcurrentExecutions").Int(*reserved).EndObject();
  return Ok(w.Take());
}

Outcome GetFunctionConcurrency(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(context.function, call);
  json::Writer w;
  w.BeginObject();
  {
    std::lock_guard lock(context.mu);
    // Without a reservation the answer is an empty object; a reservation of 0 is still a
    // reservation and is shown.
    if (context.reserved) w.Key("ReservedConcurrentExecutions").Int(*context.reserved);
  }
  w.EndObject();
  return Ok(w.Take());
}

Outcome DeleteFunctionConcurrency(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(context.function, call);
  // Filled in by the lambda, under the lock, and used after Change returns; the starting 1 is
  // overwritten before then.
  int unreserved = 1;
  if (auto refused = Change(context, [&](Context& c) -> std::optional<Outcome> {
        c.reserved.reset();
        unreserved = c.unreserved;
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  // With its reservation gone, the function is scheduled by the account's unreserved concurrency
  // again.
  context.scheduler.SetConcurrency(unreserved);
  return Answered204();
}

}  // namespace local::api
