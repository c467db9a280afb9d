// Standard input as lines: a line ends at a line feed, a carriage return
// before it is dropped, and a line longer than the limit ends the input.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace entry {

class LineReader {
 public:
  // `read` fills a buffer like read(2): a count, 0 at the end, negative on error.
  using Read = std::function<long(char*, std::size_t)>;
  LineReader(std::size_t maxLine, Read read);

  // The next line without its terminator; nullopt once the input has ended,
  // failed, or held a line longer than `maxLine` bytes.
  std::optional<std::string> next();

 private:
  std::optional<std::string> take(std::size_t end, std::size_t skip);
  bool fill();

  std::size_t maxLine_;
  Read read_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool ended_ = false;
};

}  // namespace entry
