/* Compiler and platform glue for lwIP on Linux (glibc, gcc or clang). */
#ifndef VL_LWIP_ARCH_CC_H
#define VL_LWIP_ARCH_CC_H

#include <endian.h>
#include <stdint.h>
#include <stdlib.h>

#define LWIP_NO_STDINT_H 0
#define LWIP_NO_INTTYPES_H 0
#define LWIP_ERRNO_STDINCLUDE 1

#ifndef BYTE_ORDER
#define BYTE_ORDER __BYTE_ORDER
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* Logs the failed assertion and ends the process: lwIP asserts only on its own inconsistency. */
void vl_lwip_assert(const char* msg, const char* file, int line);
/* Random 32-bit value for initial sequence numbers and ports. */
uint32_t vl_lwip_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) vl_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() vl_lwip_rand()

#endif /* VL_LWIP_ARCH_CC_H */
