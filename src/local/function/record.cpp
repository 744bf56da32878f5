#include "local/function/record.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "json/json.hpp"
#include "local/core/files.hpp"

namespace local::function {
namespace {

// One member of an object: its key, whether a value is there to write, how it is written
// and how it is read back.
template <typename T>
struct Field {
  std::string_view key;
  bool (*present)(const T&);
  void (*write)(json::Writer&, const T&);
  void (*read)(json::Decoder&, std::string_view key, T&);
};

template <typename T>
bool Always(const T&) {
  return true;
}

template <typename T, auto Member>
constexpr Field<T> Text(std::string_view key) {
  return {key, Always<T>, [](json::Writer& w, const T& t) { w.String(t.*Member); },
          [](json::Decoder& d, std::string_view k, T& t) { d.Text(t.*Member, k); }};
}

template <typename T, auto Member>
constexpr Field<T> Whole(std::string_view key) {
  return {key, Always<T>, [](json::Writer& w, const T& t) { w.Int(static_cast<std::int64_t>(t.*Member)); },
          [](json::Decoder& d, std::string_view k, T& t) {
            auto n = static_cast<std::int64_t>(t.*Member);
            d.Int(n, k);
            t.*Member = static_cast<std::remove_reference_t<decltype(t.*Member)>>(n);
          }};
}

template <typename T, auto Member>
constexpr Field<T> TextMap(std::string_view key) {
  return {key, Always<T>,
          [](json::Writer& w, const T& t) {
            w.BeginObject();
            for (const auto& [name, value] : t.*Member) w.Key(name).String(value);
            w.EndObject();
          },
          [](json::Decoder& d, std::string_view k, T& t) { d.TextMap(t.*Member, k); }};
}

template <typename T, std::size_t N>
void WriteObject(json::Writer& w, const T& t, const std::array<Field<T>, N>& fields) {
  for (const Field<T>& f : fields) {
    if (!f.present(t)) continue;
    w.Key(f.key);
    f.write(w, t);
  }
}

// Members it does not know are skipped: a record written by a later build still reads.
template <typename T, std::size_t N>
void ReadObject(json::Decoder& d, T& t, const std::array<Field<T>, N>& fields) {
  for (std::string_view key; d.NextKey(key);) {
    const auto f = std::find_if(fields.begin(), fields.end(), [&](const Field<T>& row) { return row.key == key; });
    if (f == fields.end()) {
      d.Skip();
    } else {
      f->read(d, key, t);
    }
  }
}

using api::FunctionSettings;

// A variable's order is kept: the later of two of one name wins.
void WriteVariables(json::Writer& w, const FunctionSettings& s) {
  w.BeginObject();
  for (const auto& [key, value] : s.variables) w.Key(key).String(value);
  w.EndObject();
}

void ReadVariables(json::Decoder& d, std::string_view key, FunctionSettings& s) {
  s.variables.clear();
  if (!d.Object(key, "variables")) return;
  for (std::string_view name; d.NextKey(name);) {
    std::string variable(name), value;
    d.Text(value, variable);
    s.variables.emplace_back(std::move(variable), std::move(value));
  }
}

const std::array<Field<FunctionSettings>, 15> kSettings{{
    {"Timeout", Always<FunctionSettings>,
     [](json::Writer& w, const FunctionSettings& s) { w.Fixed(s.timeout_seconds, 3); },
     [](json::Decoder& d, std::string_view k, FunctionSettings& s) { d.Double(s.timeout_seconds, k); }},
    Whole<FunctionSettings, &FunctionSettings::memory_mb>("MemorySize"),
    {"Variables", Always<FunctionSettings>, WriteVariables, ReadVariables},
    Text<FunctionSettings, &FunctionSettings::last_modified>("LastModified"),
    Text<FunctionSettings, &FunctionSettings::revision_id>("RevisionId"),
    Text<FunctionSettings, &FunctionSettings::handler>("Handler"),
    Text<FunctionSettings, &FunctionSettings::description>("Description"),
    Text<FunctionSettings, &FunctionSettings::role>("Role"),
    Text<FunctionSettings, &FunctionSettings::runtime>("Runtime"),
    Text<FunctionSettings, &FunctionSettings::tracing_mode>("TracingMode"),
    Whole<FunctionSettings, &FunctionSettings::ephemeral_mb>("EphemeralStorage"),
    Text<FunctionSettings, &FunctionSettings::code_sha256>("CodeSha256"),
    Whole<FunctionSettings, &FunctionSettings::code_size>("CodeSize"),
    Text<FunctionSettings, &FunctionSettings::architecture>("Architecture"),
    Text<FunctionSettings, &FunctionSettings::log_format>("LogFormat"),
}};

const std::array<Field<api::Alias>, 4> kAlias{{
    Text<api::Alias, &api::Alias::version>("Version"),
    Text<api::Alias, &api::Alias::description>("Description"),
    Text<api::Alias, &api::Alias::revision_id>("RevisionId"),
    {"Weights", Always<api::Alias>,
     [](json::Writer& w, const api::Alias& a) {
       w.BeginObject();
       for (const auto& [version, weight] : a.weights) w.Key(version).Fixed(weight, 6);
       w.EndObject();
     },
     [](json::Decoder& d, std::string_view k, api::Alias& a) {
       if (!d.Object(k, "weights")) return;
       for (std::string_view version; d.NextKey(version);) {
         const std::string number(version);
         d.Double(a.weights[number], number);
       }
     }},
}};

template <typename T, auto Member>
constexpr Field<T> TextList(std::string_view key) {
  return {key, Always<T>,
          [](json::Writer& w, const T& t) {
            w.BeginArray();
            for (const std::string& item : t.*Member) w.String(item);
            w.EndArray();
          },
          [](json::Decoder& d, std::string_view k, T& t) {
            (t.*Member).clear();
            d.TextList(t.*Member, k);
          }};
}

const std::array<Field<gateway::Cors>, 6> kCors{{
    TextList<gateway::Cors, &gateway::Cors::allow_origins>("AllowOrigins"),
    TextList<gateway::Cors, &gateway::Cors::allow_methods>("AllowMethods"),
    TextList<gateway::Cors, &gateway::Cors::allow_headers>("AllowHeaders"),
    TextList<gateway::Cors, &gateway::Cors::expose_headers>("ExposeHeaders"),
    {"AllowCredentials", Always<gateway::Cors>,
     [](json::Writer& w, const gateway::Cors& c) { w.Bool(c.allow_credentials); },
     [](json::Decoder& d, std::string_view k, gateway::Cors& c) { d.Bool(c.allow_credentials, k); }},
    {"MaxAge", [](const gateway::Cors& c) { return c.max_age.has_value(); },
     [](json::Writer& w, const gateway::Cors& c) { w.Int(*c.max_age); },
     [](json::Decoder& d, std::string_view k, gateway::Cors& c) {
       std::int64_t age = 0;
       d.Int(age, k);
       c.max_age = static_cast<int>(std::clamp<std::int64_t>(age, -1, 86400));
     }},
}};

const std::array<Field<gateway::FunctionUrl>, 6> kUrl{{
    Text<gateway::FunctionUrl, &gateway::FunctionUrl::id>("Id"),
    Text<gateway::FunctionUrl, &gateway::FunctionUrl::auth_type>("AuthType"),
    Text<gateway::FunctionUrl, &gateway::FunctionUrl::invoke_mode>("InvokeMode"),
    Text<gateway::FunctionUrl, &gateway::FunctionUrl::creation_time>("CreationTime"),
    Text<gateway::FunctionUrl, &gateway::FunctionUrl::last_modified>("LastModifiedTime"),
    {"Cors", [](const gateway::FunctionUrl& u) { return u.cors.has_value(); },
     [](json::Writer& w, const gateway::FunctionUrl& u) {
       w.BeginObject();
       WriteObject(w, *u.cors, kCors);
       w.EndObject();
     },
     [](json::Decoder& d, std::string_view k, gateway::FunctionUrl& u) {
       if (d.Object(k, "cors")) ReadObject(d, u.cors.emplace(), kCors);
     }},
}};

const std::array<Field<Record>, 12> kRecord{{
    Text<Record, &Record::name>("Name"),
    Text<Record, &Record::version>("Version"),
    Text<Record, &Record::package>("Package"),
    Whole<Record, &Record::numbered>("Numbered"),
    Text<Record, &Record::print>("Print"),
    {"Command", [](const Record& r) { return !r.command.empty(); },
     [](json::Writer& w, const Record& r) {
       w.BeginArray();
       for (const std::string& part : r.command) w.String(part);
       w.EndArray();
     },
     [](json::Decoder& d, std::string_view k, Record& r) { d.TextList(r.command, k); }},
    {"Root", [](const Record& r) { return !r.command.empty(); },
     [](json::Writer& w, const Record& r) { w.String(r.root); },
     [](json::Decoder& d, std::string_view k, Record& r) { d.Text(r.root, k); }},
    {"Settings", Always<Record>,
     [](json::Writer& w, const Record& r) {
       w.BeginObject();
       WriteObject(w, r.settings, kSettings);
       w.EndObject();
     },
     [](json::Decoder& d, std::string_view k, Record& r) {
       if (d.Object(k, "settings")) ReadObject(d, r.settings, kSettings);
     }},
    TextMap<Record, &Record::tags>("Tags"),
    {"Reserved", [](const Record& r) { return r.reserved.has_value(); },
     [](json::Writer& w, const Record& r) { w.Int(*r.reserved); },
     [](json::Decoder& d, std::string_view k, Record& r) {
       std::int64_t reserved = 0;
       d.Int(reserved, k);
       r.reserved = static_cast<int>(std::clamp<std::int64_t>(reserved, 0, 1 << 30));
     }},
    {"Aliases", Always<Record>,
     [](json::Writer& w, const Record& r) {
       w.BeginObject();
       for (const auto& [name, alias] : r.aliases) {
         w.Key(name).BeginObject();
         WriteObject(w, alias, kAlias);
         w.EndObject();
       }
       w.EndObject();
     },
     [](json::Decoder& d, std::string_view k, Record& r) {
       if (!d.Object(k, "aliases")) return;
       for (std::string_view name; d.NextKey(name);) {
         api::Alias& alias = r.aliases[std::string(name)];
         if (d.Object(name, "alias")) ReadObject(d, alias, kAlias);
       }
     }},
    {"Urls", [](const Record& r) { return !r.urls.empty(); },
     [](json::Writer& w, const Record& r) {
       w.BeginObject();
       for (const auto& [qualifier, url] : r.urls) {
         w.Key(qualifier).BeginObject();
         WriteObject(w, url, kUrl);
         w.EndObject();
       }
       w.EndObject();
     },
     [](json::Decoder& d, std::string_view k, Record& r) {
       if (!d.Object(k, "urls")) return;
       for (std::string_view qualifier; d.NextKey(qualifier);) {
         gateway::FunctionUrl& url = r.urls[std::string(qualifier)];
         if (d.Object(qualifier, "url")) ReadObject(d, url, kUrl);
       }
     }},
}};

}  // namespace

Record RecordOf(const api::Context& context) {
  Record r;
  r.name = context.function.name;
  r.version = context.version;
  r.settings = context.settings;
  r.tags = context.tags;
  r.reserved = context.reserved;
  r.aliases = context.aliases;
  r.urls = context.urls;
  return r;
}

std::string WriteRecord(const Record& record) {
  json::Writer w;
  w.BeginObject();
  WriteObject(w, record, kRecord);
  w.EndObject();
  return std::string(w.text());
}

core::Error Unusable(const std::string& path, const std::string& why) {
  return {core::ErrorKind::kUsage,
          "the record " + path + " cannot be used (" + why + "): mend it, or start with --reset to set it aside"};
}

std::expected<Record, core::Error> ReadRecord(const std::string& path) {
  const auto text = core::ReadFile(path);
  if (!text) return std::unexpected(Unusable(path, text.error().message));
  auto d = json::Open(*text, json::Extent::kWholeDocument);
  if (!d) return std::unexpected(Unusable(path, d.error().message));
  if (!d->Object({}, "record")) return std::unexpected(Unusable(path, "not a JSON object"));
  Record record;
  ReadObject(*d, record, kRecord);
  if (d->mismatch()) return std::unexpected(Unusable(path, d->mismatch()->message));
  if (record.name.empty()) return std::unexpected(Unusable(path, "it names no function"));
  return record;
}

}  // namespace local::function
