/*
 * Checks request members against their shapes and collects every failure, so that one answer can
 * report them all. Each check appends to `failures_` through Fail and returns the object, which
 * lets calls be chained; Refusal then joins the messages in the order of the checks, or gives
 * nullopt when there are none. Compiled patterns are shared between threads in one cache under a
 * mutex.
 */
#include "local/api/validation.hpp"

#include <algorithm>
#include <map>
#include <mutex>
// g++ 12 warns, with the sanitizers, of a member the library's lookahead state sets on every
// path (GCC bug 105562); the warning is of the library's code, not of ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

namespace local::api {
namespace {

// The model's patterns, each compiled once, on first use.
bool Matches(std::string_view pattern, std::string_view value) {
  // Longer than any value the model's patterns are for: refused without running the
  // matcher, whose work grows with the text.
  constexpr std::size_t kMostMatched = 2048;
  // The caller reports this as a pattern failure, even for a shape with no length limit of its
  // own, such as kRoleArn.
  if (value.size() > kMostMatched) return false;
  static std::mutex mu;
  // The keys are views, not copies, so a pattern's text must live as long as the program; the
  // shape constants are literals and do.
  static std::map<std::string_view, std::regex> compiled;
  const std::regex* re = nullptr;
  {
    std::lock_guard lock(mu);
    auto it = compiled.find(pattern);
    if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern.begin(), pattern.end())).first;
    // Map nodes do not move when others are added, and nothing is erased, so the pointer holds
    // after the lock is dropped and a slow match does not block other threads.
    re = &it->second;
  }
  return std::regex_match(value.begin(), value.end(), *re);
}

}  // namespace

// `value` goes in as given, so callers add the quotes themselves; that lets Required show a bare
// null.
void Validation::Fail(std::string_view member, std::string_view value, std::string_view constraint) {
  std::string failure;
  failure.append("Value ").append(value).append(" at '").append(member).append("' failed to satisfy constraint: ");
  failure.append(constraint);
  failures_.push_back(std::move(failure));
}

// The checks are independent, so one value can fail several: an empty name against kFunctionName
// breaks both the least length and the pattern, and counts as two errors. Lengths are counted in
// bytes.
Validation& Validation::Text(std::string_view member, std::string_view value, const Shape& shape) {
  const std::string quoted = "'" + std::string(value) + "'";
  if (value.size() > shape.max_length) {
    Fail(member, quoted, "Member must have length less than or equal to " + std::to_string(shape.max_length));
  }
  if (value.size() < shape.min_length) {
    Fail(member, quoted, "Member must have length greater than or equal to " + std::to_string(shape.min_length));
  }
  if (!shape.pattern.empty() && !Matches(shape.pattern, value)) {
    Fail(member, quoted, "Member must satisfy regular expression pattern: " + std::string(shape.pattern));
  }
  if (!shape.values.empty() && std::find(shape.values.begin(), shape.values.end(), value) == shape.values.end()) {
    std::string set = "Member must satisfy enum value set: [";
    for (std::size_t i = 0; i < shape.values.size(); ++i) set.append(i == 0 ? "" : ", ").append(shape.values[i]);
    Fail(member, quoted, set + "]");
  }
  return *this;
}

Validation& Validation::TextIf(std::string_view member, const std::optional<std::string>& value, const Shape& shape) {
  return value ? Text(member, *value, shape) : *this;
}

// An unset bound is the limit of the 64-bit type, which no value can pass.
Validation& Validation::Number(std::string_view member, std::int64_t value, const Shape& shape) {
  const std::string quoted = "'" + std::to_string(value) + "'";
  if (value > shape.max_value) {
    Fail(member, quoted, "Member must have value less than or equal to " + std::to_string(shape.max_value));
  }
  if (value < shape.min_value) {
    Fail(member, quoted, "Member must have value greater than or equal to " + std::to_string(shape.min_value));
  }
  return *this;
}

Validation& Validation::NumberIf(std::string_view member, const std::optional<std::int64_t>& value,
                                 const Shape& shape) {
  return value ? Number(member, *value, shape) : *this;
}

Validation& Validation::List(std::string_view member, const std::vector<std::string>& values, const Shape& shape,
                             std::size_t min, std::size_t max) {
  std::string shown = "'[";
  for (std::size_t i = 0; i < values.size(); ++i) shown.append(i == 0 ? "" : ", ").append(values[i]);
  shown += "]'";
  // A wrong count does not end the checks; the values are still looked at one by one.
  if (values.size() > max) Fail(member, shown, "Member must have length less than or equal to " + std::to_string(max));
  if (values.size() < min) {
    Fail(member, shown, "Member must have length greater than or equal to " + std::to_string(min));
  }
  // Each member's own failures, said of the list: "Member must satisfy constraint: [...]".
  Validation each;
  // Collected apart from `failures_`, because each message must be reworded to show the whole list
  // instead of the single value.
  for (const std::string& value : values) each.Text(member, std::string_view(value), shape);
  for (const std::string& failure : each.failures_) {
    const std::size_t because = failure.find("failed to satisfy constraint: ");
    // Only the text after the phrase is kept: "mips" checked against kArchitecture ends as "Member
    // must satisfy constraint: [Member must satisfy enum value set: [x86_64, arm64]]". Each
    // failing value adds an entry of its own.
    Fail(member, shown,
         "Member must satisfy constraint: [" + failure.substr(because + std::string_view("failed to satisfy constraint: ").size()) +
             "]");
  }
  return *this;
}

Validation& Validation::Required(std::string_view member, bool given) {
  if (!given) Fail(member, "null", "Member must not be null");
  return *this;
}

std::optional<Outcome> Validation::Refusal() const {
  if (failures_.empty()) return std::nullopt;
  // Two failures read "2 validation errors detected: A; B", one reads "1 validation error
  // detected: A".
  std::string message = std::to_string(failures_.size()) +
                        (failures_.size() == 1 ? " validation error detected: " : " validation errors detected: ");
  for (std::size_t i = 0; i < failures_.size(); ++i) message.append(i == 0 ? "" : "; ").append(failures_[i]);
  return ServiceError(400, "ValidationException", message);
}

}  // namespace local::api
