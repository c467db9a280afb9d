// What lwIP needs of its platform without an operating system: a millisecond
// clock, random numbers, assertion failures, the core-thread check, the
// source-address routing hook and a fast Internet checksum. Portable C++ only (the Windows build
// uses it as it is).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "lwip/arch.h"
#include "lwip/netif.h"
#include "lwip/sys.h"
#include "netstack/core.h"
#include "netstack_hooks.h"

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Initial sequence numbers and the first ephemeral port: unpredictable to a
// peer. Only the core's thread calls it.
unsigned int brisel_lwip_rand(void) {
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<unsigned int>(gen());
}

void brisel_lwip_fail(const char* message, const char* file, int line) {
  std::fprintf(stderr, "brisel: lwIP assertion failed: %s (%s:%d)\n", message, file, line);
  std::abort();
}

void brisel_lwip_assert_core(void) {
  if (!netstack::detail::Core::onThread()) {
    brisel_lwip_fail("lwIP called outside the netstack thread", __FILE__, __LINE__);
  }
}

// Ones' complement sums are the same whatever the word width, as long as
// the end-around carries are kept and the result is folded to 16 bits at the
// end; words are loaded in memory order, pairing bytes from the start of
// `data` whatever its alignment.
unsigned short brisel_lwip_chksum(const void* data, int len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t left = len > 0 ? static_cast<std::size_t>(len) : 0;
  std::uint64_t sum = 0;
  auto add = [&sum](std::uint64_t word) {
    if (__builtin_add_overflow(sum, word, &sum)) ++sum;
  };
  // One scalar load per word: a copy into an array makes g++ go through the stack.
  auto word = [](const std::uint8_t* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  for (; left >= 32; left -= 32, p += 32) {
    add(word(p));
    add(word(p + 8));
    add(word(p + 16));
    add(word(p + 24));
  }
  for (; left >= 8; left -= 8, p += 8) add(word(p));
  if (left >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    add(w);
    left -= 4;
    p += 4;
  }
  if (left >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    add(w);
    left -= 2;
    p += 2;
  }
  if (left == 1) {
    std::uint16_t w = 0;
    std::memcpy(&w, p, 1);  // the first byte of a word, zero-padded
    add(w);
  }
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  return static_cast<unsigned short>(sum);
}

struct netif* brisel_lwip_route(const ip4_addr_t* src, const ip4_addr_t* dest) {
  (void)dest;
  if (src == nullptr || ip4_addr_isany(src)) return nullptr;
  struct netif* n;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && ip4_addr_cmp(src, netif_ip4_addr(n))) return n;
  }
  return nullptr;
}

}  // extern "C"
