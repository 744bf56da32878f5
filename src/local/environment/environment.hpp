// One execution environment: a process of the function, in a process group of its own,
// with a Runtime API of its own on 127.0.0.1 and its output forwarded to the log. It runs
// one invocation at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "local/core/error.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"
#include "local/environment/extensions.hpp"
#include "local/environment/invocation.hpp"
#include "local/environment/lifecycle.hpp"
#include "local/environment/log.hpp"
#include "local/environment/log_format.hpp"
#include "local/environment/log_pipe.hpp"
#include "local/environment/memory_groups.hpp"
#include "local/environment/runtime_server.hpp"
#include "local/environment/telemetry.hpp"

namespace local::environment {

struct EnvironmentConfig {
  std::vector<std::string> command;    // argv; argv[0] is an absolute path
  std::string task_root;               // the working directory
  std::vector<std::string> variables;  // NAME=VALUE, AWS_LAMBDA_RUNTIME_API added per environment
  double timeout_seconds = 3;
  std::string function_arn;
  std::string region;  // the function's, for the runtime version's ARN in INIT_START
  // Mark the function's own lines with the environment's stream, as separate log streams
  // tell environments apart: from the start, or (`several`, set by the scheduler) once
  // more than one of its environments have run at once.
  bool mark_lines = false;
  std::shared_ptr<const std::atomic<bool>> several;
  // Set while the service serves more than one function: every line of the environment
  // then begins with the function's name (and a version's number), as its own log group
  // would tell it apart.
  std::shared_ptr<const std::atomic<bool>> named;
  // Where each environment gets a memory group limited to `memory_mb`; none: not enforced.
  std::optional<MemoryGroups> memory;
  int memory_mb = 128;
  // The loops that serve every environment's Runtime API; they outlive the environments.
  loop::Loops* loops = nullptr;
  // External extensions given at start (--extension), beside the executables in the task
  // root's extensions/ folder.
  std::vector<std::string> extensions;
  // How the log reads (LoggingConfig.LogFormat).
  const LogFormat* log_format = &TextLogFormat();
  // What keeps the task root on disk while an environment runs there (an unpacked
  // package); each environment holds it until its processes have gone.
  std::shared_ptr<const void> holds;
  // The function's Architectures and, when its bootstrap is built for another machine,
  // that machine's: the runtime then does not start, as on Lambda (exec format error).
  std::string architecture = "x86_64";
  std::string foreign;
  std::string version = "$LATEST";  // what START and the log stream's name say it runs
};

class Environment final : public RuntimeSide, private LogPipe::Side {
 public:
  // Starts the process and the threads that serve it, with `first` claimed before the
  // process can end; `ended` is called once, from one of them, when the process has gone.
  [[nodiscard]] static std::expected<std::shared_ptr<Environment>, core::Error> Start(
      const EnvironmentConfig& config, Log& log, std::function<void()> ended, const std::shared_ptr<Invocation>& first);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Takes `inv` when the environment is idle: alive and without an invocation; notes when.
  [[nodiscard]] bool Claim(const std::shared_ptr<Invocation>& inv);
  // Called once an invocation has ended (its ending and body set), from the thread that
  // ended it, with no lock held.
  using Ended = std::function<void()>;
  // Sets the claimed `inv` going: hands it to the runtime at once when it waits (else when
  // it asks), and ends it when its time limit passes, killing the process group. Nothing
  // waits for it: `ended` is called when it has ended.
  void Begin(const std::shared_ptr<Invocation>& inv, Ended ended);
  // After the report: the environment takes the next invocation.
  void Release();  // on the loop
  // Ends an invocation that is still running with `ending` and `body`, if it has not ended.
  void Abort(Ending ending, std::string body);

  [[nodiscard]] bool dead();
  // Alive and without an invocation.
  [[nodiscard]] bool idle();
  [[nodiscard]] const EnvironmentConfig& config() const noexcept { return config_; }
  // SIGKILL to every process of the environment.
  void Kill();
  // Waits until the threads have ended; after the process has gone.
  void Join();
  [[nodiscard]] bool finished() const noexcept { return threads_left_.load() == 0; }

  // What REPORT says: the process's peak memory, and the init duration once after a cold start.
  [[nodiscard]] long PeakMemoryMb();
  [[nodiscard]] std::optional<double> TakeInitDuration();
  // Once what the invocation that has ended leaves behind has come: each extension has asked
  // for its next event (or ended), and what the function and its extensions wrote so far
  // has been forwarded, so their lines come before its END. Told, not polled: `then` runs
  // once, on the environment's loop, when the last of them happens; with `hung` when an
  // extension had not asked by `limit` (the function's time limit), and after
  // core::kLogDrainWait at most once the extensions are done with, whatever the pipes hold
  // (a stray process may keep writing). On the loop.
  void WhenSettled(Clock::time_point limit, std::function<void(bool hung)> then);
  // The loop the environment's Runtime API is served on; its timers are set there too.
  [[nodiscard]] loop::Loop& loop() const noexcept { return *loop_; }

  // The runtime's side (runtime_server.hpp), for its Runtime API connections.
  [[nodiscard]] Next TakeNext(const std::shared_ptr<RuntimePeer>& peer, std::shared_ptr<Invocation>& inv) override;
  [[nodiscard]] std::expected<void, Refusal> Answer(const std::string& id, bool is_error, std::string body) override;
  void InitError(std::string body, std::string_view type) override;
  // Ends the process group core::kInitErrorGrace from now, unless the process has gone by then.
  void KillAfterGrace() override;
  void ResponseTooLarge(std::string_view target) override;
  [[nodiscard]] std::expected<std::shared_ptr<Invocation>, Refusal> StreamStart(const std::string& id) override;
  void StreamFailed(const std::string& id, std::string_view type, std::string message) override;
  void Unpark(const std::shared_ptr<RuntimePeer>& peer) override;
  [[nodiscard]] bool Deliver(RuntimePeer& peer, Invocation& inv) override;
  [[nodiscard]] std::expected<Registered, Refusal> RegisterExtension(std::string_view name,
                                                                     const std::vector<std::string>& events,
                                                                     bool account_id) override;
  [[nodiscard]] std::expected<std::optional<std::string>, Refusal> ExtensionNext(
      const std::shared_ptr<RuntimePeer>& peer, std::string_view id) override;
  [[nodiscard]] std::expected<void, Refusal> ExtensionError(std::string_view id, std::string_view type,
                                                            bool init) override;
  [[nodiscard]] std::expected<void, Refusal> Subscribe(std::string_view id, std::string_view body,
                                                       bool logs) override;
  [[nodiscard]] Peer PeerOf(std::uint16_t peer_port, std::uint16_t api_port) override;
  void Refused(std::uint16_t peer_port) override;
  // The invocation's START, and what closes it (END and REPORT), in the log's format and as
  // the Telemetry API's platform.start and platform.report.
  void LogStart(Invocation& inv);
  void LogEnd(Invocation& inv, const core::ReportFacts& facts);

 private:
  Environment(EnvironmentConfig config, Log& log, std::string stream)
      : root_(std::exchange(config.holds, nullptr)), config_(std::move(config)), log_(log), stream_(std::move(stream)) {}
  void RunProcess(const std::vector<std::string>& variables, int log_write_end, const std::function<void()>& ended);
  // One external extension's process, from start to end; a crash fails the environment.
  void RunExtension(const std::string& path, const std::vector<std::string>& variables, int log_write_end);
  // Once the runtime has gone: SHUTDOWN to the extensions that asked for it, and what is
  // left of them killed after Lambda's grace.
  void ShutDownExtensions();
  // Forks and execs `argv` in a process group of its own, in the memory group, with its
  // output on `log_write_end`; the pid, and the exec's errno through `exec_error`.
  pid_t Launch(const std::vector<std::string>& argv, const std::vector<std::string>& variables, int log_write_end,
               int& exec_error);
  // The value of NAME in the function's variables.
  [[nodiscard]] std::string Variable(std::string_view name) const;
  // LogPipe::Side: the function's output and its extensions', a line at a time.
  [[nodiscard]] Taken Take(LogPipe& pipe, char* buf, std::size_t size) override;
  void Line(LogPipe& pipe, std::string_view line, Invocation* inv, std::string_view request_id) override;
  void Read(LogPipe& pipe) override;
  [[nodiscard]] bool closing() const override { return closing_.load(); }
  void Forward(std::string_view line, Invocation* inv, bool extension, std::string_view request_id);

 public:
  // A line of the environment's to the log: `marked`, a line of the function's own, with its
  // stream when environments are to be told apart; with its function's name when there are
  // several functions.
  void Emit(std::string_view line, Invocation* inv = nullptr, bool marked = false);

 private:
  // platform.runtimeDone for the invocation `inv` that has just ended; under mu_.
  void RuntimeDone(const Invocation& inv);
  // Whether platform records are wanted: by the log's format or by telemetry subscribers.
  [[nodiscard]] bool TakesRecords() const noexcept { return has_extensions_ || config_.log_format->prints_records(); }
  // A platform event: to the telemetry subscribers, and to the log when its format prints it.
  void Platform(std::string_view type, const std::string& record, Invocation* inv);
  // platform.initReport's record: `status`, `error_type` when there is one, and the init's
  // duration so far.
  [[nodiscard]] std::string InitReportRecord(std::string_view status, std::string_view error_type) const;
  // The init is over for the Telemetry API once the runtime and every extension have asked
  // for work; under mu_.
  void MaybeInitOver();
  void ReportInvalidEntrypoint(int err);  // exec failed with `err`
  // The INIT_REPORT line of an init that failed, once; under mu_.
  void ReportInit(std::string_view status, std::string_view error_type);
  void Spawn(std::function<void()> body);
  // Ends the invocation held, if it has not ended; under mu_. What it gives is to be called
  // once the lock is let go (the invocation's Ended, or nothing).
  [[nodiscard]] Ended EndCurrent(Ending ending, std::string body);
  // The time limits of `inv`, looked at on the loop when it may have passed one of them.
  void CheckTime(const std::shared_ptr<Invocation>& inv, Clock::time_point init_deadline);
  // On the loop: looks at `inv` at `at`, in place of the look armed before.
  void ArmTimer(const std::shared_ptr<Invocation>& inv, Clock::time_point init_deadline, Clock::time_point at);

  std::shared_ptr<const void> root_;  // the task root's holder, let go once the processes have gone
  const EnvironmentConfig config_;
  Log& log_;
  const std::string stream_;            // the log stream's name
  std::string group_;                   // the memory group's name, when memory is enforced
  std::string group_procs_;             // the file that puts a process in it
  std::atomic<long> final_peak_mb_{0};  // the group's peak, read before it goes
  int peak_fd_ = -1;                    // the group's peak file, open for its life
  std::shared_ptr<RuntimeServer> api_;  // the Runtime API, on a loop
  loop::Loop* loop_ = nullptr;
  // The loop's own: the timer of the invocation held, 0 when none is armed. One invocation
  // at a time holds one timer, however long its limit, so none piles up.
  std::uint64_t deadline_timer_ = 0;
  LogPipe log_pipe_;
  LogPipe extension_pipe_;       // the extensions' output, told apart from the function's
  bool has_extensions_ = false;  // set before any thread starts
  Clock::time_point started_ = Clock::now();

  std::mutex mu_;
  pid_t pid_ = -1;
  Lifecycle life_{started_, config_.timeout_seconds};
  bool init_reported_ = false;    // an INIT_REPORT line has been logged
  std::condition_variable gone_;  // notified when the process has gone (pid_ back to -1)
  int status_fd_ = -1;            // /proc/PID/status of the process
  std::string entry_error_;       // why the command could not be started, when it could not
  // The connection whose next-invocation request waits for an answer: whoever assigns an
  // invocation writes it there at once, with no thread to wake.
  std::shared_ptr<RuntimePeer> parked_;
  Ended ended_;  // of the invocation held, until it is called
  Extensions extensions_;
  Telemetry telemetry_{[this](const std::string& line) { log_.Line(line); }};
  std::condition_variable extensions_changed_;  // one registered, or ended
  std::vector<pid_t> extension_pids_;
  int launching_ = 0;  // processes being started whose pid is not yet on record
  // Of those, the ones forked: a static runtime may connect before its exec is reported.
  std::vector<pid_t> forked_;
  // Connections refused since the last line that said so, and when that was: at most a
  // line a second, however many a stranger makes.
  std::size_t refused_ = 0;
  std::optional<Clock::time_point> refused_said_;
  std::string shutdown_reason_;  // spindown or timeout once asked to go; failure otherwise
  bool shutting_down_ = false;

  std::atomic<bool> closing_{false};
  std::uint64_t log_read_ = 0;  // bytes read from the function's log pipe; under mu_
  std::atomic<int> threads_left_{0};
  std::mutex threads_mu_;
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Thread> threads_;
  std::weak_ptr<Environment> self_;
  // WhenSettled's: the one waiting (one invocation ends at a time), its number, whether its
  // extensions are waived (hung) and whether its lines are waited for on a clock. Under mu_.
  std::function<void(bool)> settled_then_;
  std::uint64_t settle_count_ = 0;
  bool settle_hung_ = false;
  bool drain_timed_ = false;
  // Whether what the function and its extensions wrote so far has been forwarded.
  [[nodiscard]] bool LogDrained();
  // Runs the waiting `then` when all has come; under mu_.
  void CheckSettled();
  void Settled();  // under mu_: hands the waiting `then` to the loop
};

}  // namespace local::environment
