// A function's tags (TagResource, UntagResource, ListTags) and its reserved concurrency
// (PutFunctionConcurrency, GetFunctionConcurrency, DeleteFunctionConcurrency).
#pragma once

#include <map>
#include <string>

#include "json/json.hpp"
#include "local/api/answers.hpp"
#include "local/api/context.hpp"
#include "local/api/routes.hpp"

namespace local::api {

[[nodiscard]] Outcome TagResource(Context& context, Call& call);
[[nodiscard]] Outcome UntagResource(Context& context, Call& call);
[[nodiscard]] Outcome ListTags(Context& context, Call& call);

[[nodiscard]] Outcome PutFunctionConcurrency(Context& context, Call& call);
[[nodiscard]] Outcome GetFunctionConcurrency(Context& context, Call& call);
[[nodiscard]] Outcome DeleteFunctionConcurrency(Context& context, Call& call);

// Checks `tags` as Lambda does, as the tags of a new function; a refusal when they will not do.
[[nodiscard]] std::optional<Outcome> CheckTags(const std::map<std::string, std::string>& tags);

}  // namespace local::api
