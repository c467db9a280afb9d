// What lwIP needs of its platform without an operating system: a millisecond
// clock, random numbers, assertion failures, the core-thread check and the
// source-address routing hook. Portable C++ only (the Windows build uses it
// as it is).
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
