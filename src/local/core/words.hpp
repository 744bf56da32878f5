// Every sentence the service prints or answers in Lambda's words: the log lines around an
// init and an invocation, the error documents and their messages. A change of wording is
// a change here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace local::core {

// {"errorMessage":...,"errorType":...}, as the Runtime API and function errors have it.
[[nodiscard]] std::string ErrorDocument(std::string_view message, std::string_view type);

// A time, ms since the epoch, in ISO 8601 UTC with milliseconds and `zone` after them:
// "Z" as records have it, "+0000" as LastModified.
[[nodiscard]] std::string UtcTime(std::int64_t ms, std::string_view zone);
[[nodiscard]] std::int64_t NowMs();

// How a process ended, as Lambda words it: "exit status 2", "signal: killed".
[[nodiscard]] std::string ExitText(int wait_status);

// ---- The log

// As Lambda opens a cold start.
[[nodiscard]] std::string InitStartLine(std::string_view region);
// An init that failed or timed out: `status` "error" or "timeout", `error_type` for an error.
[[nodiscard]] std::string InitReportLine(double init_ms, std::string_view status, std::string_view error_type);
[[nodiscard]] std::string StartLine(std::string_view request_id, std::string_view version);

struct ReportFacts {
  double duration_ms = 0;
  int memory_mb = 0;
  long peak_mb = 0;
  std::optional<double> init_ms;  // after a cold start
  std::optional<double> timed_out_after_s;
};

// What is billed: the duration, with a custom runtime's init on its first invocation.
[[nodiscard]] double BilledMs(const ReportFacts& facts);
// The runtime version INIT_START names, and its ARN in `region`.
inline constexpr std::string_view kRuntimeVersion = "provided:al2023.local";
[[nodiscard]] std::string RuntimeVersionArn(std::string_view region);
// Lambda's JSON log format: a platform event's line ({"time", "type", "record"}), and a
// line of the function's as a record ({"timestamp", "level", "requestId", "message"}),
// unless it is a JSON object already.
[[nodiscard]] std::string JsonLogLine(std::string_view type, std::string_view record);
[[nodiscard]] std::string JsonFunctionLine(std::string_view line, std::string_view request_id);
// The lines that close an invocation: the timeout line when there was one, END and REPORT.
[[nodiscard]] std::string EndLines(std::string_view request_id, const ReportFacts& facts);

// ---- Error messages of the Runtime API's side

[[nodiscard]] std::string TimedOutMessage(std::string_view request_id, double seconds);
[[nodiscard]] std::string ExitedMessage(std::string_view request_id, int wait_status);
// An extension that ended while it should have served (`wait_status`), could not start
// (`exec_errno`), or reported an error (Extensions API init/error, exit/error).
[[nodiscard]] std::string ExtensionExitedMessage(std::string_view request_id, std::string_view name, int wait_status,
                                                 int exec_errno);
// The lines that say a telemetry subscriber missed events: dropped from a full queue, or
// not taken by it.
[[nodiscard]] std::string TelemetryDroppedLine(std::string_view extension, std::size_t count);
[[nodiscard]] std::string TelemetryFailedLine(std::string_view extension, std::size_t count);
// The line that says an extension held an invocation past the function's time limit.
[[nodiscard]] std::string ExtensionHungLine(std::string_view request_id);
[[nodiscard]] std::string ExtensionFailedMessage(std::string_view request_id, std::string_view name, bool init);
// An entry point that could not be started: `exec_errno` the reason exec gave.
[[nodiscard]] std::string EntrypointText(std::string_view program, int exec_errno);
[[nodiscard]] std::string EntrypointMessage(std::string_view request_id, std::string_view entry_text);
// A body over the Runtime API's limit, "`start` maximum allowed payload size (N bytes).".
[[nodiscard]] std::string TooLargeText(std::string_view start);
// The same for a streamed response over core::kStreamedResponseLimit.
[[nodiscard]] std::string StreamTooLargeText();
// A streamed response whose chunked framing broke, `why` the reader's fault.
[[nodiscard]] std::string BadStreamText(std::string_view why);

// ---- The service's own lines: each begins "local-lambda: ", which the log stamps with the time

// A sentence of the service's that is whole already (a reason another room gave).
[[nodiscard]] std::string ServiceLine(std::string_view text);
[[nodiscard]] std::string StoppingLine(double grace_seconds);
[[nodiscard]] std::string OutOfDescriptorsLine();
[[nodiscard]] std::string RefusedPeerLine(std::uint16_t peer_port, std::size_t more);
[[nodiscard]] std::string ForeignArchitectureLine(std::string_view function, std::string_view architecture,
                                                  std::string_view built_for);
[[nodiscard]] std::string StoppedBeforeEndLine(std::string_view request_id);
[[nodiscard]] std::string EventNotQueuedLine(std::string_view function, std::string_view why);
[[nodiscard]] std::string PackageUnservedLine(std::string_view function, std::string_view why);
[[nodiscard]] std::string ChangeNotMadeLine(std::string_view function, std::string_view why);
// The asynchronous queue's.
[[nodiscard]] std::string ConfigurationNotChangedLine(std::string_view why);
[[nodiscard]] std::string PayloadGoneLine(std::string_view request_id, std::string_view where_kept);
[[nodiscard]] std::string RetryingLine(std::string_view request_id, int attempt, double delay_seconds);
[[nodiscard]] std::string RecursionStopLine(std::string_view request_id, int records);
[[nodiscard]] std::string TornRecordLine(std::string_view arn, std::size_t bytes);
[[nodiscard]] std::string RecordsAgainLine(std::string_view arn);
[[nodiscard]] std::string RecordsFailingLine(std::string_view why);
[[nodiscard]] std::string GivenUpLine(std::string_view request_id, int attempts, std::string_view condition);
// The functions'.
[[nodiscard]] std::string MadeFunctionLine(std::string_view function, std::string_view root);
[[nodiscard]] std::string NotMadeLine(std::string_view function, std::string_view why);
[[nodiscard]] std::string TemplateFunctionLine(std::string_view function, std::string_view code);
[[nodiscard]] std::string ServedAgainLine(std::string_view folder, std::size_t functions, std::size_t versions);
[[nodiscard]] std::string CodeNotTakenLine(std::string_view function, std::string_view why);
[[nodiscard]] std::string PublishedLine(std::string_view number, std::string_view function);
[[nodiscard]] std::string NotPublishedLine(std::string_view number, std::string_view function, std::string_view why);
[[nodiscard]] std::string WatchingLine(std::string_view path, std::string_view function);
[[nodiscard]] std::string ReloadedLine(std::string_view function, std::string_view path);
[[nodiscard]] std::string NotReloadedLine(std::string_view function, std::string_view path, std::string_view why);
// The HTTP fronts (--api): why a request got the front's own answer, and the routes taken
// again when the template changed.
[[nodiscard]] std::string FrontAnsweredLine(std::string_view request_id, std::string_view route, int status,
                                            std::string_view why);
[[nodiscard]] std::string RoutesReloadedLine(std::string_view path, std::size_t routes);
// A schedule's event queued on its function, or why not.
[[nodiscard]] std::string ScheduleFiredLine(std::string_view schedule, std::string_view function,
                                            std::string_view request_id);
[[nodiscard]] std::string ScheduleNotFiredLine(std::string_view schedule, std::string_view why);
[[nodiscard]] std::string RoutesNotReloadedLine(std::string_view path, std::string_view why);

}  // namespace local::core
