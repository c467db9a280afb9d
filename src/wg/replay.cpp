#include "wg/replay.h"

#include <algorithm>

namespace wg {

bool ReplayWindow::check(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > greatest_) return true;
  if (greatest_ - counter >= kReplayWindowBits) return false;
  return !(bits_[(counter / 64) % kBlocks] & (1ull << (counter % 64)));
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!check(counter)) return false;
  if (!any_ || counter > greatest_) {
    std::uint64_t block = counter / 64;
    if (!any_) {
      bits_.fill(0);
    } else {
      std::uint64_t current = greatest_ / 64;
      std::uint64_t moved = std::min<std::uint64_t>(block - current, kBlocks);
      for (std::uint64_t i = 1; i <= moved; ++i) bits_[(current + i) % kBlocks] = 0;
    }
    greatest_ = counter;
    any_ = true;
  }
  bits_[(counter / 64) % kBlocks] |= 1ull << (counter % 64);
  return true;
}

void ReplayWindow::reset() {
  any_ = false;
  greatest_ = 0;
  bits_.fill(0);
}

}  // namespace wg
