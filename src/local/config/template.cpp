#include "local/config/template.hpp"

#include <yaml-cpp/yaml.h>

#include "local/core/files.hpp"
#include "local/core/limits.hpp"
#include "local/core/number.hpp"

#include <filesystem>
#include <map>
#include <set>

namespace local::config {
namespace {

using Result = std::expected<std::string, core::Error>;

core::Error Fault(const std::string& message) { return core::Error{core::ErrorKind::kUsage, message}; }

// What the template's intrinsic functions and conditions resolve against.
class Resolver {
 public:
  Resolver(const YAML::Node& root, const TemplateContext& context, std::map<std::string, std::string> functions)
      : root_(root), context_(context), functions_(std::move(functions)) {
    // A section the template leaves out is no node at all, which only its truth may be asked.
    if (const YAML::Node parameters = root["Parameters"]; parameters && parameters.IsMap()) {
      for (const auto& p : parameters) {
        const std::string name = p.first.as<std::string>();
        if (p.second["Default"]) parameters_[name] = p.second["Default"].as<std::string>();
      }
    }
    for (const auto& [key, value] : context_.overrides) parameters_[key] = value;
  }

  // A parameter with neither default nor override is an error at its first use.
  Result Ref(const std::string& name, const std::string& where) const {
    if (const auto it = parameters_.find(name); it != parameters_.end()) return it->second;
    if (name == "AWS::Region") return context_.region;
    if (name == "AWS::AccountId") return context_.account;
    if (name == "AWS::Partition") return std::string("aws");
    if (name == "AWS::StackName") return std::string("local");
    if (const auto it = functions_.find(name); it != functions_.end()) return it->second;
    return std::unexpected(Fault(where + ": !Ref " + name + " names no parameter or function of the template"));
  }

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
    const std::string& tag = node.Tag();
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
    if (!tag.empty() && tag != "?" && tag != "!") {
      return std::unexpected(Fault(where + ": " + tag + " cannot be resolved here"));
    }
    if (!node.IsScalar()) return std::unexpected(Fault(where + ": wants a single value"));
    return node.as<std::string>();
  }

  std::expected<bool, core::Error> Condition(const YAML::Node& node, const std::string& where) const {
    std::string fn = node.Tag();
    YAML::Node arg = node;
    if (node.IsMap() && node.size() == 1) {
      fn = node.begin()->first.as<std::string>();
      arg = node.begin()->second;
      if (fn.starts_with("Fn::")) fn = "!" + fn.substr(4);
    }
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
    if (fn == "!Condition" || fn == "Condition") return Named(arg.as<std::string>(), where);
    return std::unexpected(Fault(where + ": a condition the service cannot evaluate"));
  }

  std::expected<bool, core::Error> Named(const std::string& name, const std::string& where) const {
    const YAML::Node conditions = root_["Conditions"];
    const YAML::Node condition = conditions ? conditions[name] : YAML::Node(YAML::NodeType::Undefined);
    if (!condition) return std::unexpected(Fault(where + ": no condition " + name + " in the template"));
    if (!evaluating_.insert(name).second)
      return std::unexpected(Fault(where + ": condition " + name + " names itself"));
    auto result = Condition(condition, "Conditions." + name);
    evaluating_.erase(name);
    return result;
  }

 private:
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
      const std::size_t dot = name.find('.');
      auto value =
          dot == std::string::npos ? Ref(name, where) : GetAtt(name.substr(0, dot), name.substr(dot + 1), where);
      if (!value) return value;
      out += *value;
      at = close + 1;
    }
  }

  Result GetAttOf(const YAML::Node& node, const std::string& where) const {
    if (node.IsSequence() && node.size() == 2)
      return GetAtt(node[0].as<std::string>(), node[1].as<std::string>(), where);
    const std::string text = node.as<std::string>();
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return std::unexpected(Fault(where + ": !GetAtt wants NAME.ATTRIBUTE"));
    return GetAtt(text.substr(0, dot), text.substr(dot + 1), where);
  }

  Result If(const YAML::Node& node, const std::string& where) const {
    if (!node.IsSequence() || node.size() != 3)
      return std::unexpected(Fault(where + ": !If wants [condition, then, else]"));
    auto holds = Named(node[0].as<std::string>(), where);
    if (!holds) return std::unexpected(holds.error());
    return Value(node[*holds ? 1 : 2], where);
  }

  const YAML::Node& root_;
  const TemplateContext& context_;
  std::map<std::string, std::string> parameters_;
  std::map<std::string, std::string> functions_;  // logical id -> function name
  mutable std::set<std::string> evaluating_;
};

std::expected<int, core::Error> Int(const Resolver& r, const YAML::Node& node, const std::string& where) {
  auto text = r.Value(node, where);
  if (!text) return std::unexpected(text.error());
  const auto value = core::WholeNumber<int>(*text);
  if (!value) return std::unexpected(Fault(where + ": wants a whole number, not \"" + *text + "\""));
  return *value;
}

bool IsFunction(const YAML::Node& resource) {
  const std::string type = resource["Type"] ? resource["Type"].as<std::string>() : "";
  return type == "AWS::Serverless::Function" || type == "AWS::Lambda::Function";
}

}  // namespace

std::expected<std::vector<TemplateFunction>, core::Error> LoadTemplate(const std::string& path,
                                                                       const TemplateContext& context) {
  // Read as the service reads a file it is given: a regular one, within its bound, so a
  // FIFO or a device never holds the start up.
  const auto text = core::ReadFile(path, core::kMaxTemplateBytes, core::Links::kFollow);
  if (!text) return std::unexpected(Fault("--template: " + text.error().message));
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(Fault("cannot read the template " + path + ": " + e.what()));
  }
  const YAML::Node resources = root["Resources"];
  if (!resources.IsMap()) return std::unexpected(Fault("the template " + path + " has no Resources"));
  const std::filesystem::path base = std::filesystem::absolute(path).parent_path();
  std::vector<TemplateFunction> out;
  try {
    // Names first, so that one function's properties may name another.
    std::map<std::string, std::string> names;
    for (const auto& r : resources) {
      if (!IsFunction(r.second)) continue;
      const std::string id = r.first.as<std::string>();
      const YAML::Node properties = r.second["Properties"];
      const YAML::Node name = properties ? properties["FunctionName"] : YAML::Node(YAML::NodeType::Undefined);
      names[id] = name && name.IsScalar() && name.Tag() != "!Ref" && name.Tag() != "!Sub" ? name.as<std::string>() : id;
    }
    const Resolver resolve(root, context, names);
    const YAML::Node globals = root["Globals"] ? root["Globals"]["Function"] : YAML::Node(YAML::NodeType::Undefined);
    for (const auto& r : resources) {
      if (!IsFunction(r.second)) continue;
      const std::string id = r.first.as<std::string>();
      if (const YAML::Node condition = r.second["Condition"]) {
        auto holds = resolve.Named(condition.as<std::string>(), id + ".Condition");
        if (!holds) return std::unexpected(holds.error());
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
      const YAML::Node code =
          property(r.second["Type"].as<std::string>() == "AWS::Lambda::Function" ? "Code" : "CodeUri");
      if (!code) return std::unexpected(Fault(where("CodeUri") + ": the function has no code"));
      const YAML::Node code_path = code.IsMap() && code["ZipFile"] ? YAML::Node(YAML::NodeType::Undefined) : code;
      if (!code_path || code_path.IsMap()) {
        return std::unexpected(
            Fault(where("CodeUri") + ": only a local folder or zip can run here, not an S3 location"));
      }
      auto uri = resolve.Value(code_path, where("CodeUri"));
      if (!uri) return std::unexpected(uri.error());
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
          std::erase_if(f.variables, [&](const auto& kv) { return kv.first == key; });
          f.variables.emplace_back(key, *value);
        }
      }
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
      out.push_back(std::move(f));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(Fault("the template " + path + " cannot be read as SAM writes it: " + e.what()));
  }
  return out;
}

}  // namespace local::config
