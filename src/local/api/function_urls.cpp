/*
 * Answers requests to create, read, change, delete and list a function's URLs. They live in the
 * urls map of the function's Context, keyed by alias, with the empty key standing for the function
 * itself. The handlers for a single URL start with NamedBy, which settles the function and checks
 * the qualifier; create and update then parse the body with Read and lay it over a FunctionUrl
 * with Apply. Edits to the map run in a callback given to Change, which returns an Outcome to
 * refuse, while reads lock the Context's mu. WriteUrl writes the JSON of single answers and
 * listings alike.
 */
#include "local/api/function_urls.hpp"

#include "json/json.hpp"
#include "local/api/body.hpp"
#include "local/api/function_configuration.hpp"
#include "local/api/functions.hpp"
#include "local/api/kept.hpp"
#include "local/api/validation.hpp"
#include "local/core/encoding.hpp"

namespace local::api {
namespace {

inline constexpr std::string_view kAuthTypes[] = {"NONE", "AWS_IAM"};
inline constexpr std::string_view kInvokeModes[] = {"BUFFERED", "RESPONSE_STREAM"};
constexpr Shape kAuthType{.values = kAuthTypes};
constexpr Shape kInvokeMode{.values = kInvokeModes};
// As botocore's model has them: a URL's qualifier is an alias, never a version number.
constexpr Shape kUrlQualifier{1, 128, "((?!^\\d+$)^[0-9a-zA-Z-_]+$)"};
constexpr Shape kOrigin{1, 253};
constexpr Shape kHeader{0, 1024};
constexpr Shape kMethod{0, 6};
constexpr Shape kMaxAge{.min_value = 0, .max_value = 86400};
constexpr Shape kMaxItems{.min_value = 1, .max_value = 50};

// A member stays empty when the body leaves it out, so Apply can tell "not given" from an explicit
// false, 0 or empty list.
struct UrlFields {
  std::optional<std::string> auth_type, invoke_mode;
  std::optional<bool> credentials;
  std::optional<std::vector<std::string>> headers, methods, origins, expose;
  std::optional<std::int64_t> max_age;
};

using Row = FieldRow<UrlFields>;
// Both tables below copy these rows by index, so a row added here must be added to each of them as
// well. The last two numbers of a list row bound how many items it takes: AllowMethods, for one,
// at most 6.
constexpr Row kCors[] = {
    {"Cors.AllowCredentials", &UrlFields::credentials},
    {"Cors.AllowHeaders", &UrlFields::headers, "cors.allowHeaders", &kHeader, false, 0, 100},
    {"Cors.AllowMethods", &UrlFields::methods, "cors.allowMethods", &kMethod, false, 0, 6},
    {"Cors.AllowOrigins", &UrlFields::origins, "cors.allowOrigins", &kOrigin, false, 0, 100},
    {"Cors.ExposeHeaders", &UrlFields::expose, "cors.exposeHeaders", &kHeader, false, 0, 100},
    {"Cors.MaxAge", &UrlFields::max_age, "cors.maxAge", &kMaxAge},
};
// AuthType is required here, so Apply has a value for it on every new URL; the update table leaves
// it optional.
const Row kCreateRows[] = {
    {"AuthType", &UrlFields::auth_type, "authType", &kAuthType, true},
    {"InvokeMode", &UrlFields::invoke_mode, "invokeMode", &kInvokeMode},
    kCors[0], kCors[1], kCors[2], kCors[3], kCors[4], kCors[5],
};
const Row kUpdateRows[] = {
    {"AuthType", &UrlFields::auth_type, "authType", &kAuthType},
    {"InvokeMode", &UrlFields::invoke_mode, "invokeMode", &kInvokeMode},
    kCors[0], kCors[1], kCors[2], kCors[3], kCors[4], kCors[5],
};
const ObjectRow kObjects[] = {{"Cors", "Cors", {Others::Kind::kRefuse, "{} is not a field of Cors."}}};

std::optional<Outcome> Read(const Call& call, UrlFields& f, bool create) {
  const BodyTable<UrlFields> table{create ? std::span<const Row>(kCreateRows) : std::span<const Row>(kUpdateRows),
                                   kObjects,
                                   {Others::Kind::kRefuse, "{} is not a field of this operation."}};
  // Values that break a constraint are answered before members the operation does not take. With
  // neither, the empty optional returned means the body was accepted.
  BodyRead read = ReadBody(call.request.body, table, f);
  if (read.invalid) return std::move(read.invalid);
  return std::move(read.refused);
}

// Cors as the body gives it, over what `into` had (an update changes only what it names).
void Apply(const UrlFields& f, gateway::FunctionUrl& into) {
  if (f.auth_type) into.auth_type = *f.auth_type;
  if (f.invoke_mode) into.invoke_mode = *f.invoke_mode;
  // A body that sets no Cors member, an empty Cors object included, leaves `into` as it was. So a
  // URL without Cors does not gain one, and an update cannot remove Cors this way.
  const bool cors = f.credentials || f.headers || f.methods || f.origins || f.expose || f.max_age;
  if (!cors) return;
  // The Cors already there is edited in place: an update with only Cors.MaxAge 60 keeps the stored
  // origins, headers and methods. A list that is given replaces the old list whole.
  gateway::Cors& c = into.cors ? *into.cors : into.cors.emplace();
  if (f.credentials) c.allow_credentials = *f.credentials;
  if (f.headers) c.allow_headers = *f.headers;
  if (f.methods) c.allow_methods = *f.methods;
  if (f.origins) c.allow_origins = *f.origins;
  if (f.expose) c.expose_headers = *f.expose;
  // The cast cannot overflow: kMaxAge has already held the value to 0 through 86400.
  if (f.max_age) c.max_age = static_cast<int>(*f.max_age);
}

void List(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

// `url` may be a reference into the urls map, as in Get and List; then the caller must hold
// latest.mu throughout. Create and Update pass their own copies instead. `modified` is false only
// for the answer to a create, which leaves LastModifiedTime out.
void WriteUrl(json::Writer& w, Functions& functions, const Context& latest, const std::string& qualifier,
              const gateway::FunctionUrl& url, bool modified) {
  w.BeginObject();
  w.Key("FunctionUrl").String(functions.FunctionUrlOf(url.id));
  w.Key("FunctionArn").String(qualifier.empty() ? latest.function.arn : latest.function.arn + ":" + qualifier);
  w.Key("AuthType").String(url.auth_type);
  if (url.cors) {
    const gateway::Cors& c = *url.cors;
    w.Key("Cors").BeginObject();
    w.Key("AllowCredentials").Bool(c.allow_credentials);
    List(w, "AllowHeaders", c.allow_headers);
    List(w, "AllowMethods", c.allow_methods);
    List(w, "AllowOrigins", c.allow_origins);
    List(w, "ExposeHeaders", c.expose_headers);
    // A Cors that never had a MaxAge is written with 0, not left out.
    w.Key("MaxAge").Int(c.max_age.value_or(0));
    w.EndObject();
  }
  w.Key("CreationTime").String(url.creation_time);
  if (modified) w.Key("LastModifiedTime").String(url.last_modified);
  w.Key("InvokeMode").String(url.invoke_mode);
  w.EndObject();
}

std::string UrlJson(Functions& functions, const Context& latest, const std::string& qualifier,
                    const gateway::FunctionUrl& url, bool modified) {
  json::Writer w;
  WriteUrl(w, functions, latest, qualifier, url, modified);
  return w.Take();
}

// The function and the qualifier a call names, the qualifier checked: an alias it has.
struct Named {
  std::shared_ptr<Context> latest;
  std::string qualifier;
};

std::expected<Named, Outcome> NamedBy(Functions& functions, Call& call) {
  Named n;
  n.qualifier = std::string(QualifierIn(call.name, call.qualifier));
  // The qualifier's form is checked before the function is looked up, so "7" or "$LATEST" is
  // refused as invalid even when no such function exists.
  if (!n.qualifier.empty()) {
    Validation valid;
    valid.Text("qualifier", std::string_view(n.qualifier), kUrlQualifier);
    if (auto refused = valid.Refusal()) return std::unexpected(std::move(*refused));
  }
  n.latest = functions.Find(FunctionNameIn(call.name));
  // A Context marked gone counts as not found, though a pointer to it can still be had.
  if (!n.latest || n.latest->gone) return std::unexpected(FunctionNotFound(functions, call));
  if (!n.qualifier.empty()) {
    // The lock covers just the alias lookup and ends with this block, before the handlers lock mu
    // for their own work.
    std::lock_guard lock(n.latest->mu);
    if (!n.latest->aliases.contains(n.qualifier)) {
      return std::unexpected(ServiceError(404, "ResourceNotFoundException",
                                          "Function not found: " + n.latest->function.arn + ":" + n.qualifier));
    }
  }
  return n;
}

Outcome UrlNotFound() {
  return ServiceError(404, "ResourceNotFoundException", "The resource you requested does not exist.");
}

}  // namespace

Outcome CreateFunctionUrlConfig(Functions& functions, Call& call) {
  auto named = NamedBy(functions, call);
  if (!named) return std::move(named.error());
  UrlFields f;
  if (auto refused = Read(call, f, true)) return std::move(*refused);
  Context& latest = *named->latest;
  const std::string& qualifier = named->qualifier;
  gateway::FunctionUrl url;
  // The id is made from the same ARN that WriteUrl answers as FunctionArn, qualifier included, so
  // the function and each of its aliases give UrlIdOf different input.
  url.id = gateway::UrlIdOf(qualifier.empty() ? latest.function.arn : latest.function.arn + ":" + qualifier);
  // One reading of the clock serves both, so a new URL's two times are equal.
  url.creation_time = url.last_modified = LastModifiedNow();
  Apply(f, url);
  if (auto refused = Change(latest, [&](Context& c) -> std::optional<Outcome> {
        // emplace would silently keep an existing entry, so a duplicate has to be caught here to
        // be answered with 409.
        if (c.urls.contains(qualifier)) {
          return ServiceError(409, "ResourceConflictException",
                              "Failed to create function url config for [functionArn = " + c.function.arn +
                                  (qualifier.empty() ? "" : ":" + qualifier) + "]. Error message:  FunctionUrlConfig exists for this Lambda function");
        }
        c.urls.emplace(qualifier, url);
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  return Ok(UrlJson(functions, latest, qualifier, url, false), 201);
}

Outcome GetFunctionUrlConfig(Functions& functions, Call& call) {
  auto named = NamedBy(functions, call);
  if (!named) return std::move(named.error());
  // Held until the answer is written, because UrlJson reads the entry inside the map.
  std::lock_guard lock(named->latest->mu);
  const auto it = named->latest->urls.find(named->qualifier);
  if (it == named->latest->urls.end()) return UrlNotFound();
  return Ok(UrlJson(functions, *named->latest, named->qualifier, it->second, true));
}

Outcome UpdateFunctionUrlConfig(Functions& functions, Call& call) {
  auto named = NamedBy(functions, call);
  if (!named) return std::move(named.error());
  UrlFields f;
  if (auto refused = Read(call, f, false)) return std::move(*refused);
  gateway::FunctionUrl updated;
  if (auto refused = Change(*named->latest, [&](Context& c) -> std::optional<Outcome> {
        const auto it = c.urls.find(named->qualifier);
        if (it == c.urls.end()) return UrlNotFound();
        Apply(f, it->second);
        it->second.last_modified = LastModifiedNow();
        // The answer is written after Change returns, so it uses this copy and not the entry in
        // the map.
        updated = it->second;
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  return Ok(UrlJson(functions, *named->latest, named->qualifier, updated, true));
}

Outcome DeleteFunctionUrlConfig(Functions& functions, Call& call) {
  auto named = NamedBy(functions, call);
  if (!named) return std::move(named.error());
  if (auto refused = Change(*named->latest, [&](Context& c) -> std::optional<Outcome> {
        // erase gives the number of entries removed; 0 means this function or alias had no URL.
        if (c.urls.erase(named->qualifier) == 0) return UrlNotFound();
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  Outcome out = Ok("", 204);
  // A 204 has no body, so the type header goes too.
  std::erase_if(out.headers, [](const auto& h) { return h.first == "Content-Type"; });
  return out;
}

Outcome ListFunctionUrlConfigs(Functions& functions, Call& call) {
  const std::shared_ptr<Context> latest = LatestNamed(functions, call);
  if (!latest) return FunctionNotFound(functions, call);
  const std::string_view query = QueryOf(call);
  const std::string marker = core::QueryParameter(query, "Marker");
  auto most = MaxItems(query, kMaxItems);
  if (!most) return std::move(most.error());
  const std::int64_t max_items = *most;
  json::Writer w;
  w.BeginObject().Key("FunctionUrlConfigs").BeginArray();
  std::string next;
  {
    std::lock_guard lock(latest->mu);
    std::int64_t listed = 0;
    // The marker is the first key of the next page, not the last of this one, hence lower_bound.
    // With the keys "", "blue" and "live" and MaxItems 2, the first page holds "" and "blue" and
    // gives NextMarker "live"; the second starts at "live" itself. If that alias's URL has gone by
    // then, the listing resumes at the next key.
    for (auto it = latest->urls.lower_bound(marker); it != latest->urls.end(); ++it) {
      if (listed == max_items) {
        next = it->first;
        break;
      }
      WriteUrl(w, functions, *latest, it->first, it->second, true);
      ++listed;
    }
  }
  w.EndArray();
  // An empty `next` can safely mean "no more": the empty key sorts first and MaxItems is at least
  // 1, so that key is never the one left over.
  if (!next.empty()) w.Key("NextMarker").String(next);
  w.EndObject();
  return Ok(w.Take());
}

}  // namespace local::api
