/*
 * Turns a request into the identity and event an authorizer function needs, then turns its answer
 * text into a Decision. IdentityOf yields nothing when a required source is absent, so there is
 * then no identity to build an event or cache key from. Decide judges an answer against one ARN,
 * using ArnMatches for policy resources. DecisionCache holds answer texts and not Decisions, so a
 * kept answer can be judged again for a different ARN. The cache is the only lasting state here,
 * guarded by its own mutex; the other functions work on their arguments alone.
 */
#include "local/gateway/authorizer.hpp"

#include <regex.h>

#include <algorithm>

#include "http/message.hpp"
#include "json/json.hpp"
#include "local/gateway/proxy_event.hpp"

namespace local::gateway {
namespace {

// The members of a JSON object as they stand, or of a value a front passes on.
std::string ContextOf(json::Decoder& d) {
  // The result is always a complete object: when Object returns false the loop is skipped and "{}"
  // is written.
  json::Writer w;
  w.BeginObject();
  if (d.Object("context", "object")) {
    std::string_view key;
    while (d.NextKey(key)) {
      const std::string name(key);
      switch (d.Peek()) {
        case json::Kind::kString: {
          std::string v;
          d.Text(v, name);
          w.Key(name).String(v);
          break;
        }
        case json::Kind::kBool: {
          bool b = false;
          d.Bool(b, name);
          w.Key(name).Bool(b);
          break;
        }
        case json::Kind::kNumber: {
          double v = 0;
          d.Double(v, name);
          // A whole number is written as an integer, so 3.0 goes out as 3; 3.5 becomes 3 when
          // cast, differs, and is written through Fixed with 6 decimals.
          if (v == static_cast<double>(static_cast<std::int64_t>(v))) {
            w.Key(name).Int(static_cast<std::int64_t>(v));
          } else {
            w.Key(name).Fixed(v, 6);
          }
          break;
        }
        default:
          // API Gateway passes only strings, numbers and truth values on.
          d.Skip();
      }
    }
  }
  w.EndObject();
  return w.Take();
}

// A statement's Action or Resource: one text or a list.
std::vector<std::string> OneOrMany(json::Decoder& d, std::string_view field) {
  std::vector<std::string> out;
  if (d.Peek() == json::Kind::kString) {
    d.Text(out.emplace_back(), field);
  } else {
    d.TextList(out, field);
  }
  return out;
}

// True when at least one action covers invoking the API. An empty list gives false, so a statement
// without an Action neither allows nor denies.
bool Invokes(const std::vector<std::string>& actions) {
  return std::any_of(actions.begin(), actions.end(), [](const std::string& a) {
    return a == "*" || a == "execute-api:*" || http::EqualsIgnoreCase(a, "execute-api:Invoke");
  });
}

}  // namespace

// Values come out as headers, then query strings, then stage variables, whatever their order in
// the request. An authorizer that names no sources gets an empty list, which differs from the
// nullopt of a missing value.
std::optional<std::vector<std::string>> IdentityOf(const Authorizer& a, const Fields& headers, std::string_view query,
                                                   const std::map<std::string, std::string>& stage_variables) {
  std::vector<std::string> out;
  for (const std::string& h : a.headers) {
    const auto v = http::FindField(headers, h);
    if (!v || v->empty()) return std::nullopt;
    out.emplace_back(*v);
  }
  if (!a.query_strings.empty()) {
    const auto pairs = QueryPairs(query);
    for (const std::string& q : a.query_strings) {
      // The search runs from the end, so a repeated query string counts with its last value: for
      // a=1&a=2 the identity holds 2. If that last value is empty the identity is refused, even
      // when an earlier one is not.
      const auto it = std::find_if(pairs.rbegin(), pairs.rend(), [&](const auto& p) { return p.first == q; });
      if (it == pairs.rend() || it->second.empty()) return std::nullopt;
      out.push_back(it->second);
    }
  }
  for (const std::string& s : a.stage_variables) {
    const auto it = stage_variables.find(s);
    if (it == stage_variables.end() || it->second.empty()) return std::nullopt;
    out.push_back(it->second);
  }
  if (a.token && !a.validation.empty() && !out.empty()) {
    // The whole token must match, as an extended POSIX expression; one that does not compile
    // lets no token through.
    regex_t compiled;
    // The parentheses keep the anchors around the whole expression: with a|b, "^a|b$" would also
    // accept "ax", while "^(a|b)$" accepts only "a" or "b".
    if (regcomp(&compiled, ("^(" + a.validation + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return std::nullopt;
    const bool matches = regexec(&compiled, out.front().c_str(), 0, nullptr, 0) == 0;
    // Freed before the result is looked at, so both outcomes release the compiled expression.
    regfree(&compiled);
    if (!matches) return std::nullopt;
  }
  return out;
}

// Only one leading slash is dropped: "/pets/1" with GET ends in "GET/pets/1", and "/" ends in
// "GET/".
std::string ExecuteApiArn(std::string_view region, std::string_view account, std::string_view api_id,
                          std::string_view stage, std::string_view method, std::string_view path) {
  std::string arn = "arn:aws:execute-api:";
  arn.append(region).append(":").append(account).append(":").append(api_id).append("/").append(stage).append("/");
  arn.append(method).append("/").append(path.starts_with('/') ? path.substr(1) : path);
  return arn;
}

std::string TokenEvent(std::string_view token, std::string_view method_arn) {
  json::Writer w;
  w.BeginObject().Key("type").String("TOKEN").Key("authorizationToken").String(token);
  w.Key("methodArn").String(method_arn).EndObject();
  return w.Take();
}

std::string RequestEvent(std::string_view proxy_event, bool v2, std::string_view arn,
                         const std::vector<std::string>& identity) {
  json::Writer w;
  w.BeginObject();
  if (v2) w.Key("version").String("2.0");
  w.Key("type").String("REQUEST").Key(v2 ? "routeArn" : "methodArn").String(arn);
  if (v2) {
    w.Key("identitySource").BeginArray();
    for (const std::string& i : identity) w.String(i);
    w.EndArray();
  }
  // The object is deliberately left open here; the closing brace comes from the end of the proxy
  // event. That event must therefore start with its brace and have a member to follow the comma
  // added below.
  std::string out = w.Take();
  // The proxy event's own members follow (an object, written by this room's writer); its
  // "version" is the one already there.
  std::string_view rest = proxy_event.substr(1);
  // 16 is the length of the matched text, comma included, so the version is not written twice.
  if (v2 && rest.starts_with(R"("version":"2.0",)")) rest.remove_prefix(16);
  out.append(",").append(rest);
  return out;
}

bool ArnMatches(std::string_view pattern, std::string_view arn) {
  // Iterative glob: the last '*' seen is where a failed match goes back to.
  std::size_t p = 0, a = 0, star = std::string_view::npos, mark = 0;
  while (a < arn.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == arn[a])) {
      ++p;
      ++a;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = a;
    } else if (star != std::string_view::npos) {
      // The last '*' takes one more character and matching resumes just after it. For "a*c"
      // against "abcbc", 'c' is tried at index 1, then at 2, where it matches with text left over,
      // then at 3 and at 4, where both end together.
      p = star + 1;
      a = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match nothing, but any other leftover pattern means the ARN was too short.
  return p == pattern.size();
}

// The verdict starts as kMalformed, so every early return that sets only `why` reports a malformed
// answer.
Decision Decide(std::string_view answer, bool simple, std::string_view arn) {
  Decision out;
  auto opened = json::Open(answer, json::Extent::kWholeDocument);
  if (!opened || opened->Peek() != json::Kind::kObject) {
    out.why = "the authorizer's answer is not a JSON object";
    return out;
  }
  json::Decoder& d = *opened;
  (void)d.Object("", "object");
  std::optional<bool> authorized;
  bool has_policy = false, allowed = false, denied = false;
  out.context = "{}";
  std::string_view key;
  while (d.NextKey(key)) {
    if (key == "isAuthorized") {
      bool b = false;
      if (d.Peek() != json::Kind::kBool) {
        // A value of another kind is passed over as if the member were absent, so a simple answer
        // with "isAuthorized": "true" ends as kMalformed.
        d.Skip();
        continue;
      }
      d.Bool(b, "isAuthorized");
      authorized = b;
    } else if (key == "principalId") {
      if (d.Peek() == json::Kind::kString) {
        d.Text(out.principal, "principalId");
      } else {
        d.Skip();
      }
    } else if (key == "context") {
      out.context = ContextOf(d);
    } else if (key == "policyDocument") {
      if (!d.Object("policyDocument", "object")) continue;
      std::string_view member;
      while (d.NextKey(member)) {
        if (member != "Statement") {
          d.Skip();
          continue;
        }
        has_policy = true;
        // One statement or a list of them.
        const auto statement = [&] {
          std::string effect;
          std::vector<std::string> actions, resources;
          std::string_view field;
          while (d.NextKey(field)) {
            if (field == "Effect" && d.Peek() == json::Kind::kString) {
              d.Text(effect, "Effect");
            } else if (field == "Action") {
              actions = OneOrMany(d, "Action");
            } else if (field == "Resource") {
              resources = OneOrMany(d, "Resource");
            } else {
              d.Skip();
            }
          }
          // Evaluated only after the statement's last field, since Effect, Action and Resource may
          // come in any order. One matching resource is enough.
          const bool matches = Invokes(actions) && std::any_of(resources.begin(), resources.end(), [&](const std::string& r) {
                                 return ArnMatches(r, arn);
                               });
          if (matches && effect == "Deny") denied = true;
          if (matches && effect == "Allow") allowed = true;
        };
        if (d.Peek() == json::Kind::kArray) {
          if (!d.Array("Statement", "list")) continue;
          while (d.NextItem()) {
            if (d.Object("Statement", "object")) statement();
          }
        } else if (d.Object("Statement", "object")) {
          statement();
        }
      }
    } else {
      d.Skip();
    }
  }
  // Checked once after the whole read and before any verdict, so a mismatch the decoder recorded
  // outweighs an Allow already seen.
  if (d.mismatch()) {
    out.why = "the authorizer's answer is malformed: " + d.mismatch()->message;
    return out;
  }
  if (simple) {
    if (!authorized) {
      out.why = "the authorizer's simple answer has no isAuthorized";
      return out;
    }
    out.verdict = *authorized ? Verdict::kAllow : Verdict::kDeny;
    if (!*authorized) out.why = "the authorizer said isAuthorized false";
    return out;
  }
  if (!has_policy) {
    out.why = "the authorizer's answer has no policyDocument";
    return out;
  }
  // Both flags gather over all statements, so a matching Deny wins wherever it stands in the list.
  // With neither set, an empty Statement list included, the result is kNotAllowed.
  out.verdict = denied ? Verdict::kDeny : allowed ? Verdict::kAllow : Verdict::kNotAllowed;
  if (denied) out.why = "the authorizer's policy denies " + std::string(arn);
  if (!denied && !allowed) out.why = "the authorizer's policy does not allow " + std::string(arn);
  return out;
}

std::optional<std::string> DecisionCache::Find(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry ends at the very instant of `until`, so one kept with a ttl of 0 is not found even at
  // the same `now`.
  if (it->second.until <= now) {
    // The list node goes first because its iterator lives in the map entry. Both containers must
    // always hold the same keys.
    order_.erase(it->second.place);
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.answer;
}

void DecisionCache::Keep(const std::string& key, std::string answer, std::chrono::seconds ttl, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Removing the old entry first means that renewing a key in a full cache pushes out no other,
  // and the key moves to the newest place. Find does not reorder, so age counts from the last
  // Keep.
  if (const auto it = entries_.find(key); it != entries_.end()) {
    order_.erase(it->second.place);
    entries_.erase(it);
  }
  while (entries_.size() >= kEntries) {
    // The key is read from the front of the list, so the map entry must go before the pop. At 4096
    // entries one leaves, and the new one brings the count back to 4096.
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  // The iterator points at the node just pushed; list iterators stay valid while other nodes come
  // and go, so it can be stored.
  entries_.emplace(key, Entry{std::move(answer), now + ttl, std::prev(order_.end())});
}

}  // namespace local::gateway
