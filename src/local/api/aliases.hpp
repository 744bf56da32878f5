// A function's aliases: CreateAlias, GetAlias, UpdateAlias (with weighted routing),
// DeleteAlias and ListAliases, and the choice of version an invocation through one makes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/api/answers.hpp"
#include "local/api/context.hpp"
#include "local/api/functions.hpp"
#include "local/api/routes.hpp"

namespace local::api {

[[nodiscard]] Outcome CreateAlias(Functions& functions, Call& call);
[[nodiscard]] Outcome GetAlias(Functions& functions, Call& call);
[[nodiscard]] Outcome UpdateAlias(Functions& functions, Call& call);
[[nodiscard]] Outcome DeleteAlias(Functions& functions, Call& call);
[[nodiscard]] Outcome ListAliases(Functions& functions, Call& call);

// The version the alias `name` of `latest`'s function sends this invocation to, drawn by
// its weights; nullopt when there is no such alias.
[[nodiscard]] std::optional<std::string> VersionThrough(Context& latest, std::string_view name);

}  // namespace local::api
