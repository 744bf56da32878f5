/*
 * Builds the texts the service writes: JSON documents and log lines in Lambda's shapes, then the
 * service's own lines, which open with "local-lambda: ". The functions keep no state and write
 * nothing themselves; the text goes back to the caller, with no newline added at its end. Larger
 * texts are put together from smaller ones: EndLines draws on BilledMs and TimedOutMessage, the
 * messages about ended processes on ExitText, and the JSON log lines on UtcTime and NowMs. Lines
 * that snprintf formats use fixed buffers, so a new field there has to fit the size.
 */
#include "local/core/words.hpp"

#include "unicode/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "json/json.hpp"
#include "local/core/limits.hpp"

namespace local::core {

std::string ErrorDocument(std::string_view message, std::string_view type) {
  return json::Writer()
      .BeginObject()
      .Key("errorMessage")
      .String(message)
      .Key("errorType")
      .String(type)
      .EndObject()
      .Take();
}

// Splits `ms` into whole seconds for the calendar and a remainder for the decimals: 1500 with "Z"
// gives second 1 and 500, so "1970-01-01T00:00:01.500Z".
std::string UtcTime(std::int64_t ms, std::string_view zone) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The zone is a view and need not end in a zero byte, hence the explicit length. After the 19
  // characters of a date with a four-digit year, the buffer has room for a zone of 24.
  std::snprintf(text + n, sizeof text - n, ".%03d%.*s", static_cast<int>(ms % 1000), static_cast<int>(zone.size()),
                zone.data());
  return text;
}

// This is wall-clock time, which can jump when the system's clock is set: good for dating a
// record, not for measuring how long something took.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the raw status as waitpid gives it, not an exit code already taken out of it. The signals
// without a name here are given by number, as in "signal: 8".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL   ? "killed"
                       : sig == SIGTERM ? "terminated"
                       : sig == SIGSEGV ? "segmentation fault"
                       : sig == SIGABRT ? "aborted"
                                        : nullptr;
    return name != nullptr ? std::string("signal: ") + name : "signal: " + std::to_string(sig);
  }
  return "unknown exit";
}

// The account field of the ARN is left empty, which is why two colons stand after the region.
std::string RuntimeVersionArn(std::string_view region) {
  return "arn:aws:lambda:" + std::string(region) + "::runtime:local-lambda";
}

std::string InitStartLine(std::string_view region) {
  return "INIT_START Runtime Version: " + std::string(kRuntimeVersion) +
         "\tRuntime Version ARN: " + RuntimeVersionArn(region);
}

// `record` goes in raw, so it must already be one valid JSON value; `type` is plain text. The time
// is that of making the line, not one the caller passes.
std::string JsonLogLine(std::string_view type, std::string_view record) {
  json::Writer w;
  w.BeginObject().Key("time").String(UtcTime(NowMs(), "Z")).Key("type").String(type).Key("record").Raw(record);
  w.EndObject();
  return w.Take();
}

std::string JsonFunctionLine(std::string_view line, std::string_view request_id) {
  // A line that is a JSON object is the function's own record, as it wrote it.
  if (line.starts_with('{') && json::Scan(line, json::Extent::kWholeDocument)) return std::string(line);
  // Anything else is wrapped as a message, including valid JSON that is not an object, such as an
  // array or a number, and an object with a space before it.
  json::Writer w;
  w.BeginObject().Key("timestamp").String(UtcTime(NowMs(), "Z")).Key("level").String("INFO");
  // Output from outside an invocation has no id to give, and the key is then left out rather than
  // written empty.
  if (!request_id.empty()) w.Key("requestId").String(request_id);
  w.Key("message").String(line).EndObject();
  return w.Take();
}

std::string InitReportLine(double init_ms, std::string_view status, std::string_view error_type) {
  char line[320];
  // The error type and its label appear only when there is one, and at most 200 bytes of it are
  // taken. snprintf cuts the whole line at 319 characters.
  std::snprintf(line, sizeof line, "INIT_REPORT Init Duration: %.2f ms\tPhase: init\tStatus: %.*s%s%.*s", init_ms,
                static_cast<int>(status.size()), status.data(), error_type.empty() ? "" : "\tError Type: ",
                static_cast<int>(std::min<std::size_t>(error_type.size(), 200)), error_type.data());
  return line;
}

std::string StartLine(std::string_view request_id, std::string_view version) {
  constexpr std::string_view kStart = "START RequestId: ", kVersion = " Version: ";
  std::string out;
  out.reserve(kStart.size() + request_id.size() + kVersion.size() + version.size());
  out.append(kStart).append(request_id).append(kVersion).append(version);
  return out;
}

double BilledMs(const ReportFacts& facts) {
  // A custom runtime's init is billed with its first invocation.
  return std::max(1.0, std::ceil(facts.duration_ms + facts.init_ms.value_or(0)));
}

namespace {

// `value` with `precision` decimals, as printf's %.Nf writes it.
void AppendFixed(std::string& out, double value, int precision) {
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
  // to_chars writes no terminating zero, so the end it returns sets the length. A value too long
  // for the buffer adds nothing to `out`.
  out.append(text, ec == std::errc() ? end : text);
}

template <class Integer>
void AppendInteger(std::string& out, Integer value) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room and `ec` is not looked at.
  char text[24];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

}  // namespace

// Gives two lines, END and REPORT, or three when the invocation timed out. The REPORT fields are
// parted by tabs; with the figures worked in BilledMs they read "Duration: 12.30 ms", then "Billed
// Duration: 113 ms".
std::string EndLines(std::string_view request_id, const ReportFacts& facts) {
  std::string out;
  // Only a guess at the length that saves reallocations: the id stands in both lines, and a
  // timeout's line, which holds it a third time, may make the string grow.
  out.reserve(2 * request_id.size() + 192);
  if (facts.timed_out_after_s) out.append(TimedOutMessage(request_id, *facts.timed_out_after_s)).push_back('\n');
  out.append("END RequestId: ").append(request_id).append("\nREPORT RequestId: ").append(request_id);
  out.append("\tDuration: ");
  AppendFixed(out, facts.duration_ms, 2);
  out.append(" ms\tBilled Duration: ");
  AppendFixed(out, BilledMs(facts), 0);
  out.append(" ms\tMemory Size: ");
  AppendInteger(out, facts.memory_mb);
  out.append(" MB\tMax Memory Used: ");
  AppendInteger(out, facts.peak_mb);
  out.append(" MB");
  // Tested for presence, not for zero: an init of 0 ms is still reported. BilledMs reads the same
  // field, so the init shown here is also in the billed figure.
  if (facts.init_ms) {
    out.append("\tInit Duration: ");
    AppendFixed(out, *facts.init_ms, 2);
    out.append(" ms");
  }
  return out;
}

// Always two decimals, so a limit of 3 seconds reads "3.00 seconds". EndLines puts this same text
// in the log, so a change here shows there too.
std::string TimedOutMessage(std::string_view request_id, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return "RequestId: " + std::string(request_id) + " Error: Task timed out after " + text + " seconds";
}

std::string ExitedMessage(std::string_view request_id, int wait_status) {
  return "RequestId: " + std::string(request_id) + " Error: Runtime exited with error: " + ExitText(wait_status);
}

// A nonzero `exec_errno` means the program never ran; it decides the wording, and `wait_status` is
// then ignored. With 0, the status is worded by ExitText.
std::string ExtensionExitedMessage(std::string_view request_id, std::string_view name, int wait_status,
                                   int exec_errno) {
  return "RequestId: " + std::string(request_id) + " Error: the extension " + std::string(name) +
         (exec_errno != 0 ? " could not start: " + std::string(std::strerror(exec_errno))
                          : " exited: " + ExitText(wait_status));
}

std::string TelemetryDroppedLine(std::string_view extension, std::size_t count) {
  return "local-lambda: telemetry for the extension " + std::string(extension) + ": " + std::to_string(count) +
         " events dropped, as its subscriber did not keep up";
}

std::string TelemetryFailedLine(std::string_view extension, std::size_t count) {
  return "local-lambda: telemetry for the extension " + std::string(extension) + ": a batch of " +
         std::to_string(count) + " events was not taken by its subscriber";
}

std::string ExtensionHungLine(std::string_view request_id) {
  return "local-lambda: RequestId: " + std::string(request_id) +
         " an extension did not ask for its next event within the function's timeout; its environment goes";
}

std::string ExtensionFailedMessage(std::string_view request_id, std::string_view name, bool init) {
  return "RequestId: " + std::string(request_id) + " Error: the extension " + std::string(name) +
         (init ? " failed its init" : " failed");
}

std::string EntrypointText(std::string_view program, int exec_errno) {
  // As Lambda words it: the system's text, lower-cased at its start.
  std::string text = std::strerror(exec_errno);
  // Only an ASCII capital is changed, so "No such file or directory" becomes "no such file or
  // directory" and a text that starts otherwise stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "fork/exec " + std::string(program) + ": " + text;
}

// `entry_text` is meant to be what EntrypointText made; this only puts the request's id before it.
std::string EntrypointMessage(std::string_view request_id, std::string_view entry_text) {
  return "RequestId: " + std::string(request_id) + " Error: " + std::string(entry_text);
}

std::string BadStreamText(std::string_view why) {
  return "The function's streamed response broke off: " + std::string(why);
}

std::string StreamTooLargeText() {
  return "Response payload size exceeded maximum allowed payload size (" + std::to_string(kStreamedResponseLimit) +
         " bytes).";
}

// `start` must be a sentence that leads into "maximum allowed payload size". The number comes from
// the limit itself, so the text follows when the limit changes.
std::string TooLargeText(std::string_view start) {
  return std::string(start) + " maximum allowed payload size (" + std::to_string(kMaxRuntimeBody) + " bytes).";
}

namespace {
// Puts the service's name before a line, which tells its own lines from the function's output and
// from those in Lambda's shapes.
std::string Said(std::string_view text) { return "local-lambda: " + std::string(text); }
// Makes a string of a view, as the two cannot be joined with + in C++23.
std::string S(std::string_view v) { return std::string(v); }
}  // namespace

std::string ServiceLine(std::string_view text) { return Said(text); }

std::string StoppingLine(double grace_seconds) {
  char line[96];
  // %g drops needless zeros: 5 seconds reads "5 s" and 2.5 reads "2.5 s".
  std::snprintf(line, sizeof line, "stopping; running invocations get up to %g s", grace_seconds);
  return Said(line);
}

std::string OutOfDescriptorsLine() {
  return Said("out of file descriptors: new callers wait in the backlog until one is closed");
}

// `more` is the number of refusals passed over since the last such line; at 0 the bracketed part
// is left out.
std::string RefusedPeerLine(std::uint16_t peer_port, std::size_t more) {
  return Said("refused a Runtime API connection from 127.0.0.1:" + std::to_string(peer_port) +
              ", which no process of the environment holds" +
              (more > 0 ? " (" + std::to_string(more) + " more since the last said)" : ""));
}

std::string ForeignArchitectureLine(std::string_view function, std::string_view architecture,
                                    std::string_view built_for) {
  // The article is fixed as "an", which reads right before both arm64 and x86_64.
  return Said(S(function) + " is an " + S(architecture) + " function, and its bootstrap is built for " +
              S(built_for) + ": it cannot start");
}

std::string StoppedBeforeEndLine(std::string_view request_id) {
  return Said("stopped before RequestId: " + S(request_id) + " ended");
}

std::string EventNotQueuedLine(std::string_view function, std::string_view why) {
  return Said("an event for " + S(function) + " was not queued: " + S(why));
}

std::string PackageUnservedLine(std::string_view function, std::string_view why) {
  return Said("the package of " + S(function) + " cannot be served: " + S(why));
}

std::string ChangeNotMadeLine(std::string_view function, std::string_view why) {
  return Said("a change to " + S(function) + " was not made: " + S(why));
}

std::string ConfigurationNotChangedLine(std::string_view why) {
  return Said("the configuration was not changed: " + S(why));
}

// `where_kept` ends the sentence after the semicolon, so it must read as a clause of its own.
std::string PayloadGoneLine(std::string_view request_id, std::string_view where_kept) {
  return Said("the queued event " + S(request_id) + " is damaged: its payload is gone; " + S(where_kept));
}

std::string RetryingLine(std::string_view request_id, int attempt, double delay_seconds) {
  char line[160];
  // Holding the id to 64 bytes leaves room in the 160 for the longest int and the longest number
  // %g writes, so the delay at the end is not cut off.
  std::snprintf(line, sizeof line, "RequestId: %.*s attempt %d failed; retrying in %g s",
                static_cast<int>(std::min<std::size_t>(request_id.size(), 64)), request_id.data(), attempt,
                delay_seconds);
  return Said(line);
}

// The ending is a fixed "th", which suits a count such as 16, the value of kMaxRecursion.
std::string RecursionStopLine(std::string_view request_id, int records) {
  return Said("RequestId: " + S(request_id) + " is the " + std::to_string(records) +
              "th record in a row handed from function to function: the loop stops here");
}

std::string TornRecordLine(std::string_view arn, std::size_t bytes) {
  return Said("the last line of the file of " + S(arn) + " was torn (a write cut short): " + std::to_string(bytes) +
              " bytes cut before the next record");
}

std::string RecordsAgainLine(std::string_view arn) { return Said("records for " + S(arn) + " are written again"); }

// Here `why` opens the sentence instead of following a colon, so it has to be a full clause.
std::string RecordsFailingLine(std::string_view why) {
  return Said(S(why) + "; the events whose records these are stay queued and are tried again");
}

// `attempts` counts those made, the first included; only 1 takes the singular.
std::string GivenUpLine(std::string_view request_id, int attempts, std::string_view condition) {
  return Said("RequestId: " + S(request_id) + " given up after " + std::to_string(attempts) +
              (attempts == 1 ? " attempt: " : " attempts: ") + S(condition));
}

std::string MadeFunctionLine(std::string_view function, std::string_view root) {
  return Said("made the function " + S(function) + " from its package, in " + S(root));
}

std::string NotMadeLine(std::string_view function, std::string_view why) {
  return Said("the function " + S(function) + " was not made: " + S(why));
}

std::string TemplateFunctionLine(std::string_view function, std::string_view code) {
  return Said("the template's function " + S(function) + " runs from " + S(code));
}

std::string ServedAgainLine(std::string_view folder, std::size_t functions, std::size_t versions) {
  return Said("served again from " + S(folder) + ": " + std::to_string(functions) +
              " function(s) made through the API and " + std::to_string(versions) + " published version(s)");
}

std::string CodeNotTakenLine(std::string_view function, std::string_view why) {
  return Said("the new code of " + S(function) + " was not taken: " + S(why));
}

std::string PublishedLine(std::string_view number, std::string_view function) {
  return Said("published version " + S(number) + " of " + S(function));
}

std::string NotPublishedLine(std::string_view number, std::string_view function, std::string_view why) {
  return Said("version " + S(number) + " of " + S(function) + " was not published: " + S(why));
}

std::string WatchingLine(std::string_view path, std::string_view function) {
  return Said("watching " + S(path) + " for changes to " + S(function));
}

std::string ReloadedLine(std::string_view function, std::string_view path) {
  return Said("reloaded " + S(function) + " from " + S(path));
}

std::string NotReloadedLine(std::string_view function, std::string_view path, std::string_view why) {
  return Said(S(function) + " not reloaded from " + S(path) + ": " + S(why));
}

namespace {
// What a caller or a function wrote, on one line of the log: each control byte as \xNN, so
// no text can end the line and forge another.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Without the cast, a byte of 0x80 or more could be negative where char is signed, and would
    // fail the test below. As it is, such bytes pass unchanged and UTF-8 text stays readable.
    const auto u = static_cast<unsigned char>(c);
    // The backslash is escaped as well, as \x5c, so a written "\x0a" in the text cannot be
    // mistaken for a newline that was escaped.
    if (u >= 0x20 && u != 0x7f && c != '\\') {
      out.push_back(c);
      continue;
    }
    // The high half comes first: a newline, 0x0a, gives digits 0 and a, so "\x0a". One byte
    // becomes four, so the string may outgrow what was reserved.
    out.append("\\x").push_back(unicode::kHexLower[u >> 4]);
    out.push_back(unicode::kHexLower[u & 15]);
  }
  return out;
}
}  // namespace

// The route and the reason pass through OneLine because they may carry a caller's or a function's
// own text. The id goes in as it stands, so it must hold no control bytes.
std::string FrontAnsweredLine(std::string_view request_id, std::string_view route, int status, std::string_view why) {
  return Said(OneLine(route) + " (request " + S(request_id) + ") answered " + std::to_string(status) + ": " + OneLine(why));
}

std::string ScheduleFiredLine(std::string_view schedule, std::string_view function, std::string_view request_id) {
  return Said("the schedule " + S(schedule) + " queued an event for " + S(function) + " (request " + S(request_id) + ")");
}

std::string ScheduleNotFiredLine(std::string_view schedule, std::string_view why) {
  return Said("the schedule " + S(schedule) + " queued no event: " + S(why));
}

std::string RoutesReloadedLine(std::string_view path, std::size_t routes) {
  return Said("the routes of " + S(path) + " taken again: " + std::to_string(routes) + " route(s)");
}

// The wording says the last routes still stand, so it fits only a reload that left the old table
// in place.
std::string RoutesNotReloadedLine(std::string_view path, std::string_view why) {
  return Said("the routes of " + S(path) + " not taken again, the last ones still served: " + S(why));
}

}  // namespace local::core
