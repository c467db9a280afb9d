/* lwIP's compiler and platform definitions. Only standard C headers here: the
 * Windows build compiles lwIP with the same file, and winsock's macros (s_addr)
 * break lwIP's sources. */
#ifndef BRISEL_ARCH_CC_H
#define BRISEL_ARCH_CC_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
void brisel_lwip_fail(const char* message, const char* file, int line);
#ifdef __cplusplus
}
#endif

/* lwIP's diagnostics are not ours to print. */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) brisel_lwip_fail((x), __FILE__, __LINE__)

#endif
