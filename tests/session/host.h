// A stand-in for the host application: runs `brisel -session`, writes
// command lines to it and reads its output lines as they come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sessiontest {

class Host {
 public:
  // Starts the binary with `args` and sends `config` as the first line.
  Host(const std::string& binary, const std::vector<std::string>& args, const std::string& config);
  ~Host();
  Host(Host&& other) noexcept;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void send(const std::string& line);

  // The next output line for which `match` holds, skipping others (kept in
  // `seen`); empty when none came within `limit`.
  std::string next(const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next line containing `needle`.
  std::string next(const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Ends the input and waits (bounded) for the exit code; -1 if it had to be killed.
  int close(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::vector<std::string> seen;

 private:
  bool readSome(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::size_t scanned_ = 0;  // lines of `seen` already offered to a matcher
};

// The value of a JSON integer member `name` in `line`, or -1.
long long intMember(const std::string& line, const std::string& name);

}  // namespace sessiontest
