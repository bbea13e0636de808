/* lwIP options of the tunnel's user-space stack: one process-wide instance driven through the raw
 * API under the adapter's stack lock, terminating the applications' IPv4 TCP connections and UDP
 * flows. Each value says what it trades. */
#ifndef VL_LWIPOPTS_H
#define VL_LWIPOPTS_H

/* No OS layer: the adapter serialises every call with its stack lock and drives the timers. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0
#define LWIP_TIMERS 1

/* IPv4 only: IPv6 is refused before it reaches the stack. No link layer, no address config. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_RAW 0
/* No ICMP: answering echo for every address would make every host look alive through the tunnel. */
#define LWIP_ICMP 0
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_LOOPBACK 0

/* Fragments: reassembled on input (rare from a TUN), made on output so UDP replies larger than the
 * MTU still reach the application. Costs a reassembly queue bounded below. */
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 256
#define MEMP_NUM_REASSDATA 32
#define MEMP_NUM_FRAG_PBUF 256
#define IP_DEFAULT_TTL 64

/* Packets from the TUN were made by the local kernel: verifying their checksums again spends CPU
 * on every packet for no gain. Per-interface control keeps checks on for other interfaces. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

/* Memory. Packet and segment data come from the C heap (no fixed lwIP heap to size or exhaust:
 * memory follows the load). Control blocks come from fixed pools so that a flood of SYNs or of
 * UDP sources is bounded by the pool, not by the machine's memory; the pools are touched at start
 * (about 2.5 MB resident). */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 8
/* Several thousand concurrent connections plus their TIME-WAIT tail. */
#define MEMP_NUM_TCP_PCB 8192
/* One listener per destination port seen (the stack accepts every port this way). */
#define MEMP_NUM_TCP_PCB_LISTEN 4096
/* Queued segments across all connections: a few fully loaded send buffers at once. */
#define MEMP_NUM_TCP_SEG 32768
/* One UDP pcb per local port in use (destination ports of the applications' datagrams). */
#define MEMP_NUM_UDP_PCB 4096
/* Reference pbufs: zero-copy UDP input and fragment output. */
#define MEMP_NUM_PBUF 4096
/* Pool pbufs are not on our hot path (input and tcp_write use heap buffers); kept just large
 * enough for lwIP's check that one window fits in the pool. */
#define PBUF_POOL_SIZE 256

/* TCP. MTU 1500 on the TUN, so MSS 1460. */
#define TCP_MSS 1460
/* Window scaling with a 256 KiB receive window: one connection is not window-bound on a fast local
 * path. The receive window is also the most that can wait for a slow reader per connection,
 * because data is acknowledged to lwIP only as the reader takes it. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
/* 256 KiB of unacknowledged data per connection toward the application: larger means fewer
 * writer wake-ups and full throughput to a fast reader, at that much memory per busy connection. */
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + (TCP_MSS - 1)) / TCP_MSS)
/* Only lwIP's socket layer reads it; lwIP requires it to stay well inside 16 bits. */
#define TCP_SNDLOWAT (16 * TCP_MSS)
/* Out-of-order segments are kept (within the window), so a reordered burst is not resent. */
#define TCP_QUEUE_OOSEQ 1
/* The listener's backlog bounds half-open connections per destination port. */
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 255
/* Interfaces share the port space: a TUN listener on a port and a device connection whose local
 * port is the same number both exist, told apart by the netif each pcb is bound to. That needs
 * address reuse on bind. */
#define SO_REUSE 1
/* One extension slot: it carries the connection's key cell and reports every free of a pcb. */
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
/* lwIP's fine timer (delayed ACKs, refused data) runs every 50 ms and its coarse timer
 * (retransmissions; round trips are measured in its periods) every 100 ms. At the stock 250/500 ms
 * the retransmission timeout never goes below three coarse periods, 1-1.5 s, so every loss that
 * fast retransmit cannot repair stalls a connection that long; at 100 ms the floor is 200-300 ms,
 * as on other stacks, and round trips of Internet paths are measured well enough. Timeouts lwIP
 * takes in ms keep their length; the poll interval, given in periods, is scaled where it is set.
 * lwIP's zero-window probes, whose back-off table is in periods, come 5 times as often (0.3 s to
 * 12 s apart) and stop when the peer answers nothing for 12 probes, as before. */
#define TCP_TMR_INTERVAL 50
/* The retransmission timeout never goes below 300 ms (three coarse periods: it fires 200-300 ms
 * after the last acknowledgement), read by our lwIP patch (cmake/lwip), which also starts the
 * estimate from the first measured round trip. Below this, a peer's delayed ACKs and a loaded
 * machine's scheduling would make spurious resends. */
#define VL_TCP_RTO_MIN_MS 300
/* A backed-off timeout stops at 120 s, as on Linux. */
#define VL_TCP_RTO_MAX_MS 120000
/* Retransmissions before a connection nothing acknowledges is given up: with the floor above and
 * lwIP's back-off (doubling up to 128 times the timeout), 30 take about 15 minutes on a short
 * path, as Linux's default does (12 took 4 minutes at these periods, and 19 at lwIP's stock
 * ones), and about 50 minutes on a connection that never measured a round trip (38 before). A
 * tunnel that is down for a few minutes keeps its connections. The same count bounds unanswered
 * zero-window probes (about 5 minutes). */
#define TCP_MAXRTX 30

/* What lwIP sends without a connection of its own (a reset for a segment nobody takes) leaves
 * through the interface the segment came in on; outside input the netifs' own subnets route. */
#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct ip4_addr;
struct netif* vl_lwip_route_src(const struct ip4_addr* src, const struct ip4_addr* dest);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) vl_lwip_route_src((src), (dest))

/* No statistics or debug output on the hot path. */
#define LWIP_STATS 0
#define LWIP_DEBUG 0
#define LWIP_PERF 0

#endif /* VL_LWIPOPTS_H */
