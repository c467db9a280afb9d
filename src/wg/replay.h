// The sliding window of received transport counters.
//
// A ring of 64-bit blocks: the block of the greatest counter seen and the 32
// before it, so every counter less than kReplayWindowBits below the greatest
// is remembered. A counter is first checked (before its packet is
// authenticated) and recorded only once the packet proved genuine, so forged
// packets cannot move the window.
#pragma once

#include <array>
#include <cstdint>

#include "wg/constants.h"

namespace wg {

class ReplayWindow {
 public:
  // True when `counter` was not seen yet and is not too old.
  bool check(std::uint64_t counter) const;
  // Records `counter`; false (and nothing recorded) when check() fails.
  bool accept(std::uint64_t counter);
  void reset();

 private:
  static constexpr std::size_t kBlocks = kReplayWindowBits / 64 + 1;
  bool any_ = false;
  std::uint64_t greatest_ = 0;
  std::array<std::uint64_t, kBlocks> bits_{};
};

}  // namespace wg
