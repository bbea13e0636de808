/* What the stack adapter installs into the lwIP port. */
#ifndef VL_LWIP_PORT_H
#define VL_LWIP_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds of a monotonic clock; wraps like lwIP expects. */
typedef uint32_t (*vl_lwip_now_fn)(void);
void vl_lwip_set_now(vl_lwip_now_fn fn);

#ifdef __cplusplus
}
#endif

#endif /* VL_LWIP_PORT_H */
