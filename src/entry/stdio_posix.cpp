#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "entry/stdio.h"

namespace entry {

namespace {
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

void prepareStdio() { std::signal(SIGPIPE, SIG_IGN); }

long readStdin(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(0, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

bool writeStdout(std::string_view data) { return writeAll(1, data); }
bool writeStderr(std::string_view data) { return writeAll(2, data); }

}  // namespace entry
