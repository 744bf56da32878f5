#include "local/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "json/json.hpp"
#include "runtime/http.hpp"

namespace local {
namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kSyncPayloadLimit = 6291456;      // Invoke, RequestResponse
constexpr std::size_t kEventPayloadLimit = 262144;      // Invoke, Event
constexpr std::size_t kResponseLimit = 6291556;         // a function's response
constexpr std::size_t kTailBytes = 4096;
constexpr std::size_t kLogLineMax = 256 * 1024;
constexpr auto kInitLimit = std::chrono::seconds(10);   // for a runtime to ask for its first invocation
constexpr auto kGrace = std::chrono::seconds(5);        // for running invocations at shutdown
constexpr std::string_view kRuntimePath = "/2018-06-01/runtime/";
constexpr std::string_view kInvokePrefix = "/2015-03-31/functions/";
constexpr std::string_view kAccount = "000000000000";

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

std::optional<std::string> FromBase64(std::string_view in) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string PercentDecode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
      if (ec == std::errc() && end == in.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string ErrorDocument(std::string_view message, std::string_view type) {
  std::string out = "{\"errorMessage\":";
  json::AppendString(out, message, json::Html::kRaw);
  out += ",\"errorType\":";
  json::AppendString(out, type, json::Html::kRaw);
  out += '}';
  return out;
}

// Peak resident memory in MB, rounded up, from an open /proc/PID/status; 0 when it cannot
// be read. The file is kept open: the kernel writes it anew for every read from the start.
long PeakMegabytes(int status_fd) {
  char buf[4096];
  const ssize_t n = status_fd < 0 ? -1 : pread(status_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "VmHWM:");
  return at == nullptr ? 0 : (std::atol(at + 6) + 1023) / 1024;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : sig == SIGSEGV ? "segmentation fault"
                       : sig == SIGABRT ? "aborted" : nullptr;
    return name != nullptr ? std::string("signal: ") + name : "signal: " + std::to_string(sig);
  }
  return "unknown exit";
}

struct Invocation {
  std::string id;
  std::string payload;
  std::string client_context;  // JSON text; empty when none came
  std::string trace_id;
  bool delivered = false;
  Clock::time_point delivered_at;
  std::chrono::system_clock::time_point deadline;
  bool done = false;
  bool function_error = false;
  bool timed_out = false;
  std::string body;  // the response, or the error document
  std::string log;   // this invocation's lines, for the log tail
  // Each waiter has a condition of its own: waking a thread costs more than anything else
  // on the way of a small invocation, so only the one that must go on is woken.
  std::condition_variable answered;  // for the thread that invoked
};

struct Environment {
  int number = 0;
  int api_fd = -1;
  std::uint16_t api_port = 0;
  int log_fd = -1;
  pid_t pid = -1;
  bool dead = false;
  bool asked = false;  // has asked for an invocation at least once
  Clock::time_point started;
  std::optional<double> init_ms;  // reported with the first invocation after a cold start
  int status_fd = -1;  // /proc/PID/status of the process
  std::shared_ptr<Invocation> current;
  // The connection whose next-invocation request waits for an answer: whoever assigns an
  // invocation writes it there at once, with no thread to wake.
  std::shared_ptr<http::ServerConnection> parked;
  std::atomic<bool> reading_log{false};
  std::atomic<bool> log_ended{false};
  std::atomic<bool> closing{false};

  // The log's read end stays open as long as anyone holds the environment, so no thread
  // can look at a descriptor number that has since been given to another file.
  ~Environment() {
    if (log_fd >= 0) close(log_fd);
  }
};

// A thread and whether it has finished, so finished ones can be joined as we go.
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

struct Service::State {
  Options options;
  std::vector<std::string> command;
  std::string task_root;
  std::string arn;
  int listen_fd = -1;
  std::uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;  // an environment freed, an Event queued, the end
  bool stopping = false;
  int running = 0;      // invocations in flight
  int env_waiters = 0;  // Event runners waiting for a free environment
  int next_env = 1;
  std::vector<std::shared_ptr<Environment>> envs;  // live ones
  std::deque<std::shared_ptr<Invocation>> queue;   // Event invocations waiting
  std::mutex random_mu;
  std::mt19937_64 random{std::random_device{}()};

  std::mutex workers_mu;
  std::list<Worker> workers;
  std::vector<int> open_fds;  // connections to shut down at the end

  std::mutex log_mu;

  // --- logging ---

  void Emit(std::string_view line, Invocation* inv) {
    std::lock_guard lock(log_mu);
    std::string out(line);
    out += '\n';
    (void)!write(STDERR_FILENO, out.data(), out.size());
    if (inv != nullptr) inv->log += out;
  }

  // Waits until what the environment has written so far has been read and forwarded, so
  // its lines come before the invocation's END line.
  static void DrainLog(Environment& env) {
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    for (;;) {
      int pending = 0;
      if (env.log_ended.load() || ioctl(env.log_fd, FIONREAD, &pending) != 0) pending = 0;
      if (pending == 0 && !env.reading_log.load()) return;
      if (Clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // --- threads ---

  template <class F>
  void Spawn(F&& body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(workers_mu);
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    workers.push_back({std::thread([finished, body = std::forward<F>(body)]() mutable {
                         body();
                         *finished = true;
                       }),
                       finished});
  }

  void TrackFd(int fd) {
    std::lock_guard lock(workers_mu);
    open_fds.push_back(fd);
  }
  void UntrackFd(int fd) {
    std::lock_guard lock(workers_mu);
    std::erase(open_fds, fd);
  }

  std::string NewId() {
    std::lock_guard lock(random_mu);
    const std::uint64_t a = random(), b = random();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
  }

  std::string NewTraceId() {
    std::uint64_t a, b, c;
    {
      std::lock_guard lock(random_mu);
      a = random(), b = random(), c = random();
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "Root=1-%08x-%08x%016llx;Parent=%016llx;Sampled=0",
                  static_cast<unsigned>(std::time(nullptr)), static_cast<unsigned>(a >> 32),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    return buf;
  }

  // --- environments ---

  std::vector<std::string> Environ(const Environment& env) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y/%m/%d", &utc);
    std::string stream = std::string(day) + "/[$LATEST]" + NewId();
    std::erase(stream, '-');
    return {
        "AWS_LAMBDA_RUNTIME_API=127.0.0.1:" + std::to_string(env.api_port),
        "AWS_LAMBDA_FUNCTION_NAME=" + options.function_name,
        "AWS_LAMBDA_FUNCTION_MEMORY_SIZE=" + std::to_string(options.memory_mb),
        "AWS_LAMBDA_FUNCTION_VERSION=$LATEST",
        "AWS_LAMBDA_LOG_GROUP_NAME=/aws/lambda/" + options.function_name,
        "AWS_LAMBDA_LOG_STREAM_NAME=" + stream,
        "AWS_REGION=" + options.region,
        "AWS_DEFAULT_REGION=" + options.region,
        "LAMBDA_TASK_ROOT=" + task_root,
        "LAMBDA_RUNTIME_DIR=/var/runtime",
        "_HANDLER=bootstrap",
        "TZ=:UTC",
        "LANG=en_US.UTF-8",
        "PATH=/usr/local/bin:/usr/bin/:/bin:/opt/bin",
    };
  }

  // Under mu. The process is started by the environment's own waiter thread, which lives as
  // long as the process does, so the process can be told to die with it.
  std::shared_ptr<Environment> StartEnvironment() {
    auto env = std::make_shared<Environment>();
    env->number = next_env++;
    env->started = Clock::now();
    env->init_ms = 0;
    env->api_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (env->api_fd < 0 || bind(env->api_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(env->api_fd, 16) != 0 || getsockname(env->api_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (env->api_fd >= 0) close(env->api_fd);
      return nullptr;
    }
    env->api_port = ntohs(addr.sin_port);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      close(env->api_fd);
      return nullptr;
    }
    env->log_fd = pipe_fds[0];
    envs.push_back(env);
    const std::vector<std::string> environ_strings = Environ(*env);
    const int write_end = pipe_fds[1];
    Spawn([this, env, environ_strings, write_end] { RunProcess(env, environ_strings, write_end); });
    Spawn([this, env] { ServeRuntimeApi(env); });
    Spawn([this, env] { ForwardLog(env); });
    return env;
  }

  void RunProcess(const std::shared_ptr<Environment>& env, const std::vector<std::string>& environ_strings,
                  int write_end) {
    std::vector<char*> argv, envp;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environ_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec. The process dies with this thread, so
      // nothing is left behind if the service itself is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(write_end, STDOUT_FILENO);
      dup2(write_end, STDERR_FILENO);
      const int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, STDIN_FILENO);
      if (chdir(task_root.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      const char msg[] = "local-lambda: cannot start the function's command\n";
      (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
      _exit(127);
    }
    close(write_end);
    const int status_fd = pid > 0 ? open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    {
      std::lock_guard lock(mu);
      env->pid = pid;
      env->status_fd = status_fd;
      if (pid < 0) env->dead = true;
    }
    int status = 0;
    if (pid > 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::shared_ptr<Invocation> orphan;
    {
      std::lock_guard lock(mu);
      env->dead = true;
      env->pid = -1;
      if (env->status_fd >= 0) close(env->status_fd);
      env->status_fd = -1;
      std::erase(envs, env);
      if (env->current && !env->current->done) {
        orphan = env->current;
        orphan->done = true;
        orphan->function_error = true;
        orphan->body = ErrorDocument("RequestId: " + orphan->id + " Error: Runtime exited with error: " +
                                         (pid > 0 ? ExitText(status) : std::string("cannot start")),
                                     "Runtime.ExitError");
        orphan->answered.notify_one();
      }
      env->parked.reset();
      cv.notify_all();
    }
    env->closing = true;
  }

  void ForwardLog(const std::shared_ptr<Environment>& env) {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(env->log_fd, buf, sizeof buf);
      if (n <= 0) break;
      env->reading_log = true;
      pending.append(buf, static_cast<std::size_t>(n));
      std::shared_ptr<Invocation> inv;
      {
        std::lock_guard lock(mu);
        inv = env->current;
      }
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Emit(std::string_view(pending).substr(start, nl - start), inv.get());
      }
      pending.erase(0, start);
      // A line never ended is cut where a log event ends (256 KiB), not kept growing.
      if (pending.size() >= kLogLineMax) {
        Emit(pending, inv.get());
        pending.clear();
      }
      env->reading_log = false;
    }
    if (!pending.empty()) Emit(pending, nullptr);
    env->log_ended = true;
  }

  void Kill(Environment& env) {  // under mu
    env.dead = true;
    if (env.pid > 0) kill(env.pid, SIGKILL);
  }

  // --- Runtime API ---

  void ServeRuntimeApi(const std::shared_ptr<Environment>& env) {
    while (!env->closing.load()) {
      pollfd p{env->api_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(env->api_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      TrackFd(fd);
      Spawn([this, env, fd] {
        auto conn = std::make_shared<http::ServerConnection>(fd, kResponseLimit);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The thread that assigns an invocation may write it here itself: a runtime that
        // stops reading must not hold that thread past the invocation's own time limit.
        const double limit = options.timeout_seconds;
        timeval send_limit{static_cast<time_t>(limit), static_cast<suseconds_t>((limit - std::floor(limit)) * 1e6)};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        while (ServeRuntimeRequest(*env, conn)) {
        }
        {
          std::lock_guard lock(mu);
          if (env->parked == conn) env->parked.reset();
        }
        UntrackFd(fd);
      });
    }
    close(env->api_fd);
  }

  static void Reply(http::ServerConnection& conn, int status, std::string_view reason, std::string_view body) {
    conn.Write(status, reason, {{"Content-Type", "application/json"}}, body);
  }

  bool ServeRuntimeRequest(Environment& env, const std::shared_ptr<http::ServerConnection>& shared) {
    http::ServerConnection& conn = *shared;
    http::ServerRequest req;
    const auto status = conn.Read(req);
    const std::string_view target = req.target;
    if (status == http::ServerConnection::Status::kBodyTooLarge) {
      FailTooLarge(env, target);
      // Read and dropped first, so the runtime sees the answer rather than a reset.
      const bool go_on = conn.DiscardBody(4 * kResponseLimit);
      conn.Write(413, "Request Entity Too Large", {{"Content-Type", "application/json"}},
                 ErrorDocument("Exceeded maximum allowed payload size (6291556 bytes).", "RequestEntityTooLarge"), !go_on);
      return go_on;
    }
    if (status != http::ServerConnection::Status::kRequest) return false;
    if (!target.starts_with(kRuntimePath)) {
      Reply(conn, 404, "Not Found", ErrorDocument("unknown path " + req.target, "NotFound"));
      return true;
    }
    const std::string_view rest = target.substr(kRuntimePath.size());
    if (req.method == "GET" && rest == "invocation/next") return Next(env, shared);
    if (req.method == "POST" && rest == "init/error") {
      InitError(env, req.body);
      Reply(conn, 202, "Accepted", R"({"status":"OK"})");
      return true;
    }
    constexpr std::string_view kInvocation = "invocation/";
    if (req.method == "POST" && rest.starts_with(kInvocation)) {
      const std::string_view tail = rest.substr(kInvocation.size());
      const std::size_t slash = tail.find('/');
      const std::string_view what = slash == std::string_view::npos ? "" : tail.substr(slash + 1);
      if (what == "response" || what == "error") {
        const std::string id = PercentDecode(tail.substr(0, slash));
        const std::string failure = Answer(env, id, what == "error", std::move(req.body));
        if (failure.empty()) {
          Reply(conn, 202, "Accepted", R"({"status":"OK"})");
        } else {
          Reply(conn, 400, "Bad Request", failure);
        }
        return true;
      }
    }
    Reply(conn, 404, "Not Found", ErrorDocument("unknown path " + req.target, "NotFound"));
    return true;
  }

  // A waiting invocation is sent at once; otherwise the connection is parked for Execute
  // and goes back to reading, since the runtime sends nothing more until it has an answer.
  bool Next(Environment& env, const std::shared_ptr<http::ServerConnection>& conn) {
    std::shared_ptr<Invocation> inv;
    {
      std::lock_guard lock(mu);
      if (!env.asked) {
        env.asked = true;
        env.init_ms = std::chrono::duration<double, std::milli>(Clock::now() - env.started).count();
      }
      if (env.dead) return false;
      if (!env.current || env.current->delivered) {
        env.parked = conn;
        return true;
      }
      inv = env.current;
      Deliver(*inv);
    }
    return Send(*conn, *inv);
  }

  void Deliver(Invocation& inv) {  // under mu
    inv.delivered = true;
    inv.delivered_at = Clock::now();
    inv.deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                          std::chrono::duration<double>(options.timeout_seconds));
  }

  // The next-invocation reply.
  bool Send(http::ServerConnection& conn, Invocation& inv) {
    Emit("START RequestId: " + inv.id + " Version: $LATEST", &inv);
    const auto deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(inv.deadline.time_since_epoch()).count();
    Headers headers{{"Content-Type", "application/json"},
                    {"Lambda-Runtime-Aws-Request-Id", inv.id},
                    {"Lambda-Runtime-Deadline-Ms", std::to_string(deadline_ms)},
                    {"Lambda-Runtime-Invoked-Function-Arn", arn},
                    {"Lambda-Runtime-Trace-Id", inv.trace_id}};
    if (!inv.client_context.empty()) headers.emplace_back("Lambda-Runtime-Client-Context", inv.client_context);
    return conn.Write(200, "OK", headers, inv.payload);
  }

  // Records a runtime's answer; the reason it cannot, as an error document, or "".
  std::string Answer(Environment& env, const std::string& id, bool is_error, std::string body) {
    std::shared_ptr<Invocation> inv;
    {
      std::lock_guard lock(mu);
      inv = env.current;
      if (!inv || inv->id != id || !inv->delivered) {
        return ErrorDocument("Invalid request ID: " + id, "InvalidRequestID");
      }
      if (inv->done) {
        return ErrorDocument("Invalid state transition: " + id + " was already answered", "InvalidStateTransition");
      }
      inv->done = true;
      inv->function_error = is_error;
      if (is_error && body.empty()) body = ErrorDocument("Unknown application error occurred", "Unhandled");
      inv->body = std::move(body);
    }
    // Woken after the lock is let go, so the waiter does not wake only to wait for it.
    inv->answered.notify_one();
    return "";
  }

  void FailTooLarge(Environment& env, std::string_view target) {
    std::lock_guard lock(mu);
    const auto& inv = env.current;
    if (!inv || inv->done || target.find(inv->id) == std::string_view::npos) return;
    inv->done = true;
    inv->function_error = true;
    inv->body = ErrorDocument("Response payload size exceeded maximum allowed payload size (6291556 bytes).",
                              "Function.ResponseSizeTooLarge");
    inv->answered.notify_one();
  }

  void InitError(Environment& env, std::string body) {
    std::lock_guard lock(mu);
    if (json::Scan(body, json::Extent::kWholeDocument).has_value() == false || body.empty()) {
      body = ErrorDocument(body, "Runtime.InitError");
    }
    if (env.current && !env.current->done) {
      env.current->done = true;
      env.current->function_error = true;
      env.current->body = std::move(body);
      env.current->answered.notify_one();
    }
    // Lambda gives up on an environment whose init failed.
    Kill(env);
  }

  // --- invocations ---

  struct Outcome {
    int status = 200;
    Headers headers;
    std::string body;
  };

  static Outcome ServiceError(int status, std::string_view type, std::string_view message) {
    std::string body = "{\"Type\":\"User\",\"message\":";
    json::AppendString(body, message, json::Html::kRaw);
    body += '}';
    return {status, {{"x-amzn-ErrorType", std::string(type)}, {"Content-Type", "application/json"}}, body};
  }

  // Runs one invocation to its end in an environment, which it gives back; null when the
  // invocation was refused: every environment busy and no `wait`, or the service stopping.
  std::shared_ptr<Environment> Execute(const std::shared_ptr<Invocation>& inv, bool wait) {
    std::unique_lock lock(mu);
    std::shared_ptr<Environment> env;
    for (;;) {
      if (stopping && !wait) return nullptr;
      for (const auto& e : envs) {
        if (!e->dead && !e->current) {
          env = e;
          break;
        }
      }
      // A killed environment no longer counts, though its process may take a moment to go.
      const auto live = std::count_if(envs.begin(), envs.end(), [](const auto& e) { return !e->dead; });
      if (!env && live < options.concurrency) env = StartEnvironment();
      if (env) break;
      if (!wait || stopping) return nullptr;
      ++env_waiters;
      cv.wait(lock);
      --env_waiters;
    }
    env->current = inv;
    ++running;
    if (auto parked = std::exchange(env->parked, nullptr)) {
      Deliver(*inv);
      lock.unlock();
      // A write that fails means the runtime is gone; its exit answers the invocation.
      Send(*parked, *inv);
      lock.lock();
    }
    const auto init_deadline = Clock::now() + kInitLimit;
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout_seconds));
    while (!inv->done) {
      // Nobody says when the runtime takes the invocation; until it has, look again after
      // the shortest time in which it could have timed out.
      const auto limit = inv->delivered ? inv->delivered_at + timeout : std::min(init_deadline, Clock::now() + timeout);
      if (inv->answered.wait_until(lock, limit) == std::cv_status::timeout && !inv->done &&
          Clock::now() >= (inv->delivered ? inv->delivered_at + timeout : init_deadline)) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", inv->delivered ? options.timeout_seconds : 10.0);
        inv->done = true;
        inv->function_error = true;
        inv->timed_out = true;
        inv->body = ErrorDocument("RequestId: " + inv->id + " Error: Task timed out after " + seconds + " seconds",
                                  "Sandbox.Timedout");
        Kill(*env);
      }
    }
    return env;
  }

  void Finish(const std::shared_ptr<Invocation>& inv, const std::shared_ptr<Environment>& env) {
    DrainLog(*env);
    std::optional<double> init_ms;
    long peak_mb = 0;
    {
      std::lock_guard lock(mu);
      peak_mb = PeakMegabytes(env->status_fd);
      if (env->asked && env->init_ms) {
        init_ms = env->init_ms;
        env->init_ms.reset();
      }
    }
    const double duration =
        inv->delivered ? std::chrono::duration<double, std::milli>(Clock::now() - inv->delivered_at).count() : 0;
    char text[640];
    int n = 0;
    if (inv->timed_out) {
      n = std::snprintf(text, sizeof text, "RequestId: %s Error: Task timed out after %.2f seconds\n", inv->id.c_str(),
                        options.timeout_seconds);
    }
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                       "END RequestId: %s\nREPORT RequestId: %s\tDuration: %.2f ms\tBilled Duration: %.0f ms\t"
                       "Memory Size: %d MB\tMax Memory Used: %ld MB",
                       inv->id.c_str(), inv->id.c_str(), duration, std::max(1.0, std::ceil(duration)), options.memory_mb,
                       peak_mb);
    if (init_ms) std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "\tInit Duration: %.2f ms", *init_ms);
    Emit(text, inv.get());
    std::lock_guard lock(mu);
    if (env->current == inv) env->current = nullptr;
    --running;
    if (env_waiters > 0 || stopping) cv.notify_all();
  }

  // --- Invoke API ---

  // The function named in an Invoke path, by name, partial or full ARN, with an optional
  // qualifier that must be $LATEST.
  bool NamesFunction(std::string name, std::string_view qualifier) const {
    // The function's ARN without its name, and that without "arn:aws:lambda:REGION:".
    const std::string_view full_prefix = std::string_view(arn).substr(0, arn.size() - options.function_name.size());
    const std::string_view partial_prefix = full_prefix.substr(full_prefix.find(kAccount));
    if (name.starts_with(full_prefix)) {
      name.erase(0, full_prefix.size());
    } else if (name.starts_with(partial_prefix)) {
      name.erase(0, partial_prefix.size());
    }
    std::string version(qualifier);
    if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
      if (!version.empty() && version != name.substr(colon + 1)) return false;
      version = name.substr(colon + 1);
      name.erase(colon);
    }
    return name == options.function_name && (version.empty() || version == "$LATEST");
  }

  Outcome Invoke(const http::ServerRequest& req) {
    std::string_view target = req.target;
    std::string_view query;
    if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
      query = target.substr(q + 1);
      target = target.substr(0, q);
    }
    constexpr std::string_view kSuffix = "/invocations";
    if (!target.starts_with(kInvokePrefix) || !target.ends_with(kSuffix) || target.size() <= kInvokePrefix.size() + kSuffix.size()) {
      return ServiceError(404, "UnknownOperationException", "Unknown operation " + req.method + " " + req.target);
    }
    if (req.method != "POST") return ServiceError(405, "UnknownOperationException", "Invoke takes POST");
    const std::string name = PercentDecode(target.substr(kInvokePrefix.size(), target.size() - kInvokePrefix.size() - kSuffix.size()));
    std::string qualifier;
    for (std::size_t at = 0; at <= query.size();) {
      const std::size_t amp = std::min(query.find('&', at), query.size());
      const std::string_view pair = query.substr(at, amp - at);
      if (pair.starts_with("Qualifier=")) qualifier = PercentDecode(pair.substr(10));
      at = amp + 1;
    }
    if (!NamesFunction(name, qualifier)) {
      return ServiceError(404, "ResourceNotFoundException",
                          "Function not found: " + arn + (qualifier.empty() ? "" : ":" + qualifier));
    }
    const std::string type(req.Find("X-Amz-Invocation-Type").value_or("RequestResponse"));
    if (type != "RequestResponse" && type != "Event" && type != "DryRun") {
      return ServiceError(400, "InvalidParameterValueException",
                          "1 validation error detected: Value '" + type + "' at 'invocationType' failed to satisfy constraint");
    }
    if (type == "Event" && req.body.size() > kEventPayloadLimit) {
      return ServiceError(413, "RequestTooLargeException",
                          "Request must be smaller than 262144 bytes for the InvokeAsync operation");
    }
    auto inv = std::make_shared<Invocation>();
    // An empty payload reaches the function as {}, as it does on Lambda; raw payloads go as
    // they came, so a function's own decoding of them can be tried.
    inv->payload = req.body.empty() && !options.raw_payloads ? "{}" : req.body;
    if (!options.raw_payloads) {
      if (const auto scanned = json::Scan(inv->payload, json::Extent::kWholeDocument); !scanned) {
        return ServiceError(400, "InvalidRequestContentException",
                            "Could not parse request body into json: " + scanned.error().message);
      }
    }
    if (const auto context = req.Find("X-Amz-Client-Context"); context && !context->empty()) {
      const auto decoded = FromBase64(*context);
      if (!decoded || !json::Scan(*decoded, json::Extent::kWholeDocument).has_value()) {
        return ServiceError(400, "InvalidRequestContentException", "Client context must be a valid Base64-encoded JSON object.");
      }
      inv->client_context = *decoded;
    }
    inv->id = NewId();
    inv->trace_id = std::string(req.Find("X-Amzn-Trace-Id").value_or(""));
    if (inv->trace_id.empty()) inv->trace_id = NewTraceId();
    const Headers common{{"x-amzn-RequestId", inv->id}, {"X-Amzn-Trace-Id", inv->trace_id}};
    if (type == "DryRun") return {204, common, ""};
    if (type == "Event") {
      std::lock_guard lock(mu);
      queue.push_back(inv);
      cv.notify_all();
      return {202, common, ""};
    }
    const auto env = Execute(inv, false);
    if (!env) return ServiceError(429, "TooManyRequestsException", "Rate Exceeded.");
    Finish(inv, env);
    Outcome out{200, common, std::move(inv->body)};
    out.headers.emplace_back("Content-Type", "application/json");
    out.headers.emplace_back("X-Amz-Executed-Version", "$LATEST");
    if (inv->function_error) out.headers.emplace_back("X-Amz-Function-Error", "Unhandled");
    if (req.Find("X-Amz-Log-Type").value_or("") == "Tail") {
      std::lock_guard lock(log_mu);
      const std::string_view log = inv->log;
      out.headers.emplace_back("X-Amz-Log-Result", Base64(log.substr(log.size() - std::min(log.size(), kTailBytes))));
    }
    return out;
  }

  void ServeInvokeConnection(int fd) {
    http::ServerConnection conn(fd, kSyncPayloadLimit);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      http::ServerRequest req;
      const auto status = conn.Read(req);
      if (status == http::ServerConnection::Status::kBodyTooLarge) {
        const bool event = req.Find("X-Amz-Invocation-Type").value_or("") == "Event";
        const Outcome out = ServiceError(413, "RequestTooLargeException",
                                         event ? "Request must be smaller than 262144 bytes for the InvokeAsync operation"
                                               : "Request must be smaller than 6291456 bytes for the InvokeFunction operation");
        // The body is read and dropped first, or the caller may meet a reset before the answer.
        const bool go_on = conn.DiscardBody(4 * kSyncPayloadLimit);
        if (!conn.Write(out.status, "Request Entity Too Large", out.headers, out.body, !go_on) || !go_on) break;
        continue;
      }
      if (status == http::ServerConnection::Status::kMalformed) {
        const Outcome out = ServiceError(400, "InvalidRequestContentException", conn.fault().message);
        conn.Write(out.status, "Bad Request", out.headers, out.body, true);
        break;
      }
      if (status != http::ServerConnection::Status::kRequest) break;
      const Outcome out = Invoke(req);
      const char* reason = out.status == 200 ? "OK" : out.status == 202 ? "Accepted" : out.status == 204 ? "No Content"
                           : out.status == 429 ? "Too Many Requests" : out.status == 404 ? "Not Found" : "Error";
      if (!conn.Write(out.status, reason, out.headers, out.body)) break;
    }
    UntrackFd(fd);
  }

  void RunEvents() {
    for (;;) {
      std::shared_ptr<Invocation> inv;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        inv = queue.front();
        queue.pop_front();
      }
      if (const auto env = Execute(inv, true)) Finish(inv, env);
    }
  }
};

Service::Service(Options options, std::vector<std::string> command, std::string task_root) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->command = std::move(command);
  state_->task_root = std::move(task_root);
  state_->arn = "arn:aws:lambda:" + state_->options.region + ":" + std::string(kAccount) + ":function:" +
                state_->options.function_name;
}

Service::~Service() {
  if (state_->listen_fd >= 0) close(state_->listen_fd);
}

std::expected<void, std::string> Service::Listen() {
  State& s = *state_;
  sockaddr_storage addr{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  const std::string host = s.options.listen_host == "localhost" ? "127.0.0.1" : s.options.listen_host;
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(s.options.listen_port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(s.options.listen_port);
    len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected("--listen wants an IP address, not \"" + s.options.listen_host + "\"");
  }
  s.listen_fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s.listen_fd, 128) != 0) {
    return std::unexpected("cannot listen on " + s.options.listen_host + ":" + std::to_string(s.options.listen_port) +
                           ": " + std::strerror(errno));
  }
  getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return {};
}

std::uint16_t Service::port() const { return state_->port; }

void Service::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

void Service::Run() {
  State& s = *state_;
  std::vector<std::thread> event_workers;
  for (int i = 0; i < s.options.concurrency; ++i) event_workers.emplace_back([&s] { s.RunEvents(); });
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.stopping) break;
    }
    pollfd p{s.listen_fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    s.TrackFd(fd);
    s.Spawn([&s, fd] { s.ServeInvokeConnection(fd); });
  }
  close(s.listen_fd);
  s.listen_fd = -1;
  {
    // Running invocations get a short while to finish; then every environment ends.
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, Clock::now() + kGrace, [&] { return s.running == 0; });
    for (const auto& env : s.envs) s.Kill(*env);
    s.queue.clear();
    s.cv.notify_all();
  }
  for (std::thread& t : event_workers) t.join();
  {
    std::lock_guard lock(s.workers_mu);
    for (const int fd : s.open_fds) shutdown(fd, SHUT_RDWR);
  }
  for (;;) {
    std::list<Worker> workers;
    {
      std::lock_guard lock(s.workers_mu);
      workers.swap(s.workers);
      for (const int fd : s.open_fds) shutdown(fd, SHUT_RDWR);
    }
    if (workers.empty()) break;
    for (Worker& w : workers) w.thread.join();
  }
}

}  // namespace local
