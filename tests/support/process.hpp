// Runs a program with a given environment, capturing its standard error, bounded in time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace proc {

struct Outcome {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;
  bool timed_out = false;
  std::string err;      // standard error
  long max_rss_kb = 0;  // the process's peak resident memory

  [[nodiscard]] std::vector<std::string> Lines() const;  // standard error, line by line
};

Outcome Run(const std::string& program, const std::vector<std::string>& env, const std::string& cwd = "/",
            std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace proc
