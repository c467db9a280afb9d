// Runs a program to its end with a given standard input, for tests of the
// built binaries.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct Finished {
  int exitCode = -1;  // -1 when killed (by a signal or the time limit)
  int signal = 0;     // the terminating signal, if any
  bool timedOut = false;
  std::string out, err;
};

// Starts argv[0] with the rest as arguments, writes `input` to its standard
// input and closes it, and collects its output. Kills it after `limit`.
Finished runProcess(const std::vector<std::string>& argv, const std::string& input,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testsupport
