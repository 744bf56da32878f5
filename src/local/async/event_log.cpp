/*
 * Keeps accepted events in numbered append-only files, with an index in memory (where_) of the
 * file and offset of each live payload. Load must run first: it rebuilds the index and begins the
 * file that later writes go to. Accept queues a record and waits in Commit, where one caller at a
 * time writes and flushes the whole queue for the others. Done takes an event out of the index at
 * once and queues a record that says so. Each file counts the events it still answers for, and
 * DropDead removes files from the oldest on once that count is zero. mu_ guards all of this state;
 * writing_ keeps the file to one writer while WritePending lets the lock go.
 */
#include "local/async/event_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "local/core/files.hpp"
#include "local/core/identity.hpp"

namespace local::async {
namespace {

constexpr std::size_t kIdBytes = 36;
constexpr std::size_t kHead = 1 + 4;   // kind, body length
constexpr std::size_t kCheck = 8;
// 36 + 8 + 4 + 4 = 52. Within a body the time starts at 36, the depth at 44 and the trace id's
// length at 48, which are the offsets Load reads.
constexpr std::size_t kAcceptedFixed = kIdBytes + 8 + 4 + 4;  // before the trace id

// Lowest byte first, whatever the machine's own order: 308 (0x134) in 4 bytes is 34 01 00 00.
void PutLe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller makes sure that `bytes` bytes follow `at`. Each goes through unsigned char, since a
// negative char would spread ones over the higher bytes.
std::uint64_t GetLe(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])} << (8 * i);
  }
  return v;
}

// Tells a torn or damaged record from a whole one; not a defence against anyone.
std::uint64_t Check(std::string_view bytes) {
  // Starting from the size makes inputs that differ just in trailing zero bytes start from
  // different values.
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    // A record begins at any offset, so the word is copied out and not read through a cast
    // pointer.
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  // The last 0 to 7 bytes, which fill no word.
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

// Comes last in building a record: the check covers every byte put in before it.
void Seal(std::string& record) { PutLe(record, Check(record), 8); }

// The length counts the body alone, without head or check: a trace id of 10 bytes and a payload of
// 100 give a body of 52 + 10 + 100 = 162 and a record of 5 + 162 + 8 = 175. The id has to be 36
// bytes long, as the offsets of all that follows it depend on that.
std::string AcceptedRecord(const EventLog::Accepted& e, std::string_view payload) {
  std::string r;
  r.reserve(kHead + kAcceptedFixed + e.trace_id.size() + payload.size() + kCheck);
  r.push_back('A');
  PutLe(r, kAcceptedFixed + e.trace_id.size() + payload.size(), 4);
  r.append(e.id);
  PutLe(r, static_cast<std::uint64_t>(e.accepted_ms), 8);
  // Through uint32 so that the bits of the int are kept as they are; Load turns them back through
  // int32.
  PutLe(r, static_cast<std::uint32_t>(e.depth), 4);
  PutLe(r, e.trace_id.size(), 4);
  r.append(e.trace_id).append(payload);
  Seal(r);
  return r;
}

// 5 + 36 + 8 = 49 bytes, whatever the event was.
std::string DoneRecord(const std::string& id) {
  std::string r;
  r.push_back('D');
  PutLe(r, kIdBytes, 4);
  r.append(id);
  Seal(r);
  return r;
}

// The file's number, from a name of twelve digits and ".log"; 0 for any other name.
std::uint64_t NumberOf(std::string_view name) {
  // 16 is the twelve digits and the four characters of ".log". Zero can mean "not ours" because
  // Roll numbers files from 1.
  if (name.size() != 16 || !name.ends_with(".log")) return 0;
  std::uint64_t n = 0;
  for (const char c : name.substr(0, 12)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Reads exactly `size` bytes or fails; reaching the end of the file first is an error too. pread
// leaves the descriptor's own position alone, so reads do not disturb one another.
std::expected<void, core::Error> ReadAt(int fd, char* to, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t n = pread(fd, to, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(core::Error{core::ErrorKind::kSystem, n < 0 ? std::strerror(errno) : "cut short"});
    to += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes every piece, as few calls as the kernel allows.
std::expected<void, core::Error> WriteAll(int fd, std::vector<iovec> pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    // writev refuses more than IOV_MAX pieces in one call, so a longer list takes several rounds.
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = writev(fd, pieces.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::Error{core::ErrorKind::kSystem, std::strerror(errno)});
    // A write may stop anywhere. With pieces of 49 and 175 bytes and 60 written, the first is
    // passed over and 11 bytes are left, so the second goes on from its byte 11 with 164 to go.
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<EventLog>, core::Error> EventLog::Open(std::string dir, std::uint64_t file_bytes) {
  std::error_code ec;
  // True just when a folder was made now; one that was there already needs no sync.
  if (std::filesystem::create_directories(dir, ec)) core::SyncFolderOf(dir);
  if (ec) return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot make " + dir + ": " + ec.message()});
  return std::unique_ptr<EventLog>(new EventLog(std::move(dir), file_bytes));
}

// The last done records are flushed while the descriptors are still open. On a log that was not
// loaded, Sync finds nothing to do.
EventLog::~EventLog() {
  Sync();
  for (auto& [n, segment] : segments_) close(segment.fd);
}

// Padded with zeros, so 7 becomes 000000000007.log, the form NumberOf accepts.
std::string EventLog::PathOf(std::uint64_t segment) const {
  char name[32];
  std::snprintf(name, sizeof name, "%012llu.log", static_cast<unsigned long long>(segment));
  return dir_ + "/" + name;
}

// Replays the files in order: an accepted record puts its event into where_, a done record takes
// it out, and what is left at the end is still queued. A fault ends the reading of its own file,
// not of the later ones.
std::vector<EventLog::Accepted> EventLog::Load(std::vector<std::string>& damaged, const std::string& aside) {
  std::vector<std::uint64_t> numbers;
  if (DIR* d = opendir(dir_.c_str())) {
    while (const dirent* entry = readdir(d)) {
      if (const std::uint64_t n = NumberOf(entry->d_name)) numbers.push_back(n);
    }
    closedir(d);
  }
  // readdir gives names in no set order, and a done record has to be met after the accepted record
  // it cancels.
  std::sort(numbers.begin(), numbers.end());
  std::lock_guard lock(mu_);
  for (const std::uint64_t number : numbers) {
    const std::string path = PathOf(number);
    // O_NONBLOCK keeps the open from hanging on a named pipe and O_NOFOLLOW refuses a symbolic
    // link; anything else that is not a regular file is turned away just below.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      damaged.push_back("the queue's log file " + path + " cannot be read; the events in it are not run");
      continue;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (!ReadAt(fd, bytes.data(), bytes.size(), 0)) {
      close(fd);
      damaged.push_back("the queue's log file " + path + " cannot be read; the events in it are not run");
      continue;
    }
    // References into a std::map stay good when other keys are added, so `segment` holds for the
    // whole file.
    Segment& segment = segments_[number];
    segment.fd = fd;
    segment.size = bytes.size();
    std::size_t pos = 0;
    std::string fault;
    while (pos < bytes.size()) {
      // A record cut short by the end of the file was never acknowledged.
      if (bytes.size() - pos < kHead) break;
      const char kind = bytes[pos];
      const std::size_t length = GetLe(bytes, pos + 1, 4);
      // The head was found whole above, so the subtraction cannot wrap. Body and check must both
      // be there before either is read.
      if (bytes.size() - pos - kHead < length + kCheck) break;
      const std::string_view whole(bytes.data() + pos, kHead + length);
      const std::string_view body = whole.substr(kHead);
      if (Check(whole) != GetLe(bytes, pos + kHead + length, 8)) {
        fault = "a record that fails its check";
      } else if (kind == 'A' && length >= kAcceptedFixed && core::IsRequestId(body.substr(0, kIdBytes)) &&
                 GetLe(body, kIdBytes + 12, 4) <= length - kAcceptedFixed) {
        const std::string id(body.substr(0, kIdBytes));
        const std::size_t trace = GetLe(body, kIdBytes + 12, 4);
        Place place;
        place.segment = number;
        place.at = pos + kHead + kAcceptedFixed + trace;
        // The trace id's length was held to length - 52 above, so this cannot wrap. With length
        // 162 and trace 10, the payload starts at pos + 5 + 52 + 10 = pos + 67 and has 100 bytes.
        place.size = length - kAcceptedFixed - trace;
        place.trace_id = std::string(body.substr(kAcceptedFixed, trace));
        place.accepted_ms = static_cast<std::int64_t>(GetLe(body, kIdBytes, 8));
        place.depth = static_cast<int>(static_cast<std::int32_t>(GetLe(body, kIdBytes + 8, 4)));
        // A later copy of an event, written when an older file went, is the one that counts.
        if (auto it = where_.find(id); it != where_.end()) --segments_[it->second.segment].live;
        where_[id] = std::move(place);
        ++segment.live;
      } else if (kind == 'D' && length == kIdBytes) {
        // An id that is not found is no fault: the file with its accepted record may have been
        // removed already, and this record outlived it.
        if (auto it = where_.find(std::string(body)); it != where_.end()) {
          --segments_[it->second.segment].live;
          where_.erase(it);
        }
      } else {
        fault = "a record that is not what this service writes";
      }
      // After a fault the length cannot be relied on to find the next record, so reading stops
      // here. Events read before it still count.
      if (!fault.empty()) break;
      pos += kHead + length + kCheck;
    }
    if (!fault.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(aside, ec);
      const std::string kept = aside + "/" + path.substr(path.rfind('/') + 1);
      // A hard link: the contents stay in `aside` even after DropDead unlinks the log's own name.
      const bool linked = link(path.c_str(), kept.c_str()) == 0;
      std::string line = "the queue's log file ";
      line.append(path).append(" has ").append(fault).append(" at byte ").append(std::to_string(pos));
      line += "; what follows it is not run";
      if (linked) line += "; the file is kept as " + kept;
      damaged.push_back(std::move(line));
    }
  }
  std::vector<Accepted> found;
  found.reserve(where_.size());
  for (const auto& [id, place] : where_) found.push_back({id, place.trace_id, place.accepted_ms, place.depth, place.size});
  // where_ has no order of its own. Events accepted in the same millisecond come in no fixed
  // order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.accepted_ms < b.accepted_ms; });
  // Each start writes a file of its own: nothing follows a record a crash may have cut.
  roll_ = true;
  // When no file can be made, roll_ stays true and the next WritePending tries again; until then
  // no old file is dropped.
  if (Roll()) DropDead();
  return found;
}

std::expected<void, core::Error> EventLog::Roll() {
  const std::uint64_t number = segments_.empty() ? 1 : segments_.rbegin()->first + 1;
  const std::string path = PathOf(number);
  // O_EXCL fails rather than write into a file that exists, O_APPEND puts each write at the end,
  // and O_RDWR lets Payload read through the same descriptor.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot make " + path + ": " + std::strerror(errno)});
  }
  // Its name lasts before anything is acknowledged from it.
  core::SyncFolderOf(path);
  segments_[number].fd = fd;
  current_ = number;
  roll_ = false;
  return {};
}

void EventLog::DropDead() {
  // Oldest first, each gone for good before the next: a done record in a later file may
  // be all that says an event of an earlier one has left.
  while (segments_.size() > 1) {
    const auto first = segments_.begin();
    // A file whose events have all left still waits for each older one to go.
    if (first->first == current_ || first->second.live > 0) break;
    const std::string path = PathOf(first->first);
    close(first->second.fd);
    segments_.erase(first);
    unlink(path.c_str());
    core::SyncFolderOf(path);
  }
}

// The record is built and its check computed before the lock is taken, so a large payload does not
// hold up other callers. The result is the record without its payload: 175 - 100 = 75 bytes in the
// example at AcceptedRecord.
std::expected<std::size_t, core::Error> EventLog::Accept(const Accepted& event, std::string_view payload) {
  Entry entry;
  entry.id = event.id;
  entry.record = AcceptedRecord(event, payload);
  entry.ticket = std::make_shared<Ticket>();
  entry.place.size = payload.size();
  entry.place.trace_id = event.trace_id;
  entry.place.accepted_ms = event.accepted_ms;
  entry.place.depth = event.depth;
  entry.place.at = kHead + kAcceptedFixed + event.trace_id.size();  // within the record, until it is written
  const std::size_t kept = entry.record.size() - payload.size();
  // The entry is moved into pending_, so the ticket is shared first: the writer sets it and this
  // caller reads it.
  std::shared_ptr<Ticket> ticket = entry.ticket;
  std::unique_lock lock(mu_);
  pending_.push_back(std::move(entry));
  Commit(lock, ticket);
  if (ticket->error) return std::unexpected(*ticket->error);
  return kept;
}

// Whoever finds no writer becomes one, for everybody's entries. If B and C queue while A writes,
// both wake when A ends; the first to get the lock writes both records with one flush, and the
// other finds its ticket done.
void EventLog::Commit(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Ticket>& ticket) {
  while (!ticket->done) {
    if (writing_) {
      written_.wait(lock);
    } else {
      WritePending(lock);
    }
  }
}

void EventLog::WritePending(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  // The size is looked at before a batch, not within it, so a file may end past file_bytes_ by up
  // to a batch. roll_ is tested first because current_ names no file until the first Roll
  // succeeds.
  if (roll_ || segments_.at(current_).size >= file_bytes_) {
    // If the file is merely full and no new one can be made, roll_ is false and writing goes on in
    // the current file. With roll_ set, that file may not be followed, so the batch cannot go
    // anywhere.
    if (auto rolled = Roll(); !rolled && roll_) {
      // Nothing can be written: the accepted fail, the done wait for the next commit.
      std::vector<Entry> kept;
      for (Entry& e : pending_) {
        if (e.ticket == nullptr) {
          kept.push_back(std::move(e));
        } else {
          e.ticket->error = rolled.error();
          e.ticket->done = true;
        }
      }
      pending_ = std::move(kept);
      writing_ = false;
      written_.notify_all();
      return;
    }
  }
  // The batch belongs to this writer from here on; what others queue during the write gathers in
  // pending_ for the next one.
  std::vector<Entry> batch = std::move(pending_);
  pending_.clear();
  const std::uint64_t number = current_;
  Segment& segment = segments_.at(number);
  const int fd = segment.fd;
  const std::uint64_t start = segment.size;
  std::vector<iovec> pieces;
  pieces.reserve(batch.size());
  std::uint64_t end = start;
  for (Entry& e : batch) {
    if (e.ticket != nullptr && e.record.empty()) continue;  // a sync's mark
    e.place.segment = number;
    // From an offset within the record to one within the file: a payload at 67 in a record that
    // starts at 1000 is at 1067.
    e.place.at += end;
    pieces.push_back({e.record.data(), e.record.size()});
    end += e.record.size();
  }
  // Others may accept, read and finish events during the slow part. writing_ keeps them from
  // appending, and so from making `start` and `end` wrong.
  lock.unlock();
  // With just a sync's mark there is nothing to write, but the flush below still runs, for done
  // records already handed to the kernel.
  auto wrote = pieces.empty() ? std::expected<void, core::Error>{} : WriteAll(fd, std::move(pieces));
  bool cut = true;
  if (wrote && fdatasync(fd) != 0) wrote = std::unexpected(core::Error{core::ErrorKind::kSystem, std::strerror(errno)});
  if (!wrote) {
    // Cut back to the last whole record (or, when even that fails, what follows goes to a
    // new file), so that a record this write left half-done is never followed by one that
    // counts.
    cut = ftruncate(fd, static_cast<off_t>(start)) == 0;
    wrote = std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot write " + PathOf(number) + ": " + wrote.error().message});
  }
  lock.lock();
  Segment& written = segments_.at(number);
  std::vector<Entry> again;
  for (Entry& e : batch) {
    if (!wrote) {
      if (e.ticket == nullptr) {
        // Their events have left where_ already and nobody waits for them, so they must be tried
        // again. Accepted events fail to their callers instead and were not entered in where_.
        again.push_back(std::move(e));
      } else {
        e.ticket->error = wrote.error();
        e.ticket->done = true;
      }
      continue;
    }
    if (e.ticket != nullptr && !e.record.empty()) {
      const auto it = where_.find(e.id);
      if (e.copy) {
        // A copy of an event from an older file; unless the event left meanwhile, this one
        // now counts.
        if (it != where_.end()) {
          --segments_.at(it->second.segment).live;
          it->second = std::move(e.place);
          ++written.live;
        }
      } else {
        where_[e.id] = std::move(e.place);
        ++written.live;
      }
    }
    if (e.ticket != nullptr) e.ticket->done = true;
  }
  if (wrote) {
    // Moves on after a success alone. After a failure it stays at `start`, where the file was cut
    // back to.
    written.size = end;
    if (number == current_) unflushed_ = false;
  } else {
    roll_ = roll_ || !cut;
    // In front of what came meanwhile, which keeps done records in the order they were made.
    pending_.insert(pending_.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  }
  DropDead();
  // Cleared before WriteDoneNow, which does nothing while it is set.
  writing_ = false;
  // Done records that came during the write.
  WriteDoneNow();
  written_.notify_all();
}

// True from the time an event's record is flushed, or read by Load, until Done; not while it is
// still pending.
bool EventLog::Holds(const std::string& id) const {
  std::lock_guard lock(mu_);
  return where_.contains(id);
}

// The read happens under mu_, so DropDead cannot close the descriptor in the middle of it.
std::expected<std::string, core::Error> EventLog::Payload(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = where_.find(id);
  if (it == where_.end()) return std::unexpected(core::Error{core::ErrorKind::kSystem, "the payload of " + id + " is gone"});
  std::string payload(it->second.size, '\0');
  if (auto read = ReadAt(segments_.at(it->second.segment).fd, payload.data(), payload.size(), it->second.at); !read) {
    return std::unexpected(core::Error{core::ErrorKind::kSystem,
                                       "the payload of " + id + " cannot be read: " + read.error().message});
  }
  return payload;
}

// A second call for the same id finds nothing and writes nothing. If a copy of the event is
// already pending, the done record is queued behind it and so follows it in the log.
void EventLog::Done(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto it = where_.find(id);
  if (it == where_.end()) return;
  --segments_.at(it->second.segment).live;
  where_.erase(it);
  pending_.push_back({id, DoneRecord(id), nullptr, {}, false});
  WriteDoneNow();
}

void EventLog::WriteDoneNow() {
  // Handed to the kernel at once, unflushed: a service that is killed has said it all the
  // same, and only a crash of the machine may run those events again. Flushed by the next
  // commit.
  if (writing_ || roll_ || pending_.empty()) return;
  // An entry with a ticket needs a flush and has a caller coming to do it; these records go along
  // in that batch, in their order.
  if (std::any_of(pending_.begin(), pending_.end(), [](const Entry& e) { return e.ticket != nullptr; })) return;
  Segment& segment = segments_.at(current_);
  std::vector<iovec> pieces;
  std::uint64_t end = segment.size;
  for (Entry& e : pending_) {
    pieces.push_back({e.record.data(), e.record.size()});
    end += e.record.size();
  }
  // On failure the records stay in pending_ for a later try, and the file is cut back so that half
  // a record is not left in front of them.
  if (!WriteAll(segment.fd, std::move(pieces))) {
    if (ftruncate(segment.fd, static_cast<off_t>(segment.size)) != 0) roll_ = true;
    return;
  }
  segment.size = end;
  pending_.clear();
  unflushed_ = true;
}

void EventLog::Sync() {
  std::unique_lock lock(mu_);
  if (segments_.size() > core::kEventLogFiles && segments_.begin()->first != current_ &&
      segments_.begin()->second.live > 0) {
    // The events the oldest file still holds are written again, at the end.
    const std::uint64_t oldest = segments_.begin()->first;
    const int fd = segments_.begin()->second.fd;
    for (const auto& [id, place] : where_) {
      // where_ is not changed here: until its copy is written, an event is still read from the old
      // file.
      if (place.segment != oldest) continue;
      std::string payload(place.size, '\0');
      // An event that cannot be read is not copied. It stays counted in the old file, which is
      // therefore kept.
      if (!ReadAt(fd, payload.data(), payload.size(), place.at)) continue;
      Entry entry;
      entry.id = id;
      entry.record = AcceptedRecord({id, place.trace_id, place.accepted_ms, place.depth, place.size}, payload);
      // Nobody waits on this ticket. It makes a failed write drop the copy rather than queue it
      // again, and the event still counts where it was.
      entry.ticket = std::make_shared<Ticket>();
      entry.place = place;
      entry.copy = true;
      // `place` brought its offset in the old file; WritePending adds the new position to an
      // offset within the record.
      entry.place.at = kHead + kAcceptedFixed + place.trace_id.size();
      pending_.push_back(std::move(entry));
    }
  }
  if (pending_.empty() && !writing_ && !unflushed_) return;
  // A ticket with an empty record adds no bytes, and is done once the batch it is in has been
  // flushed.
  auto mark = std::make_shared<Ticket>();
  pending_.push_back({"", "", mark, {}, false});
  Commit(lock, mark);
}

}  // namespace local::async
