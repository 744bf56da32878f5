/*
 * Checks a caller's ARN field by field and turns it into the name of a .jsonl file. TargetFileName
 * splits off five fields as views into the caller's text, then narrows the resource to the bare
 * name that PlainName judges; Region and Account apply to the services other than S3. The file
 * name is built last, from the whole ARN, so every part of it has been checked by then.
 */
#include "local/core/arn.hpp"

#include <algorithm>
#include <array>

namespace local::core {
namespace {

// Letters and digits are compared as ASCII ranges, so the locale has no say. "." and ".." are
// refused by name, since their characters alone would pass.
bool PlainName(std::string_view s) {
  return !s.empty() && s.size() <= 200 && s != "." && s != ".." && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool Region(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool Account(std::string_view s) {
  return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<std::string, Error> TargetFileName(std::string_view arn) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(
        Error{ErrorKind::kUsage, "\"" + std::string(arn.substr(0, 200)) +
                                     "\" is not an SQS, SNS, EventBridge, S3 or Lambda ARN: " + std::string(why)});
  };
  // arn:PARTITION:SERVICE:REGION:ACCOUNT:RESOURCE, as AWS documents ARNs.
  std::array<std::string_view, 5> fields;
  std::string_view rest = arn;
  // Five colons are needed. Whatever follows the fifth stays in `rest`, further colons included:
  // arn:aws:lambda:eu-west-1:123456789012:function:f:7 leaves function:f:7.
  for (std::string_view& field : fields) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return bad("it has fewer than six fields");
    field = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  const std::string_view partition = fields[1], service = fields[2], region = fields[3], account = fields[4];
  if (fields[0] != "arn") return bad("it does not start with arn:");
  if (partition != "aws" && partition != "aws-cn" && partition != "aws-us-gov") return bad("unknown partition");
  std::string_view resource = rest;
  if (service == "s3") {
    // A bucket's ARN names no region and no account.
    if (!region.empty() || !account.empty()) return bad("a bucket's ARN has no region or account");
  } else if (!Region(region) || !Account(account)) {
    return bad("it needs a region and a 12-digit account");
  }
  if (service == "lambda") {
    if (!resource.starts_with("function:")) return bad("not a function");
    resource.remove_prefix(9);
    const std::size_t colon = resource.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view qualifier = resource.substr(colon + 1);
      // $LATEST is let through by name because PlainName admits no '$'; an empty qualifier, as in
      // function:f:, is refused.
      if (qualifier != "$LATEST" && !PlainName(qualifier)) return bad("bad qualifier");
      resource = resource.substr(0, colon);
    }
  } else if (service == "events") {
    if (!resource.starts_with("event-bus/")) return bad("not an event bus");
    resource.remove_prefix(10);
  } else if (service != "sqs" && service != "sns" && service != "s3") {
    return bad("unknown service");
  }
  if (!PlainName(resource)) return bad("the resource is not a plain name");
  // The whole ARN, so no two targets share a file; '/' and '%' escaped, which leaves one
  // file name for each ARN and no two ARNs with the same name.
  std::string name;
  // The only '/' that passes the checks follows event-bus, so event-bus/orders becomes
  // event-bus%2Forders. A Lambda qualifier is kept, which gives f and f:7 separate files.
  for (const char c : arn) {
    if (c == '/') {
      name += "%2F";
    } else if (c == '%') {
      name += "%25";
    } else {
      name += c;
    }
  }
  return name + ".jsonl";
}

}  // namespace local::core
