#include "core/stack/tcp_conn.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/stack/adapter_state.h"
#include "core/stack/errors.h"
#include "core/stack/guards.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "util/log.h"

namespace stack {

using detail::StackLock;
using util::Error;
using util::Result;

namespace {

// lwIP's length arguments are 16 bits wide.
constexpr std::size_t kMaxLwipLen = 0xFFFF;

// Splits the count because tcp_recved() takes 16 bits: 70000 bytes go as 65535 and then 4465. A
// count of 0 makes no call.
void ackToLwip(tcp_pcb* pcb, std::size_t n) {
  while (n > 0) {
    auto chunk = static_cast<u16_t>(std::min(n, kMaxLwipLen));
    tcp_recved(pcb, chunk);
    n -= chunk;
  }
}

Error stalledError() {
  return Error::withCause(
      "tcp receive stalled: the upstream stopped accepting data: " + errAppReset().text(),
      errAppReset());
}

}  // namespace

TcpConn::TcpConn(util::Executor ex, TcpEndpoint remote, TcpEndpoint local,
                 std::uint64_t interfaceId, Origin origin)
    : ex_(std::move(ex)),
      remote_(std::move(remote)),
      local_(std::move(local)),
      interfaceId_(interfaceId),
      stallReaped_(origin == Origin::kAccepted) {}

// Received buffers are always dropped by releaseLocked(), which runs before the registry lets go.
TcpConn::~TcpConn() = default;

tcpConnState TcpConn::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

// --- reading

util::Task<Result<std::size_t>> TcpConn::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<util::Signal> wake;
    std::optional<Result<std::size_t>> out;
    {
      StackLock sl;
      std::lock_guard lk(mu_);
      readerStarted_ = true;
      if (reset_) {
        out = util::fail(*reset_);
      } else if (readClosed_) {
        out = util::fail(readErr_ ? *readErr_ : errClosedPipe());
      } else if (rxBytes_ > 0) {
        std::size_t n = 0;
        while (n < buf.size() && rxHead_ < rx_.size()) {
          pbuf* p = rx_[rxHead_];
          std::size_t take = std::min<std::size_t>(buf.size() - n, p->tot_len - rxOffset_);
          pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(take),
                            static_cast<u16_t>(rxOffset_));
          n += take;
          rxOffset_ += take;
          if (rxOffset_ == p->tot_len) {
            pbuf_free(p);
            if (++rxHead_ == rx_.size()) {
              rx_.clear();
              rxHead_ = 0;
            }
            rxOffset_ = 0;
          }
        }
        rxBytes_ -= n;
        // The window reopens only now: a slow reader throttles the application's sender.
        if (tcp_pcb* pcb = ownedPcbLocked()) ackToLwip(pcb, n);
        recvBlockedAt_.store(rxBytes_ > 0 && stallReaped_ ? detail::monoNowNs() : 0);
        // Both sides had finished and only our queue kept the pcb: finish it now.
        if (rxBytes_ == 0 && state_ == tcpConnState::kClosing) closeInternalLocked();
        out = n;
      } else if (rxEof_) {
        out = std::size_t{0};
      } else if (state_ >= tcpConnState::kAborting) {
        out = util::fail(errClosedPipe());
      } else {
        wake = readWake_ = util::Signal::make(ex);
      }
    }
    if (out) co_return std::move(*out);
    if (auto err = co_await wake->wait(); err && err->is(util::errCanceled())) {
      co_return util::fail(*err);
    }
  }
}

util::Task<Result<void>> TcpConn::WaitReadable() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<util::Signal> wake;
    {
      StackLock sl;
      std::lock_guard lk(mu_);
      readerStarted_ = true;
      // Whatever Read would answer at once: data, the end, a reset or the closed pipe.
      if (reset_ || readClosed_ || rxBytes_ > 0 || rxEof_ || state_ >= tcpConnState::kAborting) {
        co_return Result<void>{};
      }
      wake = readWake_ = util::Signal::make(ex);
    }
    if (auto err = co_await wake->wait(); err && err->is(util::errCanceled())) {
      co_return util::fail(*err);
    }
  }
}

util::Result<void> TcpConn::CloseRead() {
  StackLock sl;
  std::lock_guard lk(mu_);
  if (readClosed_) return {};
  readClosed_ = true;
  // What nobody will read is acknowledged and dropped, so a later close is not a reset.
  if (tcp_pcb* pcb = ownedPcbLocked()) ackToLwip(pcb, rxBytes_);
  dropRxLocked();
  wakeReaderLocked();
  return {};
}

// --- writing

util::Task<Result<void>> TcpConn::Write(std::span<const std::uint8_t> data) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::size_t written = 0;
  for (;;) {
    std::shared_ptr<util::Signal> wake;
    std::optional<Result<void>> out;
    {
      StackLock sl;
      std::lock_guard lk(mu_);
      // kConnecting is allowed because an accepted connection stays in it until its handler
      // returns, and the handler may write before that.
      if (state_ != tcpConnState::kConnecting && state_ != tcpConnState::kConnected &&
          state_ != tcpConnState::kReceiveClosed) {
        if (written > 0) guards().writeMid++;
        out = util::fail(errClosedPipe());
      } else if (tcp_pcb* pcb = ownedPcbLocked(); pcb == nullptr) {
        // A pcb found lost fails the whole connection here, which also wakes a waiting reader; a
        // pcb that is null for another reason is only counted.
        if (pcbLost_) {
          teardownIfLostLocked();
        } else {
          guards().writeNil++;
          warnOnce("T2SGUARD write on nil pcb averted");
        }
        out = util::fail(errClosedPipe());
      } else {
        err_t werr = ERR_OK;
        while (written < data.size()) {
          std::size_t room = tcp_sndbuf(pcb);
          // Bounded by what is left, lwIP's free send space and the 16-bit length. With 5000 bytes
          // to send and room for 3000, 3000 are queued, the next pass finds no room, and the call
          // waits to queue the other 2000.
          std::size_t n = std::min({data.size() - written, room, kMaxLwipLen});
          if (n == 0) break;
          // lwIP must keep the bytes until they are acknowledged, but the caller's buffer is only
          // good until Write returns, hence the copy.
          werr = tcp_write(pcb, data.data() + written, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
          if (werr != ERR_OK) break;
          written += n;
        }
        // ERR_MEM means lwIP is short of buffers for now, so it is handled like a full send
        // buffer: flush and wait. Other errors fail the call, even if part of the data is already
        // queued.
        if (werr != ERR_OK && werr != ERR_MEM) {
          out = util::fail("tcp_write failed (" + std::to_string(werr) + ")");
        } else {
          tcp_output(pcb);
          if (written == data.size()) {
            out = Result<void>{};
          } else {
            // Woken by the sent and poll callbacks and by every end of the connection.
            wake = writeWake_ = util::Signal::make(ex);
          }
        }
      }
    }
    if (out) co_return std::move(*out);
    if (auto err = co_await wake->wait(); err && err->is(util::errCanceled())) {
      co_return util::fail(*err);
    }
  }
}

// --- closing

util::Result<void> TcpConn::CloseWrite() {
  StackLock sl;
  std::lock_guard lk(mu_);
  closeWriteLocked();
  return {};
}

// Sends our FIN once. If the peer has not finished, the state becomes kWriteClosed and the idle
// clock starts; if it has, it becomes kClosing and the pcb can go as soon as no unread data holds
// it. Repeated calls return early.
void TcpConn::closeWriteLocked() {
  switch (state_) {
    case tcpConnState::kNew:
    case tcpConnState::kConnecting:
    case tcpConnState::kConnected:
      state_ = tcpConnState::kWriteClosed;
      halfClosedAt_.store(detail::wallNowNs());
      break;
    case tcpConnState::kReceiveClosed:
      state_ = tcpConnState::kClosing;
      break;
    case tcpConnState::kWriteClosed:
    case tcpConnState::kClosing:
      return;
    default:
      guards().closeWrite++;
      return;
  }
  tcp_pcb* pcb = ownedPcbLocked();
  if (pcb == nullptr) {
    guards().closeWrite++;
    teardownIfLostLocked();
    return;
  }
  // Shuts the sending side only; data already queued still goes out ahead of the FIN.
  tcp_shutdown(pcb, 0, 1);
  if (state_ == tcpConnState::kClosing) checkStateLocked();
}

// A graceful close: it does not wait for the peer. Without the peer's FIN the pcb lives on in
// kWriteClosed, with arriving data dropped, until that FIN, an error or the idle reaper ends it.
void TcpConn::Close() {
  StackLock sl;
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (!readClosed_) {
    readClosed_ = true;
    if (tcp_pcb* pcb = ownedPcbLocked()) ackToLwip(pcb, rxBytes_);
    dropRxLocked();
  }
  closeWriteLocked();
  wakeReaderLocked();
  wakeWriterLocked();
}

// checkStateLocked() sees kAborting and resets the pcb at once, leaving kClosed. No reset_ is
// recorded on this path, so the reset hook does not run for a local abort. An already ended
// connection keeps its state.
void TcpConn::Abort() {
  StackLock sl;
  std::lock_guard lk(mu_);
  if (state_ < tcpConnState::kAborting) state_ = tcpConnState::kAborting;
  checkStateLocked();
  wakeReaderLocked();
  wakeWriterLocked();
}

// Holds one hook; a later call replaces it. The id keeps the unregister function of a replaced
// hook from removing its successor, and the weak pointer keeps that function from prolonging the
// connection's life. If the reset has already happened, `cb` is posted straight away and the
// returned function answers false.
std::function<bool()> TcpConn::OnReset(resetHook cb) {
  std::lock_guard lk(mu_);
  if (reset_) {
    detail::postOffStack(ex_, [cb = std::move(cb), r = *reset_] { cb(r); });
    return [] { return false; };
  }
  onReset_ = std::move(cb);
  std::uint64_t id = ++onResetId_;
  return [weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard selfLock(self->mu_);
    if (self->onResetId_ != id || !self->onReset_) return false;
    self->onReset_ = nullptr;
    return true;
  };
}

// --- internals, stack lock held

void TcpConn::attachLocked(tcp_pcb* pcb, KeyCell* cell, std::uint32_t key) {
  std::lock_guard lk(mu_);
  pcb_ = pcb;
  cell_ = cell;
  key_ = key;
  state_ = tcpConnState::kConnecting;
}

bool TcpConn::ownsPcbLocked(const tcp_pcb* pcb) {
  std::lock_guard lk(mu_);
  return pcb_ != nullptr && pcb_ == pcb;
}

void TcpConn::handlerDoneLocked() {
  std::lock_guard lk(mu_);
  // Only kConnecting advances: a handler that has already closed a side, or a FIN that came
  // meanwhile, must not be overwritten.
  if (state_ == tcpConnState::kConnecting) state_ = tcpConnState::kConnected;
  teardownIfLostLocked();
}

void TcpConn::onConnectedLocked() {
  std::lock_guard lk(mu_);
  connected_ = true;
  if (state_ == tcpConnState::kConnecting) state_ = tcpConnState::kConnected;
  if (connectWake_) connectWake_->fire();
  connectWake_.reset();
}

// On null the caller should look at connectedLocked() and endErrorLocked() to tell success from an
// early end. The check and the new signal share mu_, so a completion cannot fall between them.
std::shared_ptr<util::Signal> TcpConn::connectWaitLocked(const util::Executor& ex) {
  std::lock_guard lk(mu_);
  if (connected_ || state_ != tcpConnState::kConnecting) return nullptr;
  connectWake_ = util::Signal::make(ex);
  return connectWake_;
}

bool TcpConn::connectedLocked() const {
  std::lock_guard lk(mu_);
  return connected_;
}

// Empty after a purely local close or abort; only failLocked() fills it.
std::optional<Error> TcpConn::endErrorLocked() const {
  std::lock_guard lk(mu_);
  return endErr_;
}

// Stays 0 unless lwIP's own free reached onFreedLocked(); endLocked() sets an error but no code.
int TcpConn::endCodeLocked() const {
  std::lock_guard lk(mu_);
  return endCode_;
}

void TcpConn::endLocked(const Error& err) {
  std::lock_guard lk(mu_);
  if (state_ == tcpConnState::kClosed || state_ == tcpConnState::kErrored) return;
  tcp_pcb* pcb = ownedPcbLocked();
  // The local `pcb` copy matters: failLocked() clears pcb_, yet the abort must still follow it.
  if (pcb != nullptr) t2s_tcp_pcb_detach(pcb);
  failLocked(err);
  // The peer hears of the end at once; lwIP frees the pcb (its cell reports nothing now).
  if (pcb != nullptr) tcp_abort(pcb);
}

TcpConn::SendState TcpConn::sendState() {
  StackLock sl;
  std::lock_guard lk(mu_);
  SendState out;
  out.peerClosed = rxEof_;
  tcp_pcb* pcb = ownedPcbLocked();
  if (pcb == nullptr || closed_ || state_ == tcpConnState::kClosed ||
      state_ == tcpConnState::kErrored || state_ == tcpConnState::kAborting) {
    out.gone = true;
    return out;
  }
  out.allAcked = pcb->unsent == nullptr && pcb->unacked == nullptr;
  out.ackedUpTo = pcb->lastack;
  return out;
}

// Returns the pcb only while its cell says it is alive. Otherwise it forgets the pointer and sets
// pcbLost_ but leaves the state alone, so the caller must handle null and, where it matters, call
// teardownIfLostLocked().
tcp_pcb* TcpConn::ownedPcbLocked() {
  if (pcb_ == nullptr) return nullptr;
  // The destroy callback marks the cell the moment lwIP frees the pcb: no list walk needed.
  if (cell_ != nullptr && !cell_->freed) return pcb_;
  pcb_ = nullptr;
  pcbLost_ = true;
  guards().stalePcb++;
  warnOnce(
      "T2SGUARD r6 stale pcb disowned (lwIP no longer holds it for this conn; C call refused, "
      "double free averted)");
  return nullptr;
}

const tcp_pcb* TcpConn::believedPcbLocked() {
  std::lock_guard lk(mu_);
  return pcb_;
}

void TcpConn::disownLocked() {
  std::lock_guard lk(mu_);
  if (pcb_ == nullptr) return;
  pcb_ = nullptr;
  cell_ = nullptr;
  pcbLost_ = true;
  guards().stalePcb++;
  warnOnce(
      "T2SGUARD r6 stale pcb disowned (lwIP no longer holds it for this conn; C call refused, "
      "double free averted)");
  teardownIfLostLocked();
}

void TcpConn::teardownIfLostLocked() {
  if (!pcbLost_ || state_ == tcpConnState::kClosed || state_ == tcpConnState::kErrored) return;
  failLocked(appResetError("pcb no longer owned (lwIP freed it without a callback)"));
}

// Carries out what the state asks for and gives the callback its return value. ERR_ABRT tells lwIP
// that the pcb was aborted inside the callback and must not be touched again. In the states that
// are still open it just lets a waiting writer retry.
int TcpConn::checkStateLocked() {
  switch (state_) {
    case tcpConnState::kClosed:
    case tcpConnState::kErrored:
      return ERR_OK;
    case tcpConnState::kClosing:
      // Unread data keeps the pcb until the reader has it (or gives up reading).
      if (rxBytes_ == 0 || readClosed_) closeInternalLocked();
      return ERR_OK;
    case tcpConnState::kAborting:
      abortInternalLocked();
      return ERR_ABRT;
    default:
      wakeWriterLocked();
      return ERR_OK;
  }
}

void TcpConn::closeInternalLocked() {
  tcp_pcb* pcb = ownedPcbLocked();
  if (pcb == nullptr) {
    releaseLocked();
    if (!pcbLost_) {
      guards().closeFreed++;
      warnOnce("T2SGUARD tcp_close on freed pcb averted");
    }
    return;
  }
  // Detached first: a free reported from inside tcp_close() or tcp_abort() would enter
  // onFreedLocked(), which locks mu_, and that mutex is already held here and is not recursive.
  t2s_tcp_pcb_detach(pcb);
  releaseLocked();
  if (err_t err = tcp_close(pcb); err != ERR_OK) {
    // Out of memory for the FIN: a reset is the only way left to end it.
    util::log::warn("close TCP connection failed, lwip error code " + std::to_string(err));
    tcp_abort(pcb);
  }
}

void TcpConn::abortInternalLocked() {
  tcp_pcb* pcb = ownedPcbLocked();
  if (pcb == nullptr) {
    releaseLocked();
    if (!pcbLost_) {
      guards().abortFreed++;
      warnOnce("T2SGUARD tcp_abort on freed pcb averted");
    }
    return;
  }
  t2s_tcp_pcb_detach(pcb);
  releaseLocked();
  tcp_abort(pcb);
}

// The common end of every path. It does not touch the pcb itself, so callers that still have to
// close or abort it keep their own copy. Firing connectWake_ lets a dialer waiting for its
// handshake learn that the connection ended.
void TcpConn::releaseLocked() {
  detail::unregisterTcp(key_, this);
  dropRxLocked();
  pcb_ = nullptr;
  cell_ = nullptr;  // the cell stays with the pcb until lwIP frees it
  state_ = tcpConnState::kClosed;
  halfClosedAt_.store(0);
  recvBlockedAt_.store(0);
  wakeReaderLocked();
  wakeWriterLocked();
  if (connectWake_) connectWake_->fire();
  connectWake_.reset();
}

void TcpConn::dropRxLocked() {
  for (std::size_t i = rxHead_; i < rx_.size(); ++i) pbuf_free(rx_[i]);
  rx_.clear();
  rx_.shrink_to_fit();
  rxHead_ = 0;
  rxOffset_ = 0;
  rxBytes_ = 0;
  recvBlockedAt_.store(0);
}

void TcpConn::failLocked(const Error& err) {
  pcb_ = nullptr;
  cell_ = nullptr;
  // The first error wins, for endErr_ and reset_ alike, so a later failure cannot hide the cause.
  if (!endErr_) endErr_ = err;
  if (!reset_ && err.is(errAppReset())) {
    reset_ = err;
    guards().flowReset++;
  }
  releaseLocked();
  // Must follow releaseLocked(), which sets kClosed.
  state_ = tcpConnState::kErrored;
  fireResetHookLocked();
}

void TcpConn::fireResetHookLocked() {
  if (!onReset_ || !reset_) return;
  // Posted rather than called, because the stack lock and mu_ are held here. Moving the hook out
  // makes it run at most once.
  detail::postOffStack(ex_, [hook = std::move(onReset_), r = *reset_] { hook(r); });
  onReset_ = nullptr;
}

void TcpConn::wakeReaderLocked() {
  if (readWake_) readWake_->fire();
  readWake_.reset();
}

void TcpConn::wakeWriterLocked() {
  if (writeWake_) writeWake_->fire();
  writeWake_.reset();
}

// Handles the peer's FIN: kWriteClosed becomes kClosing, earlier states become kReceiveClosed,
// later ones stay. Data still in rx_ remains readable before the end of stream.
void TcpConn::localCloseLocked() {
  rxEof_ = true;
  if (state_ == tcpConnState::kWriteClosed) {
    state_ = tcpConnState::kClosing;
  } else if (state_ < tcpConnState::kWriteClosed) {
    state_ = tcpConnState::kReceiveClosed;
  }
  wakeReaderLocked();
  wakeWriterLocked();
}

// A null `p` is lwIP's way of reporting the peer's FIN. Otherwise this takes ownership of `p`: it
// is either freed here or queued for Read. Queued bytes are not acknowledged yet, so the receive
// window shrinks until Read takes them.
int TcpConn::onRecvLocked(pbuf* p) {
  std::lock_guard lk(mu_);
  if (p == nullptr) {
    localCloseLocked();
    return checkStateLocked();
  }
  if (state_ == tcpConnState::kErrored) {
    pbuf_free(p);
    abortInternalLocked();
    return ERR_ABRT;
  }
  tcp_pcb* pcb = pcb_;
  if (readClosed_ || state_ >= tcpConnState::kReceiveClosed) {
    // Nobody will read it: acknowledge, drop, and refuse more (lwIP resets a later sender).
    ackToLwip(pcb, p->tot_len);
    pbuf_free(p);
    tcp_shutdown(pcb, 1, 0);
    return ERR_OK;
  }
  if (halfClosedAt_.load() != 0) halfClosedAt_.store(detail::wallNowNs());
  // Starts only when the queue goes from empty to non-empty, so the clock measures the oldest wait
  // and further arrivals do not push it forward.
  if (rxBytes_ == 0 && stallReaped_ && readerStarted_) recvBlockedAt_.store(detail::monoNowNs());
  rxBytes_ += p->tot_len;
  rx_.push_back(p);
  wakeReaderLocked();
  return ERR_OK;
}

int TcpConn::onSentOrPollLocked() {
  std::lock_guard lk(mu_);
  return checkStateLocked();
}

void TcpConn::onFreedLocked(const KeyCell* cell, int code) {
  std::lock_guard lk(mu_);
  // Ignores a report for a cell this connection has let go of; releaseLocked() clears cell_, so a
  // late free cannot end it twice.
  if (cell_ != cell || state_ == tcpConnState::kClosed || state_ == tcpConnState::kErrored) return;
  endCode_ = code;
  Error err("");
  switch (code) {
    case kFreedOther:
      guards().ownedFree++;
      warnOnce(
          "T2SGUARD r6 owned pcb freed on an unlisted lwIP path (notified, double free averted)");
      err = appResetError("connection freed by lwip (owned pcb)");
      break;
    case kFreedTimeWait:
      guards().timeWaitFree++;
      warnOnce("T2SGUARD r6 time-wait free notified (double free averted)");
      // A plain error, not an application reset: failLocked() keeps it in endErr_ but does not run
      // the reset hook.
      err = Error("connection aborted by lwip (time-wait free)");
      break;
    case kFreedRxClosed:
      guards().rxClosedFree++;
      warnOnce("T2SGUARD r4 rx-closed silent-free notified (double free averted)");
      err = Error("connection closed by lwip (rx-closed silent free)");
      break;
    case ERR_CLSD:
      err = Error("connection closed by lwip");
      break;
    case ERR_RST:
      err = appResetError("connection reseted");
      break;
    case ERR_ABRT:
      err = appResetError("connection aborted");
      break;
    default:
      err = appResetError("lwip error code " + std::to_string(code));
      break;
  }
  failLocked(err);
}

bool TcpConn::reapIfIdleHalfClosedLocked(std::int64_t cutoffWallNs, std::int64_t nowWallNs) {
  std::lock_guard lk(mu_);
  if (state_ != tcpConnState::kWriteClosed) return false;
  std::int64_t at = halfClosedAt_.load();
  // With now at 160 and a period of 60 the cutoff is 100: a half-close stamped 100 is reaped, one
  // stamped 101 is spared.
  if (at == 0 || at > cutoffWallNs) return false;
  tcp_pcb* pcb = ownedPcbLocked();
  if (pcb != nullptr && (pcb->unsent != nullptr || pcb->unacked != nullptr)) {
    // The application is still taking our data: give it another full period.
    halfClosedAt_.store(nowWallNs);
    return false;
  }
  // Goes through the same path as Abort(). If the pcb turned out to be gone, this only releases
  // the connection.
  state_ = tcpConnState::kAborting;
  checkStateLocked();
  guards().idleHalfClose++;
  warnOnce("T2SGUARD idle half-closed strand reaped (upstream conn release unblocked)");
  return true;
}

bool TcpConn::reapIfStalledLocked(std::int64_t cutoffMonoNs) {
  std::lock_guard lk(mu_);
  std::int64_t at = recvBlockedAt_.load();
  if (at == 0 || at > cutoffMonoNs) return false;
  if (!recvBlockedAt_.compare_exchange_strong(at, 0)) return false;
  guards().recvStall++;
  warnOnce("T2SGUARD r2 recv-stall: lwIP thread unwedged, stalled flow reset");
  readClosed_ = true;
  readErr_ = Error("tcp receive stalled: the upstream stopped accepting data");
  // Set before the abort because abortInternalLocked() does not pass through failLocked(): the
  // reset error and the hook call below have to be supplied here. A woken reader then sees this
  // error rather than a closed pipe.
  if (!reset_) reset_ = stalledError();
  if (state_ < tcpConnState::kAborting) state_ = tcpConnState::kAborting;
  checkStateLocked();
  wakeReaderLocked();
  wakeWriterLocked();
  fireResetHookLocked();
  return true;
}

}  // namespace stack
