// The session of one dispatched connection: everything the engine's layers need to know about it,
// as one typed record instead of a bag of context values. The dispatcher fills it, outbounds read
// it and add to it (the outbound chain, the mux worker).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace proto::mux {
class Worker;
}

namespace engines::xray {

// Which engine instance a session, dial or mux worker belongs to.
using InstanceId = std::uint64_t;

// The retired-worker hold: asked by a retired Mux.Cool worker with no sessions left and not closed
// (uplinkBusy: frames still wait to be written); the worker stays open while it answers true.
using RetiredHold =
    std::function<bool(const std::shared_ptr<proto::mux::Worker>& worker, bool uplinkBusy)>;

// Where an outbound reports the first error of its dial. Called at most once per session.
using ErrorSink = std::function<void(const util::Error&)>;

struct Session {
  InstanceId instance = 0;
  // The outbound tag every hop of this session must take; empty: the router decides.
  std::string forcedOutbound;
  // Bytes a connection may hold in flight toward the node.
  std::size_t bufferBytes = 512 * 1024;
  ErrorSink errorSink;
  // A liveness or leg probe: the caller's mark, carried through.
  bool probe = false;
  // The connection asks for a carrier of its own: no mux worker, no pooled connection.
  bool ownCarrier = false;
  // An opaque place where the caller keeps what it learns about the carrier.
  std::any carrierSlot;

  // The first error is handed to the sink; later ones are dropped.
  void SubmitError(const util::Error& e);

  // The outbounds this dial went through, outermost first, as each hop adds itself.
  void pushOutbound(const std::string& tag);
  std::vector<std::string> outboundChain() const;
  // The tag of the last hop; empty when none.
  std::string lastOutbound() const;

  void setMuxWorker(std::shared_ptr<proto::mux::Worker> w);
  std::shared_ptr<proto::mux::Worker> muxWorker() const;

 private:
  mutable std::mutex mu_;
  bool errorSubmitted_ = false;
  std::vector<std::string> chain_;
  std::weak_ptr<proto::mux::Worker> worker_;
};

}  // namespace engines::xray
