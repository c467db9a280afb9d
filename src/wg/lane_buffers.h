// The reused buffers of one lane: the first of `first` bytes, the others of
// `rest`, carved out of one block that is not written here. So the pages of
// a lane that has carried nothing, or only small batches, are never touched
// and cost no resident memory; an idle device with all its lanes keeps no
// more than it did with one task per direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace wg {

class LaneBuffers {
 public:
  LaneBuffers(std::size_t count, std::size_t first, std::size_t rest)
      : block_(new std::uint8_t[first + (count - 1) * rest]) {
    spans_.reserve(count);
    spans_.emplace_back(block_.get(), first);
    for (std::size_t i = 1; i < count; ++i)
      spans_.emplace_back(block_.get() + first + (i - 1) * rest, rest);
  }

  std::span<std::uint8_t> operator[](std::size_t i) const { return spans_[i]; }

 private:
  std::unique_ptr<std::uint8_t[]> block_;  // deliberately not value-initialised
  std::vector<std::span<std::uint8_t>> spans_;
};

}  // namespace wg
