// The queue's log: accepted events from many threads at once are all there after a start
// on the same folder, done ones are not; a write a crash cut short loses only what nobody
// was told was kept; a damaged record is named; and an event that stays does not keep the
// files after it.
#include "local/async/event_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "local/core/identity.hpp"
#include "support/temp_folder.hpp"

namespace {

using local::async::EventLog;
using Folder = test_support::TempFolder;

// Opens the log and loads what an earlier one left in `dir`, as a start of the service would.
// Files that fail their check go to a folder beside the log's, still inside the test's temporary
// one. A small `file_bytes` makes the log change files often.
std::unique_ptr<EventLog> OpenLog(const std::string& dir, std::vector<std::string>& damaged,
                                  std::vector<EventLog::Accepted>& found, std::uint64_t file_bytes = 1 << 20) {
  auto log = EventLog::Open(dir, file_bytes);
  EXPECT_TRUE(log.has_value());
  found = (*log)->Load(damaged, dir + "/../damaged");
  return std::move(*log);
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // A directory is listed in no set order. The names are numbers padded with zeros, so sorting
  // them as text puts the newest file last.
  std::sort(names.begin(), names.end());
  return names;
}

// The padding runs from 0 to 96 characters, so records differ in length: 100 gives "n":100 and
// three x's.
std::string PayloadOf(int i) { return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<std::size_t>(i % 97), 'x') + "\"}"; }

TEST(EventLog, WhatEightThreadsAcceptedIsFoundAgainAndWhatIsDoneIsNot) {
  Folder folder;
  const std::string dir = folder.path + "/log";
  std::map<std::string, std::string> kept;  // id to payload
  {
    std::vector<std::string> damaged;
    std::vector<EventLog::Accepted> found;
    auto log = OpenLog(dir, damaged, found);
    // One list for each thread, sized before they start, so they need no lock to note what they
    // accepted.
    std::vector<std::vector<std::pair<std::string, std::string>>> mine(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const std::string id = local::core::NewRequestId();
          const std::string payload = PayloadOf(t * 1000 + i);
          // The thread's number goes in both as the depth and in the trace id, so the two can be
          // checked against each other after the reload. Threads share the times 1000 to 1199, so
          // equal times are common and the order check must allow them.
          ASSERT_TRUE(log->Accept({id, "Root=" + std::to_string(t), 1000 + i, t, payload.size()}, payload).has_value());
          EXPECT_EQ(log->Payload(id).value_or(""), payload);
          mine[static_cast<std::size_t>(t)].emplace_back(id, payload);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& list : mine) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        // Of 200 events a thread, indices 0, 3, ... 198 are done: 67 done and 133 kept, or 1064
        // kept over eight threads.
        if (i % 3 == 0) {
          log->Done(list[i].first);
          EXPECT_FALSE(log->Holds(list[i].first));
        } else {
          kept.insert(list[i]);
        }
      }
    }
    // Called while the log is still open, after the last Done; the next log on this folder must
    // not find any of those events.
    log->Sync();
  }
  // The block above has ended, so the first log is closed before the second opens the same folder.
  std::vector<std::string> damaged;
  std::vector<EventLog::Accepted> found;
  auto log = OpenLog(dir, damaged, found);
  EXPECT_EQ(damaged, std::vector<std::string>{});
  ASSERT_EQ(found.size(), kept.size());
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end(),
                             [](const auto& a, const auto& b) { return a.accepted_ms < b.accepted_ms; }));
  for (const EventLog::Accepted& a : found) {
    ASSERT_TRUE(kept.contains(a.id)) << a.id;
    EXPECT_EQ(log->Payload(a.id).value_or(""), kept[a.id]);
    EXPECT_EQ(a.payload_size, kept[a.id].size());
    EXPECT_EQ(a.trace_id, "Root=" + std::to_string(a.depth));
  }
}

// A crash can cut the last write anywhere: each cut keeps every record before it, and says
// nothing, since nobody was told the cut one was kept.
TEST(EventLog, AWriteCutShortAtAnyByteLosesOnlyTheCutRecord) {
  Folder folder;
  const std::string dir = folder.path + "/log";
  std::vector<std::string> ids;
  std::string file;
  std::uintmax_t before_last = 0;
  {
    std::vector<std::string> damaged;
    std::vector<EventLog::Accepted> found;
    auto log = OpenLog(dir, damaged, found);
    file = dir + "/" + Files(dir).back();
    for (int i = 0; i < 3; ++i) {
      ids.push_back(local::core::NewRequestId());
      // Overwritten each round, so it ends as the size before the third record. That holds only if
      // Accept has its bytes in the file by the time it returns.
      before_last = std::filesystem::file_size(file);
      ASSERT_TRUE(log->Accept({ids.back(), "t", i, 0, 7}, "payload").has_value());
    }
  }
  const std::uintmax_t whole = std::filesystem::file_size(file);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The first cut leaves nothing of the third record and the last leaves all but one byte of it.
  // The uncut file is not tried, as it would hold three events.
  for (std::uintmax_t cut = before_last; cut < whole; ++cut) {
    // A new folder for each cut, so nothing one opening writes is read by the next.
    Folder again;
    const std::string copy = again.path + "/log";
    std::filesystem::create_directories(copy);
    // The copy needs a name the log gives its own files, here that of its first.
    std::ofstream(copy + "/000000000001.log", std::ios::binary) << bytes.substr(0, cut);
    std::vector<std::string> damaged;
    std::vector<EventLog::Accepted> found;
    auto log = OpenLog(copy, damaged, found);
    EXPECT_EQ(damaged, std::vector<std::string>{}) << "cut at " << cut;
    ASSERT_EQ(found.size(), 2U) << "cut at " << cut;
    EXPECT_EQ(found[0].id, ids[0]);
    EXPECT_EQ(found[1].id, ids[1]);
    EXPECT_EQ(log->Payload(ids[1]).value_or(""), "payload");
  }
}

TEST(EventLog, ADamagedRecordIsNamedAndItsFileKeptAside) {
  Folder folder;
  const std::string dir = folder.path + "/log";
  std::vector<std::string> ids;
  {
    std::vector<std::string> damaged;
    std::vector<EventLog::Accepted> found;
    auto log = OpenLog(dir, damaged, found);
    for (int i = 0; i < 3; ++i) {
      ids.push_back(local::core::NewRequestId());
      ASSERT_TRUE(log->Accept({ids.back(), "t", i, 0, 7}, "payload").has_value());
    }
  }
  const std::string file = dir + "/000000000001.log";
  // The three records differ only in an id and a time, so they are equally long and a third of the
  // file is where the second begins. The message below must name that same byte.
  const std::uintmax_t record = std::filesystem::file_size(file) / 3;
  {
    // Opened for reading as well as writing, because writing alone would empty the file first.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(record + 60));  // inside the second record's payload
    f.put('X');
  }
  std::vector<std::string> damaged;
  std::vector<EventLog::Accepted> found;
  auto log = OpenLog(dir, damaged, found);
  // The third record is intact but stands after the damaged one, so only the first is loaded.
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].id, ids[0]);
  // Spelled with the /../ that OpenLog passes, since the message is compared as text.
  const std::string aside = dir + "/../damaged/000000000001.log";
  EXPECT_EQ(damaged, std::vector<std::string>{"the queue's log file " + file +
                                              " has a record that fails its check at byte " + std::to_string(record) +
                                              "; what follows it is not run; the file is kept as " + aside});
  EXPECT_TRUE(std::filesystem::exists(aside));
}

// One event that never leaves, among many that do: the log keeps a few files, not one for
// every file's worth that came after it, and the event is still there after a start.
TEST(EventLog, AnEventThatStaysIsCopiedOnAndTheFilesBehindItGo) {
  Folder folder;
  const std::string dir = folder.path + "/log";
  const std::string staying = local::core::NewRequestId();
  {
    std::vector<std::string> damaged;
    std::vector<EventLog::Accepted> found;
    // At 4096 bytes a file, the 2000 payloads of 100 bytes alone come to 200,000 bytes, more than
    // 48 files' worth.
    auto log = OpenLog(dir, damaged, found, 4096);
    // Accepted first, so it sits in the oldest file and would hold that one back unless it were
    // copied on.
    ASSERT_TRUE(log->Accept({staying, "t", 1, 2, 5}, "stays").has_value());
    for (int i = 0; i < 2000; ++i) {
      const std::string id = local::core::NewRequestId();
      ASSERT_TRUE(log->Accept({id, "t", 2 + i, 0, 100}, std::string(100, 'p')).has_value());
      log->Done(id);
      if (i % 10 == 0) log->Sync();
      // Checked after each event, so a passing growth in files fails as well as a lasting one.
      ASSERT_LE(Files(dir).size(), local::core::kEventLogFiles + 2) << "after " << i;
    }
    EXPECT_EQ(log->Payload(staying).value_or(""), "stays");
  }
  std::vector<std::string> damaged;
  std::vector<EventLog::Accepted> found;
  auto log = OpenLog(dir, damaged, found, 4096);
  // Exactly one: however often the event was copied on, a start finds it once, with its first time
  // and depth.
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].id, staying);
  EXPECT_EQ(found[0].accepted_ms, 1);
  EXPECT_EQ(found[0].depth, 2);
  EXPECT_EQ(log->Payload(staying).value_or(""), "stays");
}

}  // namespace
