// Endpoints: connect to one fixed place (a proxy server), as opposed to dialers, which take the
// destination per call. Proxy clients ride on endpoints.
#pragma once

#include "net/packet.h"
#include "net/stream.h"

namespace net {

class StreamEndpoint {
 public:
  virtual ~StreamEndpoint() = default;
  virtual Task<Result<std::shared_ptr<StreamConn>>> Connect(Context ctx) = 0;
};

class PacketEndpoint {
 public:
  virtual ~PacketEndpoint() = default;
  virtual Task<Result<std::shared_ptr<DatagramConn>>> Connect(Context ctx) = 0;
};

// An endpoint that dials a fixed address with a dialer.
class StreamDialerEndpoint final : public StreamEndpoint {
 public:
  StreamDialerEndpoint(std::shared_ptr<StreamDialer> dialer, Destination address)
      : dialer_(std::move(dialer)), address_(std::move(address)) {}
  Task<Result<std::shared_ptr<StreamConn>>> Connect(Context ctx) override {
    return dialer_->DialStream(std::move(ctx), address_);
  }

 private:
  std::shared_ptr<StreamDialer> dialer_;
  Destination address_;
};

class PacketDialerEndpoint final : public PacketEndpoint {
 public:
  PacketDialerEndpoint(std::shared_ptr<PacketDialer> dialer, Destination address)
      : dialer_(std::move(dialer)), address_(std::move(address)) {}
  Task<Result<std::shared_ptr<DatagramConn>>> Connect(Context ctx) override {
    return dialer_->DialPacket(std::move(ctx), address_);
  }

 private:
  std::shared_ptr<PacketDialer> dialer_;
  Destination address_;
};

}  // namespace net
