#include "core/config/xray/ackloss_watch.h"

#include <sys/socket.h>

#include <vector>

#include "engines/xray/handler.h"

namespace config::xray {

namespace {

std::atomic<std::uint64_t> gClosed{0};
std::atomic<bool> gAnnounced{false};

// The addresses of the connection, shown as what they are, never in clear: this device's own
// address and the service's server.
struct Ends {
  bool local = false, remote = false;
};

Ends endsOf(const xrayCarrier& c) {
  Ends e;
  c.withSocket([&](int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    e.local = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && len > 0;
    len = sizeof a;
    e.remote = ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && len > 0;
  });
  return e;
}

}  // namespace

std::uint64_t xrayAcklossClosed() {
  return gClosed.load();
}

bool xrayAcklossStep(xrayAcklossState& st, const xrayAcklossSample& s, std::uint64_t progress,
                     util::TimePoint now) {
  if (!st.primed) {
    st.primed = true;
    st.rx = s.rx;
    st.segs = s.segsIn;
    st.prog = progress;
    return false;
  }
  const bool restart = progress != st.prog || s.nread > 0 || s.state != kTcpEstablished;
  if (restart) st.ticks = 0;
  if (st.ticks > 0 && now - st.last > kXrayAcklossStreakGap) st.ticks = 0;
  // Segments with data came in, yet no new byte: the node re-sent what this device already has.
  const bool resent = s.segsIn > st.segs && s.rx == st.rx;
  if (!restart && resent) {
    if (st.ticks == 0) st.start = now;
    ++st.ticks;
    st.last = now;
  }
  st.rx = s.rx;
  st.segs = s.segsIn;
  st.prog = progress;
  return !restart && resent && st.ticks >= kXrayAcklossMinTicks &&
         now - st.start > kXrayAcklossFireAfter;
}

// --- Watched carrier
// ------------------------------------------------------------------------------

xrayCarrier::xrayCarrier(std::shared_ptr<net::StreamConn> conn, std::weak_ptr<xrayAcklossWatch> w,
                         std::uint64_t i, std::string t)
    : TCPConn(std::move(conn)), id(i), tag(std::move(t)), w_(std::move(w)) {}

xrayCarrier::~xrayCarrier() {
  if (auto w = w_.lock()) w->forget(id);
}

util::Task<util::Result<std::size_t>> xrayCarrier::Read(std::span<std::uint8_t> buf) {
  auto conn = TCPConn;
  auto reading = conn->Read(buf);
  auto r = co_await std::move(reading);
  if (aborted_.load())
    co_return util::fail(util::Error("xray: the ACK-loss watchdog reset the connection",
                                     util::ErrorFlag::kResetsFlow));
  if (r && *r > 0) progress.fetch_add(1);
  co_return r;
}

util::Task<util::Result<void>> xrayCarrier::Write(std::span<const std::uint8_t> data) {
  auto conn = TCPConn;
  auto writing = conn->Write(data);
  auto r = co_await std::move(writing);
  if (!r && aborted_.load())
    co_return util::fail(util::Error("xray: the ACK-loss watchdog reset the connection",
                                     util::ErrorFlag::kResetsFlow));
  co_return r;
}

util::Result<void> xrayCarrier::CloseRead() {
  return TCPConn->CloseRead();
}
util::Result<void> xrayCarrier::CloseWrite() {
  return TCPConn->CloseWrite();
}

void xrayCarrier::Close() {
  if (!closed_.exchange(true))
    if (auto w = w_.lock()) w->forget(id);
  TCPConn->Close();
}

bool xrayCarrier::withSocket(const std::function<void(int fd)>& f) const {
  auto* s = dynamic_cast<const net::TCPSocketConn*>(TCPConn.get());
  return s != nullptr && s->withSocket(f);
}

void xrayCarrier::abort() {
  aborted_.store(true);
  withSocket([](int fd) {
    linger l{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  Close();
}

// --- Watch
// ----------------------------------------------------------------------------------------

xrayAcklossWatch::xrayAcklossWatch(util::Clock& clock, SampleFn sample, xrayLineSink log,
                                   xrayLineSink announce, std::string controlError)
    : clock_(clock),
      sample_(std::move(sample)),
      log_(std::move(log)),
      announce_(std::move(announce)),
      controlError_(std::move(controlError)) {}

std::shared_ptr<xrayCarrier> xrayAcklossWatch::watch(std::shared_ptr<net::StreamConn> conn,
                                                     std::string tag) {
  std::shared_ptr<xrayCarrier> c;
  {
    std::lock_guard lock(mu);
    c = std::make_shared<xrayCarrier>(std::move(conn), weak_from_this(), next++, std::move(tag));
    conns.emplace(c->id, c);
  }
  arm();
  if (announce_ && !gAnnounced.exchange(true)) {
    const std::string guard = controlError_.empty()
                                  ? "TCP_USER_TIMEOUT " +
                                        std::to_string(kXrayUplinkRxtTimeoutMs / 1000) +
                                        " s on every Xray TCP socket"
                                  : "TCP_USER_TIMEOUT NOT set (" + controlError_ + ")";
    announce_("[xray] uplink guards: " + guard +
              "; ACK-loss watchdog on (a TCP connection that for " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(kXrayAcklossFireAfter).count()) +
              " s receives only data it already has is closed, its app flows reconnect)");
  }
  return c;
}

void xrayAcklossWatch::forget(std::uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
}

std::size_t xrayAcklossWatch::watched() const {
  std::lock_guard lock(mu);
  return conns.size();
}

bool xrayAcklossWatch::armed() const {
  std::lock_guard lock(mu);
  return armed_;
}

void xrayAcklossWatch::arm() {
  std::lock_guard lock(mu);
  if (armed_ || conns.empty()) return;
  armed_ = true;
  std::weak_ptr<xrayAcklossWatch> weak = weak_from_this();
  timer = clock_.schedule(kXrayAcklossTick, [weak] {
    if (auto w = weak.lock()) w->sweep();
  });
}

void xrayAcklossWatch::sweep() {
  std::vector<std::shared_ptr<xrayCarrier>> live;
  {
    std::lock_guard lock(mu);
    armed_ = false;
    timer.reset();
    for (auto it = conns.begin(); it != conns.end();) {
      if (auto c = it->second.lock()) {
        live.push_back(std::move(c));
        ++it;
      } else {
        it = conns.erase(it);
      }
    }
  }
  const auto now = clock_.now();
  // The kernel is asked, and carriers aborted, outside the lock.
  for (const auto& c : live) {
    auto s = sample_(c);
    if (!s) continue;
    if (!xrayAcklossStep(c->st, *s, c->progress.load(), now)) continue;
    const int ticks = c->st.ticks;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - c->st.start).count();
    const auto ends = endsOf(*c);
    c->abort();
    const auto n = gClosed.fetch_add(1) + 1;
    if (log_)
      log_("[xray] uplink" + (c->tag.empty() ? std::string() : " of " + c->tag) + " " +
           (ends.local ? "[local]" : "?") + "->" + (ends.remote ? "[server]" : "?") +
           " closed: its server re-sent data this device already had (" + std::to_string(ticks) +
           " times over " + std::to_string(secs) +
           " s) and nothing new came, so it was not hearing this device on this connection; its "
           "app flows reconnect now (fix78 ACK-loss watchdog, #" +
           std::to_string(n) + " this process)");
  }
  arm();
}

// --- Dialer
// ---------------------------------------------------------------------------------------

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> xrayAcklossDialer::DialStream(
    util::Context ctx, net::Destination dest) {
  auto session = engines::xray::sessionOf(ctx);
  auto dialing = inner_->DialStream(std::move(ctx), std::move(dest));
  auto conn = co_await std::move(dialing);
  // Only TCP sockets are watched; anything else passes unchanged.
  if (!conn || dynamic_cast<const net::TCPSocketConn*>(conn->get()) == nullptr) co_return conn;
  std::string tag = session ? session->lastOutbound() : std::string();
  co_return std::shared_ptr<net::StreamConn>(watch_->watch(std::move(*conn), std::move(tag)));
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> xrayAcklossDialer::ListenPacket(
    util::Context ctx) {
  auto listening = inner_->ListenPacket(std::move(ctx));
  co_return co_await std::move(listening);
}

util::Task<util::Result<std::shared_ptr<net::DatagramConn>>> xrayAcklossDialer::DialPacket(
    util::Context ctx, net::Destination dest) {
  auto dialing = inner_->DialPacket(std::move(ctx), std::move(dest));
  co_return co_await std::move(dialing);
}

}  // namespace config::xray
