/*
 * Serves scripted HTTP replies on a loopback socket from one background thread and keeps a copy of
 * each request it parsed. The constructor listens and starts the thread, which accepts a
 * connection and handles its requests one after another until that connection ends. A mutex guards
 * the recorded requests and the script position, so a test can read the requests while the thread
 * runs. An atomic stop flag, checked in the loops that wait or send, lets the destructor end the
 * thread.
 */
#include "support/stub_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace stub {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for negative values, which a plain
           // char may hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads from fd into buf until `ready` finds what it needs; false when the peer is gone or
// the stand-in is stopping.
template <class Ready>
bool ReadUntil(int fd, std::string& buf, const std::atomic<bool>& stop, Ready&& ready) {
  // The condition is tested before reading, so bytes already buffered by an earlier read are used
  // without waiting for more.
  while (!ready()) {
    pollfd p{fd, POLLIN, 0};
    if (stop.load()) return false;
    // The 50 ms limit brings the loop back to the stop flag even when the peer sends nothing.
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string Recorded::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) return v;
  }
  return {};
}

bool Recorded::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return IEquals(h.first, name); });
}

std::string Invocation(std::string_view request_id, std::string_view payload,
                       std::vector<std::pair<std::string, std::string>> headers) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // An empty id leaves the header out altogether, giving a reply without a request id.
  if (!request_id.empty()) reply += "Lambda-Runtime-Aws-Request-Id: " + std::string(request_id) + "\r\n";
  for (const auto& [n, v] : headers) reply += n + ": " + v + "\r\n";
  reply += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
  reply += payload;
  return reply;
}

StubApi::StubApi(std::vector<Step> script) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so the kernel picks a free one and getsockname reads it back.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("stub: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and the script straight away.
  thread_ = std::thread([this] { Serve(); });
}

StubApi::~StubApi() {
  stop_ = true;
  // Joined before the close, because the thread still polls the listening descriptor until it sees
  // the flag.
  thread_.join();
  close(listen_fd_);
}

std::vector<Recorded> StubApi::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void StubApi::Serve() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Connections are served one at a time; a second client waits in the listen backlog until this
    // one is done.
    while (ServeConnection(fd)) {
    }
    close(fd);
  }
}

// One request and its reply; false when the connection is done.
bool StubApi::ServeConnection(int fd) {
  static thread_local std::string buf;
  buf.clear();
  std::size_t head_end = 0;
  if (!ReadUntil(fd, buf, stop_, [&] { return (head_end = buf.find("\r\n\r\n")) != std::string::npos; })) return false;
  Recorded r;
  const std::string head = buf.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string field = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
    const std::size_t colon = field.find(':');
    // Skips the colon and one character after it. The min keeps substr in range: "Host:" has size
    // 5 and colon + 2 is 6, so the value is empty.
    r.headers.emplace_back(field.substr(0, colon), field.substr(std::min(field.size(), colon + 2)));
    pos = next;
  }
  std::size_t body_at = head_end + 4;
  if (IEquals(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      std::size_t eol = 0;
      if (!ReadUntil(fd, buf, stop_, [&] { return (eol = buf.find("\r\n", body_at)) != std::string::npos; }))
        return false;
      const std::size_t size = std::stoul(buf.substr(body_at, eol - body_at), nullptr, 16);
      body_at = eol + 2;
      if (size == 0) break;
      // The extra 2 is the line break after the chunk's data. With "5\r\nhello\r\n" at offset 0,
      // data starts at 3, 10 bytes are awaited, and the next size line starts at 10.
      if (!ReadUntil(fd, buf, stop_, [&] { return buf.size() >= body_at + size + 2; })) return false;
      r.body += buf.substr(body_at, size);
      body_at += size + 2;
    }
    std::size_t end = 0;
    if (!ReadUntil(fd, buf, stop_, [&] {
          return (end = buf.find("\r\n", body_at)) != std::string::npos &&
                 (end == body_at || buf.find("\r\n\r\n", body_at) != std::string::npos);
        })) {
      return false;
    }
    // An immediate blank line means no trailers. Otherwise the last field's line break is kept and
    // the blank line dropped, so "A: 1\r\n\r\n" is recorded as "A: 1\r\n".
    const std::size_t trailer_end = end == body_at ? body_at : buf.find("\r\n\r\n", body_at) + 2;
    r.trailers = buf.substr(body_at, trailer_end - body_at);
  } else if (const std::string cl = r.Header("Content-Length"); !cl.empty()) {
    const std::size_t size = std::stoul(cl);
    if (!ReadUntil(fd, buf, stop_, [&] { return buf.size() >= body_at + size; })) return false;
    r.body = buf.substr(body_at, size);
  }
  Step step;
  {
    std::lock_guard lock(mu_);
    // Recorded before any reply byte goes out, so a client that has its reply can count on finding
    // its request in requests().
    requests_.push_back(r);
    if (next_step_ < script_.size()) {
      step = script_[next_step_++];
    } else if (r.method == "GET") {
      step = {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false};
    } else {
      step = {std::string(kAccepted), false};
    }
  }
  for (std::size_t sent = 0; sent < step.reply.size() && !stop_.load();) {
    const bool trickle = step.trickle_ms > 0 && sent >= step.trickle_after;
    const std::size_t most = trickle ? 1 : (step.trickle_ms > 0 ? step.trickle_after : step.reply.size()) - sent;
    // MSG_NOSIGNAL turns a departed peer into an error return instead of a SIGPIPE that would kill
    // the test process. A send may take fewer bytes than offered, hence the running offset.
    const ssize_t n = send(fd, step.reply.data() + sent, most, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
    if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(step.trickle_ms));
  }
  const std::string filler(65536, 'x');
  for (std::size_t sent = 0; sent < step.stream && !stop_.load();) {
    const ssize_t n = send(fd, filler.data(), std::min(filler.size(), step.stream - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return !step.close_after;
}

}  // namespace stub
