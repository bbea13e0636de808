/*
 * Watches rtnetlink on a thread of its own and turns the kernel's messages into short notices.
 * start opens the socket and an eventfd and gives both to the object before its thread runs. loop
 * waits on the two, drains the socket into one batch, calls the notice callback and then the tick.
 * stop writes the eventfd to end the loop and joins the thread, and the destructor closes the
 * descriptors only after that. The helpers at the end judge whether a notice matters to the
 * default path and find a sleep by comparing two clocks.
 */
#include "platform/netlink_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}

// One datagram can hold several messages: NLMSG_NEXT steps by the aligned length and lowers `len`
// until NLMSG_OK fails. Message types not handled here add nothing to `out`.
void parse(const char* buf, std::size_t len, std::vector<NetlinkNotice>& out) {
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(nlh, len);
       nlh = NLMSG_NEXT(nlh, len)) {
    NetlinkNotice n;
    switch (nlh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        // The fixed struct must fit before it is read. This `continue` acts on the for loop, so a
        // short message is skipped without a notice.
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nlh));
        n.kind = NetlinkNotice::Kind::kLink;
        n.ifindex = ifi->ifi_index;
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nlh));
        n.kind = NetlinkNotice::Kind::kAddress;
        n.ifindex = static_cast<int>(ifa->ifa_index);
        break;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
        const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(nlh));
        n.kind = NetlinkNotice::Kind::kRoute;
        // rtm_table has only 8 bits. A table such as 1000 does not fit, so the 32-bit RTA_TABLE
        // attribute, where present, replaces this value below.
        n.table = rtm->rtm_table;
        // Signed, because RTA_NEXT subtracts padded lengths and may take it below zero, which
        // RTA_OK treats as the end.
        int attrLen = static_cast<int>(nlh->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
        for (auto* a = RTM_RTA(rtm); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
          if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) {
            std::memcpy(&n.table, RTA_DATA(a), 4);
          } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) {
            std::memcpy(&n.ifindex, RTA_DATA(a), 4);
          }
        }
        break;
      }
      default:
        continue;
    }
    out.push_back(n);
  }
}

}  // namespace

util::Result<std::unique_ptr<NetlinkWatch>> NetlinkWatch::start(OnNotices onNotices,
                                                                std::function<void()> onTick,
                                                                std::chrono::milliseconds tick) {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (sock < 0) return util::fail(sysError("netlink watch socket", errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(sock);
    return util::fail(sysError("netlink watch bind", err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(sock);
    return util::fail(sysError("netlink watch eventfd", err));
  }
  std::unique_ptr<NetlinkWatch> w(new NetlinkWatch(sock, wake));
  // The thread holds a plain pointer; it stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move.
  w->thread_ =
      std::thread([raw = w.get(), onNotices = std::move(onNotices), onTick = std::move(onTick),
                   tick] { raw->loop(onNotices, onTick, tick); });
  return w;
}

void NetlinkWatch::loop(OnNotices onNotices, std::function<void()> onTick,
                        std::chrono::milliseconds tick) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(tick.count()));
    if (rc < 0 && errno != EINTR) return;
    // Looked at before the socket, so waiting notices do not delay a stop. revents starts at 0, so
    // the test also holds after EINTR.
    if (fds[1].revents) return;
    // Covers the timeout (0) and an interrupted wait (-1): there is nothing to read, only the tick
    // is due.
    if (rc <= 0) {
      if (onTick) onTick();
      continue;
    }
    std::vector<NetlinkNotice> notices;
    // Everything queued now is one batch (bounded: a flood is read in the next turn).
    for (int i = 0; i < 256; ++i) {
      ssize_t n = ::recv(sock_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == ENOBUFS) {
          // A default notice has kind kUnknown, for which changesDefaultPath returns true. Reading
          // goes on, as later messages may still be queued.
          notices.push_back({});  // lost notices: look at everything again
          continue;
        }
        break;
      }
      if (n == 0) break;
      parse(buf.data(), static_cast<std::size_t>(n), notices);
    }
    if (!notices.empty() && onNotices) onNotices(notices);
    // Also run after a batch, so a steady stream of notices cannot hold the tick back.
    if (onTick) onTick();
  }
}

void NetlinkWatch::stop() {
  // Makes a second call harmless: after the join the thread is no longer joinable, so the
  // destructor may follow an explicit stop.
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
}

NetlinkWatch::~NetlinkWatch() {
  // The loop uses both descriptors until it returns, so the join must come before they are closed.
  stop();
  ::close(sock_);
  ::close(wakeFd_);
}

bool changesDefaultPath(const NetlinkNotice& n, int tunIndex) {
  if (n.kind == NetlinkNotice::Kind::kUnknown) return true;
  if (n.kind == NetlinkNotice::Kind::kRoute) return n.table == RT_TABLE_MAIN;
  // Without a known TUN index every link or address notice counts. With tunIndex 7, a notice for
  // interface 7 gives false and one for interface 2 gives true.
  return tunIndex <= 0 || n.ifindex != tunIndex;
}

// The first call only stores the gap. With a threshold of 3 s, gaps of 100 s, 101 s and 161 s give
// false, false, true. The stored gap moves on at each call, so one sleep is reported once and slow
// drift does not add up.
bool WakeDetector::woke(util::Duration bootNow, util::TimePoint monoNow) {
  const auto gap = bootNow - monoNow.time_since_epoch();
  if (!primed_) {
    primed_ = true;
    gap_ = gap;
    return false;
  }
  const bool jumped = gap - gap_ >= threshold_;
  gap_ = gap;
  return jumped;
}

}  // namespace platform
