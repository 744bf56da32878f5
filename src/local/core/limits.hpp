// Every bound and range of the local service, in one place: what Lambda documents (and
// answers with, so a change here is a change of what callers see), and what the service
// sets itself so that nobody can make it hold more than it says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/runtime_api.hpp"

namespace local::core {

// A closed range of whole numbers, as Lambda checks a setting.
struct Range {
  std::int64_t low;
  std::int64_t high;
  [[nodiscard]] constexpr bool Holds(std::int64_t v) const noexcept { return v >= low && v <= high; }
};

// ---- Lambda's own

inline constexpr std::size_t kSyncPayloadLimit = 6291456;   // a RequestResponse payload
inline constexpr std::size_t kEventPayloadLimit = 1048576;  // an Event payload
// A function's response, as the Runtime API takes it: 6 MB and a little more.
inline constexpr std::size_t kMaxRuntimeBody = runtime::kMaxResponse;
// A streamed response: 20 MB relayed as it comes; past it the stream ends with an error.
inline constexpr std::size_t kStreamedResponseLimit = 20971520;
// Past its first 6 MB a stream goes at most 2 MB a second, as Lambda's bandwidth rule has it.
inline constexpr std::size_t kStreamUncappedBytes = 6291456;
inline constexpr std::size_t kStreamBytesPerSecond = 2097152;
inline constexpr std::size_t kClientContextLimit = 3583;  // the Base64 text of X-Amz-Client-Context
inline constexpr std::size_t kTraceIdLimit = 2048;        // X-Amzn-Trace-Id
inline constexpr std::size_t kLogTailBytes = 4096;        // X-Amz-Log-Result, before Base64
inline constexpr std::size_t kMaxVariableBytes = 4096;    // a function's variables, as their JSON object
inline constexpr std::uint64_t kUnzippedMax = 262144000;  // a package, unpacked
inline constexpr std::int64_t kZippedMax = 52428800;       // a package uploaded in the request
inline constexpr std::int64_t kTotalCodeSize = 80530636800;  // the account's packages together

inline constexpr Range kTimeoutSeconds{1, 900};  // whole seconds through the API; --timeout takes fractions
inline constexpr Range kMemoryMb{128, 10240};
// A CreateFunction or UpdateFunctionCode request: Lambda takes 50 MB of zip in the request,
// in Base64 (4/3 of it) with its JSON around it.
inline constexpr std::size_t kCreateRequestMax = 69905067;
inline constexpr Range kEphemeralMb{512, 10240};  // only reported: /tmp is the machine's
inline constexpr Range kRetryAttempts{0, 2};
inline constexpr Range kEventAgeSeconds{60, 21600};
inline constexpr int kDefaultRetryAttempts = 2;
inline constexpr int kDefaultEventAgeSeconds = 21600;
// Lambda takes a reserved concurrency only while this much of the account stays unreserved.
inline constexpr int kUnreservedMinimum = 100;
// A runtime that has not asked for its first invocation by then has timed out its init.
inline constexpr auto kInitLimit = std::chrono::seconds(10);

// ---- The service's own

inline constexpr Range kConcurrency{1, 1000};  // environments at once
inline constexpr Range kAccountConcurrency{1, 100000};
// Attempts of one function's asynchronous queue under way at once; none holds a thread.
inline constexpr int kMaxEventAttempts = 16;
// Threads of one queue, which hand out attempts and settle their ends (writing records).
inline constexpr std::size_t kMaxQueueWorkers = 4;
// Payloads of events not yet attempted that a queue also keeps in memory, so their first
// attempt does not read them back from disk.
inline constexpr std::size_t kMaxFreshPayloadBytes = std::size_t{16} << 20;
// A file of a queue's log takes accepted events until it holds this much; then another
// begins. With more files than kEventLogFiles, the events the oldest still holds are
// written again at the end, so the log holds at most a few files beyond what is queued.
inline constexpr std::uint64_t kEventLogFileBytes = std::uint64_t{16} << 20;
inline constexpr std::size_t kEventLogFiles = 4;
// Environments whose descriptors the connection bound leaves room for.
inline constexpr int kEnvironmentsRoomFor = 64;
inline constexpr double kMaxRetryDelaySeconds = 3600;
// A runtime that reported an init error may go on (to log, to flush) this long before its
// environment is ended; its 202 is sent first.
inline constexpr auto kInitErrorGrace = std::chrono::seconds(2);
// What extensions that asked for SHUTDOWN are given to end once it is sent, as Lambda gives
// external extensions; then they are killed.
inline constexpr auto kExtensionShutdownGrace = std::chrono::milliseconds(2000);
// The Telemetry API: what a subscription may hold undelivered (past it, events are dropped
// and counted), how long each step of a delivery may take, and how many events of the
// init wait for subscriptions to come.
inline constexpr std::size_t kTelemetryQueueBytes = 4 << 20;
inline constexpr int kTelemetryDeliveryMs = 1000;
inline constexpr std::size_t kTelemetryEarlyEvents = 1000;
inline constexpr int kLogPipeBytes = 1 << 20;           // asked for each environment's output pipe
inline constexpr std::size_t kLogLineMax = 256 * 1024;  // a line never ended is cut here, as a log event is
// How long, at most, an invocation's report waits for the lines written before it ended.
inline constexpr std::chrono::milliseconds kLogDrainWait{200};
// Runtime API connections of each process of an environment: a runtime needs one, a
// reconnect may overlap, and an extension waits for its next event on one of its own.
inline constexpr int kMaxRuntimeConnections = 4;
inline constexpr auto kStopGrace = std::chrono::seconds(5);  // for running invocations when the service stops

// The front: the callers' connections.
inline constexpr int kIdleTimeoutMs = 60'000;                  // for a kept-alive connection's next request
inline constexpr int kRequestTimeoutMs = 30'000;               // for each wait inside a request's head or body
inline constexpr int kHeadTimeoutMs = 30'000;                  // for a whole request head
inline constexpr std::size_t kBodyBytesPerSecond = 64 * 1024;  // a body's slowest rate, after kRequestTimeoutMs
inline constexpr int kLingerMs = 2000;  // a closing connection's input is read and dropped this long
inline constexpr std::size_t kLingerBytes = 4 * kSyncPayloadLimit;  // and at most this much of it
inline constexpr std::size_t kClosingMax = 256;  // refused connections lingering at once; past it, closed at once
// Connections past the bound while the idle ones they replace are closing.
inline constexpr std::size_t kEvictingMax = 64;
// A synchronous answer up to this size is written by the thread that takes it from the
// runtime; a larger one by the caller's own, which copies nothing.
inline constexpr std::size_t kAnswerNowMax = 64 * 1024;

// The asynchronous queue: past either bound, Event invocations are throttled. The bytes
// count every queued event's payload and state (which holds its last response), on disk;
// in memory an event waiting holds neither.
inline constexpr std::size_t kMaxQueuedEvents = 100000;
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 30;
// A function that is its own destination stops being handed its outcomes after this many
// in a row, as Lambda stops a recursive loop.
inline constexpr int kMaxRecursion = 16;
// Files the service reads back (state, configuration) and --env-file.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxEnvFileBytes = std::size_t{1} << 20;
// --template: as much as CloudFormation takes of a template from S3.
inline constexpr std::size_t kMaxTemplateBytes = std::size_t{1} << 20;

}  // namespace local::core
