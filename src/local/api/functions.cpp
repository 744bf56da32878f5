#include "local/api/functions.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "json/json.hpp"
#include "local/api/function_configuration.hpp"
#include "local/api/tags.hpp"
#include "local/core/encoding.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/core/sha256.hpp"

namespace local::api {
namespace {

// A name CreateFunction takes: 1 to 64 letters, digits, '-' and '_'.
bool GoodName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Where a create or an update takes its package from: ZipFile (Base64 in the request), or
// S3Bucket "local-lambda" with S3Key naming a zip in the service's --packages folder.
struct CodeFields {
  std::optional<std::string> zip_base64;
  std::optional<std::string> bucket, key;

  // Reads `field` when it is one of the code's; false when it is not.
  bool Read(json::Decoder& d, std::string_view field) {
    if (field == "ZipFile") {
      d.Text(zip_base64.emplace(), field);
    } else if (field == "S3Bucket" || field == "S3Key") {
      d.Text((field == "S3Bucket" ? bucket : key).emplace(), field);
    } else {
      return false;
    }
    return true;
  }

  // The package's bytes, or the refusal naming what is wrong.
  std::expected<std::string, Outcome> Package(Functions& functions) const {
    if (zip_base64 && (bucket || key)) return std::unexpected(InvalidParameter("Give ZipFile or S3Key, not both."));
    if (zip_base64) {
      auto package = core::FromBase64(*zip_base64);
      if (!package) return std::unexpected(InvalidParameter("ZipFile is not Base64: " + package.error().message));
      return std::move(*package);
    }
    if (!bucket && !key) {
      return std::unexpected(InvalidParameter(
          "ZipFile is required: local-lambda takes the package in the request, or as S3Key in the S3Bucket "
          "local-lambda from its --packages folder."));
    }
    if (bucket.value_or("") != kLocalBucket || !key) {
      return std::unexpected(InvalidParameter("local-lambda reads no S3 bucket: give S3Bucket " +
                                              std::string(kLocalBucket) +
                                              " and S3Key naming a zip in its --packages folder, or ZipFile."));
    }
    auto package = functions.LocalPackage(*key);
    if (!package) return std::unexpected(InvalidParameter(package.error().message));
    return std::move(*package);
  }
};

}  // namespace

namespace {

// arn:aws:lambda:REGION:ACCOUNT:function:NAME[:QUALIFIER], ACCOUNT:function:NAME[:QUALIFIER]
// or NAME[:QUALIFIER]: what follows "function:", or the whole.
std::string_view Unprefixed(std::string_view name) {
  if (const std::size_t at = name.find(":function:"); at != std::string_view::npos) {
    name.remove_prefix(at + std::string_view(":function:").size());
  }
  return name;
}

}  // namespace

std::string_view FunctionNameIn(std::string_view name) {
  name = Unprefixed(name);
  return name.substr(0, name.find(':'));
}

std::shared_ptr<Context> LatestNamed(Functions& functions, const Call& call) {
  const std::shared_ptr<Context> found = functions.Find(FunctionNameIn(call.name));
  return found && NamesFunction(found->function, call.name, call.qualifier) ? found : nullptr;
}

Outcome CreateFunction(Functions& functions, Call& call) {
  const std::string& body = call.request.body;
  auto d = json::Open(body.empty() ? "{}" : std::string_view(body), json::Extent::kWholeDocument);
  if (!d) return ServiceError(400, "InvalidRequestContentException", d.error().message);
  SettingsFields fields;
  std::string name, package_type = "Zip";
  CodeFields code;
  std::vector<std::string> architectures;
  std::map<std::string, std::string> tags;
  bool publish = false, has_code = false;
  if (d->Object({}, "request")) {
    for (std::string_view key; d->NextKey(key);) {
      if (key == "FunctionName") {
        d->Text(name, key);
      } else if (key == "Code") {
        if (!d->Object(key, "FunctionCode")) continue;
        has_code = true;
        for (std::string_view k; d->NextKey(k);) {
          if (!code.Read(*d, k)) {
            fields.Refuse(InvalidParameter("local-lambda does not support Code." + std::string(k) +
                                           ": give the package as Code.ZipFile, or as Code.S3Key from --packages"));
            d->Skip();
          }
        }
      } else if (key == "PackageType") {
        d->Text(package_type, key);
      } else if (key == "Architectures") {
        d->TextList(architectures, key);
      } else if (key == "Publish") {
        d->Bool(publish, key);
      } else if (key == "Tags") {
        d->TextMap(tags, key);
      } else if (!ReadSettingsField(*d, key, fields)) {
        fields.Refuse(InvalidParameter(std::string(key) + " is not a field local-lambda's CreateFunction keeps."));
        d->Skip();
      }
    }
  }
  if (d->mismatch()) return ServiceError(400, "InvalidRequestContentException", d->mismatch()->message);
  if (!GoodName(name)) {
    return InvalidParameter("1 validation error detected: Value '" + name +
                            "' at 'functionName' failed to satisfy constraint: Member must satisfy regular "
                            "expression pattern: [a-zA-Z0-9-_]{1,64}");
  }
  if (fields.refused) return std::move(*fields.refused);
  if (!fields.role) return InvalidParameter("Role is required to create a function.");
  if (package_type != "Zip")
    return InvalidParameter("local-lambda runs zip packages only, not PackageType " + package_type + ".");
  if (architectures.size() > 1 ||
      (!architectures.empty() && architectures[0] != "x86_64" && architectures[0] != "arm64")) {
    return InvalidParameter("Architectures takes one of x86_64 and arm64.");
  }
  if (!has_code) return InvalidParameter("Code is required.");
  FunctionSettings settings;
  if (auto refused = ApplySettingsFields(fields, settings)) return std::move(*refused);
  auto package = code.Package(functions);
  if (!package) return std::move(package.error());
  if (auto refused = CheckTags(tags)) return std::move(*refused);
  settings.code_sha256 = core::Sha256Base64(*package);
  settings.code_size = package->size();
  auto made = functions.Create(
      {name, std::move(*package), std::move(settings), std::move(tags), fields.dead_letter.value_or("")});
  if (!made) {
    if (made.error().kind == core::ErrorKind::kUsage) {
      return ServiceError(409, "ResourceConflictException", made.error().message);
    }
    if (made.error().kind == core::ErrorKind::kPackage) {
      return InvalidParameter("Could not unzip uploaded file. Please check your file, then try to upload again. (" +
                              made.error().message + ")");
    }
    return NotKept(made.error());
  }
  Context& context = **made;
  if (!architectures.empty() && architectures[0] != context.settings.architecture) {
    (void)functions.Delete(name);
    return InvalidParameter("Architectures says " + architectures[0] + ", and the package's bootstrap is built for " +
                            context.settings.architecture + ".");
  }
  // Publish: the answer is version 1's configuration.
  if (publish) {
    auto published = functions.Publish(name, "");
    if (!published) return NotKept(published.error());
    return Ok(ConfigurationJson(**published), 201);
  }
  return Ok(ConfigurationJson(context), 201);
}

Outcome UpdateFunctionCode(Functions& functions, Call& call) {
  const std::string_view name = FunctionNameIn(call.name);
  const std::shared_ptr<Context> found = LatestNamed(functions, call);
  if (!found) return FunctionNotFound(functions, call);
  std::string revision;
  CodeFields code;
  std::vector<std::string> architectures;
  bool publish = false, dry_run = false;
  std::optional<Outcome> refused;
  if (auto bad = ReadBody(call, [&](json::Decoder& d, std::string_view key) {
        if (code.Read(d, key)) {
          // read into `code`
        } else if (key == "RevisionId") {
          d.Text(revision, key);
        } else if (key == "Architectures") {
          d.TextList(architectures, key);
        } else if (key == "Publish" || key == "DryRun") {
          d.Bool(key == "Publish" ? publish : dry_run, key);
        } else {
          if (!refused) {
            refused = InvalidParameter(key.starts_with("S3") || key == "ImageUri"
                                           ? "local-lambda does not support " + std::string(key) +
                                                 ": give the package as ZipFile, or as S3Key from --packages"
                                           : std::string(key) + " is not a field of UpdateFunctionCode.");
          }
          d.Skip();
        }
      })) {
    return std::move(*bad);
  }
  if (refused) return std::move(*refused);
  if (architectures.size() > 1 ||
      (!architectures.empty() && architectures[0] != "x86_64" && architectures[0] != "arm64")) {
    return InvalidParameter("Architectures takes one of x86_64 and arm64.");
  }
  auto package = code.Package(functions);
  if (!package) return std::move(package.error());
  FunctionSettings next;
  {
    std::lock_guard lock(found->mu);
    next = found->settings;
  }
  if (!revision.empty() && revision != next.revision_id) {
    return StaleRevision();
  }
  next.code_sha256 = core::Sha256Base64(*package);
  next.code_size = package->size();
  next.last_modified = LastModifiedNow();
  next.revision_id = core::NewRequestId();
  if (!dry_run) {
    if (auto replaced = functions.ReplaceCode(name, *package, next); !replaced) {
      if (replaced.error().kind == core::ErrorKind::kPackage) {
        return InvalidParameter("Could not unzip uploaded file. Please check your file, then try to upload again. (" +
                                replaced.error().message + ")");
      }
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

std::string_view QualifierIn(std::string_view name, std::string_view qualifier) {
  name = Unprefixed(name);
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? qualifier : name.substr(colon + 1);
}

Outcome PublishVersion(Functions& functions, Call& call) {
  const std::string_view name = FunctionNameIn(call.name);
  const std::shared_ptr<Context> found = LatestNamed(functions, call);
  if (!found) return FunctionNotFound(functions, call);
  std::string sha, description, revision;
  std::optional<Outcome> refused;
  if (auto bad = ReadBody(call, [&](json::Decoder& d, std::string_view key) {
        if (key == "CodeSha256" || key == "Description" || key == "RevisionId") {
          d.Text(key == "CodeSha256" ? sha : key == "Description" ? description : revision, key);
        } else {
          if (!refused) refused = InvalidParameter(std::string(key) + " is not a field of PublishVersion.");
          d.Skip();
        }
      })) {
    return std::move(*bad);
  }
  if (refused) return std::move(*refused);
  if (description.size() > 256) return InvalidParameter("Description must be at most 256 characters.");
  FunctionSettings latest;
  {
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
  const std::string_view name = FunctionNameIn(call.name);
  const std::shared_ptr<Context> found = LatestNamed(functions, call);
  if (!found) return FunctionNotFound(functions, call);
  json::Writer w;
  w.BeginObject().Key("Versions").BeginArray().Raw(ConfigurationJson(*found));
  for (const std::shared_ptr<Context>& version : functions.Versions(name)) w.Raw(ConfigurationJson(*version));
  w.EndArray().EndObject();
  return Ok(w.Take());
}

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
  if (!functions.Delete(name)) {
    return InvalidParameter("The function " + std::string(name) + " was given at start and cannot be deleted.");
  }
  return {204, {{"x-amzn-RequestId", core::NewRequestId()}}, "", 0};
}

Outcome ListFunctions(Functions& functions, Call& call) {
  // Pages in the order of the names: the marker is the last name a page held.
  const std::string& target = call.request.target;
  const std::size_t q = target.find('?');
  const std::string_view query = q == std::string::npos ? "" : std::string_view(target).substr(q + 1);
  const std::string marker = core::QueryParameter(query, "Marker");
  const std::string most_text = core::QueryParameter(query, "MaxItems");
  std::int64_t most = 50;
  if (!most_text.empty()) {
    const auto [end, ec] = std::from_chars(most_text.data(), most_text.data() + most_text.size(), most);
    if (ec != std::errc() || end != most_text.data() + most_text.size() || most < 1 || most > 10000) {
      return InvalidParameter("1 validation error detected: Value '" + most_text +
                              "' at 'maxItems' failed to satisfy constraint: Member must have value between 1 and "
                              "10000");
    }
  }
  json::Writer w;
  w.BeginObject().Key("Functions").BeginArray();
  std::int64_t listed = 0;
  std::string last;
  bool more = false;
  for (const std::shared_ptr<Context>& context : functions.All()) {
    if (!marker.empty() && context->function.name <= marker) continue;
    if (listed == most) {
      more = true;
      break;
    }
    w.Raw(ConfigurationJson(*context));
    last = context->function.name;
    ++listed;
  }
  w.EndArray();
  if (more) w.Key("NextMarker").String(last);
  w.EndObject();
  return Ok(w.Take());
}

}  // namespace local::api
