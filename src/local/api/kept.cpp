/*
 * Applies a change to a function's context, or restores the fields copied beforehand. The copying,
 * the change and the context's keep hook all run under one hold of the context's lock, so no other
 * holder sees a change that is then undone. Change answers a failed keep with a logged Outcome,
 * while Keep hands the error back.
 */
#include "local/api/kept.hpp"
#include "local/core/words.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace local::api {

namespace {

// What a change may touch, kept to undo it.
struct Kept {
  FunctionSettings settings;
  std::map<std::string, std::string> tags;
  std::optional<int> reserved;
  std::map<std::string, Alias> aliases;
};

// Makes `change` under the context's lock and keeps the result; a refusal (its Outcome)
// or a fault of the keeping undoes it.
std::expected<std::optional<Outcome>, core::Error> Changed(
    Context& context, const std::function<std::optional<Outcome>(Context&)>& change) {
  std::lock_guard lock(context.mu);
  Kept before{context.settings, context.tags, context.reserved, context.aliases};
  std::string package = context.package;
  // Moves the copies back, so it can run only once: each path that calls it returns right after.
  const auto undo = [&] {
    context.package = std::move(package);
    context.settings = std::move(before.settings);
    context.tags = std::move(before.tags);
    context.reserved = before.reserved;
    context.aliases = std::move(before.aliases);
  };
  if (auto refused = change(context)) {
    undo();
    return refused;
  }
  if (context.keep) {
    if (auto kept = context.keep(context); !kept) {
      undo();
      return std::unexpected(kept.error());
    }
  }
  return std::nullopt;
}

}  // namespace

Outcome NotKept(Context& context, const core::Error& error) {
  context.log.Line(core::ChangeNotMadeLine(context.function.name, error.message));
  return NotKept(error);
}

// Empty when the change stands; otherwise its own refusal, or the answer to a failed keep.
std::optional<Outcome> Change(Context& context, const std::function<std::optional<Outcome>(Context&)>& change) {
  auto changed = Changed(context, change);
  if (!changed) return NotKept(context, changed.error());
  return std::move(*changed);
}

std::expected<void, core::Error> Keep(Context& context, const std::function<void(Context&)>& change) {
  // This wrapper never refuses, so only the keep hook's error is left to check.
  auto changed = Changed(context, [&](Context& c) -> std::optional<Outcome> {
    change(c);
    return std::nullopt;
  });
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace local::api
