// The device's logger: errors and verbose messages.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace wg {

struct Logger {
  std::function<void(std::string_view)> error;
  std::function<void(std::string_view)> verbose;

  void errorf(std::string_view msg) const {
    if (error) error(msg);
  }
  void verbosef(std::string_view msg) const {
    if (verbose) verbose(msg);
  }
};

// Errors to standard error, each line "ERROR: " + prefix + ": " + local
// "YYYY/MM/DD hh:mm:ss " + message; verbose messages are discarded.
Logger stderrLogger(std::string prefix);

// A logger that drops everything.
Logger silentLogger();

}  // namespace wg
