// The carrier slot of a stream whose leg neither multiplexes nor shares carriers: the engine's
// post-dial hook records there the TCP connections the stream's dial made (its own carriers, or
// the connection to a first hop), so a graceful close can drain them and the prober can ask how
// far the stream got.
//
// Ownership: the stream owns its slot (and the engine's session carries it during the dial); the
// slot holds its connections weakly, so a connection the engine dropped simply disappears.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/config/xray/carrier_drain.h"
#include "engines/xray/session.h"
#include "net/stream.h"
#include "util/context.h"

namespace config::xray {

inline constexpr std::size_t kXrayCarrierSlotConns = 8;

class xrayCarrierSlot {
 public:
  // A carrier of the stream itself (kept while fewer than 8), or the connection to a first hop.
  void addConn(const std::shared_ptr<net::StreamConn>& c);
  void setHop(const std::shared_ptr<net::StreamConn>& c);
  // Hands the live connections over and empties the slot.
  std::vector<std::shared_ptr<net::StreamConn>> take();
  struct Peek {
    std::shared_ptr<net::StreamConn> conn;  // the newest live carrier
    std::shared_ptr<net::StreamConn> hop;
  };
  Peek peek() const;
  // Whether a live carrier still holds data the node has not acknowledged.
  bool holds(const xrayCarrierStateFn& state) const;
  // Forgets every connection.
  void clear();

  mutable std::mutex mu;

 private:
  std::vector<std::weak_ptr<net::StreamConn>> conns_;
  std::weak_ptr<net::StreamConn> hop_;
};

// The slot a session carries (null when it has none).
std::shared_ptr<xrayCarrierSlot> xrayCarrierSlotOf(const engines::xray::Session& s);

// The engine's post-dial hook: files a TCP connection the system dialer made under the slot of
// the dial's session (one outbound in the chain: the stream's own carrier; more: the first hop).
// Anything it cannot classify is left alone; it never fails a dial.
void xrayCarrierPostDial(const util::Context& ctx, const std::shared_ptr<net::StreamConn>& conn);

}  // namespace config::xray
