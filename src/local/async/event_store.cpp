/*
 * Keeps the queue's events under DIR/queue: payloads in an EventLog, and how far each event has
 * come in a state file of its own, in one of sixteen folders chosen by the id's first hex digit.
 * Put writes to the log alone, and a state file appears with the first Update. Load joins the two
 * again at a start, and has to run before Put because it also makes the log ready for writing.
 * Events whose payload is a file beside their state, not in the log, are still read and removed.
 * Remove may put off its flushes, which Sync then makes up for.
 */
#include "local/async/event_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "json/fields.hpp"
#include "json/json.hpp"
#include "local/core/files.hpp"
#include "local/core/identity.hpp"

namespace local::async {
namespace {

// A digit's position is also its folder's bit in unsynced_.
constexpr std::string_view kHex = "0123456789abcdef";

// The folder of the events whose ids begin with `digit`.
std::string Shard(const std::string& dir, char digit) { return dir + "/" + digit; }

// Which of the folders an id's files are in: its first hex digit's.
std::size_t ShardOf(std::string_view id) {
  // 'a' gives 10. An empty id, or one that starts with anything but a lowercase hex digit, gets
  // folder 0, so the result can index kHex.
  const std::size_t at = id.empty() ? std::string_view::npos : kHex.find(id.front());
  return at == std::string_view::npos ? 0 : at;
}

// "logged" is written just when true; ParseState takes its absence to mean that the payload is in
// a file.
std::string StateJson(const QueuedEvent& e, bool logged) {
  json::Writer w;
  w.BeginObject().Key("id").String(e.id).Key("traceId").String(e.trace_id);
  w.Key("acceptedMs").Int(e.accepted_ms).Key("attempts").Int(e.attempts).Key("dueMs").Int(e.due_ms);
  w.Key("condition").String(e.condition).Key("depth").Int(e.depth).Key("written").Int(e.written);
  w.Key("functionError").Bool(e.function_error).Key("response").String(e.response);
  // Its payload is in the log, not in a file beside it.
  if (logged) w.Key("logged").Bool(true);
  return w.EndObject().Take();
}

// A state and whether its payload is in the log.
std::expected<std::pair<QueuedEvent, bool>, json::Error> ParseState(std::string_view text) {
  struct State {
    std::optional<std::string> id, trace_id, condition, response;
    std::optional<std::int64_t> accepted_ms, attempts, due_ms, depth, written;
    std::optional<bool> function_error, logged;
  } s;
  static constexpr json::Field<State> kRows[] = {
      {"id", &State::id},         {"traceId", &State::trace_id},     {"acceptedMs", &State::accepted_ms},
      {"attempts", &State::attempts}, {"dueMs", &State::due_ms},     {"depth", &State::depth},
      {"written", &State::written}, {"condition", &State::condition}, {"functionError", &State::function_error},
      {"response", &State::response}, {"logged", &State::logged}};
  // A field that is absent leaves its optional empty and gets a default below. An absent id
  // becomes "", which Load then finds different from the file's name.
  if (auto fault = json::ReadObject<State>(text, "state", kRows, {}, s)) return std::unexpected(*fault);
  QueuedEvent e;
  e.id = s.id.value_or("");
  e.trace_id = s.trace_id.value_or("");
  e.accepted_ms = s.accepted_ms.value_or(0);
  e.due_ms = s.due_ms.value_or(0);
  e.condition = s.condition.value_or("");
  e.function_error = s.function_error.value_or(false);
  e.response = s.response.value_or("");
  // Clamped while still 64 bits wide: an attempts value of 4294967297 becomes 100, where a bare
  // cast to int would make it 1.
  e.attempts = static_cast<int>(std::clamp<std::int64_t>(s.attempts.value_or(0), 0, 100));
  e.depth = static_cast<int>(std::clamp<std::int64_t>(s.depth.value_or(0), 0, 100));
  // Bits other than these two are dropped.
  e.written = static_cast<int>(s.written.value_or(0) & (kRecordWritten | kDeadLetterWritten));
  return std::pair(std::move(e), s.logged.value_or(false));
}

}  // namespace

std::expected<EventStore, core::Error> EventStore::Open(const std::string& dir) {
  const std::string queue = dir + "/queue";
  bool made = false;
  for (const char digit : kHex) {
    std::error_code ec;
    // The call stands before `|| made`, or the first folder made would keep the others from being
    // made.
    made = std::filesystem::create_directories(Shard(queue, digit), ec) || made;
    if (ec) return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot make " + queue + ": " + ec.message()});
  }
  // The folders themselves last across a crash before the first event is kept in them.
  if (made) {
    // The sixteen folders share one parent, so the path of one is enough to sync the names of all.
    core::SyncFolderOf(Shard(queue, '0'));
    core::SyncFolderOf(queue);
  }
  auto log = EventLog::Open(queue + "/log");
  if (!log) return std::unexpected(log.error());
  return EventStore(queue, std::move(*log));
}

// An id starting with "a3" and the suffix ".state" give DIR/queue/a/a3….state.
std::string EventStore::Path(std::string_view id, std::string_view suffix) const {
  return Shard(dir_, kHex[ShardOf(id)]) + "/" + std::string(id) + std::string(suffix);
}

// No state file is written: for an event without one, Load takes no attempts and a due time equal
// to the accepted time.
std::expected<std::size_t, core::Error> EventStore::Put(const QueuedEvent& event, std::string_view payload) const {
  return log_->Accept({event.id, event.trace_id, event.accepted_ms, event.depth, payload.size()}, payload);
}

std::expected<std::size_t, core::Error> EventStore::Update(const QueuedEvent& event) const {
  // The mark lets Load tell a state left over after its event left the log from one whose payload
  // file is lost.
  const std::string state = StateJson(event, log_->Holds(event.id));
  if (auto written = core::WriteDurably(Path(event.id, ".state"), state); !written) {
    return std::unexpected(written.error());
  }
  return state.size();
}

std::expected<std::string, core::Error> EventStore::Payload(const std::string& id) const {
  // The log is asked first; an event it does not hold has its payload in a file, or nowhere.
  if (log_->Holds(id)) return log_->Payload(id);
  auto payload = core::ReadFile(Path(id, ".payload"));
  if (!payload) return std::unexpected(core::Error{core::ErrorKind::kSystem, "the payload of " + id + " is gone"});
  return payload;
}

std::expected<QueuedEvent, core::Error> EventStore::State(const std::string& id) const {
  const auto text = core::ReadFile(Path(id, ".state"));
  // A missing file and one that does not parse end in the same error. The sizes and state_file are
  // not filled in here; Load does that.
  auto event = text ? ParseState(*text) : std::unexpected(json::Error{});
  if (!event) return std::unexpected(core::Error{core::ErrorKind::kSystem, "the state of " + id + " cannot be read"});
  return std::move(event->first);
}

// Returns the end of a sentence, which Load adds to its line about the damaged event.
std::string EventStore::MoveAside(std::string_view id) const {
  // DIR/damaged beside DIR/queue: kept for whoever wants to look, out of the queue's way.
  const std::string aside = std::filesystem::path(dir_).parent_path().string() + "/damaged";
  std::error_code ec;
  std::filesystem::create_directories(aside, ec);
  const std::string name(id);
  if (log_->Holds(name)) {
    // Copied out before Done, after which the log no longer gives the payload.
    const auto payload = log_->Payload(name);
    if (payload) (void)core::WriteDurably(aside + "/" + name + ".payload", *payload);
    log_->Done(name);
    log_->Sync();
  }
  for (const char* suffix : {".state", ".payload"}) {
    const std::string from = Path(id, suffix);
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, std::filesystem::path(aside) / (name + suffix), ec);
    if (ec) {
      // A file that cannot be moved is removed, so that the next start does not stumble over it
      // again.
      unlink(from.c_str());
      return "its files could not be kept (" + ec.message() + ") and were removed";
    }
  }
  core::SyncFolderOf(Path(id, ".state"));
  return "its files are kept in " + aside;
}

// The cheapest case is an event in the log without a state file and with Synced::kLater: one done
// record and no flush. An event with a state file costs a flush of the log here, even with kLater.
void EventStore::Remove(const QueuedEvent& event, Synced synced) const {
  const std::string state = Path(event.id, ".state");
  if (log_->Holds(event.id)) {
    log_->Done(event.id);
    if (!event.state_file && synced == Synced::kLater) return;
    // The done record is on disk before the state file goes. The other way round, a crash in
    // between would leave the event in the log without its state, to start again with no attempts
    // counted.
    log_->Sync();
    if (!event.state_file) return;
    unlink(state.c_str());
  } else {
    // The state first: a payload left alone is swept up by Load.
    unlink(state.c_str());
    unlink(Path(event.id, ".payload").c_str());
  }
  if (synced == Synced::kNow) return core::SyncFolderOf(state);
  // Notes the folder for Sync: an id starting with 'c' sets bit 12.
  unsynced_->fetch_or(1u << ShardOf(event.id));
}

void EventStore::Sync() const {
  log_->Sync();
  // Read and cleared in one step, so a Remove running at the same time has its bit either taken
  // now or left for the next Sync.
  const std::uint32_t folders = unsynced_->exchange(0);
  for (std::size_t i = 0; i < kHex.size(); ++i) {
    // The "/." makes the shard itself the folder that is synced, not its parent.
    if ((folders & (1u << i)) != 0) core::SyncFolderOf(Shard(dir_, kHex[i]) + "/.");
  }
}

std::vector<QueuedEvent> EventStore::Load(std::vector<std::string>& damaged) const {
  // The names are gathered before anything is moved or removed, so a folder does not change while
  // it is read. One that cannot be opened counts as empty.
  const auto list = [](const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
      closedir(d);
    }
    return names;
  };
  // What an earlier build kept in the queue's folder itself goes to its event's folder,
  // the payload first: a state is never found without its payload.
  std::vector<std::string> flat = list(dir_);
  std::stable_partition(flat.begin(), flat.end(), [](const std::string& n) { return n.ends_with(".payload"); });
  bool moved = false;
  for (const std::string& name : flat) {
    // Up to the first dot; a name without one is taken whole.
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    if (!core::IsRequestId(stem)) continue;
    if (name.ends_with(".tmp")) {
      unlink((dir_ + "/" + name).c_str());
      continue;
    }
    if (!(name.ends_with(".payload") || name.ends_with(".state"))) continue;
    // The rename comes first in the expression, so it runs whatever `moved` already is.
    moved = rename((dir_ + "/" + name).c_str(), Path(stem, name.substr(stem.size())).c_str()) == 0 || moved;
  }
  if (moved) {
    // The new folders before the old one: if the old names were lost from disk first, a crash
    // could leave a file in neither.
    for (const char digit : kHex) core::SyncFolderOf(Shard(dir_, digit) + "/.");
    core::SyncFolderOf(dir_ + "/.");
  }
  // What the log holds, with how far each has come from its state file, if it has one.
  std::map<std::string, QueuedEvent> logged;
  for (EventLog::Accepted& a : log_->Load(damaged, std::filesystem::path(dir_).parent_path().string() + "/damaged")) {
    QueuedEvent e;
    e.id = std::move(a.id);
    e.trace_id = std::move(a.trace_id);
    // Stands for an event without a state file: due at once. A state file found below replaces it.
    e.accepted_ms = e.due_ms = a.accepted_ms;
    e.depth = a.depth;
    e.payload_size = a.payload_size;
    // The id is both the key and a field of the event, so one of the two must be a copy.
    std::string id = e.id;
    logged.emplace(std::move(id), std::move(e));
  }
  std::vector<QueuedEvent> events;
  for (const char digit : kHex) {
    const std::string shard = Shard(dir_, digit) + "/";
    const std::vector<std::string> names = list(shard);
    // Where this folder's events begin, for the search for stray payloads below.
    const std::size_t first = events.size();
    for (const std::string& name : names) {
      const std::string path = shard + name;
      const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
      if (name.ends_with(".tmp")) {
        unlink(path.c_str());
        continue;
      }
      if (!name.ends_with(".state") || !core::IsRequestId(stem)) continue;
      const auto text = core::ReadFile(path);
      std::expected<std::pair<QueuedEvent, bool>, json::Error> state =
          std::unexpected(json::Error{json::ErrorKind::kEof, "EOF"});
      if (text) state = ParseState(*text);
      if (state && state->first.id == stem) {
        if (auto in_log = logged.find(state->first.id); in_log != logged.end()) {
          // The payload's size is not in the state file, so it is carried over from the log before
          // the state takes the entry's place.
          state->first.payload_size = in_log->second.payload_size;
          state->first.state_bytes = text->size();
          state->first.state_file = true;
          in_log->second = std::move(state->first);
          continue;
        }
        if (state->second) {
          // Its event left the log, and a stop came before this file went.
          unlink(path.c_str());
          continue;
        }
      }
      // From here on the state is unreadable, names another id, or belongs to an event with a
      // payload file. One stat tells both whether that file is there and how big it is.
      std::expected<QueuedEvent, json::Error> event = std::unexpected(json::Error{json::ErrorKind::kEof, "EOF"});
      if (state) {
        event = std::move(state->first);
      } else {
        event = std::unexpected(state.error());
      }
      struct stat st {};
      const bool has_payload = stat(Path(stem, ".payload").c_str(), &st) == 0;
      std::string why;
      // The order matters: event->id is looked at just when `event` holds a value, and the first
      // reason that fits is the one reported.
      if (!text) {
        why = "its state cannot be read";
      } else if (!event) {
        why = "its state is not what this service writes (" + event.error().message + ")";
      } else if (event->id != stem) {
        // Cut to 64 characters so that a damaged file cannot fill the service's log.
        why = "its state names another event, " + event->id.substr(0, 64);
      } else if (!has_payload) {
        why = "its payload is gone";
      }
      if (!why.empty()) {
        damaged.push_back("the queued event " + std::string(stem) + " is damaged: " + why + "; " + MoveAside(stem));
        continue;
      }
      event->payload_size = static_cast<std::size_t>(st.st_size);
      event->state_bytes = text->size();
      event->state_file = true;
      events.push_back(std::move(*event));
    }
    // Payloads whose state never made it to disk were never accepted.
    for (const std::string& name : names) {
      const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
      // `names` was read before the loop above, so it may list a file that MoveAside has moved
      // since; unlinking that name simply fails.
      if (name.ends_with(".payload") &&
          std::none_of(events.begin() + static_cast<std::ptrdiff_t>(first), events.end(),
                       [&](const auto& e) { return e.id == stem; })) {
        unlink((shard + name).c_str());
      }
    }
  }
  for (auto& [id, event] : logged) events.push_back(std::move(event));
  // Events from the log were added in the order of their ids after those with payload files, so
  // the two groups are merged by time here. Equal times come in no fixed order.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.accepted_ms < b.accepted_ms; });
  return events;
}

}  // namespace local::async
