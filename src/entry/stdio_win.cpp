#include <fcntl.h>
#include <io.h>

#include <climits>

#include "entry/stdio.h"

namespace entry {

namespace {
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(data.size());
    const int n = ::_write(fd, data.data(), chunk);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

void prepareStdio() {
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

long readStdin(char* buf, std::size_t n) {
  const unsigned chunk = n > INT_MAX ? INT_MAX : static_cast<unsigned>(n);
  return ::_read(0, buf, chunk);
}

bool writeStdout(std::string_view data) { return writeAll(1, data); }
bool writeStderr(std::string_view data) { return writeAll(2, data); }

}  // namespace entry
