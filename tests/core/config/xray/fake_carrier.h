// Carriers whose kernel state a test scripts, for the carrier, drain and retired-worker tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/config/xray/carrier_send.h"
#include "net/stream.h"
#include "net/tcp_socket.h"

namespace config::xray::testing_carriers {

class FakeCarrier final : public net::StreamConn, public net::TCPSocketConn {
 public:
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t>) override {
    co_return util::Result<void>{};
  }
  util::Result<void> CloseRead() override { return {}; }
  util::Result<void> CloseWrite() override {
    ++closeWrites;
    return {};
  }
  void Close() override { closed = true; }
  bool withSocket(const std::function<void(int)>&) const override { return false; }

  int closeWrites = 0;
  bool closed = false;
  std::optional<xrayCarrierSend> state;  // nullopt: unreadable
};

// The send state as the fakes script it, for the readers the code under test takes.
inline util::Result<xrayCarrierSend> fakeState(const std::shared_ptr<net::StreamConn>& c) {
  auto* f = dynamic_cast<FakeCarrier*>(c.get());
  if (!f || !f->state) return util::fail("unreadable");
  return *f->state;
}

}  // namespace config::xray::testing_carriers
