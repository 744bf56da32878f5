/*
 * Turns a target ARN into a file name and keeps that target's records as lines in the file. Open
 * makes the directory and must succeed before there is an object to append to or search. Append
 * and Holds both get their path through TargetFileName, so a record is looked for where it was
 * written, and they share one mutex, so a search doesn't meet a line half written by the same
 * object.
 */
#include "local/destinations.hpp"

#include "local/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace local {
namespace {

// With no slash allowed and "." and ".." refused, the name can't lead out of the directory. The
// limit of 200 leaves room for the service in front and ".jsonl" behind within the usual 255 bytes
// of a file name.
bool PlainName(std::string_view s) {
  return !s.empty() && s.size() <= 200 && s != "." && s != ".." && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

std::expected<std::string, Error> TargetFileName(std::string_view arn) {
  const auto bad = [&] {
    return std::unexpected(Error{ErrorKind::kUsage, "\"" + std::string(arn.substr(0, 200)) +
                                                        "\" is not an SQS, SNS, EventBridge, S3 or Lambda ARN"});
  };
  // arn:PARTITION:SERVICE:REGION:ACCOUNT:RESOURCE (RFC-less, as AWS documents ARNs).
  std::array<std::string_view, 5> fields;
  std::string_view rest = arn;
  // Cuts off the first five fields and leaves the resource with its own colons:
  // arn:aws:lambda:us-east-1:1:function:f:3 leaves "function:f:3", which ends as lambda-f.jsonl.
  // Empty fields pass, as S3 needs: arn:aws:s3:::logs gives s3-logs.jsonl.
  for (std::string_view& field : fields) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return bad();
    field = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  const std::string_view service = fields[2];
  if (fields[0] != "arn") return bad();
  std::string_view resource = rest;
  if (service == "lambda") {
    if (!resource.starts_with("function:")) return bad();
    resource.remove_prefix(9);
    // Without a colon find gives npos, and substr then keeps the whole name.
    resource = resource.substr(0, resource.find(':'));  // without a qualifier
  } else if (service == "events") {
    if (!resource.starts_with("event-bus/")) return bad();
    resource.remove_prefix(10);
  } else if (service != "sqs" && service != "sns" && service != "s3") {
    return bad();
  }
  if (!PlainName(resource)) return bad();
  return std::string(service) + "-" + std::string(resource) + ".jsonl";
}

std::expected<Destinations, Error> Destinations::Open(const std::string& dir) {
  std::error_code ec;
  // A directory that exists already is no error, so a restart finds its earlier files again.
  std::filesystem::create_directories(dir + "/destinations", ec);
  if (ec) return std::unexpected(Error{ErrorKind::kSystem, "cannot make " + dir + "/destinations: " + ec.message()});
  return Destinations(dir + "/destinations");
}

std::expected<void, Error> Destinations::Append(std::string_view arn, std::string_view line) {
  auto name = TargetFileName(arn);
  if (!name) return std::unexpected(name.error());
  const std::string path = dir_ + "/" + *name;
  std::string whole(line);
  whole += '\n';
  std::lock_guard lock(mu_);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error{ErrorKind::kSystem, "cannot open " + path + ": " + std::strerror(errno)});
  // One write of the whole line, under the lock, then flushed before the event counts as done.
  bool ok = WriteAll(fd, whole);
  ok = ok && fsync(fd) == 0;
  // Saved before close, which may set errno itself and so replace the reason the write or fsync
  // failed.
  const int err = errno;
  close(fd);
  if (!ok) return std::unexpected(Error{ErrorKind::kSystem, "cannot write " + path + ": " + std::strerror(err)});
  return {};
}

bool Destinations::Holds(std::string_view arn, std::string_view needle) {
  auto name = TargetFileName(arn);
  if (!name) return false;
  std::lock_guard lock(mu_);
  // A target with no file yet gives a stream that reads no lines, so the answer is false, as it is
  // for an ARN that TargetFileName refuses.
  std::ifstream in(dir_ + "/" + *name);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace local
