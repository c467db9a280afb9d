// An interactive child process for tests of the built binaries: writes lines
// to its standard input and reads its standard output line by line as they
// come, every wait bounded. Standard error is inherited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class Child {
 public:
  // Starts `binary` with `args`.
  Child(const std::string& binary, const std::vector<std::string>& args);
  ~Child();
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line);
  // Writes `data` as it stands (no line feed added).
  void sendRaw(const std::string& data);

  // The next output line for which `match` holds, skipping others (kept in
  // `seen`); empty when none came within `limit`.
  std::string next(const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next line containing `needle`.
  std::string next(const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The very next line, whatever it holds.
  std::string nextLine(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Ends the input and waits (bounded) for the exit code; -1 if it had to be
  // killed. Later calls return the same code.
  int close(std::chrono::milliseconds limit = std::chrono::seconds(10));

  pid_t pid() const { return pid_; }

  std::vector<std::string> seen;

 private:
  bool readSome(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::size_t scanned_ = 0;  // lines of `seen` already offered to a matcher
  int exitCode_ = -1;
};

}  // namespace testsupport
