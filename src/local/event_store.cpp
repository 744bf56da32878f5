/*
 * Keeps queued events on disk as two files each: a .payload that Put writes and a .state that
 * Update replaces as the event changes. The .state file is what makes an event exist: Put writes
 * it last and Remove deletes it first, so an interruption in between leaves only a stray payload.
 * Load scans the folder, rebuilds the events whose two files are both there and deletes the
 * leftovers. It must therefore not overlap a Put, whose payload it would take for a stray.
 */
#include "local/event_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json.hpp"

namespace local {
namespace {

// The message ends with the text for errno as it stands at the call, which is why WriteDurably
// puts errno back after closing its file.
std::unexpected<Error> SystemFault(const std::string& what) {
  return std::unexpected(Error{ErrorKind::kSystem, what + ": " + std::strerror(errno)});
}

// One write may take only part of the data: if 4 of 10 bytes go, done becomes 4 and the next call
// offers the other 6. A result of 0 counts as a failure, so the loop cannot spin without progress.
bool WriteAll(int fd, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A rename or unlink changes the folder rather than the file, and may be lost in a power cut until
// the folder is flushed. This is best effort: a fault here is not reported to the caller.
void SyncFolder(const std::string& path) {
  const int fd = open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

std::string ReadAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  // Taken from the opened stream before the copy: an empty file makes the insertion below set a
  // failure bit on buf, but still counts as read, with an empty result.
  ok = static_cast<bool>(in);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Request ids are ours: lower-case hex and dashes. Nothing else names a file here.
bool IsRequestId(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// The keys have to match those ParseState looks for. The payload's size is not stored; Load takes
// it from the payload file.
std::string StateJson(const QueuedEvent& e) {
  std::string out = "{\"id\":";
  json::AppendString(out, e.id, json::Html::kRaw);
  out += ",\"traceId\":";
  json::AppendString(out, e.trace_id, json::Html::kRaw);
  out += ",\"acceptedMs\":" + std::to_string(e.accepted_ms) + ",\"attempts\":" + std::to_string(e.attempts) +
         ",\"dueMs\":" + std::to_string(e.due_ms) + ",\"condition\":";
  json::AppendString(out, e.condition, json::Html::kRaw);
  out += ",\"depth\":" + std::to_string(e.depth);
  out += std::string(",\"functionError\":") + (e.function_error ? "true" : "false") + ",\"response\":";
  json::AppendString(out, e.response, json::Html::kRaw);
  out += '}';
  return out;
}

std::expected<QueuedEvent, json::Error> ParseState(std::string_view text) {
  auto d = json::Open(text, json::Extent::kWholeDocument);
  if (!d) return std::unexpected(d.error());
  QueuedEvent e;
  std::int64_t attempts = 0, depth = 0;
  if (d->Object({}, "state")) {
    for (std::string_view key; d->NextKey(key);) {
      if (key == "id") {
        d->Text(e.id, "id");
      } else if (key == "traceId") {
        d->Text(e.trace_id, "traceId");
      } else if (key == "acceptedMs") {
        d->Int(e.accepted_ms, "acceptedMs");
      } else if (key == "attempts") {
        d->Int(attempts, "attempts");
      } else if (key == "dueMs") {
        d->Int(e.due_ms, "dueMs");
      } else if (key == "depth") {
        d->Int(depth, "depth");
      } else if (key == "condition") {
        d->Text(e.condition, "condition");
      } else if (key == "functionError") {
        d->Bool(e.function_error, "functionError");
      } else if (key == "response") {
        d->Text(e.response, "response");
      } else {
        // An unknown key is passed over, so a state file with extra fields still loads.
        d->Skip();
      }
    }
  }
  if (d->mismatch()) return std::unexpected(*d->mismatch());
  // Both counts are read as 64-bit and brought into 0 to 100 before narrowing to int: a stored 250
  // becomes 100, and -3 becomes 0.
  e.attempts = static_cast<int>(std::clamp<std::int64_t>(attempts, 0, 100));
  e.depth = static_cast<int>(std::clamp<std::int64_t>(depth, 0, 100));
  return e;
}

}  // namespace

std::expected<void, Error> WriteDurably(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemFault("cannot write " + tmp);
  // The data is flushed before the rename; otherwise the new name could reach the disk ahead of
  // the contents, and a crash would leave a short or empty file under it.
  const bool written = WriteAll(fd, data) && fsync(fd) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return SystemFault("cannot write " + path);
  }
  SyncFolder(path);
  return {};
}

std::expected<EventStore, Error> EventStore::Open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/queue", ec);
  if (ec) return std::unexpected(Error{ErrorKind::kSystem, "cannot make " + dir + "/queue: " + ec.message()});
  return EventStore(dir + "/queue");
}

std::expected<void, Error> EventStore::Put(const QueuedEvent& event, std::string_view payload) const {
  // If this fails, no state is written, so the event is not queued.
  if (auto written = WriteDurably(dir_ + "/" + event.id + ".payload", payload); !written) return written;
  return Update(event);
}

// Replaces the state as a whole and leaves the payload alone, so recording another attempt costs
// one small file.
std::expected<void, Error> EventStore::Update(const QueuedEvent& event) const {
  return WriteDurably(dir_ + "/" + event.id + ".state", StateJson(event));
}

std::expected<std::string, Error> EventStore::Payload(const std::string& id) const {
  bool ok = false;
  std::string payload = ReadAll(dir_ + "/" + id + ".payload", ok);
  if (!ok) return std::unexpected(Error{ErrorKind::kSystem, "the payload of " + id + " is gone"});
  return payload;
}

std::expected<QueuedEvent, Error> EventStore::State(const std::string& id) const {
  bool ok = false;
  const std::string text = ReadAll(dir_ + "/" + id + ".state", ok);
  // A file that cannot be opened and one that cannot be parsed end in the same error; the parser's
  // detail is dropped.
  auto event = ok ? ParseState(text) : std::expected<QueuedEvent, json::Error>(std::unexpected(json::Error{}));
  if (!event) return std::unexpected(Error{ErrorKind::kSystem, "the state of " + id + " cannot be read"});
  return *event;
}

void EventStore::Remove(const std::string& id) const {
  // The state first: a payload left alone is swept up by Load.
  unlink((dir_ + "/" + id + ".state").c_str());
  unlink((dir_ + "/" + id + ".payload").c_str());
  // Only the parent of this path is used, so one flush covers both unlinks.
  SyncFolder(dir_ + "/" + id + ".state");
}

std::vector<QueuedEvent> EventStore::Load() const {
  std::vector<QueuedEvent> events;
  std::vector<std::string> names;
  if (DIR* d = opendir(dir_.c_str())) {
    while (const dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
    closedir(d);
  }
  // The names were all gathered first, so the deletions below do not disturb a directory scan in
  // progress.
  for (const std::string& name : names) {
    const std::string path = dir_ + "/" + name;
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    if (name.ends_with(".tmp")) {
      unlink(path.c_str());
      continue;
    }
    if (!name.ends_with(".state") || !IsRequestId(stem)) continue;
    bool ok = false;
    const std::string text = ReadAll(path, ok);
    std::expected<QueuedEvent, json::Error> event = std::unexpected(json::Error{json::ErrorKind::kEof, "EOF"});
    if (ok) event = ParseState(text);
    struct stat st {};
    const bool has_payload = stat((dir_ + "/" + std::string(stem) + ".payload").c_str(), &st) == 0;
    // The id inside must equal the file's name, since later calls build their paths from the id.
    // An event failing any of these tests is deleted, not reported.
    if (!event || event->id != stem || !has_payload) {
      Remove(std::string(stem));
      continue;
    }
    event->payload_size = static_cast<std::size_t>(st.st_size);
    events.push_back(std::move(*event));
  }
  // Payloads whose state never made it to disk were never accepted.
  for (const std::string& name : names) {
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    if (name.ends_with(".payload") &&
        std::none_of(events.begin(), events.end(), [&](const auto& e) { return e.id == stem; })) {
      unlink((dir_ + "/" + name).c_str());
    }
  }
  // Oldest first; events accepted in the same millisecond come in no particular order.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.accepted_ms < b.accepted_ms; });
  return events;
}

}  // namespace local
