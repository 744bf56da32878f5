/*
 * Turns a SAM template on disk into the functions, APIs, routes and schedules the service runs.
 * LoadTemplate parses the YAML, notes the name of each function, builds one Resolver over those
 * names and the parameters, then walks the resources again and fills a Template. Each property
 * goes as a node to the Resolver, comes back as text, and is checked and converted by the small
 * readers below; EventSources does the same for a function's events and the APIs they name. The
 * Resolver and EventSources keep references to the parsed root and to each other's results, so
 * they live only inside that one call. The first fault ends the load, carrying the dotted place in
 * the template where it was found.
 */
#include "local/config/template.hpp"

#include <yaml-cpp/yaml.h>

#include "local/core/files.hpp"
#include "local/core/limits.hpp"
#include "local/core/number.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <algorithm>
#include <cctype>

namespace local::config {
namespace {

using Result = std::expected<std::string, core::Error>;

// Resolver faults, range faults and a file that cannot be read leave here with the same kind, so
// callers can tell them apart by message only. That is why the helpers pass a `where` along.
core::Error Fault(const std::string& message) { return core::Error{core::ErrorKind::kUsage, message}; }

// What the template's intrinsic functions and conditions resolve against.
class Resolver {
 public:
  // Keeps `root` and `context` by reference, so both must outlive the Resolver; `functions` is its
  // own copy.
  Resolver(const YAML::Node& root, const TemplateContext& context, std::map<std::string, std::string> functions)
      : root_(root), context_(context), functions_(std::move(functions)) {
    // A section the template leaves out is no node at all, which only its truth may be asked.
    if (const YAML::Node parameters = root["Parameters"]; parameters && parameters.IsMap()) {
      for (const auto& p : parameters) {
        const std::string name = p.first.as<std::string>();
        // A parameter without a Default is left out of the map, not stored as empty, so that Ref
        // can tell it from one whose default is an empty text.
        if (p.second["Default"]) parameters_[name] = p.second["Default"].as<std::string>();
      }
    }
    // Runs after the defaults so that an override replaces one. A name the template does not
    // declare is stored too, and Ref will then resolve it.
    for (const auto& [key, value] : context_.overrides) parameters_[key] = value;
  }

  // A parameter with neither default nor override is an error at its first use.
  Result Ref(const std::string& name, const std::string& where) const {
    // Parameters come before the pseudo parameters and the function ids, so a parameter wins over
    // a function of the same name.
    if (const auto it = parameters_.find(name); it != parameters_.end()) return it->second;
    if (name == "AWS::Region") return context_.region;
    if (name == "AWS::AccountId") return context_.account;
    if (name == "AWS::Partition") return std::string("aws");
    if (name == "AWS::StackName") return std::string("local");
    if (const auto it = functions_.find(name); it != functions_.end()) return it->second;
    return std::unexpected(Fault(where + ": !Ref " + name + " names no parameter or function of the template"));
  }

  // Builds the ARN from the function's name, not its logical id: for resource Worker named jobs,
  // region eu-west-1 and account 123456789012 it gives
  // arn:aws:lambda:eu-west-1:123456789012:function:jobs. The Auth reader of EventSources takes
  // such an ARN apart again.
  Result GetAtt(const std::string& resource, const std::string& attribute, const std::string& where) const {
    const auto it = functions_.find(resource);
    if (it == functions_.end() || attribute != "Arn") {
      return std::unexpected(Fault(where + ": !GetAtt " + resource + "." + attribute +
                                   " cannot be resolved here (only a function's Arn can)"));
    }
    return "arn:aws:lambda:" + context_.region + ":" + context_.account + ":function:" + it->second;
  }

  // A scalar value, intrinsic functions resolved.
  Result Value(const YAML::Node& node, const std::string& where) const {
    // `node` must be a real node: yaml-cpp throws when a missing one is asked for its tag or type,
    // so callers test its truth first.
    const std::string& tag = node.Tag();
    // The long form, {Ref: NAME} or {"Fn::Sub": TEXT}, is a map with one key. A one-key map with
    // some other key falls through and is refused below as no single value.
    if (node.IsMap() && node.size() == 1) {
      const std::string key = node.begin()->first.as<std::string>();
      const YAML::Node arg = node.begin()->second;
      if (key == "Ref") return Ref(arg.as<std::string>(), where);
      if (key == "Fn::Sub") return Sub(arg, where);
      if (key == "Fn::GetAtt") return GetAttOf(arg, where);
      if (key == "Fn::If") return If(arg, where);
    }
    if (tag == "!Ref") return Ref(node.as<std::string>(), where);
    if (tag == "!Sub") return Sub(node, where);
    if (tag == "!GetAtt") return GetAttOf(node, where);
    if (tag == "!If") return If(node, where);
    // yaml-cpp tags an untagged plain node "?" and a quoted scalar "!", so neither means a
    // function. Another tag, such as !Join, is refused here; otherwise its argument would pass as
    // literal text.
    if (!tag.empty() && tag != "?" && tag != "!") {
      return std::unexpected(Fault(where + ": " + tag + " cannot be resolved here"));
    }
    // A key with nothing after it is a null node, not a scalar, and is refused here as well.
    if (!node.IsScalar()) return std::unexpected(Fault(where + ": wants a single value"));
    return node.as<std::string>();
  }

  // Evaluates a condition's expression, calling itself for nested ones and Named for references to
  // other conditions. A known function with the wrong number of arguments matches no branch and
  // ends in the fault at the bottom.
  std::expected<bool, core::Error> Condition(const YAML::Node& node, const std::string& where) const {
    std::string fn = node.Tag();
    YAML::Node arg = node;
    if (node.IsMap() && node.size() == 1) {
      fn = node.begin()->first.as<std::string>();
      arg = node.begin()->second;
      // Brings the long spelling to the short one, so that one set of tests serves both: "Fn::And"
      // loses its first four characters and becomes "!And".
      if (fn.starts_with("Fn::")) fn = "!" + fn.substr(4);
    }
    // Compares the resolved texts, so 1 and "1" are equal while true and True are not.
    if (fn == "!Equals" && arg.IsSequence() && arg.size() == 2) {
      auto a = Value(arg[0], where), b = Value(arg[1], where);
      if (!a) return std::unexpected(a.error());
      if (!b) return std::unexpected(b.error());
      return *a == *b;
    }
    if (fn == "!Not" && arg.IsSequence() && arg.size() == 1) {
      auto c = Condition(arg[0], where);
      if (!c) return c;
      return !*c;
    }
    // Goes through the whole list even when the outcome is settled, so a fault in a later item is
    // still reported. With an empty list !And holds and !Or does not.
    if ((fn == "!And" || fn == "!Or") && arg.IsSequence()) {
      bool all = true, any = false;
      for (const auto& item : arg) {
        auto c = Condition(item, where);
        if (!c) return c;
        all = all && *c;
        any = any || *c;
      }
      return fn == "!And" ? all : any;
    }
    // A reference to another condition comes either as the tag !Condition or as the map
    // {Condition: NAME}, whose key has no Fn:: prefix to rewrite.
    if (fn == "!Condition" || fn == "Condition") return Named(arg.as<std::string>(), where);
    return std::unexpected(Fault(where + ": a condition the service cannot evaluate"));
  }

  // Looks a condition up by name and evaluates it afresh on each call; no result is cached.
  // Functions' Condition keys, !If and !Condition all come through here.
  std::expected<bool, core::Error> Named(const std::string& name, const std::string& where) const {
    const YAML::Node conditions = root_["Conditions"];
    const YAML::Node condition = conditions ? conditions[name] : YAML::Node(YAML::NodeType::Undefined);
    if (!condition) return std::unexpected(Fault(where + ": no condition " + name + " in the template"));
    // The set holds the names being evaluated right now. If A asks for B and B asks for A, the
    // second insert of A fails and the recursion ends with a fault instead of running out of
    // stack.
    if (!evaluating_.insert(name).second)
      return std::unexpected(Fault(where + ": condition " + name + " names itself"));
    // The place changes to the condition itself, so a fault inside it points there and not at the
    // property that used it.
    auto result = Condition(condition, "Conditions." + name);
    // Erased before the result is looked at, on success and on failure, so that a second use of
    // the same condition is not taken for a cycle.
    evaluating_.erase(name);
    return result;
  }

 private:
  // Copies the text, putting a value in place of each ${NAME} or ${NAME.ATTRIBUTE}. In
  // "fn-${Stage}-x" with Stage set to dev, the opening is at 3 and the brace at 10, the name is
  // the 5 characters from 5, and copying goes on at 11: "fn-dev-x".
  Result Sub(const YAML::Node& node, const std::string& where) const {
    const std::string text = node.IsSequence() ? node[0].as<std::string>() : node.as<std::string>();
    std::string out;
    for (std::size_t at = 0;;) {
      const std::size_t open = text.find("${", at);
      if (open == std::string::npos) return out + text.substr(at);
      const std::size_t close = text.find('}', open);
      if (close == std::string::npos) return std::unexpected(Fault(where + ": !Sub has an unclosed ${"));
      out += text.substr(at, open - at);
      const std::string name = text.substr(open + 2, close - open - 2);
      // A dot makes it an attribute, split at the first one: Worker.Arn goes to GetAtt, while
      // AWS::Region has no dot and goes to Ref.
      const std::size_t dot = name.find('.');
      auto value =
          dot == std::string::npos ? Ref(name, where) : GetAtt(name.substr(0, dot), name.substr(dot + 1), where);
      if (!value) return value;
      out += *value;
      // The search moves on in `text`, not in `out`, so a ${ inside a value that was put in is
      // left alone.
      at = close + 1;
    }
  }

  // Takes both spellings, [Worker, Arn] and Worker.Arn. A list of another length reaches the
  // string conversion, which throws and is reported by LoadTemplate's catch.
  Result GetAttOf(const YAML::Node& node, const std::string& where) const {
    if (node.IsSequence() && node.size() == 2)
      return GetAtt(node[0].as<std::string>(), node[1].as<std::string>(), where);
    const std::string text = node.as<std::string>();
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return std::unexpected(Fault(where + ": !GetAtt wants NAME.ATTRIBUTE"));
    return GetAtt(text.substr(0, dot), text.substr(dot + 1), where);
  }

  // The first item must be the name of a condition, not an expression.
  Result If(const YAML::Node& node, const std::string& where) const {
    if (!node.IsSequence() || node.size() != 3)
      return std::unexpected(Fault(where + ": !If wants [condition, then, else]"));
    auto holds = Named(node[0].as<std::string>(), where);
    if (!holds) return std::unexpected(holds.error());
    // Only the branch chosen is resolved, so a reference that cannot be resolved in the other one
    // does not fail the load. The branch goes back through Value and may hold further functions.
    return Value(node[*holds ? 1 : 2], where);
  }

  // Owned by LoadTemplate's frame, like the context's reference, which belongs to its caller.
  const YAML::Node& root_;
  const TemplateContext& context_;
  std::map<std::string, std::string> parameters_;
  std::map<std::string, std::string> functions_;  // logical id -> function name
  // Conditions in progress, for Named's cycle check. It is mutable because the resolving methods
  // are const to their callers.
  mutable std::set<std::string> evaluating_;
};

// Resolves first and parses the text after, so 30, "30" and a !Ref to a parameter holding 30 give
// the same number. Ranges are left to the callers.
std::expected<int, core::Error> Int(const Resolver& r, const YAML::Node& node, const std::string& where) {
  auto text = r.Value(node, where);
  if (!text) return std::unexpected(text.error());
  const auto value = core::WholeNumber<int>(*text);
  if (!value) return std::unexpected(Fault(where + ": wants a whole number, not \"" + *text + "\""));
  return *value;
}

// A resource without a Type counts as no function and is passed over, not refused.
bool IsFunction(const YAML::Node& resource) {
  const std::string type = resource["Type"] ? resource["Type"].as<std::string>() : "";
  return type == "AWS::Serverless::Function" || type == "AWS::Lambda::Function";
}

// Stands for a node that is absent. A default-made YAML::Node is null, which still tests true; an
// Undefined one tests false, as the callers' checks need.
YAML::Node None() { return YAML::Node(YAML::NodeType::Undefined); }

// The logical id a RestApiId or ApiId names: !Ref NAME, {Ref: NAME} or NAME.
std::string RefName(const YAML::Node& node) {
  // Gives the id itself, not what it resolves to: an API is neither a parameter nor a function, so
  // the Resolver's Ref would refuse its name.
  if (node.IsMap() && node["Ref"]) return node["Ref"].as<std::string>();
  return node.as<std::string>();
}

// A single value counts as a list of one, so callers need not tell the two apart. An empty list
// gives an empty vector.
std::expected<std::vector<std::string>, core::Error> Texts(const Resolver& r, const YAML::Node& node,
                                                           const std::string& where) {
  std::vector<std::string> out;
  if (!node.IsSequence()) {
    auto v = r.Value(node, where);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
    return out;
  }
  for (const auto& item : node) {
    auto v = r.Value(item, where);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

// A REST API's Cors values are header values as a mapping writes them, quoted: "'*'",
// "'GET,POST'"; the quotes go and a list is split at its commas.
std::vector<std::string> Unquoted(std::string text, bool list) {
  // The length test keeps a lone quote, which is both first and last character, from being taken
  // as a pair.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  std::vector<std::string> out;
  // Always one element here, even for an empty text, which is what lets RestCors call front() on
  // the result.
  if (!list) return {text};
  for (std::size_t at = 0; at <= text.size();) {
    // The min turns "no further comma" into the end of the text. Without it npos + 1 would wrap to
    // 0 and the loop would start over. For "GET, POST" the commas found are 3 and then 9, the
    // length, so `at` becomes 10 and the loop ends.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::string item = text.substr(at, comma - at);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    // Empty items are dropped, so "GET,,POST" gives two and an empty text gives none.
    if (!item.empty()) out.push_back(std::move(item));
    at = comma + 1;
  }
  return out;
}

// Works on text, since a value may come from a parameter. Other YAML spellings, such as yes or
// TRUE, are refused.
std::expected<bool, core::Error> Bool(const Resolver& r, const YAML::Node& node, const std::string& where) {
  auto v = r.Value(node, where);
  if (!v) return std::unexpected(v.error());
  if (*v == "true" || *v == "True") return true;
  if (*v == "false" || *v == "False") return false;
  return std::unexpected(Fault(where + ": wants true or false, not \"" + *v + "\""));
}

// A REST API's Cors: an origin, or AllowOrigin, AllowMethods, AllowHeaders, MaxAge and
// AllowCredentials as quoted header values.
std::expected<gateway::Cors, core::Error> RestCors(const Resolver& r, const YAML::Node& node, const std::string& where) {
  gateway::Cors cors;
  // The short form is a bare origin: it is kept whole, not split at commas, and goes with every
  // method.
  if (!node.IsMap()) {
    auto v = r.Value(node, where);
    if (!v) return std::unexpected(v.error());
    cors.allow_origins = Unquoted(*v, false);
    cors.allow_methods = {"*"};
    return cors;
  }
  // Each row is a key, the list it fills and whether its value is split at commas. A key left out
  // leaves its list as it was, which the checks at the end rely on.
  for (const auto& [key, into, list] : {std::tuple{"AllowOrigin", &cors.allow_origins, false},
                                        std::tuple{"AllowMethods", &cors.allow_methods, true},
                                        std::tuple{"AllowHeaders", &cors.allow_headers, true}}) {
    if (!node[key]) continue;
    auto v = r.Value(node[key], where + "." + key);
    if (!v) return std::unexpected(v.error());
    *into = Unquoted(*v, list);
  }
  if (node["MaxAge"]) {
    auto v = r.Value(node["MaxAge"], where + ".MaxAge");
    if (!v) return std::unexpected(v.error());
    // The number may be quoted twice, as "'600'", so the inner quotes go before it is parsed.
    const auto age = core::WholeNumber<int>(Unquoted(*v, false).front());
    if (!age) return std::unexpected(Fault(where + ".MaxAge: wants a whole number, not \"" + *v + "\""));
    cors.max_age = *age;
  }
  if (node["AllowCredentials"]) {
    auto v = Bool(r, node["AllowCredentials"], where + ".AllowCredentials");
    if (!v) return std::unexpected(v.error());
    cors.allow_credentials = *v;
  }
  // A map that names methods or headers but no origin is a mistake here; ListCors has no such
  // check.
  if (cors.allow_origins.empty()) return std::unexpected(Fault(where + ": wants an AllowOrigin"));
  // Unless said, every method of the path, as SAM's preflight names them.
  if (cors.allow_methods.empty()) cors.allow_methods = {"*"};
  return cors;
}

// An HTTP API's CorsConfiguration or a function URL's Cors: true (everything allowed), or
// lists of origins, methods and headers, with MaxAge and AllowCredentials.
std::expected<gateway::Cors, core::Error> ListCors(const Resolver& r, const YAML::Node& node, const std::string& where) {
  gateway::Cors cors;
  if (!node.IsMap()) {
    auto on = Bool(r, node, where);
    if (!on) return std::unexpected(on.error());
    cors.allow_origins = cors.allow_methods = cors.allow_headers = {"*"};
    return cors;
  }
  // These are real YAML lists, taken as written: the inner quotes RestCors removes and the
  // splitting at commas have no place here.
  for (const auto& [key, into] : {std::pair{"AllowOrigins", &cors.allow_origins},
                                  std::pair{"AllowMethods", &cors.allow_methods},
                                  std::pair{"AllowHeaders", &cors.allow_headers},
                                  std::pair{"ExposeHeaders", &cors.expose_headers}}) {
    if (!node[key]) continue;
    auto v = Texts(r, node[key], where + "." + key);
    if (!v) return std::unexpected(v.error());
    *into = std::move(*v);
  }
  if (node["MaxAge"]) {
    auto v = Int(r, node["MaxAge"], where + ".MaxAge");
    if (!v) return std::unexpected(v.error());
    cors.max_age = *v;
  }
  if (node["AllowCredentials"]) {
    auto v = Bool(r, node["AllowCredentials"], where + ".AllowCredentials");
    if (!v) return std::unexpected(v.error());
    cors.allow_credentials = *v;
  }
  return cors;
}

// What one function's events add to `t`: its Api and HttpApi events' APIs and routes, and its
// Schedule and ScheduleV2 events.
class EventSources {
 public:
  // One object serves the whole load. It holds nothing but its two references, so what the events
  // add gathers in the Template passed to Read.
  EventSources(const YAML::Node& root, const Resolver& r) : root_(root), r_(r) {}

  // `id` is the logical id, used for messages and default schedule names; `function` is the
  // resolved name that routes and schedules carry. A function without events adds nothing.
  std::expected<void, core::Error> Read(const std::string& id, const std::string& function,
                                          const YAML::Node& events, Template& t) {
    if (!events || !events.IsMap()) return {};
    for (const auto& e : events) {
      const std::string name = e.first.as<std::string>();
      const std::string where = std::string(id).append(".Events.").append(name);
      const std::string type = e.second["Type"] ? e.second["Type"].as<std::string>() : "";
      if (type == "Schedule" || type == "ScheduleV2") {
        auto schedule = Schedule(id, function, name, type == "ScheduleV2", e.second["Properties"]);
        if (!schedule) return std::unexpected(schedule.error());
        t.schedules.push_back(std::move(*schedule));
        continue;
      }
      // Other event types are passed over without a fault, so a template with, say, a queue event
      // still loads.
      if (type != "Api" && type != "HttpApi") continue;
      const bool http = type == "HttpApi";
      // None() replaces a missing Properties because yaml-cpp throws when a node that is not there
      // is indexed; hence the `p &&` tests further down.
      const YAML::Node p = e.second["Properties"] ? e.second["Properties"] : None();
      const YAML::Node api_ref = p ? p[http ? "ApiId" : "RestApiId"] : None();
      // An event that names no API belongs to the one SAM makes for it, under these fixed ids, so
      // such events of several functions share one API.
      const std::string api_id = api_ref ? RefName(api_ref) : (http ? "ServerlessHttpApi" : "ServerlessRestApi");
      // Built anew for each event, even when `t` already has it, since the authorizer checks below
      // need its settings. A faulty API is reported at the first event that uses it.
      auto api = Api(api_id, http, where);
      if (!api) return std::unexpected(api.error());
      TemplateRoute route;
      route.api = api_id;
      route.event = name;
      route.function = function;
      for (const auto& [key, into] : {std::pair{"Path", &route.path}, std::pair{"Method", &route.method}}) {
        if (!p || !p[key]) continue;
        auto v = r_.Value(p[key], where + "." + key);
        if (!v) return std::unexpected(v.error());
        *into = *v;
      }
      // Upper case first, so that get and Any pass the comparisons below. The cast to unsigned
      // char is needed because toupper is undefined for negative values.
      for (char& c : route.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // An HTTP API event with neither a path nor a method is the catch-all route.
      if (http && route.path.empty() && route.method.empty()) route.path = "$default";
      // Only $default may lack a method. An empty path always fails here, which makes the front()
      // below valid.
      if (route.path.empty() || route.method.empty()) {
        if (route.path != "$default") return std::unexpected(Fault(where + ": wants a Path and a Method"));
      }
      if (route.path != "$default" && route.path.front() != '/') {
        return std::unexpected(Fault(where + ".Path: wants a path that begins with /, not \"" + route.path + "\""));
      }
      // The name OpenAPI definitions use for any method, in capitals because the method has been
      // upper-cased by now.
      if (route.method == "X-AMAZON-APIGATEWAY-ANY-METHOD") route.method = "ANY";
      static const std::set<std::string> kMethods = {"ANY",  "GET",     "POST", "PUT", "PATCH",
                                                     "HEAD", "OPTIONS", "DELETE"};
      // An empty method gets this far only with the path $default.
      if (!route.method.empty() && !kMethods.contains(route.method)) {
        return std::unexpected(Fault(where + ".Method: " + route.method + " is not an HTTP method API Gateway takes"));
      }
      route.payload_version = http ? "2.0" : "1.0";
      if (http && p && p["PayloadFormatVersion"]) {
        auto v = r_.Value(p["PayloadFormatVersion"], where + ".PayloadFormatVersion");
        if (!v) return std::unexpected(v.error());
        if (*v != "1.0" && *v != "2.0") {
          return std::unexpected(Fault(where + ".PayloadFormatVersion: wants 1.0 or 2.0, not \"" + *v + "\""));
        }
        route.payload_version = *v;
      }
      // The default is also the upper limit for the check below, so it must be set first: 29500 is
      // accepted for an HttpApi event and refused for an Api one.
      route.timeout_ms = http ? 30000 : 29000;
      if (p && p["TimeoutInMillis"]) {
        auto v = Int(r_, p["TimeoutInMillis"], where + ".TimeoutInMillis");
        if (!v) return std::unexpected(v.error());
        if (*v < 50 || *v > route.timeout_ms) {
          return std::unexpected(Fault(where + ".TimeoutInMillis: wants 50 to " + std::to_string(route.timeout_ms) +
                                       ", not " + std::to_string(*v)));
        }
        route.timeout_ms = *v;
      }
      // Starts from the API's default; the event's own Auth replaces it, and NONE clears it. An
      // empty name means that the route has no authorizer.
      route.authorizer = api->default_authorizer;
      if (const YAML::Node auth = p ? p["Auth"] : None(); auth && auth["Authorizer"]) {
        auto v = r_.Value(auth["Authorizer"], where + ".Auth.Authorizer");
        if (!v) return std::unexpected(v.error());
        route.authorizer = *v == "NONE" ? "" : *v;
      }
      // Must come before `api` is moved into the template below, as it searches the list of
      // authorizers.
      if (!route.authorizer.empty() &&
          std::none_of(api->authorizers.begin(), api->authorizers.end(),
                       [&](const gateway::Authorizer& a) { return a.name == route.authorizer; })) {
        return std::unexpected(
            Fault(std::string(where).append(".Auth.Authorizer: ").append(api_id).append(" has no Lambda authorizer ").append(route.authorizer)));
      }
      // Only the first event of an API adds it. Later ones built the same API from the same nodes,
      // and their copy is dropped.
      if (std::none_of(t.apis.begin(), t.apis.end(), [&](const TemplateApi& a) { return a.id == api_id; })) {
        t.apis.push_back(std::move(*api));
      }
      t.routes.push_back(std::move(route));
    }
    return {};
  }

 private:
  std::expected<TemplateSchedule, core::Error> Schedule(const std::string& id, const std::string& function,
                                                        const std::string& event, bool v2, const YAML::Node& p) {
    const std::string where = std::string(id).append(".Events.").append(event);
    TemplateSchedule s;
    s.function = function;
    s.scheduler = v2;
    // The default name is the two ids joined, Worker and Nightly giving WorkerNightly; a Name in
    // the properties replaces it in the loop below.
    s.name = id + event;
    // The two event types name the same setting differently. The expression is only copied here,
    // not parsed.
    const char* expression = v2 ? "ScheduleExpression" : "Schedule";
    if (!p || !p[expression]) return std::unexpected(Fault(where + ": wants a " + expression));
    for (const auto& [key, into] : {std::pair{expression, &s.expression}, std::pair{"Name", &s.name},
                                    std::pair{"ScheduleExpressionTimezone", &s.time_zone}}) {
      if (!p[key]) continue;
      auto v = r_.Value(p[key], where + "." + key);
      if (!v) return std::unexpected(v.error());
      *into = *v;
    }
    if (p["Input"]) {
      auto v = r_.Value(p["Input"], where + ".Input");
      if (!v) return std::unexpected(v.error());
      s.input = *v;
    }
    if (p["Enabled"]) {
      auto v = Bool(r_, p["Enabled"], where + ".Enabled");
      if (!v) return std::unexpected(v.error());
      s.enabled = *v;
    }
    // Read after Enabled, so State decides when an event has both.
    if (p["State"]) {
      auto v = r_.Value(p["State"], where + ".State");
      if (!v) return std::unexpected(v.error());
      if (*v != "ENABLED" && *v != "DISABLED") {
        return std::unexpected(Fault(where + ".State: wants ENABLED or DISABLED, not \"" + *v + "\""));
      }
      s.enabled = *v == "ENABLED";
    }
    return s;
  }

  // The API a route names, with its Globals under it.
  std::expected<TemplateApi, core::Error> Api(const std::string& id, bool http, const std::string& where) {
    const char* type = http ? "AWS::Serverless::HttpApi" : "AWS::Serverless::Api";
    const YAML::Node resource = root_["Resources"][id];
    // The implicit API need not be in the template. If a resource does carry its id, that
    // resource's properties are used all the same.
    const bool implicit = id == (http ? "ServerlessHttpApi" : "ServerlessRestApi");
    if (!resource && !implicit) {
      return std::unexpected(Fault(where + ": " + (http ? "ApiId" : "RestApiId") + " names " + id +
                                   ", which is no " + type + " of the template"));
    }
    if (resource && (!resource["Type"] || resource["Type"].as<std::string>() != type)) {
      return std::unexpected(Fault(where + ": " + id + " is not an " + type));
    }
    const YAML::Node properties = resource && resource["Properties"] ? resource["Properties"] : None();
    const YAML::Node globals = root_["Globals"] ? root_["Globals"][http ? "HttpApi" : "Api"] : None();
    // The API's own value wins over Globals, key by key and whole: a Cors map on the API replaces
    // the one in Globals and is not merged with it.
    const auto property = [&](const char* key) -> YAML::Node {
      if (properties && properties[key]) return properties[key];
      if (globals && globals[key]) return globals[key];
      return None();
    };
    const std::string at = id + ".Properties.";
    TemplateApi api;
    api.kind = http ? TemplateApi::Kind::kHttp : TemplateApi::Kind::kRest;
    api.id = id;
    api.stage = http ? "$default" : "Prod";
    if (const YAML::Node n = property("StageName")) {
      auto v = r_.Value(n, at + "StageName");
      if (!v) return std::unexpected(v.error());
      api.stage = *v;
    } else if (!http && !implicit) {
      return std::unexpected(Fault(at + "StageName: an AWS::Serverless::Api wants one"));
    }
    if (api.stage.empty() || (api.stage != "$default" && api.stage.find('/') != std::string::npos)) {
      return std::unexpected(Fault(at + "StageName: \"" + api.stage + "\" is no stage name"));
    }
    if (const YAML::Node n = property(http ? "CorsConfiguration" : "Cors")) {
      // The two kinds write CORS differently, lists for HTTP APIs and quoted header values for
      // REST ones, hence two readers for one result.
      auto cors = http ? ListCors(r_, n, at + "CorsConfiguration") : RestCors(r_, n, at + "Cors");
      if (!cors) return std::unexpected(cors.error());
      api.cors = std::move(*cors);
    }
    if (const YAML::Node n = property("BinaryMediaTypes"); n && !http) {
      auto v = Texts(r_, n, at + "BinaryMediaTypes");
      if (!v) return std::unexpected(v.error());
      // A template writes */* as *~1*, the JSON pointer escape API Gateway takes.
      for (std::string& media : *v) {
        for (std::size_t tilde; (tilde = media.find("~1")) != std::string::npos;) media.replace(tilde, 2, "/");
      }
      api.binary_media_types = std::move(*v);
    }
    if (const YAML::Node n = property(http ? "StageVariables" : "Variables"); n && n.IsMap()) {
      for (const auto& v : n) {
        const std::string key = v.first.as<std::string>();
        auto value = r_.Value(v.second, std::string(at).append(http ? "StageVariables." : "Variables.").append(key));
        if (!value) return std::unexpected(value.error());
        api.stage_variables[key] = *value;
      }
    }
    if (const YAML::Node auth = property("Auth")) {
      if (auto read = Auth(auth, http, at + "Auth", api); !read) return std::unexpected(read.error());
    }
    return api;
  }

  // Auth's Lambda authorizers and its DefaultAuthorizer.
  std::expected<void, core::Error> Auth(const YAML::Node& auth, bool http, const std::string& at, TemplateApi& api) {
    // The authorizers are read before DefaultAuthorizer, which is checked against the list filled
    // here.
    if (const YAML::Node authorizers = auth["Authorizers"]; authorizers && authorizers.IsMap()) {
      for (const auto& entry : authorizers) {
        gateway::Authorizer a;
        a.name = entry.first.as<std::string>();
        const std::string where = at + ".Authorizers." + a.name;
        const YAML::Node n = entry.second;
        if (!n["FunctionArn"]) {
          return std::unexpected(Fault(where + ": only Lambda authorizers (with a FunctionArn) run here"));
        }
        auto arn = r_.Value(n["FunctionArn"], where + ".FunctionArn");
        if (!arn) return std::unexpected(arn.error());
        // Reduces an ARN to the function's name. ":function:" is 10 characters long, so from
        // "...:function:check:live" the rest is "check:live", and the cut at the next colon drops
        // the alias or version and leaves "check". A bare name passes through unchanged.
        const std::size_t fn = arn->find(":function:");
        a.function = fn == std::string::npos ? *arn : arn->substr(fn + 10);
        a.function = a.function.substr(0, a.function.find(':'));
        const YAML::Node identity = n["Identity"] ? n["Identity"] : None();
        // REST authorizers differ by payload type, TOKEN unless said otherwise; HTTP ones must
        // state their payload version.
        if (!http) {
          std::string type = "TOKEN";
          if (n["FunctionPayloadType"]) {
            auto v = r_.Value(n["FunctionPayloadType"], where + ".FunctionPayloadType");
            if (!v) return std::unexpected(v.error());
            type = *v;
          }
          if (type != "TOKEN" && type != "REQUEST") {
            return std::unexpected(
                Fault(std::string(where).append(".FunctionPayloadType: wants TOKEN or REQUEST, not \"").append(type).append("\"")));
          }
          a.token = type == "TOKEN";
        } else {
          if (!n["AuthorizerPayloadFormatVersion"]) {
            return std::unexpected(Fault(where + ": an HTTP API's Lambda authorizer wants an AuthorizerPayloadFormatVersion"));
          }
          auto v = r_.Value(n["AuthorizerPayloadFormatVersion"], where + ".AuthorizerPayloadFormatVersion");
          if (!v) return std::unexpected(v.error());
          if (*v != "1.0" && *v != "2.0") {
            return std::unexpected(Fault(where + ".AuthorizerPayloadFormatVersion: wants 1.0 or 2.0, not \"" + *v + "\""));
          }
          a.payload_version = *v;
          if (n["EnableSimpleResponses"]) {
            auto simple = Bool(r_, n["EnableSimpleResponses"], where + ".EnableSimpleResponses");
            if (!simple) return std::unexpected(simple.error());
            a.simple_responses = *simple;
          }
        }
        if (a.token) {
          // A token authorizer has exactly one source, a header: Authorization unless Identity
          // names another.
          a.headers = {"Authorization"};
          if (identity && identity["Header"]) {
            auto v = r_.Value(identity["Header"], where + ".Identity.Header");
            if (!v) return std::unexpected(v.error());
            a.headers = {*v};
          }
          if (identity && identity["ValidationExpression"]) {
            auto v = r_.Value(identity["ValidationExpression"], where + ".Identity.ValidationExpression");
            if (!v) return std::unexpected(v.error());
            a.validation = *v;
          }
        }
        for (const auto& [key, into] : {std::pair{"Headers", &a.headers}, std::pair{"QueryStrings", &a.query_strings},
                                        std::pair{"StageVariables", &a.stage_variables}}) {
          // Skipped for a token authorizer, whose single header set above would otherwise be
          // overwritten by Headers.
          if (a.token || !identity || !identity[key]) continue;
          auto v = Texts(r_, identity[key], where + ".Identity." + key);
          if (!v) return std::unexpected(v.error());
          *into = std::move(*v);
        }
        // A REQUEST authorizer without identity sources cannot be cached: each request asks.
        const bool sources = !a.headers.empty() || !a.query_strings.empty() || !a.stage_variables.empty();
        a.ttl_seconds = sources ? 300 : 0;
        // The value is checked in any case but counts only with identity sources: 60 gives 60
        // seconds with a header to key on, and 0 without one.
        if (identity && identity["ReauthorizeEvery"]) {
          auto v = Int(r_, identity["ReauthorizeEvery"], where + ".Identity.ReauthorizeEvery");
          if (!v) return std::unexpected(v.error());
          if (*v < 0 || *v > 3600) {
            return std::unexpected(Fault(where + ".Identity.ReauthorizeEvery: wants 0 to 3600, not " + std::to_string(*v)));
          }
          a.ttl_seconds = sources ? *v : 0;
        }
        api.authorizers.push_back(std::move(a));
      }
    }
    if (auth["DefaultAuthorizer"]) {
      auto v = r_.Value(auth["DefaultAuthorizer"], at + ".DefaultAuthorizer");
      if (!v) return std::unexpected(v.error());
      // AWS_IAM is no entry of Authorizers, so it is let through by name and leaves
      // default_authorizer as it was.
      if (*v != "AWS_IAM" && std::none_of(api.authorizers.begin(), api.authorizers.end(),
                                          [&](const gateway::Authorizer& a) { return a.name == *v; })) {
        return std::unexpected(Fault(at + ".DefaultAuthorizer: names no Lambda authorizer of the API, " + *v));
      }
      if (*v != "AWS_IAM") api.default_authorizer = *v;
    }
    return {};
  }

  const YAML::Node& root_;
  const Resolver& r_;
};

}  // namespace

// Goes over Resources twice, first for names and then for contents, and returns either the
// complete Template or the first fault, never a part.
std::expected<Template, core::Error> LoadTemplate(const std::string& path, const TemplateContext& context) {
  // Read as the service reads a file it is given: a regular one, within its bound, so a
  // FIFO or a device never holds the start up.
  const auto text = core::ReadFile(path, core::kMaxTemplateBytes, core::Links::kFollow);
  // Keeps the reader's message but not its kind, and names the option the path came from.
  if (!text) return std::unexpected(Fault("--template: " + text.error().message));
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(Fault("cannot read the template " + path + ": " + e.what()));
  }
  const YAML::Node resources = root["Resources"];
  if (!resources.IsMap()) return std::unexpected(Fault("the template " + path + " has no Resources"));
  // Relative code paths count from the template's folder, not from the working directory.
  const std::filesystem::path base = std::filesystem::absolute(path).parent_path();
  Template out;
  // The conversions below throw when a node has the wrong shape, such as a list where a text
  // belongs. The catch at the end turns that into a fault like the others.
  try {
    // Names first, so that one function's properties may name another.
    std::map<std::string, std::string> names;
    // Runs before there is a Resolver, because the Resolver looks functions up in this map.
    // Conditions are not asked yet, so a function whose condition does not hold can still be
    // referred to.
    for (const auto& r : resources) {
      if (!IsFunction(r.second)) continue;
      const std::string id = r.first.as<std::string>();
      const YAML::Node properties = r.second["Properties"];
      const YAML::Node name = properties ? properties["FunctionName"] : YAML::Node(YAML::NodeType::Undefined);
      names[id] = name && name.IsScalar() && name.Tag() != "!Ref" && name.Tag() != "!Sub" ? name.as<std::string>() : id;
    }
    // Declared before `events`, which keeps a reference to it.
    const Resolver resolve(root, context, names);
    EventSources events(root, resolve);
    const YAML::Node globals = root["Globals"] ? root["Globals"]["Function"] : YAML::Node(YAML::NodeType::Undefined);
    for (const auto& r : resources) {
      if (!IsFunction(r.second)) continue;
      const std::string id = r.first.as<std::string>();
      if (const YAML::Node condition = r.second["Condition"]) {
        auto holds = resolve.Named(condition.as<std::string>(), id + ".Condition");
        if (!holds) return std::unexpected(holds.error());
        // Skipped before anything is read, so the function's events add no APIs, routes or
        // schedules and its faults go unreported.
        if (!*holds) continue;
      }
      const YAML::Node properties = r.second["Properties"];
      // A property of the function, or of Globals.Function when it has none.
      const auto property = [&](const char* key) -> YAML::Node {
        if (properties && properties[key]) return properties[key];
        if (globals && globals[key]) return globals[key];
        return YAML::Node(YAML::NodeType::Undefined);
      };
      const auto where = [&](const std::string& key) { return std::string(id).append(".").append(key); };
      TemplateFunction f;
      f.name = names[id];
      if (const YAML::Node n = property("FunctionName")) {
        auto v = resolve.Value(n, where("FunctionName"));
        if (!v) return std::unexpected(v.error());
        f.name = *v;
      }
      // A plain Lambda resource and a SAM one keep their code under different keys.
      const YAML::Node code =
          property(r.second["Type"].as<std::string>() == "AWS::Lambda::Function" ? "Code" : "CodeUri");
      if (!code) return std::unexpected(Fault(where("CodeUri") + ": the function has no code"));
      // Inline source and an S3 bucket with its key are both maps; they are turned away here,
      // before Value could refuse them with a less telling message.
      const YAML::Node code_path = code.IsMap() && code["ZipFile"] ? YAML::Node(YAML::NodeType::Undefined) : code;
      if (!code_path || code_path.IsMap()) {
        return std::unexpected(
            Fault(where("CodeUri") + ": only a local folder or zip can run here, not an S3 location"));
      }
      auto uri = resolve.Value(code_path, where("CodeUri"));
      if (!uri) return std::unexpected(uri.error());
      // An absolute path replaces the base. The dots are removed by text alone, without touching
      // the disk: ../build/fn.zip beside /work/app/template.yaml becomes /work/build/fn.zip.
      f.code = (base / *uri).lexically_normal().string();
      for (const auto& [key, into] : {std::pair{"Handler", &f.handler}, std::pair{"Runtime", &f.runtime}}) {
        if (const YAML::Node n = property(key)) {
          auto v = resolve.Value(n, where(key));
          if (!v) return std::unexpected(v.error());
          *into = *v;
        }
      }
      if (f.runtime != "provided.al2023" && f.runtime != "provided.al2") {
        return std::unexpected(Fault(where("Runtime") + ": the function " + f.name + " wants the runtime " + f.runtime +
                                     "; this service runs provided.al2023 and provided.al2"));
      }
      if (const YAML::Node n = property("Architectures")) {
        // Each entry is checked and the last one stays.
        for (const auto& a : n) {
          auto v = resolve.Value(a, where("Architectures"));
          if (!v) return std::unexpected(v.error());
          if (*v != "x86_64" && *v != "arm64") {
            return std::unexpected(Fault(where("Architectures") + ": " + *v + " is not x86_64 or arm64"));
          }
          f.architecture = *v;
        }
      }
      for (const auto& [key, into] :
           {std::pair{"Timeout", &f.timeout_seconds}, std::pair{"MemorySize", &f.memory_mb}}) {
        if (const YAML::Node n = property(key)) {
          auto v = Int(resolve, n, where(key));
          if (!v) return std::unexpected(v.error());
          *into = *v;
        }
      }
      if (const YAML::Node n = property("ReservedConcurrentExecutions")) {
        auto v = Int(resolve, n, where("ReservedConcurrentExecutions"));
        if (!v) return std::unexpected(v.error());
        f.reserved = *v;
      }
      // Globals' variables, then the function's own.
      for (const YAML::Node& from : {globals ? globals["Environment"] : YAML::Node(YAML::NodeType::Undefined),
                                     properties ? properties["Environment"] : YAML::Node(YAML::NodeType::Undefined)}) {
        if (!from || !from["Variables"]) continue;
        for (const auto& v : from["Variables"]) {
          const std::string key = v.first.as<std::string>();
          auto value = resolve.Value(v.second, where("Environment.Variables." + key));
          if (!value) return std::unexpected(value.error());
          // Removing the earlier entry keeps keys unique in what is a list of pairs: with LOG=info
          // in Globals and LOG=debug on the function, one LOG=debug remains. Unlike other
          // properties, Environment is thus merged from both places.
          std::erase_if(f.variables, [&](const auto& kv) { return kv.first == key; });
          f.variables.emplace_back(key, *value);
        }
      }
      // The settings in it are independent; one left out keeps the value TemplateFunction starts
      // with.
      if (const YAML::Node n = property("EventInvokeConfig")) {
        if (n["MaximumRetryAttempts"]) {
          auto v = Int(resolve, n["MaximumRetryAttempts"], where("EventInvokeConfig.MaximumRetryAttempts"));
          if (!v) return std::unexpected(v.error());
          f.retries = *v;
        }
        if (n["MaximumEventAgeInSeconds"]) {
          auto v = Int(resolve, n["MaximumEventAgeInSeconds"], where("EventInvokeConfig.MaximumEventAgeInSeconds"));
          if (!v) return std::unexpected(v.error());
          f.max_event_age = *v;
        }
        for (const auto& [key, into] : {std::pair{"OnSuccess", &f.on_success}, std::pair{"OnFailure", &f.on_failure}}) {
          const YAML::Node config = n["DestinationConfig"];
          // Tested one level at a time, since indexing a missing node throws instead of giving
          // another missing one.
          if (!config || !config[key] || !config[key]["Destination"]) continue;
          if (const YAML::Node d = config[key]["Destination"]) {
            auto v = resolve.Value(d, where(std::string("EventInvokeConfig.DestinationConfig.") + key));
            if (!v) return std::unexpected(v.error());
            *into = *v;
          }
        }
      }
      if (const YAML::Node n = property("DeadLetterQueue")) {
        if (!n["TargetArn"]) return std::unexpected(Fault(where("DeadLetterQueue") + ": wants a TargetArn"));
        auto v = resolve.Value(n["TargetArn"], where("DeadLetterQueue.TargetArn"));
        if (!v) return std::unexpected(v.error());
        f.dead_letter = *v;
      }
      if (const YAML::Node n = property("AutoPublishAlias")) {
        auto v = resolve.Value(n, where("AutoPublishAlias"));
        if (!v) return std::unexpected(v.error());
        f.alias = *v;
      }
      if (const YAML::Node n = property("FunctionUrlConfig")) {
        TemplateUrl url;
        for (const auto& [key, into] : {std::pair{"AuthType", &url.auth_type}, std::pair{"InvokeMode", &url.invoke_mode}}) {
          if (!n[key]) continue;
          auto v = resolve.Value(n[key], where(std::string("FunctionUrlConfig.") + key));
          if (!v) return std::unexpected(v.error());
          *into = *v;
        }
        // Checked after the loop, so the values TemplateUrl starts with go through the same test
        // as written ones.
        if (url.auth_type != "NONE" && url.auth_type != "AWS_IAM") {
          return std::unexpected(Fault(where("FunctionUrlConfig.AuthType") + ": wants NONE or AWS_IAM, not \"" +
                                       url.auth_type + "\""));
        }
        if (url.invoke_mode != "BUFFERED" && url.invoke_mode != "RESPONSE_STREAM") {
          return std::unexpected(Fault(where("FunctionUrlConfig.InvokeMode") +
                                       ": wants BUFFERED or RESPONSE_STREAM, not \"" + url.invoke_mode + "\""));
        }
        if (n["Cors"]) {
          auto cors = ListCors(resolve, n["Cors"], where("FunctionUrlConfig.Cors"));
          if (!cors) return std::unexpected(cors.error());
          url.cors = std::move(*cors);
        }
        f.url = std::move(url);
      }
      // Comes once f.name is final, because routes and schedules store that name, and before `f`
      // is moved away. They enter `out` ahead of the function itself; on a fault `out` is dropped
      // as a whole.
      if (auto added = events.Read(id, f.name, properties ? properties["Events"] : None(), out); !added) {
        return std::unexpected(added.error());
      }
      out.functions.push_back(std::move(f));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(Fault("the template " + path + " cannot be read as SAM writes it: " + e.what()));
  }
  return out;
}

}  // namespace local::config
