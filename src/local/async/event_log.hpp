// Where accepted events are kept: appended to a log in DIR/queue/log/, many callers' events
// in one write and one flush (group commit), each caller answered once its own is on disk.
// An event that leaves the queue gets a done record, written with the next commit; a file
// of the log goes once every event in it, and in every file before it, has left.
//
// A file is a run of records, each
//   kind (1 byte: 'A' accepted, 'D' done) | body length (u32 LE) | body | check (u64 LE)
// where the check covers the kind, the length and the body, and an accepted record's body is
//   id (36 bytes) | accepted ms (i64 LE) | depth (i32 LE) | trace id length (u32 LE) |
//   trace id | payload
// and a done record's body is the id alone. A record cut short at the end of a file is one
// whose write a crash interrupted: nobody was told it was kept, and it is passed over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local/core/error.hpp"
#include "local/core/limits.hpp"

namespace local::async {

class EventLog {
 public:
  struct Accepted {
    std::string id;
    std::string trace_id;
    std::int64_t accepted_ms = 0;
    int depth = 0;
    std::size_t payload_size = 0;
  };

  // The log in `dir`, made when missing, a file taking events until it holds `file_bytes`.
  // What its files hold is read by Load.
  [[nodiscard]] static std::expected<std::unique_ptr<EventLog>, core::Error> Open(
      std::string dir, std::uint64_t file_bytes = core::kEventLogFileBytes);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Every event accepted and not done, oldest first; a line for the service's log in
  // `damaged` for each file with a record that is not what this service writes (the file
  // is linked into `aside`, and what follows the record is lost). Then a new file is begun:
  // once, before anything is accepted.
  [[nodiscard]] std::vector<Accepted> Load(std::vector<std::string>& damaged, const std::string& aside);
  // Keeps the event; on disk when it returns. The size of what it keeps besides the payload.
  [[nodiscard]] std::expected<std::size_t, core::Error> Accept(const Accepted& event, std::string_view payload);
  [[nodiscard]] bool Holds(const std::string& id) const;
  [[nodiscard]] std::expected<std::string, core::Error> Payload(const std::string& id) const;
  // The event leaves: at once here, on disk with the next commit.
  void Done(const std::string& id);
  // Done records are written and flushed, the files no event needs go, and when the log
  // has more than a few files, the events the oldest one still holds are written again at
  // its end, so that one event that stays does not keep every file after it.
  void Sync();

 private:
  struct Segment {
    int fd = -1;
    std::uint64_t size = 0;  // bytes written
    std::size_t live = 0;    // events whose accepted record here is the one that counts
  };
  struct Place {
    std::uint64_t segment = 0;
    std::uint64_t at = 0;  // of the payload
    std::size_t size = 0;
    std::string trace_id;
    std::int64_t accepted_ms = 0;
    int depth = 0;
  };
  // One caller's wait for its record.
  struct Ticket {
    bool done = false;
    std::optional<core::Error> error;
  };
  struct Entry {
    std::string id;
    std::string record;
    std::shared_ptr<Ticket> ticket;  // null for a done record
    Place place;                     // an accepted record's, its segment and offset set at its write
    bool copy = false;               // of an event from an older file
  };

  EventLog(std::string dir, std::uint64_t file_bytes) : dir_(std::move(dir)), file_bytes_(file_bytes) {}
  // Appends and waits until `ticket` has its outcome, writing what is pending when no one
  // else is. Under mu_.
  void Commit(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Ticket>& ticket);
  // Writes what is pending, as one write and one flush; under mu_, let go meanwhile.
  void WritePending(std::unique_lock<std::mutex>& lock);
  // Writes pending done records, when they are all that is pending and nobody is writing;
  // under mu_.
  void WriteDoneNow();
  // A new file for what is written from now on; under mu_.
  [[nodiscard]] std::expected<void, core::Error> Roll();
  // Removes leading files no event needs, one at a time; under mu_.
  void DropDead();
  [[nodiscard]] std::string PathOf(std::uint64_t segment) const;

  const std::string dir_;
  const std::uint64_t file_bytes_;
  mutable std::mutex mu_;
  std::condition_variable written_;
  std::map<std::uint64_t, Segment> segments_;
  std::uint64_t current_ = 0;
  bool roll_ = false;  // a write failed: what follows goes to a new file
  std::unordered_map<std::string, Place> where_;
  std::vector<Entry> pending_;
  bool writing_ = false;
  bool unflushed_ = false;  // done records written to the current file and not yet flushed
};

}  // namespace local::async
