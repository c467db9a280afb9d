#include "entry/line_reader.h"

#include <cstring>

namespace entry {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::LineReader(std::size_t maxLine, Read read)
    : maxLine_(maxLine), read_(std::move(read)) {}

std::optional<std::string> LineReader::next() {
  while (!ended_) {
    const char* base = buf_.data() + start_;
    const std::size_t avail = buf_.size() - start_;
    if (const void* lf = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      const std::size_t len = static_cast<const char*>(lf) - base;
      if (len > maxLine_ && !(len == maxLine_ + 1 && base[len - 1] == '\r')) break;
      return take(len, 1);
    }
    scanned_ = avail;
    if (avail > maxLine_ + 1) break;  // too long even if a "\r\n" follows
    if (!fill()) {
      // The end of the input ends the last line too.
      ended_ = true;
      const std::size_t rest = buf_.size() - start_;
      if (rest == 0) return std::nullopt;
      const bool cr = buf_.back() == '\r';
      if (rest - cr > maxLine_) return std::nullopt;
      return take(rest, 0);
    }
  }
  ended_ = true;
  buf_.clear();
  return std::nullopt;
}

std::optional<std::string> LineReader::take(std::size_t len, std::size_t skip) {
  std::size_t keep = len;
  if (keep > 0 && buf_[start_ + keep - 1] == '\r') --keep;
  std::string line = buf_.substr(start_, keep);
  start_ += len + skip;
  scanned_ = 0;
  return line;
}

bool LineReader::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  const long n = read_(buf_.data() + old, kChunk);
  buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0;
}

}  // namespace entry
