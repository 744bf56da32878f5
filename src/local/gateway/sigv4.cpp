/*
 * Makes and checks the Authorization field of AWS Signature Version 4. Both ways go through
 * StringToSign, which rebuilds the canonical request and hashes it, and Signature, which derives a
 * key from the secret and signs that text, so signer and checker can differ only through their
 * input. Sign lists the fields it was given; CheckSignature takes the list, the scope and the date
 * from the request, refuses at the first thing that is wrong, and works out the signature last.
 * Nothing is kept between calls.
 */
#include "local/gateway/sigv4.hpp"

#include <nettle/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "local/core/encoding.hpp"
#include "local/core/sha256.hpp"
#include "local/gateway/proxy_event.hpp"
#include "unicode/unicode.hpp"

namespace local::gateway {
namespace {

using Digest = std::array<std::uint8_t, 32>;

std::string Hex(const Digest& d) {
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : d) {
    out.push_back(unicode::kHexLower[b >> 4]);
    out.push_back(unicode::kHexLower[b & 15]);
  }
  return out;
}

std::string HexSha256(std::string_view text) {
  core::Sha256 h;
  h.Update(text);
  return Hex(h.Final());
}

Digest Hmac(std::string_view key, std::string_view text) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  Digest out{};
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// Borrows the digest's raw bytes, not its hex form, so the digest has to outlive the view;
// Signature keeps each key in a named local for this.
std::string_view View(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// RFC 3986 section 2.3's unreserved characters stay; every other byte is %XX, '/' too
// unless `slash`.
std::string Encode(std::string_view text, bool slash) {
  std::string out;
  for (const char c : text) {
    // Plain char may be signed; as unsigned, a byte such as 0xC3 splits into 12 and 3 and comes
    // out as "%C3".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (slash && c == '/')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(unicode::kHexUpper[u >> 4]);
      out.push_back(unicode::kHexUpper[u & 15]);
    }
  }
  return out;
}

// The query's pairs, decoded and encoded again, sorted by name and then value.
std::string CanonicalQuery(std::string_view query) {
  auto pairs = QueryPairs(query);
  for (auto& [k, v] : pairs) {
    k = Encode(k, false);
    v = Encode(v, false);
  }
  // Sorted after encoding, since the order is that of the encoded bytes: "a-" comes before "a/" as
  // plain text, but "a%2F" comes before "a-". A key with no value still gets its '=': "b=2&a"
  // gives "a=&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) out.append(out.empty() ? "" : "&").append(k).append("=").append(v);
  return out;
}

// A field's value as it is signed: trimmed, and each run of spaces inside one space.
std::string Trimmed(std::string_view value) {
  std::string out;
  bool space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      // A space counts only once something has been written, and goes out only when another
      // character follows, so both ends are trimmed: "  a   b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The string to sign of a request whose signed fields are `signed_headers` (lower case,
// ';'-separated, as the Authorization field lists them).
std::string StringToSign(const Signed& r, std::string_view signed_headers, std::string_view amz_date,
                         std::string_view scope) {
  std::string canonical;
  canonical.append(r.method).append("\n");
  // The path as it came, encoded once more (all services but S3 sign it so).
  canonical.append(Encode(r.path.empty() ? "/" : r.path, true)).append("\n");
  canonical.append(CanonicalQuery(r.query)).append("\n");
  for (std::size_t at = 0; at < signed_headers.size();) {
    const std::size_t semi = std::min(signed_headers.find(';', at), signed_headers.size());
    const std::string_view name = signed_headers.substr(at, semi - at);
    at = semi + 1;
    std::string values;
    for (const auto& [n, v] : r.headers) {
      // A field sent more than once gives one line, its values joined by ',' in the order they
      // came; a listed field that the request lacks gives a line with no value.
      if (http::EqualsIgnoreCase(n, name)) values.append(values.empty() ? "" : ",").append(Trimmed(v));
    }
    canonical.append(name).append(":").append(values).append("\n");
  }
  canonical.append("\n").append(signed_headers).append("\n");
  const auto content = http::FindField(r.headers, "X-Amz-Content-Sha256");
  canonical.append(content && *content != "UNSIGNED-PAYLOAD" ? std::string(*content) : HexSha256(r.body));
  return "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + std::string(scope) + "\n" + HexSha256(canonical);
}

std::string Signature(const Credentials& c, std::string_view day, std::string_view region, std::string_view service,
                      std::string_view to_sign) {
  // Each HMAC's raw digest is the key of the next, in the order day, region, service and a fixed
  // last word, so the signing key is good only for that day, region and service. Another order
  // would give another key.
  const Digest k_date = Hmac("AWS4" + c.secret_key, day);
  const Digest k_region = Hmac(View(k_date), region);
  const Digest k_service = Hmac(View(k_region), service);
  const Digest k_signing = Hmac(View(k_service), "aws4_request");
  return Hex(Hmac(View(k_signing), to_sign));
}

// The value of `name=` in an Authorization field's parameters, up to the next ',' or the end.
std::string_view Parameter(std::string_view field, std::string_view name) {
  for (std::size_t at = 0; at < field.size();) {
    while (at < field.size() && (field[at] == ' ' || field[at] == ',')) ++at;
    const std::size_t end = std::min(field.find(',', at), field.size());
    const std::string_view part = field.substr(at, end - at);
    // The size test comes first so that part[name.size()] exists, and the '=' must follow at once,
    // so a longer name that begins with `name` is not taken.
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    at = end;
  }
  return {};
}

// X-Amz-Date, "20270102T235959Z", as a time; none when it is not one.
std::optional<std::chrono::system_clock::time_point> AmzTime(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  std::tm t{};
  const auto digits = [&](std::size_t at, std::size_t n, int& into) {
    into = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      into = into * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0;
  if (!digits(0, 4, year) || !digits(4, 2, month) || !digits(6, 2, t.tm_mday) || !digits(9, 2, t.tm_hour) ||
      !digits(11, 2, t.tm_min) || !digits(13, 2, t.tm_sec)) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0: 2027 becomes 127 and January 0.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  const std::time_t seconds = timegm(&t);
  if (seconds < 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

std::string Sign(const Signed& request, const Credentials& credentials, std::string_view region,
                 std::string_view service, std::string_view amz_date) {
  std::vector<std::string> names;
  for (const auto& [n, v] : request.headers) {
    std::string name = http::Lowered(n);
    // A field that repeats is listed once, since StringToSign gathers its values under the one
    // name. Host and X-Amz-Date give "host;x-amz-date".
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::string signed_headers;
  for (const std::string& n : names) signed_headers.append(signed_headers.empty() ? "" : ";").append(n);
  // amz_date is signed as passed and is not added to the fields; for CheckSignature to agree, the
  // request has to carry the same text as its X-Amz-Date.
  const std::string day(amz_date.substr(0, 8));
  const std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string signature =
      Signature(credentials, day, region, service, StringToSign(request, signed_headers, amz_date, scope));
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope + ", SignedHeaders=" + signed_headers +
         ", Signature=" + signature;
}

std::string CheckSignature(const Signed& request, const Credentials& credentials, std::string_view region,
                           std::string_view service, std::chrono::system_clock::time_point now) {
  // Without this, an empty access key would equal the one in a Credential that begins with '/'.
  if (credentials.access_key.empty() || credentials.secret_key.empty()) {
    return "the service was given no credentials to check signatures with (AWS_ACCESS_KEY_ID, "
           "AWS_SECRET_ACCESS_KEY)";
  }
  const std::string_view field = http::FindField(request.headers, "Authorization").value_or("");
  constexpr std::string_view kScheme = "AWS4-HMAC-SHA256 ";
  if (!field.starts_with(kScheme)) return "the request is not signed (no AWS4-HMAC-SHA256 Authorization)";
  const std::string_view params = field.substr(kScheme.size());
  const std::string_view credential = Parameter(params, "Credential");
  const std::string_view signed_headers = Parameter(params, "SignedHeaders");
  const std::string_view signature = Parameter(params, "Signature");
  if (credential.empty() || signed_headers.empty() || signature.empty()) return "the Authorization field is malformed";
  const std::size_t slash = credential.find('/');
  if (slash == std::string_view::npos) return "the Authorization field's Credential is malformed";
  if (credential.substr(0, slash) != credentials.access_key) return "the request is signed with another access key";
  const std::string_view scope = credential.substr(slash + 1);
  const std::string_view amz_date = http::FindField(request.headers, "X-Amz-Date").value_or("");
  const auto when = AmzTime(amz_date);
  if (!when) return "the request has no X-Amz-Date of the form 20270102T235959Z";
  if (*when < now - std::chrono::minutes(15) || *when > now + std::chrono::minutes(15)) {
    return "the signature's X-Amz-Date is more than 15 minutes from now";
  }
  // The day comes from X-Amz-Date, so a Credential whose scope names another day, region or
  // service is refused here with both scopes told, not as a plain mismatch.
  const std::string expected_scope =
      std::string(amz_date.substr(0, 8)) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  if (scope != expected_scope) return "the signature's scope is " + std::string(scope) + ", not " + expected_scope;
  // Host and X-Amz-Date are in every signature.
  const std::string list = ";" + std::string(signed_headers) + ";";
  if (list.find(";host;") == std::string::npos) return "the signature does not cover the Host field";
  if (!credentials.session_token.empty() &&
      http::FindField(request.headers, "X-Amz-Security-Token").value_or("") != credentials.session_token) {
    return "the request does not carry the session token the service was given";
  }
  const std::string want = Signature(credentials, amz_date.substr(0, 8), region, service,
                                     StringToSign(request, signed_headers, amz_date, scope));
  // Compared in constant time: how much of it matched is not told by when the answer comes.
  unsigned char differ = want.size() == signature.size() ? 0 : 1;
  // Lengths that differ have already set `differ`; the loop stops at the shorter so that neither
  // is read past its end.
  for (std::size_t i = 0; i < std::min(want.size(), signature.size()); ++i) {
    differ |= static_cast<unsigned char>(want[i] ^ signature[i]);
  }
  return differ == 0 ? "" : "the signature does not match";
}

}  // namespace local::gateway
