#include "local/api/kept.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace local::api {

namespace {

// Makes `change` under the context's lock and keeps the result; a refusal (its Outcome)
// or a fault of the keeping undoes it.
std::expected<std::optional<Outcome>, core::Error> Changed(
    Context& context, const std::function<std::optional<Outcome>(Context&)>& change) {
  std::lock_guard lock(context.mu);
  Kept before{context.settings, context.tags, context.reserved, context.aliases};
  std::string package = context.package;
  const auto undo = [&] {
    context.package = std::move(package);
    context.settings = std::move(before.settings);
    Adopt(context, before);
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
  context.log.Line("local-lambda: a change to " + context.function.name + " was not made: " + error.message);
  return NotKept(error);
}

std::optional<Outcome> Change(Context& context, const std::function<std::optional<Outcome>(Context&)>& change) {
  auto changed = Changed(context, change);
  if (!changed) return NotKept(context, changed.error());
  return std::move(*changed);
}

std::expected<void, core::Error> Keep(Context& context, const std::function<void(Context&)>& change) {
  auto changed = Changed(context, [&](Context& c) -> std::optional<Outcome> {
    change(c);
    return std::nullopt;
  });
  if (!changed) return std::unexpected(changed.error());
  return {};
}

void WriteKept(json::Writer& w, const Context& context) {
  const FunctionSettings& s = context.settings;
  w.Key("Settings").BeginObject();
  w.Key("Timeout").Fixed(s.timeout_seconds, 3).Key("MemorySize").Int(s.memory_mb);
  w.Key("Variables").BeginObject();
  for (const auto& [key, value] : s.variables) w.Key(key).String(value);
  w.EndObject();
  w.Key("LastModified").String(s.last_modified).Key("RevisionId").String(s.revision_id);
  w.Key("Handler").String(s.handler).Key("Description").String(s.description).Key("Role").String(s.role);
  w.Key("Runtime").String(s.runtime).Key("TracingMode").String(s.tracing_mode);
  w.Key("EphemeralStorage").Int(s.ephemeral_mb).Key("CodeSha256").String(s.code_sha256);
  w.Key("CodeSize").Int(static_cast<std::int64_t>(s.code_size)).Key("Architecture").String(s.architecture);
  w.Key("LogFormat").String(s.log_format);
  w.EndObject();
  w.Key("Tags").BeginObject();
  for (const auto& [key, value] : context.tags) w.Key(key).String(value);
  w.EndObject();
  if (context.reserved) w.Key("Reserved").Int(*context.reserved);
  w.Key("Aliases").BeginObject();
  for (const auto& [name, alias] : context.aliases) {
    w.Key(name).BeginObject().Key("Version").String(alias.version).Key("Description").String(alias.description);
    w.Key("RevisionId").String(alias.revision_id).Key("Weights").BeginObject();
    for (const auto& [version, weight] : alias.weights) w.Key(version).Fixed(weight, 6);
    w.EndObject().EndObject();
  }
  w.EndObject();
}

namespace {

void ReadSettings(json::Decoder& d, FunctionSettings& s) {
  if (!d.Object("Settings", "settings")) return;
  for (std::string_view key; d.NextKey(key);) {
    std::int64_t n = 0;
    if (key == "Timeout") {
      d.Double(s.timeout_seconds, key);
    } else if (key == "MemorySize") {
      n = s.memory_mb;
      d.Int(n, key);
      s.memory_mb = static_cast<int>(n);
    } else if (key == "Variables") {
      if (!d.Object(key, "variables")) continue;
      for (std::string_view name; d.NextKey(name);) {
        std::string variable(name), value;
        d.Text(value, variable);
        s.variables.emplace_back(std::move(variable), std::move(value));
      }
    } else if (key == "EphemeralStorage") {
      n = s.ephemeral_mb;
      d.Int(n, key);
      s.ephemeral_mb = static_cast<int>(n);
    } else if (key == "CodeSize") {
      d.Int(n, key);
      s.code_size = static_cast<std::uint64_t>(n);
    } else {
      std::string* text = key == "LastModified"   ? &s.last_modified
                          : key == "RevisionId"   ? &s.revision_id
                          : key == "Handler"      ? &s.handler
                          : key == "Description"  ? &s.description
                          : key == "Role"         ? &s.role
                          : key == "Runtime"      ? &s.runtime
                          : key == "TracingMode"  ? &s.tracing_mode
                          : key == "CodeSha256"   ? &s.code_sha256
                          : key == "Architecture" ? &s.architecture
                          : key == "LogFormat"    ? &s.log_format
                                                  : nullptr;
      if (text != nullptr) {
        d.Text(*text, key);
      } else {
        d.Skip();
      }
    }
  }
}

void ReadAliases(json::Decoder& d, std::map<std::string, Alias>& aliases) {
  if (!d.Object("Aliases", "aliases")) return;
  for (std::string_view name; d.NextKey(name);) {
    Alias& alias = aliases[std::string(name)];
    if (!d.Object(name, "alias")) continue;
    for (std::string_view key; d.NextKey(key);) {
      if (key == "Version" || key == "Description" || key == "RevisionId") {
        d.Text(key == "Version" ? alias.version : key == "Description" ? alias.description : alias.revision_id, key);
      } else if (key == "Weights") {
        if (!d.Object(key, "weights")) continue;
        for (std::string_view version; d.NextKey(version);) {
          const std::string number(version);
          d.Double(alias.weights[number], number);
        }
      } else {
        d.Skip();
      }
    }
  }
}

}  // namespace

bool ReadKept(json::Decoder& d, std::string_view key, Kept& kept) {
  if (key == "Settings") {
    kept.settings.variables.clear();
    ReadSettings(d, kept.settings);
  } else if (key == "Tags") {
    d.TextMap(kept.tags, key);
  } else if (key == "Reserved") {
    std::int64_t reserved = 0;
    d.Int(reserved, key);
    kept.reserved = static_cast<int>(reserved);
  } else if (key == "Aliases") {
    ReadAliases(d, kept.aliases);
  } else {
    return false;
  }
  return true;
}

void Adopt(Context& context, Kept& kept) {
  context.tags = std::move(kept.tags);
  context.reserved = kept.reserved;
  context.aliases = std::move(kept.aliases);
}

}  // namespace local::api
