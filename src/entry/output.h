// The one writer of protocol lines to standard output.
#pragma once

#include <mutex>
#include <string_view>

namespace entry {

class Output {
 public:
  // Writes `text` and a line feed as one uninterrupted write.
  void line(std::string_view text);

 private:
  std::mutex mu_;
};

}  // namespace entry
