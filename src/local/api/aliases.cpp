/*
 * Serves the five alias operations and the choice of version behind an alias. Each operation first
 * finds the function's latest context with LatestNamed, whose alias map is the state they share.
 * Create and update then read the body through a row table, build a whole Alias, test its versions
 * and hand the edit to Change as a callback. Get, list and VersionThrough read the map under the
 * context's mutex.
 */
#include "local/api/aliases.hpp"

#include <algorithm>
#include <random>

#include "json/json.hpp"
#include "local/api/body.hpp"
#include "local/api/kept.hpp"
#include "local/api/validation.hpp"
#include "local/core/encoding.hpp"
#include "local/core/identity.hpp"

namespace local::api {
namespace {

// Takes no lock of its own. GetAlias and ListAliases pass an entry of the shared map and so hold
// latest.mu across the call, while CreateAlias and UpdateAlias pass their own copy.
std::string AliasJson(const Context& latest, const std::string& name, const Alias& alias) {
  json::Writer w;
  w.BeginObject().Key("AliasArn").String(latest.function.arn + ":" + name).Key("Name").String(name);
  w.Key("FunctionVersion").String(alias.version).Key("Description").String(alias.description);
  if (!alias.weights.empty()) {
    w.Key("RoutingConfig").BeginObject().Key("AdditionalVersionWeights").BeginObject();
    // Weights go out as bare JSON numbers with six decimals, so 0.25 is written 0.250000.
    for (const auto& [version, weight] : alias.weights) w.Key(version).Fixed(weight, 6);
    w.EndObject().EndObject();
  }
  w.Key("RevisionId").String(alias.revision_id).EndObject();
  return w.Take();
}

Outcome AliasNotFound(const Context& latest, std::string_view name) {
  return ServiceError(404, "ResourceNotFoundException",
                      "Alias not found: " + latest.function.arn + ":" + std::string(name));
}

// The fields of CreateAlias and UpdateAlias, checked against the function's versions.
struct AliasFields {
  // Unset means the body did not give the field. UpdateAlias keeps the old value for those, while
  // a weights map that is set but empty replaces the old one and ends the routing.
  std::optional<std::string> name, version, description, revision;
  std::optional<std::map<std::string, double>> weights;
};

using Row = FieldRow<AliasFields>;
// CreateAlias dereferences version and name without testing them, so it relies on these rows to
// have Read refuse a body that lacks either.
const Row kCreateRows[] = {
    {"Name", &AliasFields::name, "name", &shape::kAlias, true},
    {"FunctionVersion", &AliasFields::version, "functionVersion", &shape::kVersion, true},
    {"Description", &AliasFields::description, "description", &shape::kDescription},
    {"RoutingConfig.AdditionalVersionWeights", &AliasFields::weights},
};
// There is no Name row, since UpdateAlias takes the alias from the path. RevisionId is read only
// here, for the comparison with the stored one.
const Row kUpdateRows[] = {
    {"FunctionVersion", &AliasFields::version, "functionVersion", &shape::kVersion},
    {"Description", &AliasFields::description, "description", &shape::kDescription},
    {"RevisionId", &AliasFields::revision},
    {"RoutingConfig.AdditionalVersionWeights", &AliasFields::weights},
};
const ObjectRow kRouting[] = {
    {"RoutingConfig", "AliasRoutingConfiguration", {Others::Kind::kRefuse, "{} is not a field of an alias."}},
};

// CreateAlias's fields (`create`) or UpdateAlias's, read and checked against the model.
std::optional<Outcome> Read(const Call& call, AliasFields& f, bool create) {
  const BodyTable<AliasFields> table{create ? std::span<const Row>(kCreateRows) : std::span<const Row>(kUpdateRows),
                                     kRouting,
                                     {Others::Kind::kRefuse, "{} is not a field of this operation."}};
  BodyRead read = ReadBody(call.request.body, table, f);
  // When both are set, `invalid` is the answer the caller gets.
  if (read.invalid) return std::move(read.invalid);
  return std::move(read.refused);
}

// A version an alias may name: $LATEST (not with weights) or one published.
std::optional<Outcome> CheckVersions(Functions& functions, const Context& latest, const Alias& alias) {
  // $LATEST passes without a lookup; any other name must be found among the function's versions.
  const auto exists = [&](const std::string& version) {
    return version == "$LATEST" || functions.FindVersion(latest.function.name, version) != nullptr;
  };
  if (!exists(alias.version)) {
    return ServiceError(404, "ResourceNotFoundException",
                        "Function not found: " + latest.function.arn + ":" + alias.version);
  }
  // VersionThrough draws against the first entry alone, so a second weight would never be used.
  if (alias.weights.size() > 1) return InvalidParameter("An alias routes to at most one additional version.");
  for (const auto& [version, weight] : alias.weights) {
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(weight >= 0.0 && weight <= 1.0)) {
      return InvalidParameter("The weight of version " + version + " must be between 0.0 and 1.0.");
    }
    // For an alias at version 3, a weight on 3 or on $LATEST is refused, as is one on a version
    // that does not exist. An alias at $LATEST can carry no weight at all.
    if (version == alias.version || version == "$LATEST" || alias.version == "$LATEST" || !exists(version)) {
      return InvalidParameter("Weighted routing is between two published versions, and version " + version +
                              " is not another published version of the function.");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> VersionThrough(Context& latest, std::string_view name) {
  // Held to the end, because `it`, `alias` and `other` all refer into the shared map. The version
  // is returned as a copy and outlives the lock.
  std::lock_guard lock(latest.mu);
  const auto it = latest.aliases.find(std::string(name));
  if (it == latest.aliases.end()) return std::nullopt;
  const Alias& alias = it->second;
  if (!alias.weights.empty()) {
    // One generator per thread, seeded at its first weighted draw, so threads share no generator
    // state.
    thread_local std::mt19937_64 draws{std::random_device{}()};
    const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(draws);
    const auto& [other, weight] = *alias.weights.begin();
    // The draw lies in [0, 1). With a weight of 0.25, a draw of 0.1 goes to the other version and
    // 0.25 stays with the alias's own; weight 0.0 never diverts and 1.0 always does.
    if (draw < weight) return other;
  }
  return alias.version;
}

Outcome CreateAlias(Functions& functions, Call& call) {
  const std::shared_ptr<Context> latest = LatestNamed(functions, call);
  if (!latest) return FunctionNotFound(functions, call);
  AliasFields f;
  if (auto refused = Read(call, f, true)) return std::move(*refused);
  // A missing description is stored as empty text and missing weights as an empty map, which means
  // no routing.
  Alias alias{*f.version, f.description.value_or(""), core::NewRequestId(),
              f.weights.value_or(std::map<std::string, double>{})};
  if (auto refused = CheckVersions(functions, *latest, alias)) return std::move(*refused);
  if (auto refused = Change(*latest, [&](Context& c) -> std::optional<Outcome> {
        // The name is tested in the same callback that inserts it; emplace alone would leave an
        // existing alias in place and say nothing.
        if (c.aliases.contains(*f.name)) {
          return ServiceError(409, "ResourceConflictException",
                              "Alias already exists: " + c.function.arn + ":" + *f.name);
        }
        c.aliases.emplace(*f.name, alias);
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  // Built from the local copy, so the shared map is not read again.
  return Ok(AliasJson(*latest, *f.name, alias), 201);
}

Outcome GetAlias(Functions& functions, Call& call) {
  const std::shared_ptr<Context> latest = LatestNamed(functions, call);
  if (!latest) return FunctionNotFound(functions, call);
  // Kept until the JSON is built, since `it` points into the map.
  std::lock_guard lock(latest->mu);
  const auto it = latest->aliases.find(call.alias);
  if (it == latest->aliases.end()) return AliasNotFound(*latest, call.alias);
  return Ok(AliasJson(*latest, it->first, it->second));
}

Outcome UpdateAlias(Functions& functions, Call& call) {
  const std::shared_ptr<Context> latest = LatestNamed(functions, call);
  if (!latest) return FunctionNotFound(functions, call);
  AliasFields f;
  if (auto refused = Read(call, f, false)) return std::move(*refused);
  Alias next;
  {
    // Covers only the copy. The edits and checks below work on `next`, so a refusal leaves the
    // stored alias untouched.
    std::lock_guard lock(latest->mu);
    const auto it = latest->aliases.find(call.alias);
    if (it == latest->aliases.end()) return AliasNotFound(*latest, call.alias);
    next = it->second;
  }
  // A caller that sends no RevisionId skips this comparison and updates whatever is there.
  if (f.revision && *f.revision != next.revision_id) {
    return StaleRevision();
  }
  if (f.version) next.version = *f.version;
  if (f.description) next.description = *f.description;
  if (f.weights) next.weights = *f.weights;
  // Each update gets a new id, even one that changes no field, so a caller still holding the
  // former id is answered 412 next time.
  next.revision_id = core::NewRequestId();
  if (auto refused = CheckVersions(functions, *latest, next)) return std::move(*refused);
  if (auto refused = Change(*latest, [&](Context& c) -> std::optional<Outcome> {
        // Looked up again because the lock was released after the copy and the alias may have been
        // deleted since; an update must not bring it back.
        const auto it = c.aliases.find(call.alias);
        if (it == c.aliases.end()) return AliasNotFound(c, call.alias);
        it->second = next;
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  return Ok(AliasJson(*latest, call.alias, next));
}

Outcome DeleteAlias(Functions& functions, Call& call) {
  const std::shared_ptr<Context> latest = LatestNamed(functions, call);
  if (!latest) return FunctionNotFound(functions, call);
  if (auto refused = Change(*latest, [&](Context& c) -> std::optional<Outcome> {
        // Erasing a name that is not there does nothing and is not reported, so deleting an alias
        // twice is no error here.
        c.aliases.erase(call.alias);
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  // Built by hand rather than with Ok, as a 204 has no body and so needs no Content-Type.
  return {204, {{"x-amzn-RequestId", core::NewRequestId()}}, "", 0};
}

Outcome ListAliases(Functions& functions, Call& call) {
  const std::shared_ptr<Context> latest = LatestNamed(functions, call);
  if (!latest) return FunctionNotFound(functions, call);
  const std::string& target = call.request.target;
  const std::size_t q = target.find('?');
  // An empty value stands for no filter.
  const std::string of_version =
      q == std::string::npos ? "" : core::QueryParameter(std::string_view(target).substr(q + 1), "FunctionVersion");
  json::Writer w;
  w.BeginObject().Key("Aliases").BeginArray();
  {
    std::lock_guard lock(latest->mu);
    for (const auto& [name, alias] : latest->aliases) {
      // Only the alias's main version is compared: with FunctionVersion=2, an alias at 1 that
      // sends part of its calls to 2 is left out. Raw is used because the alias is already JSON
      // text, which String would quote.
      if (of_version.empty() || alias.version == of_version) w.Raw(AliasJson(*latest, name, alias));
    }
  }
  w.EndArray().EndObject();
  return Ok(w.Take());
}

}  // namespace local::api
