// The port's Internet checksum against a plain byte-pair reference, at every
// alignment and the lengths where its word loop changes step.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lwipopts.h"

namespace {

// RFC 1071, one big-endian 16-bit word at a time.
std::uint16_t reference(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t(p[i]) << 8) | p[i + 1];
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

TEST(Checksum, MatchesTheReferenceAtEveryAlignmentAndLength) {
  std::mt19937 gen(7);
  std::vector<std::uint8_t> bytes(65535 + 8);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (std::size_t n : {1279, 1280, 1352, 1500, 65534, 65535}) lengths.push_back(n);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n : lengths) {
      const std::uint8_t* p = bytes.data() + offset;
      EXPECT_EQ(brisel_lwip_chksum(p, static_cast<int>(n)), htons(reference(p, n)))
          << "offset " << offset << " length " << n;
    }
  }
}

// All ones: every addition carries, which a lost end-around carry would show.
TEST(Checksum, KeepsEveryCarry) {
  std::vector<std::uint8_t> ones(65535, 0xff);
  for (std::size_t n : {2, 8, 32, 40, 65534}) {
    EXPECT_EQ(brisel_lwip_chksum(ones.data(), static_cast<int>(n)), 0xffff) << n;
  }
  std::uint8_t odd[] = {0xff, 0xff, 0xff};
  EXPECT_EQ(brisel_lwip_chksum(odd, 3), htons(reference(odd, 3)));
}

}  // namespace
