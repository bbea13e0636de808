/* The few functions lwIP expects from its host when built without an OS layer. The time source is
 * installed by the stack adapter, so lwIP's timers follow the adapter's clock (a manual one in
 * tests). */
#include <stdio.h>
#include <sys/random.h>

#include "lwip/ip.h"
#include "lwip/sys.h"
#include "vl_port.h"

static vl_lwip_now_fn now_fn;

void vl_lwip_set_now(vl_lwip_now_fn fn) { now_fn = fn; }

u32_t sys_now(void) { return now_fn != NULL ? now_fn() : 0; }

void vl_lwip_assert(const char* msg, const char* file, int line) {
  fprintf(stderr, "lwip assertion failed: %s at %s:%d\n", msg, file, line);
  abort();
}

uint32_t vl_lwip_rand(void) {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
  }
  return v;
}

struct netif* vl_lwip_route_src(const struct ip4_addr* src, const struct ip4_addr* dest) {
  (void)dest;
  return src != NULL ? ip_current_input_netif() : NULL;
}
