#include "net/env.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "util/runtime.h"

namespace net {

namespace {

// Until the host installs the bypass resolver: the system's resolver configuration.
class SystemResolver final : public Resolver {
 public:
  util::Task<util::Result<std::vector<boost::asio::ip::address>>> Resolve(
      util::Context ctx, std::string host) override {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<asio::ip::address>{ip};
    asio::ip::tcp::resolver r(co_await asio::this_coro::executor);
    auto reg = ctx.onCancel([&r](const util::Error&) { r.cancel(); });
    auto [rec, results] = co_await r.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    if (auto err = ctx.err()) co_return util::fail(*err);
    if (rec) co_return util::fail(util::Error::fromCode(rec, "lookup " + host));
    std::vector<asio::ip::address> v4, v6;
    for (const auto& e : results)
      (e.endpoint().address().is_v4() ? v4 : v6).push_back(e.endpoint().address());
    v4.insert(v4.end(), v6.begin(), v6.end());
    if (v4.empty()) co_return util::fail("lookup " + host + ": no addresses");
    co_return v4;
  }
};

std::mutex& slotMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Resolver>& slot() {
  static auto* r = new std::shared_ptr<Resolver>();
  return *r;
}

}  // namespace

std::shared_ptr<Resolver> processResolver() {
  std::lock_guard lock(slotMu());
  if (!slot()) slot() = std::make_shared<SystemResolver>();
  return slot();
}

void setProcessResolver(std::shared_ptr<Resolver> r) {
  std::lock_guard lock(slotMu());
  slot() = std::move(r);
}

Env Env::process() {
  auto& rt = util::Runtime::global();
  return Env{rt.executor(), &rt.clock(), &SocketProtector::global(), processResolver()};
}

}  // namespace net
