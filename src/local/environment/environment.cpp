#include "local/environment/environment.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <utility>

#include "json/json.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"
#include "local/environment/peers.hpp"
#include "local/environment/process.hpp"

namespace local::environment {
namespace {

// A stream of its own per environment, named as Lambda names them: date/[VERSION]hex.
std::string LogStreamName(std::string_view version) {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  std::uint64_t a, b;
  {
    std::lock_guard lock(mu);
    a = random(), b = random();
  }
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[64];
  const std::size_t n = std::strftime(name, sizeof name, "%Y/%m/%d/", &utc);
  std::snprintf(name + n, sizeof name - n, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return std::string(name, n) + "[" + std::string(version) + "]" + std::string(name + n);
}

}  // namespace

std::expected<std::shared_ptr<Environment>, core::Error> Environment::Start(const EnvironmentConfig& config, Log& log,
                                                                            std::function<void()> ended,
                                                                            const std::shared_ptr<Invocation>& first) {
  std::shared_ptr<Environment> env(new Environment(config, log, LogStreamName(config.version)));
  env->self_ = env;
  if (config.memory) {
    static std::atomic<int> made{0};
    env->group_ = "local-lambda-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    auto procs = config.memory->Make(env->group_, config.memory_mb);
    if (!procs) return std::unexpected(procs.error());
    env->group_procs_ = *procs;
    env->peak_fd_ = config.memory->OpenPeak(env->group_);
  }
  if (config.loops == nullptr)
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "no loop for a Runtime API"});
  env->loop_ = &config.loops->Settle();
  auto api = RuntimeServer::Start(*env->loop_, std::weak_ptr<RuntimeSide>(env));
  if (!api) return std::unexpected(api.error());
  env->api_ = std::move(*api);
  const int log_write_end = env->log_pipe_.Open(core::kLogPipeBytes);
  if (log_write_end < 0) {
    return std::unexpected(
        core::Error{core::ErrorKind::kSystem, std::string("cannot make a log pipe: ") + std::strerror(errno)});
  }
  std::vector<std::string> variables = config.variables;
  variables.push_back("AWS_LAMBDA_RUNTIME_API=127.0.0.1:" + std::to_string(env->api_->port()));
  variables.push_back("AWS_LAMBDA_LOG_STREAM_NAME=" + env->stream_);
  // As Lambda opens a cold start.
  if (auto line = config.log_format->InitStart(config.region)) env->Emit(*line);
  // Taken before the process exists: one whose command cannot start ends at once, and its
  // end must find the invocation waiting, to answer it.
  if (!env->Claim(first))
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "a new environment refused its invocation"});
  Environment& e = *env;
  // External extensions: those given at start, then the executables of extensions/ in the
  // task root (where a layer unpacked at /opt would put them), in the order of their names.
  std::vector<std::string> extension_paths = config.extensions;
  {
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(config.task_root + "/extensions", ec)) {
      if (entry.is_regular_file(ec) && access(entry.path().c_str(), X_OK) == 0) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    extension_paths.insert(extension_paths.end(), found.begin(), found.end());
  }
  // The extensions' output has a pipe of its own, so its lines are told apart.
  const int extension_write_end = extension_paths.empty() ? -1 : e.extension_pipe_.Open(0);
  e.has_extensions_ = !extension_paths.empty();
  // As the Extensions API gives them: the function's variables, less those of the runtime's
  // own and of the log it writes to.
  std::vector<std::string> extension_variables = variables;
  std::erase_if(extension_variables, [](const std::string& v) {
    const std::string_view name = std::string_view(v).substr(0, v.find('='));
    return name == "_HANDLER" || name == "LAMBDA_TASK_ROOT" || name == "LAMBDA_RUNTIME_DIR" ||
           name == "AWS_LAMBDA_LOG_GROUP_NAME" || name == "AWS_LAMBDA_LOG_STREAM_NAME";
  });
  for (const std::string& path : extension_paths) {
    e.extensions_.Started(std::filesystem::path(path).filename().string());
    const int write_end = dup(extension_write_end >= 0 ? extension_write_end : log_write_end);
    e.Spawn([&e, path, extension_variables, write_end] { e.RunExtension(path, extension_variables, write_end); });
  }
  if (extension_write_end >= 0) close(extension_write_end);
  if (e.TakesRecords()) {
    json::Writer w;
    w.BeginObject().Key("initializationType").String("on-demand").Key("phase").String("init");
    w.Key("runtimeVersion")
        .String(core::kRuntimeVersion)
        .Key("runtimeVersionArn")
        .String(core::RuntimeVersionArn(config.region));
    w.EndObject();
    e.Platform("platform.initStart", w.text(), nullptr);
  }
  if (e.extension_pipe_.open()) e.Spawn([&e] { e.extension_pipe_.Run(e); });
  e.Spawn([&e, variables = std::move(variables), write_end = log_write_end, ended = std::move(ended)] {
    e.RunProcess(variables, write_end, ended);
  });
  e.Spawn([&e] { e.log_pipe_.Run(e); });
  return env;
}

Environment::~Environment() {
  Join();
  if (peak_fd_ >= 0) close(peak_fd_);
  if (loop_ != nullptr) config_.loops->Leave(*loop_);
}

// Each thread holds the environment, so it lives until the last of them has ended.
void Environment::Spawn(std::function<void()> body) {
  ++threads_left_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mu_);
  // Those that have ended are joined as new ones start: a runtime that opens a connection
  // per request must not leave a thread behind for each.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.push_back({std::thread([self = self_.lock(), body = std::move(body), done] {
                        body();
                        --self->threads_left_;
                        *done = true;
                      }),
                      done});
}

void Environment::Join() {
  std::list<Thread> threads;
  for (;;) {
    {
      std::lock_guard lock(threads_mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (Thread& t : threads) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // the last holder was one of ours: it ends right after this
      } else {
        t.thread.join();
      }
    }
    threads.clear();
  }
}

pid_t Environment::Launch(const std::vector<std::string>& command, const std::vector<std::string>& variables,
                          int write_end, int& exec_error) {
  {
    // Until its caller records the pid, a connection from the child is told to wait.
    std::lock_guard lock(mu_);
    ++launching_;
  }
  const process::Launched launched =
      process::Start(command, variables, config_.task_root, write_end, group_procs_, [this](pid_t pid) {
        std::lock_guard lock(mu_);
        forked_.push_back(pid);
      });
  exec_error = launched.exec_error;
  return launched.pid;
}

// Started by a thread that lives as long as the process does, so the process can be told
// to die with it (the parent-death signal follows the thread that forked).
void Environment::RunProcess(const std::vector<std::string>& variables, int write_end,
                             const std::function<void()>& ended) {
  // The runtime's init follows the extensions' registration, as Lambda's does: it starts
  // once every extension has registered or ended, within the init limit.
  bool start = true;
  {
    std::unique_lock lock(mu_);
    extensions_changed_.wait_until(lock, started_ + core::kInitLimit,
                                   [this] { return extensions_.registered() || life_.dead(); });
    start = !life_.dead();
  }
  int exec_error = 0;
  pid_t pid = -1;
  if (start && !config_.foreign.empty()) {
    // What the kernel of a machine of the function's architecture would answer.
    log_.Line(core::ForeignArchitectureLine(Variable("AWS_LAMBDA_FUNCTION_NAME"), config_.architecture, config_.foreign));
    exec_error = ENOEXEC;
    start = false;
  }
  if (start) {
    pid = Launch(config_.command, variables, write_end, exec_error);
  } else {
    close(write_end);
  }
  const int status_fd = pid > 0 ? process::OpenStatus(pid) : -1;
  {
    std::lock_guard lock(mu_);
    if (start) --launching_;
    std::erase(forked_, pid);
    pid_ = pid;
    status_fd_ = status_fd;
    // Killed while it was being launched: the kill found no process to send to. The runtime
    // may even have served an invocation by now, for this thread may wake long after exec.
    if (pid > 0 && life_.dead()) kill(-pid, SIGKILL);
  }
  if (exec_error != 0) ReportInvalidEntrypoint(exec_error);
  int status = 0;
  if (pid > 0) process::AwaitExit(pid);
  // What the subscribers have not had yet goes to them, then the extensions hear SHUTDOWN,
  // before the memory group's last processes go.
  telemetry_.Stop();
  ShutDownExtensions();
  if (pid > 0) {
    if (config_.memory) config_.memory->KillAll(group_);
    status = process::Reap(pid);
  }
  if (config_.memory) final_peak_mb_ = MemoryGroups::PeakMb(peak_fd_);
  Ended finish;
  {
    std::lock_guard lock(mu_);
    life_.Die();
    pid_ = -1;
    gone_.notify_all();
    if (status_fd_ >= 0) close(status_fd_);
    status_fd_ = -1;
    if (!life_.asked()) ReportInit("error", entry_error_.empty() ? "Runtime.ExitError" : "Runtime.InvalidEntrypoint");
    if (const auto& inv = life_.current(); inv && !inv->done()) {
      if (!entry_error_.empty()) {
        finish = EndCurrent(Ending::kFunctionError, core::ErrorDocument(core::EntrypointMessage(inv->id, entry_error_),
                                                                        "Runtime.InvalidEntrypoint"));
      } else {
        finish = EndCurrent(Ending::kFunctionError,
                            core::ErrorDocument(core::ExitedMessage(inv->id, status), "Runtime.ExitError"));
      }
    }
    parked_.reset();
  }
  if (finish) finish();
  closing_ = true;
  // The runtime's connections go with it, even those a stray process still holds open.
  api_->Close();
  // Nothing runs in the task root any more: it may go, unless the function's code or
  // another environment still names it.
  root_.reset();
  ended();
  if (config_.memory) config_.memory->Remove(group_);
}

void Environment::RunExtension(const std::string& path, const std::vector<std::string>& variables, int write_end) {
  const std::string name = std::filesystem::path(path).filename().string();
  int exec_error = 0;
  const pid_t pid = Launch({path}, variables, write_end, exec_error);
  {
    std::lock_guard lock(mu_);
    --launching_;
    std::erase(forked_, pid);
    if (pid > 0) extension_pids_.push_back(pid);
    // Launched as the shutdown began: its kill has gone already.
    if (pid > 0 && shutting_down_) kill(-pid, SIGKILL);
  }
  int status = 0;
  if (pid > 0) {
    process::AwaitExit(pid);
    status = process::Reap(pid);
  }
  Ended finish;
  {
    std::lock_guard lock(mu_);
    std::erase(extension_pids_, pid);
    const bool crashed = extensions_.Ended(name, shutting_down_);
    extensions_changed_.notify_all();
    CheckSettled();
    if (crashed && !life_.dead()) {
      // Lambda fails what the environment is doing, and gives up on it: its init, while the
      // runtime has not asked for its first invocation (one that ended before it registered
      // included), or the invocation in hand.
      if (!extensions_.ready() || !life_.asked()) ReportInit("error", "Extension.Crash");
      const auto& inv = life_.current();
      finish =
          EndCurrent(Ending::kFunctionError,
                     core::ErrorDocument(core::ExtensionExitedMessage(inv ? inv->id : "", name, status, exec_error),
                                         "Extension.Crash"));
      life_.Die();
      if (pid_ > 0) kill(-pid_, SIGKILL);
    }
  }
  if (finish) finish();
}

void Environment::ShutDownExtensions() {
  Extensions::Sends sends;
  std::unique_lock lock(mu_);
  if (extension_pids_.empty()) return;
  shutting_down_ = true;
  const auto deadline = std::chrono::system_clock::now() + core::kExtensionShutdownGrace;
  json::Writer w;
  w.BeginObject().Key("eventType").String("SHUTDOWN");
  w.Key("shutdownReason").String(shutdown_reason_.empty() ? "failure" : shutdown_reason_);
  w.Key("deadlineMs").Int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count());
  w.EndObject();
  sends = extensions_.Post(true, w.text());
  lock.unlock();
  for (auto& [peer, body] : sends) (void)peer->SendEvent(body);
  lock.lock();
  // Those that asked for SHUTDOWN have its grace to end; then, as for the rest, SIGKILL.
  extensions_changed_.wait_for(lock, sends.empty() ? std::chrono::milliseconds(0) : core::kExtensionShutdownGrace,
                               [this] { return extension_pids_.empty(); });
  for (const pid_t pid : extension_pids_) kill(-pid, SIGKILL);
  extensions_changed_.wait(lock, [this] { return extension_pids_.empty(); });
}

std::string Environment::Variable(std::string_view name) const {
  for (const std::string& v : config_.variables) {
    if (v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=') {
      return v.substr(name.size() + 1);
    }
  }
  return {};
}

std::expected<RuntimeSide::Registered, Refusal> Environment::RegisterExtension(std::string_view name,
                                                                               const std::vector<std::string>& events,
                                                                               bool account_id) {
  std::lock_guard lock(mu_);
  auto id = extensions_.Register(name, events);
  if (!id) return std::unexpected(std::move(id.error()));
  extensions_changed_.notify_all();
  json::Writer w;
  w.BeginObject().Key("functionName").String(Variable("AWS_LAMBDA_FUNCTION_NAME"));
  w.Key("functionVersion").String(Variable("AWS_LAMBDA_FUNCTION_VERSION"));
  w.Key("handler").String(Variable("_HANDLER"));
  if (account_id) {
    // arn:aws:lambda:REGION:ACCOUNT:function:NAME
    std::string_view arn = config_.function_arn;
    for (int i = 0; i < 4 && arn.find(':') != std::string_view::npos; ++i) arn.remove_prefix(arn.find(':') + 1);
    w.Key("accountId").String(arn.substr(0, arn.find(':')));
  }
  w.EndObject();
  return Registered{std::move(*id), w.Take()};
}

std::expected<std::optional<std::string>, Refusal> Environment::ExtensionNext(const std::shared_ptr<RuntimePeer>& peer,
                                                                              std::string_view id) {
  std::shared_ptr<RuntimePeer> runtime;
  std::shared_ptr<Invocation> inv;
  std::expected<std::optional<std::string>, Refusal> next;
  {
    std::lock_guard lock(mu_);
    next = extensions_.Next(id, peer);
    if (!next) return next;
    MaybeInitOver();
    CheckSettled();
    // The last extension's first request ends the init: a runtime that waits is given the
    // invocation in hand.
    if (extensions_.ready() && parked_ && life_.DeliverToWaiting(Clock::now(), std::chrono::system_clock::now())) {
      runtime = std::exchange(parked_, nullptr);
      inv = life_.current();
    }
  }
  if (runtime) (void)Deliver(*runtime, *inv);
  return next;
}

std::expected<void, Refusal> Environment::ExtensionError(std::string_view id, std::string_view type, bool init) {
  Ended finish;
  {
    std::lock_guard lock(mu_);
    const auto name = extensions_.NameOf(id);
    if (!name) return std::unexpected(name.error());
    if (init || !extensions_.ready()) ReportInit("error", type);
    const auto& inv = life_.current();
    finish = EndCurrent(Ending::kFunctionError,
                        core::ErrorDocument(core::ExtensionFailedMessage(inv ? inv->id : "", *name, init), type));
    life_.Die();
    extensions_changed_.notify_all();
    if (pid_ > 0) kill(-pid_, SIGKILL);
  }
  if (finish) finish();
  return {};
}

void Environment::WhenSettled(Clock::time_point limit, std::function<void(bool hung)> then) {
  {
    std::lock_guard lock(mu_);
    const bool extensions_done = !has_extensions_ || extensions_.settled();
    if (!extensions_done || !LogDrained()) {
      // Told later, by what it waits for or by its clock.
      settled_then_ = std::move(then);
      const std::uint64_t count = ++settle_count_;
      settle_hung_ = false;
      drain_timed_ = false;
      if (!extensions_done) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
        (void)loop_->After(std::max(wait, std::chrono::milliseconds(0)), [weak = self_, count] {
          const auto self = weak.lock();
          if (!self) return;
          std::lock_guard held(self->mu_);
          if (self->settle_count_ != count || !self->settled_then_) return;
          self->settle_hung_ = true;
          self->CheckSettled();
        });
      }
      CheckSettled();
      return;
    }
  }
  // The common case: nothing is left to come, and the report follows at once.
  then(false);
}

void Environment::CheckSettled() {
  if (!settled_then_) return;
  if (has_extensions_ && !settle_hung_ && !extensions_.settled()) return;
  if (LogDrained()) return Settled();
  if (drain_timed_) return;
  drain_timed_ = true;
  loop_->Post([weak = self_, count = settle_count_] {
    const auto self = weak.lock();
    if (!self) return;
    self->loop_->After(core::kLogDrainWait, [weak, count] {
      const auto again = weak.lock();
      if (!again) return;
      std::lock_guard held(again->mu_);
      if (again->settle_count_ == count && again->settled_then_) again->Settled();
    });
  });
}

void Environment::Settled() {
  loop_->Post([then = std::exchange(settled_then_, nullptr), hung = settle_hung_] { then(hung); });
}

void Environment::ReportInvalidEntrypoint(int err) {
  std::lock_guard lock(mu_);
  ReportInit("error", "Runtime.InvalidEntrypoint");
  entry_error_ = core::EntrypointText(config_.command[0], err);
}

void Environment::ReportInit(std::string_view status, std::string_view error_type) {
  if (init_reported_) return;
  init_reported_ = true;
  if (TakesRecords()) {
    Platform("platform.initReport", InitReportRecord(status == "timeout" ? "timeout" : "error", error_type), nullptr);
  }
  const double init_ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
  if (auto line = config_.log_format->InitReport(init_ms, status, error_type)) Emit(*line);
}

LogPipe::Side::Taken Environment::Take(LogPipe& pipe, char* buf, std::size_t size) {
  const bool extension = &pipe == &extension_pipe_;
  Taken taken;
  // The function's pipe is read under the lock its invocations are sent under, so the
  // count and what an invocation is told of it agree: a line is the invocation's only if
  // it began after the invocation was sent, however late it is read.
  std::unique_lock lock(mu_, std::defer_lock);
  if (!extension) lock.lock();
  taken.n = read(pipe.fd(), buf, size);
  taken.error = errno;
  if (!extension && taken.n > 0) log_read_ += static_cast<std::uint64_t>(taken.n);
  if (!lock.owns_lock()) lock.lock();
  taken.inv = life_.current();
  if (taken.inv && taken.inv->delivered) taken.from = extension ? 0 : taken.inv->log_from;
  return taken;
}

void Environment::Line(LogPipe& pipe, std::string_view line, Invocation* inv, std::string_view request_id) {
  Forward(line, inv, &pipe == &extension_pipe_, request_id);
}

void Environment::Read(LogPipe&) {
  std::lock_guard lock(mu_);
  CheckSettled();
}

void Environment::Forward(std::string_view line, Invocation* inv, bool extension, std::string_view request_id) {
  if (has_extensions_) {
    json::Writer w;
    w.String(line);
    telemetry_.Emit(extension ? "extension" : "function", w.text());
  }
  std::string scratch;
  const LogFormat::Shown shown = config_.log_format->FunctionLine(line, request_id, scratch);
  Emit(shown.text, inv, shown.marked);
}

void Environment::Emit(std::string_view line, Invocation* inv, bool marked) {
  const bool named = config_.named && config_.named->load(std::memory_order_relaxed);
  marked = marked && (config_.mark_lines || (config_.several && config_.several->load(std::memory_order_relaxed)));
  if (!named && !marked) return log_.Line(line, inv);
  std::string out;
  out.reserve(line.size() + 80);
  if (named) {
    out.append("[").append(Variable("AWS_LAMBDA_FUNCTION_NAME"));
    if (config_.version != "$LATEST") out.append(":").append(config_.version);
    out.append("] ");
  }
  // The stream's last eight characters, random hex, tell environments apart.
  if (marked) out.append("[").append(std::string_view(stream_).substr(stream_.size() - 8)).append("] ");
  out.append(line);
  log_.Line(out, inv);
}

bool Environment::LogDrained() {
  // The extensions' lines count too: one that writes and then asks for its next event has
  // its line before the END that its asking lets through.
  return log_pipe_.Drained() && extension_pipe_.Drained();
}

Environment::Ended Environment::EndCurrent(Ending ending, std::string body) {
  if (!life_.End(ending, std::move(body))) return nullptr;
  RuntimeDone(*life_.current());
  return std::exchange(ended_, nullptr);
}

void Environment::RuntimeDone(const Invocation& inv) {
  if (!has_extensions_) return;
  const char* status = inv.ending == Ending::kResponse  ? "success"
                       : inv.ending == Ending::kTimeout ? "timeout"
                       : inv.ending == Ending::kAborted ? "error"
                                                        : "failure";
  const Clock::time_point began = inv.delivered ? inv.delivered_at : inv.claimed_at;
  json::Writer w;
  w.BeginObject().Key("requestId").String(inv.id).Key("status").String(status);
  w.Key("metrics").BeginObject().Key("durationMs");
  w.Fixed(std::chrono::duration<double, std::milli>(Clock::now() - began).count(), 3);
  w.Key("producedBytes").Int(static_cast<std::int64_t>(inv.body.size())).EndObject().EndObject();
  telemetry_.Emit("platform.runtimeDone", w.text());
}

void Environment::MaybeInitOver() {
  if (has_extensions_ && life_.asked() && extensions_.ready()) telemetry_.InitOver();
}

void Environment::Platform(std::string_view type, const std::string& record, Invocation* inv) {
  if (has_extensions_) telemetry_.Emit(type, record);
  if (config_.log_format->prints_records()) Emit(config_.log_format->RecordLine(type, record), inv);
}

void Environment::LogStart(Invocation& inv) {
  if (auto line = config_.log_format->Start(inv.id, config_.version)) Emit(*line, &inv);
  if (!TakesRecords()) return;
  json::Writer w;
  w.BeginObject().Key("requestId").String(inv.id).Key("version").String(Variable("AWS_LAMBDA_FUNCTION_VERSION"));
  w.EndObject();
  Platform("platform.start", w.text(), &inv);
}

void Environment::LogEnd(Invocation& inv, const core::ReportFacts& facts) {
  if (auto lines = config_.log_format->End(inv.id, facts)) Emit(*lines, &inv);
  if (!TakesRecords()) return;
  json::Writer w;
  w.BeginObject().Key("requestId").String(inv.id);
  w.Key("status").String(inv.ending == Ending::kResponse  ? "success"
                         : inv.ending == Ending::kTimeout ? "timeout"
                                                          : "failure");
  w.Key("metrics").BeginObject().Key("durationMs").Fixed(facts.duration_ms, 3);
  w.Key("billedDurationMs").Int(static_cast<std::int64_t>(core::BilledMs(facts)));
  w.Key("memorySizeMB").Int(facts.memory_mb).Key("maxMemoryUsedMB").Int(facts.peak_mb);
  if (facts.init_ms) w.Key("initDurationMs").Fixed(*facts.init_ms, 3);
  w.EndObject();
  if (inv.ending == Ending::kTimeout) w.Key("errorType").String("Sandbox.Timedout");
  w.EndObject();
  Platform("platform.report", w.text(), &inv);
}

std::expected<void, Refusal> Environment::Subscribe(std::string_view id, std::string_view body, bool logs) {
  std::expected<std::string, Refusal> name;
  {
    std::lock_guard lock(mu_);
    name = extensions_.NameOf(id);
  }
  if (!name) return std::unexpected(name.error());
  return telemetry_.Subscribe(*name, body, logs ? Telemetry::Api::kLogs : Telemetry::Api::kTelemetry);
}

RuntimeSide::Peer Environment::PeerOf(std::uint16_t peer_port, std::uint16_t api_port) {
  std::vector<pid_t> roots;
  bool launching = false;
  {
    std::lock_guard lock(mu_);
    if (pid_ > 0) roots.push_back(pid_);
    roots.insert(roots.end(), extension_pids_.begin(), extension_pids_.end());
    roots.insert(roots.end(), forked_.begin(), forked_.end());
    launching = launching_ > 0;
  }
  const Peer unknown{launching ? Peer::Kind::kNotYet : Peer::Kind::kStranger};
  const auto inode = PeerSocketInode(peer_port, api_port);
  if (!inode) return unknown;
  // Mostly the runtime itself, or an extension: each the first of its process group.
  for (const pid_t pid : roots) {
    if (HoldsSocket(pid, *inode)) return {Peer::Kind::kOwned, pid};
  }
  // Else a process one of them started: in the memory group, however it left its process
  // group, or in one of their process groups.
  const std::vector<pid_t> members =
      config_.memory ? config_.memory->Members(group_) : ProcessesInGroups(roots);
  for (const pid_t pid : members) {
    if (std::find(roots.begin(), roots.end(), pid) == roots.end() && HoldsSocket(pid, *inode)) {
      return {Peer::Kind::kOwned, pid};
    }
  }
  return unknown;
}

void Environment::Refused(std::uint16_t peer_port) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    ++refused_;
    const auto now = Clock::now();
    if (refused_said_ && now - *refused_said_ < std::chrono::seconds(1)) return;
    refused_said_ = now;
    count = std::exchange(refused_, 0);
  }
  log_.Line(core::RefusedPeerLine(peer_port, count - 1));
}

Environment::Next Environment::TakeNext(const std::shared_ptr<RuntimePeer>& peer, std::shared_ptr<Invocation>& inv) {
  std::lock_guard lock(mu_);
  if (has_extensions_ && !life_.asked()) {
    telemetry_.Emit("platform.initRuntimeDone",
                    R"({"initializationType":"on-demand","phase":"init","status":"success"})");
    telemetry_.Emit("platform.initReport", InitReportRecord("success", ""));
  }
  // With no extensions, theirs is an init that is over at once.
  Next next = Next::kDeliver;
  switch (life_.AskNext(Clock::now(), std::chrono::system_clock::now(), extensions_.ready())) {
    case Lifecycle::Next::kGone:
      next = Next::kGone;
      break;
    case Lifecycle::Next::kWait:
      parked_ = peer;
      next = Next::kParked;
      break;
    case Lifecycle::Next::kDeliver:
      inv = life_.current();
      break;
  }
  MaybeInitOver();
  return next;
}

std::string Environment::InitReportRecord(std::string_view status, std::string_view error_type) const {
  json::Writer w;
  w.BeginObject().Key("initializationType").String("on-demand").Key("phase").String("init");
  w.Key("status").String(status);
  if (!error_type.empty()) w.Key("errorType").String(error_type);
  w.Key("metrics").BeginObject().Key("durationMs");
  w.Fixed(std::chrono::duration<double, std::milli>(Clock::now() - started_).count(), 3).EndObject().EndObject();
  return w.Take();
}

void Environment::Unpark(const std::shared_ptr<RuntimePeer>& peer) {
  std::lock_guard lock(mu_);
  if (parked_ == peer) parked_.reset();
  extensions_.Unpark(peer);
}

bool Environment::Deliver(RuntimePeer& peer, Invocation& inv) {
  // What the pipe holds now was written before the invocation is sent (the function
  // waits for it): its lines are the init's or the last invocation's.
  std::unique_lock lock(mu_);
  inv.log_from = log_read_ + log_pipe_.Unread();
  if (!has_extensions_) {
    // The invocation goes first and its START line just after, so the function starts
    // that much sooner. The function's pipe is read under this lock, so none of the
    // invocation's own lines can be read, let alone written, before START.
    const bool sent = peer.SendInvocation(inv, config_.function_arn);
    LogStart(inv);
    return sent;
  }
  // Extensions' pipes are read without the lock: START goes before they hear of the
  // invocation, so a line one writes on hearing of it comes after START.
  lock.unlock();
  LogStart(inv);
  json::Writer w;
  w.BeginObject().Key("eventType").String("INVOKE");
  w.Key("deadlineMs")
      .Int(std::chrono::duration_cast<std::chrono::milliseconds>(inv.deadline.time_since_epoch()).count());
  w.Key("requestId").String(inv.id);
  w.Key("invokedFunctionArn").String(inv.function_arn.empty() ? config_.function_arn : inv.function_arn);
  w.Key("tracing").BeginObject().Key("type").String("X-Amzn-Trace-Id").Key("value").String(inv.trace_id);
  w.EndObject().EndObject();
  Extensions::Sends sends;
  lock.lock();
  sends = extensions_.Post(false, w.text());
  lock.unlock();
  for (auto& [extension, body] : sends) (void)extension->SendEvent(body);
  return peer.SendInvocation(inv, config_.function_arn);
}

std::expected<void, Refusal> Environment::Answer(const std::string& id, bool is_error, std::string body) {
  Ended finish;
  {
    std::lock_guard lock(mu_);
    auto answered = life_.Answer(id, is_error, std::move(body));
    if (!answered) return std::unexpected(std::move(answered.error()));
    RuntimeDone(**answered);
    finish = std::exchange(ended_, nullptr);
  }
  // The caller is answered from here, before the runtime hears its 202.
  if (finish) finish();
  return {};
}

void Environment::ResponseTooLarge(std::string_view target) {
  std::unique_lock lock(mu_);
  const auto& inv = life_.current();
  if (!inv || inv->done() || target.find(inv->id) == std::string_view::npos) return;
  const Ended finish = EndCurrent(
      Ending::kFunctionError,
      core::ErrorDocument(core::TooLargeText("Response payload size exceeded"), "Function.ResponseSizeTooLarge"));
  lock.unlock();
  if (finish) finish();
}

std::expected<std::shared_ptr<Invocation>, Refusal> Environment::StreamStart(const std::string& id) {
  std::lock_guard lock(mu_);
  return life_.Stream(id);
}

void Environment::StreamFailed(const std::string& id, std::string_view type, std::string message) {
  std::unique_lock lock(mu_);
  const auto& inv = life_.current();
  if (!inv || inv->done() || inv->id != id) return;
  const Ended finish = EndCurrent(Ending::kFunctionError, core::ErrorDocument(message, type));
  lock.unlock();
  if (finish) finish();
}

void Environment::InitError(std::string body, std::string_view type) {
  Ended finish;
  {
    std::lock_guard lock(mu_);
    ReportInit("error", type);
    finish = EndCurrent(Ending::kFunctionError, std::move(body));
    // Lambda gives up on an environment whose init failed.
    life_.Die();
  }
  if (finish) finish();
}

void Environment::KillAfterGrace() {
  Spawn([this] {
    std::unique_lock lock(mu_);
    if (!gone_.wait_for(lock, core::kInitErrorGrace, [this] { return pid_ <= 0; })) kill(-pid_, SIGKILL);
  });
}

void Environment::Kill() {
  std::lock_guard lock(mu_);
  if (shutdown_reason_.empty()) shutdown_reason_ = "spindown";
  life_.Die();
  extensions_changed_.notify_all();
  // Until the process is recorded, the thread that launched it kills it (RunProcess).
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

bool Environment::Claim(const std::shared_ptr<Invocation>& inv) {
  std::lock_guard lock(mu_);
  return life_.Claim(inv, Clock::now());
}

bool Environment::idle() {
  std::lock_guard lock(mu_);
  return life_.idle();
}

bool Environment::dead() {
  std::lock_guard lock(mu_);
  return life_.dead();
}

long Environment::PeakMemoryMb() {
  // The whole group's peak, when there is one: the process and all it started.
  if (config_.memory) {
    const long live = MemoryGroups::PeakMb(peak_fd_);
    return live > 0 ? live : final_peak_mb_.load();
  }
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = status_fd_ >= 0 ? dup(status_fd_) : -1;
  }
  // Read outside the lock: the kernel takes its time writing the file.
  const long mb = process::PeakMegabytes(fd);
  if (fd >= 0) close(fd);
  return mb;
}

std::optional<double> Environment::TakeInitDuration() {
  std::lock_guard lock(mu_);
  return life_.TakeInitDuration();
}

void Environment::Begin(const std::shared_ptr<Invocation>& inv, Ended ended) {
  std::unique_lock lock(mu_);
  if (inv->done()) {
    // Ended before it began: its environment failed to start.
    lock.unlock();
    ended();
    return;
  }
  ended_ = std::move(ended);
  // The runtime may have taken it already, and even answered it and asked for the next:
  // the connection parked then waits for the next invocation, not this one again.
  if (parked_ && life_.DeliverToWaiting(Clock::now(), std::chrono::system_clock::now())) {
    const auto parked = std::exchange(parked_, nullptr);
    lock.unlock();
    // A write that fails means the runtime is gone; its exit answers the invocation.
    (void)Deliver(*parked, *inv);
    lock.lock();
  }
  const auto now = Clock::now();
  const auto init_deadline = now + core::kInitLimit;
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config_.timeout_seconds));
  // Nobody says when the runtime takes the invocation; until it has, it is looked at again
  // after the shortest time in which it could have timed out.
  const auto at = inv->delivered ? inv->delivered_at + timeout : std::min(init_deadline, now + timeout);
  lock.unlock();
  const auto arm = [weak = self_, inv, init_deadline, at] {
    const auto self = weak.lock();
    if (!self) return;
    {
      // It may have ended already (and, posted, come after its end): nothing to time.
      std::lock_guard held(self->mu_);
      if (self->life_.current() != inv || inv->done()) return;
    }
    self->ArmTimer(inv, init_deadline, at);
  };
  // The timer is the loop's own; most invocations begin on it.
  if (loop_->here()) {
    arm();
  } else {
    loop_->Post(arm);
  }
}

void Environment::ArmTimer(const std::shared_ptr<Invocation>& inv, Clock::time_point init_deadline,
                           Clock::time_point at) {
  if (deadline_timer_ != 0) loop_->Cancel(std::exchange(deadline_timer_, 0));
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  deadline_timer_ = loop_->After(std::max(delay, std::chrono::milliseconds(0)),
                                 [weak = self_, held = std::weak_ptr<Invocation>(inv), init_deadline] {
                                   const auto self = weak.lock();
                                   const auto current = held.lock();
                                   if (!self) return;
                                   self->deadline_timer_ = 0;
                                   if (current) self->CheckTime(current, init_deadline);
                                 });
}

void Environment::CheckTime(const std::shared_ptr<Invocation>& inv, Clock::time_point init_deadline) {
  Ended finish;
  {
    std::lock_guard lock(mu_);
    if (life_.current() != inv || inv->done()) return;
    const auto now = Clock::now();
    const auto timeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config_.timeout_seconds));
    const auto due = inv->delivered ? inv->delivered_at + timeout : init_deadline;
    if (now < due) {
      ArmTimer(inv, init_deadline, inv->delivered ? due : std::min(init_deadline, now + timeout));
      return;
    }
    // A runtime that never asked was given the init limit, and is told so in the log too.
    inv->timed_out_after_s =
        inv->delivered ? config_.timeout_seconds : std::chrono::duration<double>(core::kInitLimit).count();
    if (!life_.asked()) ReportInit("timeout", "");
    finish = EndCurrent(Ending::kTimeout, core::ErrorDocument(core::TimedOutMessage(inv->id, inv->timed_out_after_s),
                                                              "Sandbox.Timedout"));
    shutdown_reason_ = "timeout";
    life_.Die();
    extensions_changed_.notify_all();
    if (pid_ > 0) kill(-pid_, SIGKILL);
  }
  if (finish) finish();
}

void Environment::Abort(Ending ending, std::string body) {
  Ended finish;
  {
    std::lock_guard lock(mu_);
    finish = EndCurrent(ending, std::move(body));
  }
  if (finish) finish();
}

void Environment::Release() {
  if (deadline_timer_ != 0) loop_->Cancel(std::exchange(deadline_timer_, 0));
  std::lock_guard lock(mu_);
  life_.Release();
}

}  // namespace local::environment
