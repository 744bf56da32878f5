// What of a function lasts across stops when the service keeps a data folder: its
// settings, tags, reserved concurrency and aliases, written to disk before a change to
// them is answered or put into effect.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "json/json.hpp"
#include "local/api/answers.hpp"
#include "local/api/context.hpp"
#include "local/core/error.hpp"

namespace local::api {

// Makes `change` (called with the context's lock held; an Outcome refuses it) and keeps
// the result through the context's `keep`. When it cannot be kept, nothing of it stays and
// the answer is a 500 ServiceException saying why, so an answered change is on disk.
[[nodiscard]] std::optional<Outcome> Change(Context& context,
                                            const std::function<std::optional<Outcome>(Context&)>& change);

// The 500 of a change that cannot be kept (a full disk), as every operation answers it: the
// reason, and no path of the service's; the whole fault goes to the service's log.
[[nodiscard]] Outcome NotKept(Context& context, const core::Error& error);

// The same for a change that is never refused (the service's own, as new code): kSystem,
// saying why, when it cannot be kept, and then nothing of it stays.
[[nodiscard]] std::expected<void, core::Error> Keep(Context& context, const std::function<void(Context&)>& change);

// The kept part of `context` (lock held) as members of the object `w` is writing:
// "Settings", "Tags", "Reserved" and "Aliases".
void WriteKept(json::Writer& w, const Context& context);

// What of a context a record holds, as WriteKept wrote it.
struct Kept {
  FunctionSettings settings;
  std::map<std::string, std::string> tags;
  std::optional<int> reserved;
  std::map<std::string, Alias> aliases;
};

// What WriteKept wrote, read back member by member: true when `key` is one of its members
// (read into `kept`), false for a member that is not (left for the caller to read).
[[nodiscard]] bool ReadKept(json::Decoder& d, std::string_view key, Kept& kept);

// A context's tags, reserved concurrency and aliases from now on: those `kept` holds (its
// settings are the caller's to apply). Under the context's lock.
void Adopt(Context& context, Kept& kept);

}  // namespace local::api
