/*
 * Answers the requests that create, update, publish, list and delete functions and their versions,
 * and the one for account totals. Creating and updating code both parse the body into
 * FunctionFields, build a FunctionSettings, get the package's bytes from PackageOf and hand them
 * to Functions, whose error kind picks the answer. A function may be named bare or by ARN, with or
 * without a qualifier; FunctionNameIn and QualifierIn take that apart. Listings gather Listed
 * items in order and leave Page to cut them by Marker and MaxItems. A Context's settings are read
 * under its mu.
 */
#include "local/api/functions.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>

#include "json/json.hpp"
#include "local/api/function_configuration.hpp"
#include "local/api/tags.hpp"
#include "local/api/validation.hpp"
#include "local/core/encoding.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/core/number.hpp"
#include "local/core/sha256.hpp"

namespace local::api {
namespace {

// A name CreateFunction takes: 1 to 64 letters, digits, '-' and '_'.
bool GoodName(std::string_view name) {
  // The ranges are spelled out so that only ASCII passes, whatever the locale.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Where a create or an update takes its package from: ZipFile (Base64 in the request), or
// S3Bucket "local-lambda" with S3Key naming a zip in the service's --packages folder. The
// package's bytes, or the refusal naming what is wrong.
std::expected<std::string, Outcome> PackageOf(const FunctionFields& f, Functions& functions) {
  // Checked first, so that a request giving both sources is refused and neither is silently
  // preferred.
  if (f.zip_base64 && (f.bucket || f.key)) return std::unexpected(InvalidParameter("Give ZipFile or S3Key, not both."));
  if (f.zip_base64) {
    auto package = core::FromBase64(*f.zip_base64);
    if (!package) return std::unexpected(InvalidParameter("ZipFile is not Base64: " + package.error().message));
    return std::move(*package);
  }
  if (!f.bucket && !f.key) {
    return std::unexpected(InvalidParameter(
        "ZipFile is required: local-lambda takes the package in the request, or as S3Key in the S3Bucket "
        "local-lambda from its --packages folder."));
  }
  // At least one of the two is set here. A bucket without a key, a key without a bucket and any
  // other bucket all end in this refusal.
  if (f.bucket.value_or("") != kLocalBucket || !f.key) {
    return std::unexpected(InvalidParameter("local-lambda reads no S3 bucket: give S3Bucket " +
                                            std::string(kLocalBucket) +
                                            " and S3Key naming a zip in its --packages folder, or ZipFile."));
  }
  auto package = functions.LocalPackage(*f.key);
  if (!package) return std::unexpected(InvalidParameter(package.error().message));
  return std::move(*package);
}

using Row = FieldRow<FunctionFields>;
using F = FunctionFields;

// CreateFunction's own members, then the settings'.
const std::vector<Row>& CreateRows() {
  // Built once, on the first call, so SettingsRows is not needed while the program's globals are
  // still being set up.
  static const std::vector<Row> rows = [] {
    std::vector<Row> all{
        {"FunctionName", &F::name, "functionName", &shape::kFunctionName, true},
        {"Role", &F::role, "role", nullptr, true},
        {"PackageType", &F::package_type, "packageType", &shape::kPackageType},
        {"Architectures", &F::architectures, "architectures", &shape::kArchitecture, false, 1, 1},
        {"Code.ZipFile", &F::zip_base64},
        {"Code.S3Bucket", &F::bucket},
        {"Code.S3Key", &F::key},
        {"Publish", &F::publish},
        {"Tags", &F::tags},
    };
    // The two calls make one range only if SettingsRows returns a view of the same storage each
    // time.
    all.insert(all.end(), SettingsRows().begin(), SettingsRows().end());
    return all;
  }();
  return rows;
}

const std::vector<ObjectRow>& CreateObjects() {
  static const std::vector<ObjectRow> objects = [] {
    // The final true makes Code a required object; which of its members are given is left to
    // PackageOf. Members of Code without a row of their own, such as ImageUri, get this message.
    std::vector<ObjectRow> all{{"Code", "FunctionCode",
                                {Others::Kind::kRefuse,
                                 "local-lambda does not support {}: give the package as Code.ZipFile, or as "
                                 "Code.S3Key from --packages"},
                                "code",
                                true}};
    all.insert(all.end(), SettingsObjects().begin(), SettingsObjects().end());
    return all;
  }();
  return objects;
}

// For members that are known but not supported: the rows that carry it answer with this advice,
// not with the message for unknown fields.
constexpr std::string_view kGiveZipFile = "give the package as ZipFile, or as S3Key from --packages";
const Row kUpdateCodeRows[] = {
    {"ZipFile", &F::zip_base64},
    {"S3Bucket", &F::bucket},
    {"S3Key", &F::key},
    {"RevisionId", &F::revision},
    {"Architectures", &F::architectures, "architectures", &shape::kArchitecture, false, 1, 1},
    {"Publish", &F::publish},
    {"DryRun", &F::dry_run},
    {.key = "S3ObjectVersion", .refused = kGiveZipFile},
    {.key = "ImageUri", .refused = kGiveZipFile},
};

// A function or version in a listing, in its order: by name, then $LATEST and each version
// by its number.
struct Listed {
  std::string name;
  std::int64_t number = 0;  // 0 for $LATEST
  std::shared_ptr<Context> context;
  // The context takes no part in the order, so a marker can be a Listed with a null context.
  auto operator<=>(const Listed& other) const { return std::tie(name, number) <=> std::tie(other.name, other.number); }
};

// Text that is not a whole number, "$LATEST" included, gives 0, the number Listed uses for
// $LATEST.
std::int64_t NumberOf(std::string_view version) {
  return core::WholeNumber<std::int64_t>(version).value_or(0);
}

// One page of `items` (in order) under `key`: those after `after`, at most `most` of them,
// then NextMarker, what `marker` makes of the last, when more follow. A marker that names
// what has gone since resumes where it would have been.
Outcome Page(std::string_view key, const std::vector<Listed>& items, const std::optional<Listed>& after,
             std::int64_t most, const std::function<std::string(const Listed&)>& marker) {
  json::Writer w;
  w.BeginObject().Key(key).BeginArray();
  std::int64_t listed = 0;
  const Listed* last = nullptr;
  bool more = false;
  for (const Listed& item : items) {
    // Strictly after the marker, so the item it names is not repeated. As this compares positions
    // and looks for no match, the marked item need not exist any more.
    if (after && !(*after < item)) continue;
    // Reaching one more item than fits is what shows that another page exists; a last page that is
    // exactly full gets no NextMarker. With versions 0, 1 and 2 and `most` 2, the page holds 0 and
    // 1 and its marker is made from 1; the next page starts at 2.
    if (listed == most) {
      more = true;
      break;
    }
    w.Raw(ConfigurationJson(*item.context));
    last = &item;
    ++listed;
  }
  w.EndArray();
  // `last` is set here only because `most` is at least 1; callers must keep to that.
  if (more) w.Key("NextMarker").String(marker(*last));
  w.EndObject();
  return Ok(w.Take());
}

}  // namespace

std::expected<std::int64_t, Outcome> MaxItems(std::string_view query, const Shape& bounds) {
  const auto text = core::FindQueryParameter(query, "MaxItems");
  // The default skips the check below, so the bounds a caller passes should admit 50.
  if (!text) return 50;
  const auto most = core::WholeNumber<std::int64_t>(*text);
  if (!most) return std::unexpected(InvalidParameter("MaxItems must be a whole number, not '" + *text + "'."));
  Validation valid;
  valid.Number("maxItems", *most, bounds);
  if (auto refused = valid.Refusal()) return std::unexpected(std::move(*refused));
  return *most;
}

std::string_view QueryOf(const Call& call) {
  // The result is a view into the call's target, so it must not outlive the call.
  const std::string_view target = call.request.target;
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}


namespace {

// arn:aws:lambda:REGION:ACCOUNT:function:NAME[:QUALIFIER], ACCOUNT:function:NAME[:QUALIFIER]
// or NAME[:QUALIFIER]: what follows "function:", or the whole.
std::string_view Unprefixed(std::string_view name) {
  // "arn:aws:lambda:us-east-1:000000000000:function:app:live" becomes "app:live". The leading
  // colon is part of the match, so "function:app" is not taken for a prefix and is read as the
  // name "function" with the qualifier "app".
  if (const std::size_t at = name.find(":function:"); at != std::string_view::npos) {
    name.remove_prefix(at + std::string_view(":function:").size());
  }
  return name;
}

}  // namespace

// Returns a view into its argument, so the text passed in must outlive the result. Without a
// colon, find gives npos and substr keeps the whole name.
std::string_view FunctionNameIn(std::string_view name) {
  name = Unprefixed(name);
  return name.substr(0, name.find(':'));
}

// The lookup goes by the bare name alone; NamesFunction then compares the name and qualifier as
// the call gave them. A mismatch gives null, which the callers answer as function not found.
std::shared_ptr<Context> LatestNamed(Functions& functions, const Call& call) {
  const std::shared_ptr<Context> found = functions.Find(FunctionNameIn(call.name));
  return found && NamesFunction(found->function, call.name, call.qualifier) ? found : nullptr;
}

Outcome CreateFunction(Functions& functions, Call& call) {
  const BodyTable<FunctionFields> table{CreateRows(), CreateObjects(),
                                        {Others::Kind::kRefuse, "{} is not a field local-lambda's CreateFunction keeps."}};
  FunctionFields fields;
  BodyRead read = ReadBody(call.request.body, table, fields);
  // This must come before *fields.name: the name is required, and only a body without invalid
  // values is sure to have it.
  if (read.invalid) return std::move(*read.invalid);
  const std::string& name = *fields.name;
  const std::string package_type = fields.package_type.value_or("Zip");
  // An ARN names the function too; what the new function is called is its name alone.
  const std::string arn_name(FunctionNameIn(name));
  // The name is checked before read.refused is looked at, so a bad name is answered ahead of an
  // unsupported member.
  if (!GoodName(arn_name) || QualifierIn(name, "") != "") {
    return InvalidParameter("The function's name is 1 to 64 letters, digits, '-' and '_', without a qualifier: " +
                            name);
  }
  if (read.refused) return std::move(*read.refused);
  if (package_type != "Zip")
    return InvalidParameter("local-lambda runs zip packages only, not PackageType " + package_type + ".");
  // Settings are checked before the package is decoded or read, so a bad setting is answered first
  // and spares that work.
  FunctionSettings settings;
  if (auto refused = ApplySettingsFields(fields, settings)) return std::move(*refused);
  // What the function runs on, as it says: a package built for the other fails at invoke.
  if (fields.architectures) settings.architecture = fields.architectures->front();
  auto package = PackageOf(fields, functions);
  if (!package) return std::move(package.error());
  std::map<std::string, std::string> tags = fields.tags.value_or(std::map<std::string, std::string>{});
  if (auto refused = CheckTags(tags)) return std::move(*refused);
  // Hash and size must be taken here, because the call to Create moves the package's bytes away.
  settings.code_sha256 = core::Sha256Base64(*package);
  settings.code_size = package->size();
  // The dead-letter target goes separately, since ApplySettingsFields leaves it out of the
  // settings; an empty string means none was given.
  auto made = functions.Create(
      {arn_name, std::move(*package), std::move(settings), std::move(tags), fields.dead_letter.value_or("")});
  if (!made) {
    // The error's kind picks the answer: kUsage is a 409 conflict, kPackage a zip that could not
    // be opened, kHost a refusal with its own message. Any other kind goes to NotKept.
    if (made.error().kind == core::ErrorKind::kUsage) {
      return ServiceError(409, "ResourceConflictException", made.error().message);
    }
    if (made.error().kind == core::ErrorKind::kPackage) {
      return InvalidParameter("Could not unzip uploaded file. Please check your file, then try to upload again. (" +
                              made.error().message + ")");
    }
    if (made.error().kind == core::ErrorKind::kHost) return InvalidParameter(made.error().message);
    return NotKept(made.error());
  }
  Context& context = **made;
  // Publish: the answer is version 1's configuration.
  if (fields.publish.value_or(false)) {
    auto published = functions.Publish(arn_name, "");
    if (!published) return NotKept(published.error());
    return Ok(ConfigurationJson(**published), 201);
  }
  return Ok(ConfigurationJson(context), 201);
}

// Works on a copy of the settings and gives it to ReplaceCode together with the package, so a
// request refused on the way leaves the function as it was. The package is fetched before the
// revision is compared; a bad package is therefore answered before a stale RevisionId.
Outcome UpdateFunctionCode(Functions& functions, Call& call) {
  const std::string_view name = FunctionNameIn(call.name);
  const std::shared_ptr<Context> found = LatestNamed(functions, call);
  if (!found) return FunctionNotFound(functions, call);
  FunctionFields fields;
  BodyRead read = ReadBody(call.request.body,
                           BodyTable<FunctionFields>{kUpdateCodeRows, {},
                                                     {Others::Kind::kRefuse, "{} is not a field of UpdateFunctionCode."}},
                           fields);
  if (read.invalid) return std::move(*read.invalid);
  if (read.refused) return std::move(*read.refused);
  const std::string revision = fields.revision.value_or("");
  const bool publish = fields.publish.value_or(false), dry_run = fields.dry_run.value_or(false);
  auto package = PackageOf(fields, functions);
  if (!package) return std::move(package.error());
  FunctionSettings next;
  {
    std::lock_guard lock(found->mu);
    // Copied under the lock, so that the checks and changes below work on one consistent state
    // without holding it.
    next = found->settings;
  }
  // Without a RevisionId the update is unconditional; with one, it must be the current revision.
  if (!revision.empty() && revision != next.revision_id) {
    return StaleRevision();
  }
  next.code_sha256 = core::Sha256Base64(*package);
  next.code_size = package->size();
  if (fields.architectures) next.architecture = fields.architectures->front();
  next.last_modified = LastModifiedNow();
  // A new revision for every update makes a RevisionId that a client read earlier count as stale.
  next.revision_id = core::NewRequestId();
  // DryRun has by now decoded the package and checked the revision. It skips both ReplaceCode and
  // Publish, even with Publish set, and answers with the function's present configuration; `next`
  // is dropped.
  if (!dry_run) {
    if (auto replaced = functions.ReplaceCode(name, *package, next); !replaced) {
      if (replaced.error().kind == core::ErrorKind::kPackage) {
        return InvalidParameter("Could not unzip uploaded file. Please check your file, then try to upload again. (" +
                                replaced.error().message + ")");
      }
      if (replaced.error().kind == core::ErrorKind::kHost) return InvalidParameter(replaced.error().message);
      return NotKept(replaced.error());
    }
    // Publish: the answer is the new version's configuration.
    if (publish) {
      auto published = functions.Publish(name, "");
      if (!published) return NotKept(published.error());
      return Ok(ConfigurationJson(**published));
    }
  }
  return Ok(ConfigurationJson(*found));
}

// A qualifier inside the name wins over the separate one: "app:live" with "7" gives "live", while
// "app" with "7" gives "7". The result views one of the two arguments, so both must outlive it.
std::string_view QualifierIn(std::string_view name, std::string_view qualifier) {
  name = Unprefixed(name);
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? qualifier : name.substr(colon + 1);
}

// Publishes what $LATEST holds, provided it is still what the caller expects: RevisionId and
// CodeSha256 are each compared when given and skipped when absent or empty.
Outcome PublishVersion(Functions& functions, Call& call) {
  const std::string_view name = FunctionNameIn(call.name);
  const std::shared_ptr<Context> found = LatestNamed(functions, call);
  if (!found) return FunctionNotFound(functions, call);
  struct Fields {
    std::optional<std::string> sha, description, revision;
  } fields;
  static constexpr FieldRow<Fields> kRows[] = {
      {"CodeSha256", &Fields::sha}, {"Description", &Fields::description}, {"RevisionId", &Fields::revision}};
  BodyRead read = ReadBody(
      call.request.body,
      BodyTable<Fields>{kRows, {}, {Others::Kind::kRefuse, "{} is not a field of PublishVersion."}}, fields);
  if (read.invalid) return std::move(*read.invalid);
  if (read.refused) return std::move(*read.refused);
  const std::string sha = fields.sha.value_or(""), description = fields.description.value_or(""),
                    revision = fields.revision.value_or("");
  if (description.size() > 256) return InvalidParameter("Description must be at most 256 characters.");
  FunctionSettings latest;
  {
    // One copy serves both checks, so the revision and the hash compared belong to the same state.
    std::lock_guard lock(found->mu);
    latest = found->settings;
  }
  if (!revision.empty() && revision != latest.revision_id) {
    return StaleRevision();
  }
  if (!sha.empty() && sha != latest.code_sha256) {
    return InvalidParameter("CodeSHA256 (" + sha + ") is different from current CodeSHA256 in $LATEST (" +
                            latest.code_sha256 + "). Please try again with the current CodeSHA256.");
  }
  auto published = functions.Publish(name, description);
  if (!published) return NotKept(published.error());
  return Ok(ConfigurationJson(**published), 201);
}

Outcome ListVersionsByFunction(Functions& functions, Call& call) {
  const std::string name(FunctionNameIn(call.name));
  const std::shared_ptr<Context> found = LatestNamed(functions, call);
  if (!found) return FunctionNotFound(functions, call);
  auto most = MaxItems(QueryOf(call));
  if (!most) return std::move(most.error());
  // Pages in the order of the versions: the marker is the last version a page held.
  std::vector<Listed> items{{name, 0, found}};
  // Page needs ascending order. $LATEST goes in first as 0, and the versions must follow by rising
  // number.
  for (const std::shared_ptr<Context>& version : functions.Versions(name)) {
    items.push_back({name, NumberOf(version->version), version});
  }
  std::optional<Listed> after;
  if (const auto marker = core::FindQueryParameter(QueryOf(call), "Marker"); marker && !marker->empty()) {
    // The marker "3" resumes at the first version above 3, even if 3 has been deleted. A marker
    // that is no number counts as 0 and resumes after $LATEST.
    after = Listed{name, NumberOf(*marker), nullptr};
  }
  return Page("Versions", items, after, *most, [](const Listed& last) { return last.context->version; });
}

// Deletes one version when the call has a qualifier, otherwise the whole function. It uses Find
// and not LatestNamed, because here the qualifier may name a published version.
Outcome DeleteFunction(Functions& functions, Call& call) {
  const std::string_view name = FunctionNameIn(call.name);
  const std::shared_ptr<Context> found = functions.Find(name);
  if (!found) return FunctionNotFound(functions, call);
  const std::string version(QualifierIn(call.name, call.qualifier));
  if (version == "$LATEST") return InvalidParameter("$LATEST version cannot be deleted without deleting the function.");
  if (!version.empty()) {
    // One version, unless an alias still sends invocations to it.
    const std::shared_ptr<Context> published = functions.FindVersion(name, version);
    if (!published || !NamesFunction(published->function, call.name, call.qualifier, version)) {
      return FunctionNotFound(functions, call);
    }
    std::string referencing;
    {
      std::lock_guard lock(found->mu);
      for (const auto& [alias_name, alias] : found->aliases) {
        // An alias holds on to a version both as its main target and through its weights, so
        // either one blocks the deletion. All such aliases are gathered, so the caller sees every
        // one to change.
        if (alias.version == version || alias.weights.contains(version)) {
          referencing.append(referencing.empty() ? "" : ", ").append(alias_name);
        }
      }
    }
    if (!referencing.empty()) {
      return ServiceError(409, "ResourceConflictException",
                          "Unable to delete version because the following aliases reference it: [" + referencing + "]");
    }
    (void)functions.DeleteVersion(name, version);
    return {204, {{"x-amzn-RequestId", core::NewRequestId()}}, "", 0};
  }
  if (!NamesFunction(found->function, call.name, call.qualifier)) return FunctionNotFound(functions, call);
  // Delete returns false for a function given at start, which stays.
  if (!functions.Delete(name)) {
    return InvalidParameter("The function " + std::string(name) + " was given at start and cannot be deleted.");
  }
  return {204, {{"x-amzn-RequestId", core::NewRequestId()}}, "", 0};
}

Outcome GetAccountSettings(Functions& functions, Call&) {
  std::uint64_t code = 0;
  std::int64_t reserved = 0;
  const std::vector<std::shared_ptr<Context>> all = functions.All();
  // Each Context is locked on its own, and its lock is released before the versions are fetched
  // and locked, so no two locks are held at once here. The totals are thus a sum of separate
  // moments, not one snapshot.
  for (const std::shared_ptr<Context>& context : all) {
    {
      std::lock_guard lock(context->mu);
      code += context->settings.code_size;
      reserved += context->reserved.value_or(0);
    }
    for (const std::shared_ptr<Context>& version : functions.Versions(context->function.name)) {
      std::lock_guard lock(version->mu);
      // A version's package counts in full, even when it has the same code as $LATEST.
      code += version->settings.code_size;
    }
  }
  json::Writer w;
  w.BeginObject().Key("AccountLimit").BeginObject();
  w.Key("TotalCodeSize").Int(core::kTotalCodeSize).Key("CodeSizeUnzipped").Int(core::kUnzippedMax);
  w.Key("CodeSizeZipped").Int(core::kZippedMax).Key("ConcurrentExecutions").Int(functions.account_concurrency());
  // With an account limit of 1000 and two functions reserving 100 and 50, this is 850. Functions
  // without a reservation add 0.
  w.Key("UnreservedConcurrentExecutions").Int(functions.account_concurrency() - reserved).EndObject();
  w.Key("AccountUsage").BeginObject().Key("TotalCodeSize").Int(static_cast<std::int64_t>(code));
  w.Key("FunctionCount").Int(static_cast<std::int64_t>(all.size())).EndObject();
  w.EndObject();
  return Ok(w.Take());
}

Outcome ListFunctions(Functions& functions, Call& call) {
  const std::string_view query = QueryOf(call);
  auto most = MaxItems(query);
  if (!most) return std::move(most.error());
  const auto version = core::FindQueryParameter(query, "FunctionVersion");
  Validation valid;
  // The value is only checked here; below, the parameter's presence alone turns on the listing of
  // versions.
  if (version) valid.Text("functionVersion", std::string_view(*version), shape::kFunctionVersion);
  if (auto refused = valid.Refusal()) return std::move(*refused);
  // Pages in the order of the names (and with ALL, of each function's versions): the
  // marker is the last name a page held, or NAME:VERSION.
  const bool all = version.has_value();
  std::vector<Listed> items;
  // Page does not sort, so All must give the functions in order of name, and Versions each
  // function's versions by number.
  for (const std::shared_ptr<Context>& context : functions.All()) {
    items.push_back({context->function.name, 0, context});
    if (!all) continue;
    for (const std::shared_ptr<Context>& published : functions.Versions(context->function.name)) {
      items.push_back({context->function.name, NumberOf(published->version), published});
    }
  }
  std::optional<Listed> after;
  if (const auto marker = core::FindQueryParameter(query, "Marker"); marker && !marker->empty()) {
    // With versions listed, "app:3" splits into "app" and 3, and the page starts after that
    // version. "app:$LATEST" gives 0 and so continues with the first version of app.
    const std::size_t colon = all ? marker->rfind(':') : std::string::npos;
    after.emplace();
    if (colon == std::string::npos) {
      after->name = *marker;
      // In a listing of names the largest number puts the marker past everything called that. With
      // versions listed, a bare name counts as its $LATEST, so that function's versions still
      // follow.
      after->number = all ? 0 : std::numeric_limits<std::int64_t>::max();
    } else {
      after->name = marker->substr(0, colon);
      after->number = NumberOf(marker->substr(colon + 1));
    }
  }
  return Page("Functions", items, after, *most, [all](const Listed& last) {
    return all ? last.name + ":" + last.context->version : last.name;
  });
}

}  // namespace local::api
