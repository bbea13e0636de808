// The link of one dispatched TCP flow: the outbound's stream with the readings the core takes of
// it (bytes queued toward the outbound, end of uplink, FIN passed on, bytes taken). Writes go to
// the outbound in pieces of at most the session's buffer size, so no more than that is ever
// queued for one flow.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engines/xray/engine.h"

namespace engines::xray {

class DispatchLink final : public Link {
 public:
  DispatchLink(std::shared_ptr<net::StreamConn> conn, std::string tag, std::size_t bufferBytes);
  ~DispatchLink() override;

  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override;
  util::Result<void> CloseRead() override;
  util::Result<void> CloseWrite() override;
  void Close() override;
  void CloseFlush() override;

  std::size_t uplinkQueued() const override { return queued_.load(); }
  bool uplinkEnded() const override { return uplinkEnded_.load(); }
  bool finTaken() const override { return finTaken_.load(); }
  std::uint64_t bytesTaken() const override { return taken_.load(); }
  std::uint64_t bytesReceived() const override { return received_.load(); }
  const std::string& outboundTag() const override { return tag_; }

 private:
  std::shared_ptr<net::StreamConn> conn_;
  std::string tag_;
  std::size_t bufferBytes_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> uplinkEnded_{false};
  std::atomic<bool> finTaken_{false};
};

}  // namespace engines::xray
