// The one writer of protocol lines, to standard output unless told otherwise.
//
// Locking: `mu_` is held for the write of one line and nothing else, so lines
// from several threads never interleave and appear in the order their writers
// took the lock.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace entry {

class Output {
 public:
  // Writes all of its argument; false on failure.
  using Write = std::function<bool(std::string_view)>;

  Output();  // standard output
  explicit Output(Write write);

  // Writes `text` and a line feed as one uninterrupted write.
  void line(std::string_view text);

 private:
  Write write_;
  std::mutex mu_;
};

}  // namespace entry
