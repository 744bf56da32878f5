#include "local/core/identity.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

namespace local::core {
namespace {

class Ids {
 public:
  std::string RequestId() {
    std::lock_guard lock(mu_);
    const std::uint64_t a = random_(), b = random_();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
  }

  std::string TraceId() {
    std::uint64_t a, b, c;
    {
      std::lock_guard lock(mu_);
      a = random_(), b = random_(), c = random_();
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "Root=1-%08x-%08x%016llx;Parent=%016llx;Sampled=0",
                  static_cast<unsigned>(std::time(nullptr)), static_cast<unsigned>(a >> 32),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    return buf;
  }

 private:
  std::mutex mu_;
  std::mt19937_64 random_{std::random_device{}()};
};

Ids& TheIds() {
  static Ids ids;
  return ids;
}

}  // namespace

std::string NewRequestId() { return TheIds().RequestId(); }

std::string NewTraceId() { return TheIds().TraceId(); }

}  // namespace local::core
