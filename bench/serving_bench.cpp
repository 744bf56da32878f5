// The bootstrap process against a fast Runtime API stand-in, next to a floor: a minimal
// client in a child process doing the same exchanges with pre-formatted requests.
//   build/bench/serving_bench [--pin CLIENT_CPU,STAND_CPU] [--against BOOTSTRAP] [--only ROW] [small_count]
//                             [large_count]
//                             [bootstrap_for_start_up]
// The last names another bootstrap to time from exec, such as one unpacked from a zip.
// Each size runs in rounds that alternate the floor and the bootstrap; each figure is the
// median of the rounds' ratios. --pin 0,0 shares one CPU, --pin 0,1 gives each its own.
//   build/bench/serving_bench --events CONCURRENCY COUNT ROUNDS [LOCAL_LAMBDA]
// Event invocations through local-lambda's queue, to their END in the log, against
// synchronous ones in the same rounds; and the service's threads with 1,000 events waiting.
//   build/bench/serving_bench --through local|relay[:local::loop|:Asio] CONCURRENCY COUNT
// One of them alone, for profiling it (the relay floor on bare epoll, or on a reactor).
//   build/bench/serving_bench --soak [small_count] [large_count] [local_count]
// The long run (1,000,000 small and 2,000 6 MiB invocations through the bootstrap, and
// 100,000 through local-lambda at concurrency 4) samples memory, descriptors and child
// processes at 10%, 50% and 100% of each run, and checks that every invocation was
// answered exactly once.
// Reports time per invocation, peak RSS of the client process and connections used.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "relay.hpp"

namespace {

// CPUs for the program under test and for the Runtime API stand-in (--pin A,B); -1: any.
// The same CPU for both removes cross-CPU wake-ups from the comparison.
int g_client_cpu = -1;
int g_stand_cpu = -1;

void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<unsigned>(cpu), &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Reads one request (head, then a Content-Length or chunked body) and drops it, keeping
// its request line in `line` when asked.
bool ReadRequest(int fd, std::string& buf, std::string* line = nullptr) {
  for (;;) {
    const std::string head_line = line != nullptr ? buf.substr(0, buf.find("\r\n")) : std::string();
    if (bench::TakeRequest(buf)) {
      if (line != nullptr) *line = head_line;
      return true;
    }
    char chunk[1 << 16];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

bool SendAll(int fd, const std::string& s) {
  for (std::size_t sent = 0; sent < s.size();) {
    const ssize_t n = send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A socket listening on 127.0.0.1, at a port of the kernel's choice.
int Listen(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  listen(fd, 8);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A connection to 127.0.0.1:`port` that sends each write at once; -1 when refused.
int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Starts `program` as a runtime of the Runtime API at 127.0.0.1:`port`, its log going
// nowhere: its process id, or -1.
pid_t SpawnRuntime(const char* program, std::uint16_t port) {
  const std::string api = "AWS_LAMBDA_RUNTIME_API=127.0.0.1:" + std::to_string(port);
  char* envp[] = {const_cast<char*>(api.c_str()), const_cast<char*>("TZ=UTC"), nullptr};
  char* argv[] = {const_cast<char*>(program), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// An accepted connection that sends each write at once.
int Accept(int listen_fd) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Stand {
  int listen_fd;
  std::uint16_t port;
  std::atomic<int> connections{0};
  std::atomic<pid_t> client{0};
  long rss_early_kib = 0;  // VmRSS a tenth of the way through
  long rss_mid_kib = 0;    // VmRSS half way
  long rss_late_kib = 0;   // VmRSS at the end
  bool check_ids = false;  // give each invocation its own request id and check its answer
  long wrong = 0;          // answers to another request id than the one just sent, or none
  long hwm_kib = 0;        // VmHWM at the end: the peak since exec
};

// A field of /proc/PID/status in KiB. ru_maxrss will not do: it includes what the process
// held before exec, when it was still a copy of this one.
long StatusKib(pid_t pid, const char* field) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field) + 1);
  }
  std::fclose(f);
  return value;
}

// Serves `count` invocations of `payload`, then answers 500 to end the client.
void Serve(Stand& s, int count, const std::string& payload) {
  // Each invocation gets a trace id of its own, as on Lambda: its digits are rewritten in place.
  std::string invocation =
      "HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: 8476a536-e9f4-11e8-9739-2dfe598c3fcd\r\n"
      "Lambda-Runtime-Deadline-Ms: 4102444800000\r\nLambda-Runtime-Trace-Id: Root=1-5bef4de7-000000000000\r\n"
      "Content-Length: " +
      std::to_string(payload.size()) + "\r\n\r\n" + payload;
  const std::size_t trace_digits = invocation.find("-000000000000") + 1;
  const std::size_t id_digits = invocation.find("2dfe598c3fcd");
  std::string id = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  const std::string accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 15\r\n\r\n{\"status\":\"OK\"}";
  const std::string end = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  int served = 0;
  bool done = false;
  while (!done) {
    const int fd = Accept(s.listen_fd);
    if (fd < 0) continue;
    ++s.connections;
    std::string buf;
    bool want_get = true;
    std::string line;
    while (ReadRequest(fd, buf, s.check_ids ? &line : nullptr)) {
      if (s.check_ids && !want_get && line != "POST /2018-06-01/runtime/invocation/" + id + "/response HTTP/1.1")
        ++s.wrong;
      if (s.check_ids && want_get && line.starts_with("POST")) ++s.wrong;
      if (want_get && served == std::max(1, count / 10)) s.rss_early_kib = StatusKib(s.client, "VmRSS");
      if (want_get && served == count / 2) s.rss_mid_kib = StatusKib(s.client, "VmRSS");
      if (want_get && served == count) {
        s.rss_late_kib = StatusKib(s.client, "VmRSS");
        s.hwm_kib = StatusKib(s.client, "VmHWM");
        SendAll(fd, end);
        done = true;
        break;
      }
      if (want_get) {
        char digits[13];
        std::snprintf(digits, sizeof digits, "%012d", served);
        std::memcpy(invocation.data() + trace_digits, digits, 12);
        if (s.check_ids) {
          std::memcpy(invocation.data() + id_digits, digits, 12);
          id.replace(id.size() - 12, 12, digits);
        }
      }
      SendAll(fd, want_get ? invocation : accepted);
      if (!want_get) ++served;
      want_get = !want_get;
    }
    close(fd);
  }
}

// The floor: connect once, then GET next and POST a pre-formatted response, until a 500.
[[noreturn]] void FloorClient(std::uint16_t port, const std::string& response_body) {
  const int fd = Connect(port);
  if (fd < 0) _exit(3);
  const std::string get = "GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx", response_body.size());
  const std::string post =
      "POST /2018-06-01/runtime/invocation/8476a536-e9f4-11e8-9739-2dfe598c3fcd/response HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string(size) + "\r\n" + response_body + "\r\n0\r\n\r\n";
  std::string buf;
  const auto read_reply = [&]() -> int {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char chunk[1 << 16];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) _exit(4);
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const int status = std::atoi(buf.c_str() + 9);
    const std::size_t cl = buf.find("Content-Length: ");
    const std::size_t length = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
    while (buf.size() < end + 4 + length) {
      char chunk[1 << 16];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) _exit(4);
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    buf.erase(0, end + 4 + length);
    return status;
  };
  for (;;) {
    if (!SendAll(fd, get)) _exit(5);
    if (read_reply() != 200) _exit(1);
    if (!SendAll(fd, post)) _exit(5);
    if (read_reply() != 202) _exit(6);
  }
}

struct Run {
  double seconds;
  long hwm_kib;
  long rss_early_kib;
  long rss_mid_kib;
  long rss_late_kib;
  int connections;
  long wrong;
  int exit_status;
};

Run Measure(const char* bootstrap, int count, const std::string& payload, const std::string& body, bool floor,
            bool check_ids = false) {
  Stand s{};
  s.check_ids = check_ids;
  s.listen_fd = Listen(s.port);
  std::thread server([&] {
    PinTo(g_stand_cpu);
    Serve(s, count, payload);
  });
  // The program's log goes to a pipe that is read as it comes, as the service reads it.
  int log_pipe[2];
  if (pipe2(log_pipe, O_CLOEXEC) != 0) std::abort();
  // Sized as local-lambda sizes its environments' log pipes.
  (void)fcntl(log_pipe[0], F_SETPIPE_SZ, 1 << 20);
  std::thread drain([fd = log_pipe[0]] {
    PinTo(g_stand_cpu);  // the service's side, with the stand-in
    std::vector<char> sink(1 << 20);
    while (read(fd, sink.data(), sink.size()) > 0) {
    }
    close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  s.client = pid;
  if (pid == 0) {
    dup2(log_pipe[1], STDERR_FILENO);
    PinTo(g_client_cpu);
    if (floor) FloorClient(s.port, body);
    const std::string api = "AWS_LAMBDA_RUNTIME_API=127.0.0.1:" + std::to_string(s.port);
    char* envp[] = {const_cast<char*>(api.c_str()), const_cast<char*>("TZ=UTC"), nullptr};
    char* argv[] = {const_cast<char*>(bootstrap), nullptr};
    execve(bootstrap, argv, envp);
    _exit(127);
  }
  close(log_pipe[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.join();
  drain.join();
  close(s.listen_fd);
  return {seconds,         s.hwm_kib,
          s.rss_early_kib, s.rss_mid_kib,
          s.rss_late_kib,  s.connections.load(),
          s.wrong,         WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of the floor and the bootstrap, in alternating order so that a drift of the
// machine favours neither; the figure is the median of the rounds' ratios.
// Another bootstrap (--against PATH), such as one built from an earlier commit, measured in
// the same rounds, so a change is judged against what it replaces under the same load.
const char* g_against = nullptr;

void Report(const char* bootstrap, const char* name, int count, const std::string& payload, const std::string& body,
            int rounds = 5) {
  std::vector<double> ours_us, floor_us, ratios, against_ratios;
  Run last{};
  for (int r = 0; r < rounds; ++r) {
    Run f{}, o{}, a{};
    // The order rotates round by round.
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0:
          f = Measure(bootstrap, count, payload, body, true);
          break;
        case 1:
          o = Measure(bootstrap, count, payload, body, false);
          break;
        default:
          if (g_against != nullptr) a = Measure(g_against, count, payload, body, false);
          break;
      }
    }
    ours_us.push_back(1e6 * o.seconds / count);
    floor_us.push_back(1e6 * f.seconds / count);
    ratios.push_back(o.seconds / f.seconds);
    if (g_against != nullptr) against_ratios.push_back(o.seconds / a.seconds);
    last = o;
  }
  if (g_against != nullptr) {
    std::printf("%-18s against %s: ratio %.2f (median of the rounds' ratios, %.2f to %.2f)\n", name, g_against,
                Median(against_ratios), *std::min_element(against_ratios.begin(), against_ratios.end()),
                *std::max_element(against_ratios.begin(), against_ratios.end()));
  }
  std::printf(
      "%-18s %6d invocations: bootstrap %8.1f us each, floor %8.1f us (medians of %d rounds), "
      "ratio %.2f (median of the rounds' ratios, %.2f to %.2f); peak RSS %ld KiB, RSS %ld KiB at a tenth "
      "and %ld KiB at the end; connections %d\n",
      name, count, Median(ours_us), Median(floor_us), rounds, Median(ratios),
      *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), last.hwm_kib,
      last.rss_early_kib, last.rss_late_kib, last.connections);
}

// Microseconds from spawning `program` to its first request arriving, once.
double StartupMicros(const char* program) {
  std::vector<double> samples;
  for (int i = 0; i < 1; ++i) {
    std::uint16_t port;
    const int lfd = Listen(port);
    // Its last words (the 500 that ends it) go nowhere, for both programs alike.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = SpawnRuntime(program, port);
    if (pid < 0) return -1;
    const int fd = accept(lfd, nullptr, nullptr);
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    SendAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    close(fd);
    int status;
    waitpid(pid, &status, 0);
    close(lfd);
  }
  return samples[0];
}

}  // namespace

// What the service holds: resident memory, open descriptors and child processes.
struct Holdings {
  long rss_kib = -1;
  long fds = -1;
  long children = -1;
};

long CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

Holdings HoldingsOf(pid_t pid) {
  Holdings h;
  h.rss_kib = StatusKib(pid, "VmRSS");
  h.fds = CountEntries("/proc/" + std::to_string(pid) + "/fd");
  // Children of every thread: environments are started from several.
  h.children = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      FILE* f = std::fopen((tasks + "/" + e->d_name + "/children").c_str(), "r");
      if (f == nullptr) continue;
      for (long child; std::fscanf(f, "%ld", &child) == 1;) ++h.children;
      std::fclose(f);
    }
    closedir(d);
  }
  return h;
}

// The Content-Length of a head that ends at `end`, 0 when it has none.
std::size_t ContentLength(const std::string& buf, std::size_t end) {
  const std::size_t at = buf.find("Content-Length: ");
  return at < end ? std::stoul(buf.substr(at + 16, 20)) : 0;
}

// A small echo's invocation of the default function, with `fields` (whole lines) in its head.
std::string EchoRequest(std::string_view fields) {
  const std::string payload = "{\"Echo\":\"hello\"}";
  return "POST /2015-03-31/functions/function/invocations HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

// Reads one reply from `fd` (head and Content-Length body), what came past it left in
// `buf`; false when the connection ended first.
bool ReadReply(int fd, std::string& buf, std::string& head, std::string& body) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos || buf.size() < end + 4 + ContentLength(buf, end)) {
    char in[4096];
    const ssize_t r = read(fd, in, sizeof in);
    if (r <= 0) return false;
    buf.append(in, static_cast<std::size_t>(r));
  }
  const std::size_t length = ContentLength(buf, end);
  head = buf.substr(0, end);
  body = buf.substr(end + 4, length);
  buf.erase(0, end + 4 + length);
  return true;
}

// `n` invocations of a small echo over the Invoke API at `port`, one after the other on one
// keep-alive connection; `wrong` counts replies that are not the echo, `finished` the rest.
void InvokeLoop(std::uint16_t port, int n, std::atomic<long>* wrong, std::atomic<long>* finished) {
  const std::string request = EchoRequest("");
  const int fd = Connect(port);
  if (fd < 0) {
    if (wrong != nullptr) *wrong += n;
    return;
  }
  std::string buf, head, body;
  for (int i = 0; i < n; ++i) {
    if (!SendAll(fd, request) || !ReadReply(fd, buf, head, body)) {
      if (wrong != nullptr) *wrong += n - i;
      break;
    }
    if (wrong != nullptr && body != "\"hello\"") ++*wrong;
    if (finished != nullptr) ++*finished;
  }
  close(fd);
}

// Through the relay floor (relay.hpp) on `reactor`: `pairs` bootstraps, a client each,
// `count` invocations in all. An invocation crosses loopback as often as through
// local-lambda, six times (the call, the invocation, the answer, the 202, the next request,
// the reply), where a direct pair crosses four; so its ratio to direct pairs bounds what
// any service of this shape reaches here. As local-lambda, it runs one thread per core, at
// most 8.
double ThroughRelay(int pairs, int count, bench::Reactor reactor = bench::Reactor::kEpoll) {
  const int each = count / pairs;
  std::vector<bench::RelayPair> all(static_cast<std::size_t>(pairs));
  std::vector<std::uint16_t> ports(all.size());
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::uint16_t api_port;
    all[i].api = Listen(api_port);
    all[i].front = Listen(ports[i]);
    all[i].left = each + 1;
    if (const pid_t pid = SpawnRuntime(BOOTSTRAP_PATH, api_port); pid > 0) pids.push_back(pid);
  }
  const int loops = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::min(8, pairs));
  std::thread relay([&] { bench::Relay(all, loops, reactor); });
  std::vector<std::thread> clients;
  for (const std::uint16_t port : ports) clients.emplace_back([port] { InvokeLoop(port, 1, nullptr, nullptr); });
  for (std::thread& t : clients) t.join();
  clients.clear();
  const auto start = std::chrono::steady_clock::now();
  for (const std::uint16_t port : ports)
    clients.emplace_back([port, each] { InvokeLoop(port, each, nullptr, nullptr); });
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  relay.join();
  for (const pid_t pid : pids) {
    int status;
    waitpid(pid, &status, 0);
  }
  for (const bench::RelayPair& p : all) {
    if (p.out_of_step > 0) {
      std::fprintf(stderr, "the relay floor on %s went out of step with its runtime %d times\n",
                   std::string(bench::NameOf(reactor)).c_str(), p.out_of_step);
      std::exit(2);
    }
  }
  return seconds;
}

// local-lambda at `path` with `concurrency` environments on a port of its own, its log to
// `err_fd` (none: dropped); the port is 0 when it did not start.
struct Service {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int out_fd = -1;
};
Service StartService(const char* path, int concurrency, int err_fd) {
  Service service;
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return service;
  const std::string c = std::to_string(concurrency);
  service.pid = fork();
  if (service.pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_fd >= 0 ? err_fd : open("/dev/null", O_WRONLY), STDERR_FILENO);
    execl(path, path, "--listen", "127.0.0.1:0", "--concurrency", c.c_str(), nullptr);
    _exit(127);
  }
  close(out_pipe[1]);
  service.out_fd = out_pipe[0];
  std::string banner;
  char chunk[4096];
  while (banner.find("try: ") == std::string::npos) {
    const ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
    if (n <= 0) return service;
    banner.append(chunk, static_cast<std::size_t>(n));
  }
  service.port = static_cast<std::uint16_t>(std::atoi(banner.c_str() + banner.find("http://127.0.0.1:") + 17));
  return service;
}

// Invocations of a small echo through local-lambda over its Invoke API, from `clients`
// threads with a keep-alive connection each; returns the wall time for `count` in all.
// With `samples`, what the service holds is read at 10%, 50% and 100% of the way (after
// warming up, and once more at its start), and `wrong` counts replies that were not the echo.
double ThroughLocalService(int concurrency, int clients, int count, std::vector<Holdings>* samples = nullptr,
                           std::atomic<long>* wrong = nullptr) {
  const Service service = StartService(LOCAL_LAMBDA_PATH, concurrency, -1);
  if (service.port == 0) return -1;
  const pid_t pid = service.pid;
  const std::uint16_t port = service.port;
  std::atomic<long> finished{0};
  const auto run = [&](int n) { InvokeLoop(port, n, wrong, &finished); };
  // Warm every environment first, with that many clients at once.
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < concurrency; ++i) warm.emplace_back(run, 1);
    for (std::thread& t : warm) t.join();
  }
  finished = 0;
  std::atomic<bool> all_done{false};
  std::thread sampler;
  if (samples != nullptr) {
    samples->push_back(HoldingsOf(pid));
    sampler = std::thread([&] {
      for (const int share : {10, 50}) {
        while (finished.load() < count / 100 * share && !all_done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        samples->push_back(HoldingsOf(pid));
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(run, count / clients);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  all_done = true;
  if (samples != nullptr) {
    sampler.join();
    samples->push_back(HoldingsOf(pid));
  }
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  close(service.out_fd);
  return seconds;
}

// What a request to the Invoke API at `port` answers, over one new connection: its status.
int Call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body) {
  const int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply;
  char in[4096];
  if (SendAll(fd, request)) {
    for (ssize_t r; (r = read(fd, in, sizeof in)) > 0;) reply.append(in, static_cast<std::size_t>(r));
  }
  close(fd);
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : -1;
}

// `n` Event invocations of a small echo, one after the other on one keep-alive connection;
// the request id of each that was queued (202) goes to `ids`.
void EventLoop(std::uint16_t port, int n, std::vector<std::string>& ids) {
  const std::string request = EchoRequest("X-Amz-Invocation-Type: Event\r\n");
  const int fd = Connect(port);
  if (fd < 0) return;
  std::string buf, head, body;
  for (int i = 0; i < n; ++i) {
    if (!SendAll(fd, request) || !ReadReply(fd, buf, head, body)) break;
    const std::size_t id_at = head.find("x-amzn-RequestId: ");
    if (head.starts_with("HTTP/1.1 202") && id_at != std::string::npos) ids.push_back(head.substr(id_at + 18, 36));
  }
  close(fd);
}

// Event invocations through the queue against synchronous ones, on one local-lambda with
// `concurrency` environments, `count` of each per round, in rounds that alternate which
// goes first. An event counts once its END is in the log, so its rate is that of whole
// attempts; every id answered 202 must run exactly once. Then 1,000 events wait behind a
// reserved concurrency of 0 while the service's threads are counted.
int Events(const char* service, int concurrency, int count, int rounds) {
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return 2;
  const Service started = StartService(service, concurrency, err_pipe[1]);
  close(err_pipe[1]);
  if (started.port == 0) return 2;
  const pid_t pid = started.pid;
  const std::uint16_t port = started.port;
  char chunk[4096];
  // Every END the log shows, by request id.
  std::mutex mu;
  std::condition_variable more;
  std::map<std::string, int> ended;
  std::thread reader([&] {
    std::string pending;
    for (ssize_t n; (n = read(err_pipe[0], chunk, sizeof chunk)) > 0;) {
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      std::lock_guard lock(mu);
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line = std::string_view(pending).substr(start, nl - start);
        if (line.starts_with("END RequestId: ")) ++ended[std::string(line.substr(15, 36))];
      }
      pending.erase(0, start);
      more.notify_all();
    }
  });
  long wrong = 0;
  // Waits until each of `ids` has ended; counts those that did not, or did twice.
  const auto await_ends = [&](const std::vector<std::string>& ids) {
    std::unique_lock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (const std::string& id : ids) {
      if (!more.wait_until(lock, deadline, [&] { return ended.count(id) > 0; }) || ended[id] != 1) ++wrong;
    }
  };
  const auto sync_round = [&] {
    std::atomic<long> bad{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < concurrency; ++i) clients.emplace_back([&] { InvokeLoop(port, count / concurrency, &bad, nullptr); });
    for (std::thread& t : clients) t.join();
    wrong += bad.load();
    return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const auto event_round = [&](int n, int clients) {
    std::vector<std::vector<std::string>> ids(static_cast<std::size_t>(clients));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& mine : ids) threads.emplace_back([&, n, clients] { EventLoop(port, n / clients, mine); });
    for (std::thread& t : threads) t.join();
    std::vector<std::string> all;
    for (auto& mine : ids) all.insert(all.end(), mine.begin(), mine.end());
    wrong += static_cast<long>(n / clients * clients) - static_cast<long>(all.size());
    await_ends(all);
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Every environment started first.
  (void)sync_round();
  (void)event_round(concurrency * 4, concurrency);
  std::vector<double> sync_rates, event_rates, ratios;
  for (int k = 0; k < rounds; ++k) {
    double sync_rate, event_rate;
    if (k % 2 == 0) {
      sync_rate = sync_round();
      event_rate = event_round(count, concurrency);
    } else {
      event_rate = event_round(count, concurrency);
      sync_rate = sync_round();
    }
    sync_rates.push_back(sync_rate);
    event_rates.push_back(event_rate);
    ratios.push_back(event_rate / sync_rate);
  }
  const long idle_threads = CountEntries("/proc/" + std::to_string(pid) + "/task");
  const int held = Call(port, "PUT", "/2017-10-31/functions/function/concurrency", R"({"ReservedConcurrentExecutions":0})");
  std::vector<std::string> waiting;
  EventLoop(port, 1000, waiting);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long waiting_threads = CountEntries("/proc/" + std::to_string(pid) + "/task");
  const int freed = Call(port, "DELETE", "/2017-10-31/functions/function/concurrency", "");
  if (held != 200 || freed != 204 || waiting.size() != 1000) ++wrong;
  await_ends(waiting);
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  reader.join();
  close(started.out_fd);
  close(err_pipe[0]);
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf(
      "local-lambda, concurrency %d, %d invocations a round: synchronous %.0f/s, Event through the queue %.0f/s "
      "(to its END); Event to synchronous %.2f (%.2f to %.2f; medians of %d rounds); threads %ld idle, %ld with "
      "1,000 events waiting; %ld not run exactly once or answered otherwise than with the echo\n",
      concurrency, count, Median(sync_rates), Median(event_rates), Median(ratios), *lo, *hi, rounds, idle_threads,
      waiting_threads, wrong);
  return wrong == 0 ? 0 : 1;
}

// The long run: nothing lost, nothing answered twice, and nothing that grows.
int Soak(int small, int large, int through_local) {
  int faults = 0;
  const auto direct = [&](const char* name, int count, const std::string& echo) {
    const Run r = Measure(BOOTSTRAP_PATH, count, "{\"Echo\":\"" + echo + "\"}", "\"" + echo + "\"", false, true);
    std::printf(
        "soak: %-10s %8d invocations in %.1f s: RSS %ld KiB at 10%%, %ld KiB at 50%%, %ld KiB at 100%%, "
        "peak %ld KiB; %ld answered wrongly or twice; %d connection(s); exit status %d\n",
        name, count, r.seconds, r.rss_early_kib, r.rss_mid_kib, r.rss_late_kib, r.hwm_kib, r.wrong, r.connections,
        r.exit_status);
    faults += r.wrong != 0 || r.exit_status != 1;
  };
  direct("small echo", small, "hello");
  direct("6 MiB echo", large, std::string(6u << 20, 'a'));
  if (std::string_view(LOCAL_LAMBDA_PATH).empty() || through_local == 0) return faults;
  std::vector<Holdings> samples;
  std::atomic<long> wrong{0};
  const double seconds = ThroughLocalService(4, 4, through_local, &samples, &wrong);
  std::printf(
      "soak: local-lambda, concurrency 4, 4 keep-alive clients, %d invocations in %.1f s (%.0f/s); "
      "%ld not answered with the echo\n",
      through_local, seconds, through_local / seconds, wrong.load());
  const char* at[] = {"start", "10%", "50%", "100%"};
  for (std::size_t i = 0; i < samples.size() && i < 4; ++i) {
    std::printf("soak: local-lambda at %-5s RSS %ld KiB, %ld descriptors, %ld child processes\n", at[i],
                samples[i].rss_kib, samples[i].fds, samples[i].children);
  }
  faults += wrong.load() != 0;
  return faults;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string_view(argv[1]) == "--soak") {
    const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    return Soak(arg(2, 1000000), arg(3, 2000), arg(4, 100000)) == 0 ? 0 : 1;
  }
  // --events CONCURRENCY COUNT ROUNDS [LOCAL_LAMBDA]: Event invocations through the queue
  // against synchronous ones, through this build's local-lambda or another.
  if (argc > 4 && std::string_view(argv[1]) == "--events") {
    return Events(argc > 5 ? argv[5] : LOCAL_LAMBDA_PATH, std::max(1, std::atoi(argv[2])), std::max(1, std::atoi(argv[3])),
                  std::max(1, std::atoi(argv[4])));
  }
  // --through local|relay CONCURRENCY COUNT: that many small echoes through one of them
  // alone, a client per environment, for profiling it.
  if (argc > 4 && std::string_view(argv[1]) == "--through") {
    const int concurrency = std::max(1, std::atoi(argv[3]));
    const int count = std::max(concurrency, std::atoi(argv[4]));
    const std::string_view through = argv[2];
    const bool relay = through.starts_with("relay");
    bench::Reactor reactor = bench::Reactor::kEpoll;
    for (const bench::Reactor r : {bench::Reactor::kLoop, bench::Reactor::kAsio}) {
      if (through == "relay:" + std::string(bench::NameOf(r))) reactor = r;
    }
    if (!bench::Available(reactor)) {
      std::printf("relay floor: this build has no %s\n", std::string(bench::NameOf(reactor)).c_str());
      return 0;
    }
    std::atomic<long> wrong{0};
    const double seconds = relay ? ThroughRelay(concurrency, count, reactor)
                                 : ThroughLocalService(concurrency, concurrency, count, nullptr, &wrong);
    std::printf("%s, concurrency %d: %d invocations in %.3f s, %.0f/s; %ld answered otherwise than with the echo\n",
                relay ? "relay floor" : "local-lambda", concurrency, count, seconds, count / seconds, wrong.load());
    return wrong.load() == 0 ? 0 : 1;
  }
  int first = 1;
  if (argc > first + 1 && std::string_view(argv[first]) == "--pin") {
    std::sscanf(argv[first + 1], "%d,%d", &g_client_cpu, &g_stand_cpu);
    first += 2;
  }
  if (argc > first + 1 && std::string_view(argv[first]) == "--against") {
    g_against = argv[first + 1];
    first += 2;
  }
  // --only NAME: that row alone, for profiling it ("start-up" and "local-lambda" name the last).
  std::string_view only;
  if (argc > first + 1 && std::string_view(argv[first]) == "--only") {
    only = argv[first + 1];
    first += 2;
  }
  const auto arg = [&](int i) { return argc > first + i ? argv[first + i] : nullptr; };
  const auto wanted = [&](std::string_view name) { return only.empty() || only == name; };
  const int small = arg(0) ? std::atoi(arg(0)) : 10000;
  const int large = arg(1) ? std::atoi(arg(1)) : 50;
  const auto echo = [](const std::string& text) { return "{\"Echo\":\"" + text + "\"}"; };
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  for (const auto& [name, count, text] : std::initializer_list<std::tuple<const char*, int, std::string>>{
           {"small echo", small, "hello"},
           {"1 KB echo", small, std::string(1000, 'a')},
           {"64 KB echo", std::max(small / 5, 1), std::string(64000, 'a')},
           {"1 MB echo", std::max(large * 4, 1), std::string(1000000, 'a')},
           {"6 MiB echo", large, std::string(6u << 20, 'a')}}) {
    if (wanted(name)) Report(BOOTSTRAP_PATH, name, count, echo(text), quoted(text));
  }
  // The worst failure within the service's 6 MiB limit: an Echo of 1 MiB U+0001, each
  // written \u0001. The bootstrap decodes it, renders the 4 MiB message, logs the report and
  // posts it; the floor posts the payload itself back.
  std::string controls;
  for (int i = 0; i < (1 << 20); ++i) controls += "\\u0001";
  const std::string failing = "{\"ShouldFail\":true,\"Echo\":\"" + controls + "\"}";
  if (wanted("failure, 6 MiB")) Report(BOOTSTRAP_PATH, "failure, 6 MiB", large, failing, failing);
  if (wanted("failure, 36 MiB")) {
    // Peak memory for six times that: a 36 MiB payload.
    std::string big;
    big.reserve(6 * controls.size() + 32);
    big = "{\"ShouldFail\":true,\"Echo\":\"";
    for (int i = 0; i < 6; ++i) big += controls;
    big += "\"}";
    const Run r = Measure(BOOTSTRAP_PATH, 2, big, "", false);
    std::printf("failure, 36 MiB payload of \\u0001: peak RSS %ld KiB (%.2fx the payload)\n", r.hwm_kib,
                static_cast<double>(r.hwm_kib) * 1024.0 / static_cast<double>(big.size()));
  }
  // Start-up, interleaved spawn by spawn.
  const char* startup_binary = arg(2) ? arg(2) : BOOTSTRAP_PATH;
  std::vector<double> ours_us, floor_us, ratios;
  for (int i = 0; i < (wanted("start-up") ? 200 : 0); ++i) {
    const bool ours_first = i % 2 == 0;
    const double a = StartupMicros(ours_first ? startup_binary : STARTUP_FLOOR_PATH);
    const double b = StartupMicros(ours_first ? STARTUP_FLOOR_PATH : startup_binary);
    ours_us.push_back(ours_first ? a : b);
    floor_us.push_back(ours_first ? b : a);
    ratios.push_back(ours_us.back() / floor_us.back());
  }
  if (wanted("start-up")) {
    std::printf(
        "start-up of %s: exec to first request %.0f us, floor %.0f us, ratio %.2f "
        "(medians of 200 interleaved pairs)\n",
        startup_binary, Median(ours_us), Median(floor_us), Median(ratios));
  }

  // The reactor under the relay floor: ours against a library's and against bare epoll, in
  // rounds that rotate the order, at concurrency 1 (time per invocation) and 8 (throughput).
  if (wanted("reactors")) {
    std::vector<bench::Reactor> reactors;
    for (const bench::Reactor r : {bench::Reactor::kEpoll, bench::Reactor::kLoop, bench::Reactor::kAsio}) {
      if (bench::Available(r)) reactors.push_back(r);
    }
    for (const int pairs : {1, 8}) {
      std::vector<std::vector<double>> seconds(reactors.size());
      for (std::size_t round = 0; round < 5; ++round) {
        for (std::size_t turn = 0; turn < reactors.size(); ++turn) {
          const std::size_t k = (round + turn) % reactors.size();
          seconds[k].push_back(ThroughRelay(pairs, pairs * small, reactors[k]));
        }
      }
      std::string row;
      for (std::size_t k = 0; k < reactors.size(); ++k) {
        std::vector<double> to_epoll;
        for (std::size_t round = 0; round < 5; ++round) to_epoll.push_back(seconds[k][round] / seconds[0][round]);
        char text[160];
        std::snprintf(text, sizeof text, "%s%s %.1f us (%.2fx)", k == 0 ? "" : ", ",
                      std::string(bench::NameOf(reactors[k])).c_str(), 1e6 * Median(seconds[k]) / (pairs * small),
                      Median(to_epoll));
        row += text;
      }
      std::printf(
          "relay floor on each reactor, %d pair(s): wall time per invocation %s (medians of 5 rounds; time to "
          "bare epoll's in brackets)\n",
          pairs, row.c_str());
    }
  }

  // The same small echo through local-lambda, next to the bootstrap driven directly and
  // next to the relay floor, in rounds that rotate the order; none pinned, since the
  // service spreads over threads of its own.
  if (std::string_view(LOCAL_LAMBDA_PATH).empty() || !wanted("local-lambda")) return 0;
  g_client_cpu = g_stand_cpu = -1;
  const int n = small;
  const auto spread = [](const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f to %.2f)", Median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return std::string(text);
  };
  // Each of the three measured in its turn of a round; the order rotates round by round.
  const auto rounds = [&](int count, const auto& direct, const auto& relay, const auto& local) {
    std::vector<double> d(static_cast<std::size_t>(count)), r(d.size()), l(d.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
      for (std::size_t turn = 0; turn < 3; ++turn) {
        switch ((k + turn) % 3) {
          case 0:
            d[k] = direct();
            break;
          case 1:
            r[k] = relay();
            break;
          default:
            l[k] = local();
            break;
        }
      }
    }
    return std::tuple{d, r, l};
  };
  const auto per_round = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> q;
    for (std::size_t k = 0; k < a.size(); ++k) q.push_back(a[k] / b[k]);
    return q;
  };
  {
    const auto [direct_s, relay_s, local_s] = rounds(
        5, [&] { return Measure(BOOTSTRAP_PATH, n, echo("hello"), quoted("hello"), false).seconds; },
        [&] { return ThroughRelay(1, n); }, [&] { return ThroughLocalService(1, 1, n); });
    const auto us = [n](std::vector<double> v) { return 1e6 * Median(std::move(v)) / n; };
    std::printf(
        "local-lambda, concurrency 1: %.1f us each, the relay floor %.1f us, the bootstrap driven directly %.1f us; "
        "local-lambda to direct %s, relay floor to direct %s, local-lambda to relay floor %s (medians of 5 rounds' "
        "ratios, range in brackets)\n",
        us(local_s), us(relay_s), us(direct_s), spread(per_round(local_s, direct_s)).c_str(),
        spread(per_round(relay_s, direct_s)).c_str(), spread(per_round(local_s, relay_s)).c_str());
  }
  // Eight environments with a client each, next to eight bootstraps each driven by a
  // stand-in of its own and to eight relays, all at once: throughputs.
  {
    std::atomic<long> wrong{0};
    const auto [direct_rate, relay_rate, local_rate] = rounds(
        3,
        [&] {
          const auto start = std::chrono::steady_clock::now();
          std::vector<std::thread> pairs;
          for (int i = 0; i < 8; ++i) {
            pairs.emplace_back([&] { (void)Measure(BOOTSTRAP_PATH, n, echo("hello"), quoted("hello"), false); });
          }
          for (std::thread& t : pairs) t.join();
          return 8.0 * n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        [&] { return 8.0 * n / ThroughRelay(8, 8 * n); },
        [&] { return 8.0 * n / ThroughLocalService(8, 8, 8 * n, nullptr, &wrong); });
    std::printf(
        "local-lambda, concurrency 8 with 8 clients: %.0f/s, 8 relays %.0f/s, 8 direct pairs %.0f/s; throughput "
        "of local-lambda to direct %s, relay floor to direct %s, local-lambda to relay floor %s (medians of 3 "
        "rounds' ratios); %ld answered otherwise than with the echo\n",
        Median(local_rate), Median(relay_rate), Median(direct_rate), spread(per_round(local_rate, direct_rate)).c_str(),
        spread(per_round(relay_rate, direct_rate)).c_str(), spread(per_round(local_rate, relay_rate)).c_str(),
        wrong.load());
  }
}
