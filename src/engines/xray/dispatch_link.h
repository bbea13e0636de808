// The link of one dispatched TCP flow: the relay between the caller and the outbound's stream,
// with the readings the core takes of it (bytes queued toward the outbound, end of uplink, FIN
// passed on, bytes taken). The link exists as soon as the flow is routed: what the caller writes
// while the outbound still dials waits in a buffer of at most the relay's buffer size and counts
// as queued; it goes out, in order and before anything later, once the dial completes.
//
// The relay keeps the policy level's timeouts: with both directions open it closes after connIdle
// without traffic; once the node ended its side the uplink is watched for uplinkOnly (or the
// instance's shorter watch after the node's end); once the caller ended the uplink the downlink
// gets downlinkOnly.
//
// Ownership: the link owns a shared state that the dial task and the idle timer reach weakly or
// through shared references; destroying the link closes the stream and cancels the dial.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engines/xray/engine.h"
#include "util/clock.h"

namespace engines::xray {

struct RelayPolicy {
  util::Duration connIdle = std::chrono::seconds(300);
  util::Duration uplinkOnly = std::chrono::seconds(1);
  util::Duration downlinkOnly = std::chrono::seconds(1);
  // How long the uplink is watched after the node's end of stream; zero: uplinkOnly alone.
  util::Duration uplinkWatch{0};
  // The relay buffer: what may wait for the dial, and the most handed to the outbound at once.
  std::size_t bufferBytes = 512 * 1024;
};

class DispatchLink final : public Link {
 public:
  // `clock` null: no timeouts. `dialCtx` is cancelled when the link closes, so a dial still
  // running for it ends.
  DispatchLink(util::Executor ex, util::Clock* clock, std::string tag, RelayPolicy policy,
               util::Context dialCtx);
  ~DispatchLink() override;

  // The outbound's dial finished: its stream, or the error that ends the flow.
  util::Task<void> attach(util::Result<std::shared_ptr<net::StreamConn>> conn);

  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override;
  util::Result<void> CloseRead() override;
  util::Result<void> CloseWrite() override;
  void Close() override;
  void CloseFlush() override;

  std::size_t uplinkQueued() const override;
  bool uplinkEnded() const override;
  bool finTaken() const override;
  std::uint64_t bytesTaken() const override;
  std::uint64_t bytesReceived() const override;
  const std::string& outboundTag() const override { return tag_; }

  struct State;

 private:
  std::string tag_;
  std::shared_ptr<State> s_;
};

}  // namespace engines::xray
