/* Declarations of the hooks named in lwipopts.h, seen by lwIP's sources
 * after its own types. */
#ifndef BRISEL_NETSTACK_HOOKS_H
#define BRISEL_NETSTACK_HOOKS_H

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif
/* The interface whose address is `src`; NULL when no source is given or none owns it. */
struct netif* brisel_lwip_route(const ip4_addr_t* src, const ip4_addr_t* dest);
#ifdef __cplusplus
}
#endif

#endif
