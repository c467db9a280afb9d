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

/* Byte swaps inline rather than a call per header field. Both our targets
 * (x86-64 Linux and Windows) are little-endian, lwIP's default order. */
#define lwip_htons(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define lwip_htonl(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))

/* lwIP's diagnostics are not ours to print. */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) brisel_lwip_fail((x), __FILE__, __LINE__)

#endif
