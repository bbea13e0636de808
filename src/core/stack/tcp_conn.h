// One TCP connection of the stack: a StreamConn whose bytes come from and go to an lwIP pcb. Either
// the application's side of a connection accepted on the TUN, or a connection dialed from a device
// interface; both read, write and close the same way. Owned by shared pointers (the registry, the
// handler's task and whoever the handler or the dialer hands it to); lwIP never holds a pointer to
// it, only its key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/stack/handlers.h"
#include "core/stack/pcb_guard.h"
#include "net/stream.h"
#include "util/async.h"

struct pbuf;

namespace stack {

enum class tcpConnState : int {
  kNew = 0,
  kConnecting = 1,
  kConnected = 2,
  kWriteClosed = 3,    // we sent FIN to the application
  kReceiveClosed = 4,  // the application sent FIN
  kClosing = 5,        // both
  kAborting = 6,
  kClosed = 7,  // released
  kErrored = 8,
};

using resetHook = std::function<void(const util::Error&)>;

class TcpConn final : public net::StreamConn, public std::enable_shared_from_this<TcpConn> {
 public:
  enum class Origin { kAccepted, kDialed };
  // `interfaceId`: the interface whose netif carries the pcb. Reset hooks run on `ex`.
  TcpConn(util::Executor ex, TcpEndpoint remote, TcpEndpoint local, std::uint64_t interfaceId,
          Origin origin = Origin::kAccepted);
  ~TcpConn() override;

  // StreamConn. One Read and one Write at a time.
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<void>> WaitReadable() override;
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override;
  util::Result<void> CloseRead() override;
  util::Result<void> CloseWrite() override;
  void Close() override;

  // What became of the data written so far, for a close that waits until the peer has it.
  struct SendState {
    bool allAcked = false;        // nothing written waits to be sent or acknowledged
    bool gone = false;            // the connection has ended (reset, aborted, released)
    bool peerClosed = false;      // the peer finished writing
    std::uint32_t ackedUpTo = 0;  // the peer's acknowledgement point: moves while it takes data
  };
  SendState sendState();

  // Resets the application's connection.
  void Abort();
  // Calls `cb` (on a task) when the application resets the flow; the returned function
  // unregisters it and answers whether it was still registered.
  std::function<bool()> OnReset(resetHook cb);

  // Accepted: the destination the application dialed, and the application's own address.
  // Dialed: the peer, and the interface's address the connection leaves from.
  TcpEndpoint RemoteAddr() const { return remote_; }
  TcpEndpoint LocalAddr() const { return local_; }
  tcpConnState state() const;
  std::uint64_t interfaceId() const { return interfaceId_; }

  // --- Adapter internals: every call below runs with the stack lock held.
  void attachLocked(tcp_pcb* pcb, KeyCell* cell, std::uint32_t key);
  bool ownsPcbLocked(const tcp_pcb* pcb);
  // The handler returned successfully.
  void handlerDoneLocked();
  // A dialed connection: lwIP completed the handshake.
  void onConnectedLocked();
  // A dialed connection waiting for its handshake: the signal fired when it completes or the
  // connection ends, or null when that has already happened.
  std::shared_ptr<util::Signal> connectWaitLocked(const util::Executor& ex);
  // Whether the handshake completed; else the error and lwIP code that ended the connection.
  bool connectedLocked() const;
  std::optional<util::Error> endErrorLocked() const;
  int endCodeLocked() const;
  // Ends the connection now with `err`, resetting the pcb (its interface goes away).
  void endLocked(const util::Error& err);
  // lwIP callbacks; the return value is the lwIP error code to hand back.
  int onRecvLocked(pbuf* p);
  int onSentOrPollLocked();
  // lwIP has freed the pcb (error callback or an unreported free), with this code.
  void onFreedLocked(const KeyCell* cell, int code);
  // Reapers. Return true when they acted.
  bool reapIfIdleHalfClosedLocked(std::int64_t cutoffWallNs, std::int64_t nowWallNs);
  bool reapIfStalledLocked(std::int64_t cutoffMonoNs);
  // For the periodic audit: the pcb this connection believes it owns, or null.
  const tcp_pcb* believedPcbLocked();
  void disownLocked();  // the audit found the pcb gone from lwIP's lists
  std::int64_t halfClosedAt() const { return halfClosedAt_.load(); }
  std::int64_t recvBlockedAt() const { return recvBlockedAt_.load(); }

 private:
  tcp_pcb* ownedPcbLocked();
  void teardownIfLostLocked();
  int checkStateLocked();
  void closeInternalLocked();
  void abortInternalLocked();
  void releaseLocked();
  void failLocked(const util::Error& err);
  void localCloseLocked();
  void wakeReaderLocked();
  void wakeWriterLocked();
  void dropRxLocked();
  void fireResetHookLocked();
  void closeWriteLocked();

  const util::Executor ex_;
  const TcpEndpoint remote_;
  const TcpEndpoint local_;
  const std::uint64_t interfaceId_;
  // Only the application's flows are reset when their reader stalls: a dialed connection waits
  // for its reader as a socket does, its peer held back by the window.
  const bool stallReaped_;

  mutable std::mutex mu_;  // guards what follows; taken after the stack lock
  // The stall clock runs only once the relay has begun reading: data that waits for a slow
  // proxy dial is not a stalled reader.
  bool readerStarted_ = false;
  tcp_pcb* pcb_ = nullptr;
  KeyCell* cell_ = nullptr;
  bool pcbLost_ = false;
  std::uint32_t key_ = 0;
  tcpConnState state_ = tcpConnState::kNew;
  // Received data not yet taken by Read; acknowledged to lwIP as Read takes it.
  // A vector read from rxHead_ on: an idle connection holds no allocation for it (a deque keeps a
  // block of its own even when empty, on every one of thousands of connections).
  std::vector<pbuf*> rx_;
  std::size_t rxHead_ = 0;    // the first of rx_ not yet taken
  std::size_t rxOffset_ = 0;  // bytes of rx_[rxHead_] already taken
  std::size_t rxBytes_ = 0;
  bool rxEof_ = false;  // the application sent FIN: after rx_ comes end of stream
  bool readClosed_ = false;
  std::optional<util::Error> readErr_;
  std::optional<util::Error> reset_;
  resetHook onReset_;
  std::uint64_t onResetId_ = 0;
  bool closed_ = false;
  bool connected_ = false;             // a dialed connection completed its handshake
  std::optional<util::Error> endErr_;  // what ended the connection from lwIP's side
  int endCode_ = 0;
  std::shared_ptr<util::Signal> readWake_;
  std::shared_ptr<util::Signal> writeWake_;
  std::shared_ptr<util::Signal> connectWake_;

  // Wall ns when we half-closed toward the application (refreshed by received data); 0 if not.
  std::atomic<std::int64_t> halfClosedAt_{0};
  // Monotonic ns since which received data has waited for the reader; 0 when none waits.
  std::atomic<std::int64_t> recvBlockedAt_{0};
};

}  // namespace stack
