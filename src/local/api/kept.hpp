// How a change to a function is made: when the service keeps a data folder, what lasts of
// it (its settings, tags, reserved concurrency and aliases) is on disk, through the
// context's `keep`, before the change is answered or put into effect.
#pragma once

#include <expected>
#include <functional>
#include <optional>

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

}  // namespace local::api
