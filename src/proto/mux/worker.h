// A Mux.Cool client worker: one carrier stream (a vless or vmess connection opened for Mux.Cool)
// and the sub-sessions it carries, TCP streams and UDP flows to one destination each. One reader
// spreads the server's frames over the sessions; one writer sends the sessions' frames in the order
// they were written. Each session's received data waits in a bounded queue: a session whose
// application stops reading holds up the carrier for at most `stallLimit`, then that session alone
// is reset. The worker knows its carrier, and an owner that manages carriers can retire it (no new
// sessions, closed when the last one ends) or release it (closed now).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/packet.h"
#include "util/clock.h"

namespace proto::mux {

class Worker;

struct WorkerOptions {
  // Sessions open at once on this carrier.
  int concurrency = 8;
  // Sessions over the carrier's life; then it retires (a long-lived carrier is easier to spot).
  int maxSessions = 128;
  // Received bytes queued per session.
  std::size_t sessionQueueBytes = 512 * 1024;
  // How long a full session queue may hold up the carrier before that session is reset.
  util::Duration stallLimit = std::chrono::seconds(10);
  // Period of the keep-alive check: a KeepAlive frame goes out when nothing else did in a period,
  // and a carrier without sessions for a whole period is closed. Zero turns both off.
  util::Duration keepAlive = std::chrono::seconds(16);
  // "host:port" of the server, attached to errors.
  std::string server;
  // Asked once a retired worker has no sessions left, before it closes: true keeps it open (its
  // carrier may still be delivering what the sessions sent), and it is asked again every
  // `holdPoll` while it answers true. `uplinkBusy`: frames still wait to be written. Null, or
  // false: the worker closes.
  std::function<bool(const std::shared_ptr<Worker>& worker, bool uplinkBusy)> retiredHold;
  util::Duration holdPoll = std::chrono::milliseconds(100);
  // The engine instance the worker belongs to; 0: none known.
  std::uint64_t owner = 0;
};

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  // Starts reading and writing `carrier`. The clock outlives the worker.
  static std::shared_ptr<Worker> start(util::Executor ex, util::Clock& clock,
                                       std::shared_ptr<net::StreamConn> carrier,
                                       WorkerOptions options);
  ~Worker();

  // A TCP sub-session to `dest`; the New frame leaves with its first Write, or alone before its
  // first Read or CloseWrite. Fails when the worker has no room (see hasRoom).
  util::Result<std::shared_ptr<net::StreamConn>> openStream(const net::Destination& dest);
  // A UDP sub-session to `dest`: each datagram one frame, to that destination only.
  util::Result<std::shared_ptr<net::PacketConn>> openPacket(const net::Destination& dest);

  // Open, not retired, fewer sessions than `concurrency`, and lifetime sessions left.
  bool hasRoom() const;
  // No new sessions; the carrier closes when the last session ends.
  void retire();
  // Closes the carrier now; every session fails.
  void release();
  bool retired() const;
  bool closed() const;

  // The instance it belongs to (WorkerOptions::owner).
  std::uint64_t owner() const;
  std::size_t sessionCount() const;
  // Bytes waiting: received and not yet read by the sessions, and written and not yet sent.
  std::size_t queuedBytes() const;
  const std::shared_ptr<net::StreamConn>& carrier() const { return carrier_; }

  struct Session;
  struct Shared;

  Worker(util::Executor ex, util::Clock& clock, std::shared_ptr<net::StreamConn> carrier,
         WorkerOptions options);

 private:
  util::Result<std::shared_ptr<Session>> addSession(const net::Destination& dest);

  const std::shared_ptr<net::StreamConn> carrier_;
  std::shared_ptr<Shared> s_;
};

}  // namespace proto::mux
