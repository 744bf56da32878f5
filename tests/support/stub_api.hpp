// A Runtime API stand-in on 127.0.0.1 for tests: answers each request with the next
// scripted reply and records every request as it arrived. With the script used up, a
// next-invocation request gets 500 (which ends a runtime) and a POST gets 202.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stub {

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  std::string trailers;  // the raw trailer section of a chunked body

  [[nodiscard]] std::string Header(std::string_view name) const;  // empty when absent
  [[nodiscard]] bool Has(std::string_view name) const;
};

struct Step {
  std::string reply;         // raw bytes sent back
  bool close_after = false;  // close the connection once they are sent
  std::size_t stream = 0;    // then this many more bytes of filler, or until the peer leaves
  int trickle_ms = 0;        // the reply sent a byte at a time, this long apart,
  std::size_t trickle_after = 0;  // after this many of its bytes sent at once
};

class StubApi {
 public:
  explicit StubApi(std::vector<Step> script);
  ~StubApi();
  StubApi(const StubApi&) = delete;
  StubApi& operator=(const StubApi&) = delete;

  [[nodiscard]] std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<Recorded> requests() const;
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void Serve();
  bool ServeConnection(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<Step> script_;
  std::size_t next_step_ = 0;
  std::vector<Recorded> requests_;
  std::thread thread_;
};

// A next-invocation reply: 200, the payload as the body, and the request headers given.
std::string Invocation(std::string_view request_id, std::string_view payload,
                       std::vector<std::pair<std::string, std::string>> headers = {
                           {"Lambda-Runtime-Deadline-Ms", "4102444800000"}});
inline constexpr std::string_view kAccepted =
    "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"OK\"}";

}  // namespace stub
