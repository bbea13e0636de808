#include "core/vorlane/ip_table_dialers.h"

#include <charconv>

namespace vorlane {

namespace {

// The address bytes as one comparable array (IPv4 as itself, 4 bytes).
std::vector<std::uint8_t> bytesOf(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool inPrefix(const boost::asio::ip::address& a, const boost::asio::ip::address& net, int bits) {
  if (a.is_v4() != net.is_v4()) return false;
  auto x = bytesOf(a), y = bytesOf(net);
  for (int i = 0; i < bits; ++i) {
    int bit = 7 - i % 8;
    if (((x[i / 8] >> bit) & 1) != ((y[i / 8] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

template <typename Inner>
bool IPTable<Inner>::Add(std::string_view prefix, std::shared_ptr<Inner> dialer) {
  auto slash = prefix.find('/');
  boost::system::error_code ec;
  auto net = boost::asio::ip::make_address(std::string(prefix.substr(0, slash)), ec);
  if (ec) return false;
  int max = net.is_v4() ? 32 : 128, bits = max;
  if (slash != std::string_view::npos) {
    auto b = prefix.substr(slash + 1);
    auto [end, err] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (err != std::errc() || end != b.data() + b.size() || bits < 0 || bits > max) return false;
  }
  std::lock_guard lock(mu_);
  entries_.push_back({net, bits, std::move(dialer)});
  return true;
}

template <typename Inner>
std::shared_ptr<Inner> IPTable<Inner>::lookup(std::string_view host) const {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  std::lock_guard lock(mu_);
  if (!ec) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
      if (inPrefix(ip, e.net, e.bits) && (!best || e.bits > best->bits)) best = &e;
    }
    if (best) return best->dialer;
  }
  return default_;
}

template class IPTable<net::StreamDialer>;
template class IPTable<net::PacketDialer>;
template class IPTable<net::PacketListener>;

// A name matches no prefix: it goes to the default dialer.
net::Task<net::Result<std::shared_ptr<net::StreamConn>>> IPTableStreamDialer::DialStream(
    net::Context ctx, net::Destination dest) {
  auto d = lookup(dest.isIp() ? dest.address.toString() : std::string());
  if (!d) co_return util::fail("no dialer available for address " + dest.hostPort());
  auto dial = d->DialStream(std::move(ctx), std::move(dest));
  co_return co_await std::move(dial);
}

net::Task<net::Result<std::shared_ptr<net::DatagramConn>>> IPTablePacketDialer::DialPacket(
    net::Context ctx, net::Destination dest) {
  auto d = lookup(dest.isIp() ? dest.address.toString() : std::string());
  if (!d) co_return util::fail("no dialer available for address " + dest.hostPort());
  auto dial = d->DialPacket(std::move(ctx), std::move(dest));
  co_return co_await std::move(dial);
}

net::Task<net::Result<std::shared_ptr<net::PacketConn>>> IPTablePacketListenerDialer::ListenPacket(
    net::Context ctx) {
  auto d = lookup("");
  if (!d) co_return util::fail("no dialer available");
  auto listen = d->ListenPacket(std::move(ctx));
  co_return co_await std::move(listen);
}

}  // namespace vorlane
