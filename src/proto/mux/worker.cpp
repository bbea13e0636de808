#include "proto/mux/worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>
#include <mutex>

#include "proto/detail/inbox.h"
#include "proto/detail/stream_packets.h"
#include "proto/detail/waker.h"
#include "proto/mux/frame.h"
#include "proto/server_address.h"
#include "util/fault.h"

namespace asio = boost::asio;

namespace proto::mux {

namespace {

using util::Result;
using util::Task;

// Data per frame of a stream; a larger Write becomes several frames.
constexpr std::size_t kMaxFrameData = 16 * 1024;
// v2ray reads a UDP frame into one buffer of this size.
constexpr std::size_t kMaxDatagram = 2048;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

}  // namespace

struct Worker::Session {
  Session(std::shared_ptr<Shared> w, std::uint16_t i, net::Destination d, std::size_t queue)
      : worker(std::move(w)),
        id(i),
        dest(std::move(d)),
        udp(dest.network == net::Network::kUdp),
        inbox(std::make_shared<detail::Inbox>(queue)) {}

  const std::shared_ptr<Shared> worker;
  const std::uint16_t id;
  const net::Destination dest;
  const bool udp;
  const std::shared_ptr<detail::Inbox> inbox;
  detail::Waker writeWaker;

  // Under the worker's mutex.
  bool newSent = false;
  bool localEnded = false;
  bool remoteEnded = false;
  bool removed = false;
};

struct Worker::Shared : std::enable_shared_from_this<Worker::Shared> {
  Shared(util::Executor e, util::Clock& c, std::shared_ptr<net::StreamConn> carrierConn,
         WorkerOptions o)
      : ex(std::move(e)), clock(c), carrier(std::move(carrierConn)), opt(std::move(o)) {}

  const util::Executor ex;
  util::Clock& clock;
  const std::shared_ptr<net::StreamConn> carrier;
  const WorkerOptions opt;

  mutable std::mutex mu;
  std::map<std::uint16_t, std::shared_ptr<Session>> sessions;
  std::uint16_t nextId = 1;
  int opened = 0;
  bool retired = false;
  bool closed = false;
  std::optional<util::Error> failure;
  // The writer's queue: frames not yet handed to the carrier, and how far it has got.
  std::vector<std::uint8_t> out;
  std::uint64_t queuedEnd = 0;
  std::uint64_t flushedEnd = 0;
  std::vector<std::shared_ptr<Session>> writeWaiters;
  bool wroteSinceTick = false;
  bool usedSinceTick = false;
  std::shared_ptr<util::Timer> tick;
  detail::Waker writerWake;
  // The worker this state belongs to, for the retired-worker hold; a hold's re-check timer.
  std::weak_ptr<Worker> self;
  bool holding = false;
  std::shared_ptr<util::Timer> holdTimer;

  util::Error wrapped(std::string_view step, const util::Error& cause) const {
    return wrapAtServer("mux: " + std::string(step), cause, opt.server);
  }

  // Under mu: appends a frame for the writer; returns the queue position after it.
  std::uint64_t queueLocked(const FrameMeta& meta, std::span<const std::uint8_t> data = {}) {
    std::size_t before = out.size();
    appendFrame(out, meta, data);
    queuedEnd += out.size() - before;
    return queuedEnd;
  }

  FrameMeta metaFor(Session& s, Status status, std::uint8_t option = 0) {
    FrameMeta m{s.id, status, option, std::nullopt};
    if (status == Status::kNew) {
      m.target = s.dest;
      s.newSent = true;
    }
    return m;
  }

  // Under mu: the session leaves the table; the last one out closes a retired worker.
  bool removeLocked(Session& s) {
    if (s.removed) return false;
    s.removed = true;
    sessions.erase(s.id);
    usedSinceTick = true;  // idle periods start after the last session
    return retired && sessions.empty() && !closed;
  }

  // Ends the worker: the carrier closes and every session fails with `err`.
  void fail(const util::Error& err) {
    std::map<std::uint16_t, std::shared_ptr<Session>> gone;
    std::vector<std::shared_ptr<Session>> waiters;
    std::shared_ptr<util::Timer> timer, hold;
    {
      std::lock_guard lock(mu);
      if (!failure) failure = err;
      closed = true;
      gone.swap(sessions);
      waiters.swap(writeWaiters);
      timer = std::move(tick);
      hold = std::move(holdTimer);
      for (auto& [id, s] : gone) s->removed = true;
    }
    if (timer) timer->cancel();
    if (hold) hold->cancel();
    carrier->Close();
    writerWake.notify();
    for (auto& [id, s] : gone) {
      s->inbox->finish(err);
      s->writeWaker.notify();
    }
    for (auto& s : waiters) s->writeWaker.notify();
  }

  void closeIfRetiredAndEmpty(bool close) {
    if (!close) return;
    if (opt.retiredHold) {
      askHold();
      return;
    }
    fail(serverError("mux: carrier closed after its last session", opt.server));
  }

  // A retired worker without sessions stays while the hold answers true.
  void askHold() {
    auto worker = self.lock();
    bool busy = false;
    {
      std::lock_guard lock(mu);
      if (closed || !retired || !sessions.empty()) {
        holding = false;
        return;
      }
      busy = !out.empty() || flushedEnd < queuedEnd;
      holding = true;
    }
    bool keep = false;
    try {
      keep = worker && opt.retiredHold(worker, busy);
    } catch (...) {
      util::FaultLogger::global().report(
          "proto.mux.hold", "recovered panic in a retired-worker hold",
          {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
      keep = false;
    }
    if (!keep) {
      fail(serverError("mux: carrier closed after its last session", opt.server));
      return;
    }
    std::weak_ptr<Shared> weak = weak_from_this();
    auto timer = clock.schedule(opt.holdPoll, [weak] {
      if (auto w = weak.lock()) w->askHold();
    });
    std::lock_guard lock(mu);
    if (closed) {
      timer->cancel();
      return;
    }
    holdTimer = std::move(timer);
  }

  // Waits until the frames queued up to `seq` have gone to the carrier.
  static Task<Result<void>> waitFlushed(std::shared_ptr<Shared> w, std::shared_ptr<Session> s,
                                        std::uint64_t seq) {
    for (;;) {
      {
        std::lock_guard lock(w->mu);
        if (w->flushedEnd >= seq) co_return Result<void>{};
        if (w->failure) co_return util::fail(*w->failure);
        w->writeWaiters.push_back(s);
      }
      if (!co_await s->writeWaker.wait()) co_return util::fail(util::errCanceled());
    }
  }

  static Task<void> writer(std::shared_ptr<Shared> w) {
    std::vector<std::uint8_t> batch;
    try {
      for (;;) {
        batch.clear();
        {
          std::lock_guard lock(w->mu);
          if (w->closed) break;
          batch.swap(w->out);
        }
        if (batch.empty()) {
          if (!co_await w->writerWake.wait()) break;
          continue;
        }
        auto write = w->carrier->Write(batch);
        auto wrote = co_await std::move(write);
        if (!wrote) {
          w->fail(
              w->wrapped("carrier write", wrote.error()).withFlags(util::ErrorFlag::kResetsFlow));
          break;
        }
        std::vector<std::shared_ptr<Session>> waiters;
        {
          std::lock_guard lock(w->mu);
          w->flushedEnd += batch.size();
          w->wroteSinceTick = true;
          waiters.swap(w->writeWaiters);
        }
        for (auto& s : waiters) s->writeWaker.notify();
        // The swapped-in buffer keeps its capacity for the next batch unless it grew large.
        if (batch.capacity() > 1024 * 1024) batch = {};
      }
    } catch (...) {
      util::FaultLogger::global().report(
          "proto.mux.writer", "recovered panic in a mux writer",
          {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
      w->fail(util::Error("mux: carrier write failed", util::ErrorFlag::kResetsFlow));
    }
  }

  // Resets one session whose application stopped reading: the others go on.
  void resetStalled(const std::shared_ptr<Session>& s) {
    bool closeNow = false;
    {
      std::lock_guard lock(mu);
      if (s->removed || closed) return;
      queueLocked(metaFor(*s, Status::kEnd, kOptError));
      closeNow = removeLocked(*s);
    }
    writerWake.notify();
    s->inbox->close(serverError(
        "mux: sub-session reset: its application left received data unread for too long",
        opt.server, util::ErrorFlag::kResetsFlow));
    closeIfRetiredAndEmpty(closeNow);
  }

  static Task<void> reader(std::shared_ptr<Shared> w) {
    FrameParser parser;
    util::Error end("mux: carrier closed");
    try {
      for (;;) {
        auto room = parser.prepare();
        auto read = w->carrier->Read(room);
        auto n = co_await std::move(read);
        if (!n) {
          end = w->wrapped("carrier read", n.error());
          break;
        }
        if (*n == 0) {
          end = serverError("mux: the server closed the carrier", w->opt.server);
          break;
        }
        parser.commit(*n);
        bool bad = false;
        // Each pass takes one whole frame out of the buffer.
        for (;;) {
          auto f = parser.next();
          if (!f) {
            end = w->wrapped("frame", f.error());
            bad = true;
            break;
          }
          if (!*f) break;
          const auto& frame = **f;
          if (frame.meta.status != Status::kKeep && frame.meta.status != Status::kEnd) continue;
          std::shared_ptr<Session> s;
          {
            std::lock_guard lock(w->mu);
            auto it = w->sessions.find(frame.meta.id);
            if (it != w->sessions.end()) s = it->second;
          }
          if (!s) continue;  // a session we closed: the server may still be sending for it
          if (frame.meta.status == Status::kEnd) {
            bool closeNow = false;
            {
              std::lock_guard lock(w->mu);
              s->remoteEnded = true;
              if (s->localEnded) closeNow = w->removeLocked(*s);
            }
            std::optional<util::Error> err;
            if (frame.meta.option & kOptError) {
              err = serverError("mux: the server ended the sub-session with an error",
                                w->opt.server, util::ErrorFlag::kResetsFlow);
            }
            s->inbox->finish(std::move(err));
            w->closeIfRetiredAndEmpty(closeNow);
            continue;
          }
          if (frame.data.empty()) continue;
          if (s->udp) {
            s->inbox->pushDatagram(frame.data, s->dest);
            continue;
          }
          s->inbox->pushBytes(frame.data);
          if (s->inbox->full()) {
            auto wait = s->inbox->waitForRoom(w->clock, w->opt.stallLimit);
            if (!co_await std::move(wait)) w->resetStalled(s);
          }
        }
        if (bad) break;
      }
    } catch (...) {
      util::FaultLogger::global().report(
          "proto.mux.reader", "recovered panic in a mux reader",
          {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
      end = util::Error("mux: carrier read failed");
    }
    w->fail(end.withFlags(util::ErrorFlag::kResetsFlow));
  }

  void scheduleTick() {
    if (opt.keepAlive <= util::Duration::zero()) return;
    std::weak_ptr<Shared> weak = weak_from_this();
    auto timer = clock.schedule(opt.keepAlive, [weak] {
      if (auto w = weak.lock()) w->onTick();
    });
    std::lock_guard lock(mu);
    if (closed) {
      timer->cancel();
      return;
    }
    tick = std::move(timer);
  }

  void onTick() {
    bool idle = false;
    bool ping = false;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // A held worker is idle on purpose: the hold decides when it closes.
      idle = sessions.empty() && !usedSinceTick && !holding;
      if (!idle && !wroteSinceTick) {
        queueLocked(FrameMeta{0, Status::kKeepAlive, 0, std::nullopt});
        ping = true;
      }
      wroteSinceTick = false;
      usedSinceTick = false;
    }
    if (idle) {
      fail(serverError("mux: carrier closed after a period without sessions", opt.server));
      return;
    }
    if (ping) writerWake.notify();
    scheduleTick();
  }
};

namespace {

using Shared = Worker::Shared;
using Session = Worker::Session;

// Queues the New frame alone unless it went already.
void sendNewLocked(Shared& w, Session& s) {
  if (!s.newSent) w.queueLocked(w.metaFor(s, Status::kNew));
}

class MuxStreamConn final : public net::StreamConn {
 public:
  explicit MuxStreamConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~MuxStreamConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    auto w = s->worker;
    bool wake = false;
    {
      std::lock_guard lock(w->mu);
      if (!s->newSent && !s->removed && !w->closed) {
        sendNewLocked(*w, *s);
        wake = true;
      }
    }
    if (wake) w->writerWake.notify();
    if (s->udp) {
      // One datagram per read.
      auto clockless = s->inbox->readDatagram(buf, w->clock);
      auto d = co_await std::move(clockless);
      if (!d) co_return util::fail(d.error());
      co_return d->size;
    }
    auto read = s->inbox->read(buf);
    co_return co_await std::move(read);
  }

  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    auto w = s->worker;
    if (s->udp && data.size() > kMaxDatagram) {
      co_return util::fail(
          util::Error("mux: udp: datagram larger than " + std::to_string(kMaxDatagram) + " bytes"));
    }
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(w->mu);
      if (w->failure) co_return util::fail(*w->failure);
      if (s->removed) co_return util::fail(closedError());
      if (s->localEnded) co_return util::fail(util::Error("mux: write after close-write"));
      std::span<const std::uint8_t> rest = data;
      // Each pass queues one frame; a datagram is always one.
      do {
        std::size_t n = s->udp ? rest.size() : std::min(rest.size(), kMaxFrameData);
        Status status = s->newSent ? Status::kKeep : Status::kNew;
        seq = w->queueLocked(w->metaFor(*s, status), rest.first(n));
        rest = rest.subspan(n);
      } while (!rest.empty());
    }
    w->writerWake.notify();
    auto flushed = Shared::waitFlushed(w, s, seq);
    co_return co_await std::move(flushed);
  }

  Result<void> CloseRead() override { return {}; }

  Result<void> CloseWrite() override {
    auto w = s_->worker;
    bool closeNow = false;
    {
      std::lock_guard lock(w->mu);
      if (s_->removed) return util::fail(closedError());
      if (s_->localEnded) return {};
      s_->localEnded = true;
      sendNewLocked(*w, *s_);
      w->queueLocked(w->metaFor(*s_, Status::kEnd));
      if (s_->remoteEnded) closeNow = w->removeLocked(*s_);
    }
    w->writerWake.notify();
    w->closeIfRetiredAndEmpty(closeNow);
    return {};
  }

  void Close() override {
    auto w = s_->worker;
    bool closeNow = false;
    bool wake = false;
    {
      std::lock_guard lock(w->mu);
      if (s_->removed) {
        s_->inbox->close(closedError());
        return;
      }
      // An End with the error option makes the server drop both directions at once.
      if (s_->newSent && !(s_->localEnded && s_->remoteEnded) && !w->closed) {
        w->queueLocked(w->metaFor(*s_, Status::kEnd, s_->remoteEnded ? 0 : kOptError));
        wake = true;
      }
      s_->localEnded = true;
      closeNow = w->removeLocked(*s_);
    }
    s_->inbox->close(closedError());
    if (wake) w->writerWake.notify();
    w->closeIfRetiredAndEmpty(closeNow);
  }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

Worker::Worker(util::Executor ex, util::Clock& clock, std::shared_ptr<net::StreamConn> carrier,
               WorkerOptions options)
    : carrier_(carrier),
      s_(std::make_shared<Shared>(std::move(ex), clock, std::move(carrier), std::move(options))) {}

Worker::~Worker() {
  retire();
}

std::shared_ptr<Worker> Worker::start(util::Executor ex, util::Clock& clock,
                                      std::shared_ptr<net::StreamConn> carrier,
                                      WorkerOptions options) {
  auto w = std::make_shared<Worker>(ex, clock, std::move(carrier), std::move(options));
  w->s_->self = w;
  auto reader = Shared::reader(w->s_);
  asio::co_spawn(ex, std::move(reader), asio::detached);
  auto writer = Shared::writer(w->s_);
  asio::co_spawn(ex, std::move(writer), asio::detached);
  w->s_->scheduleTick();
  return w;
}

util::Result<std::shared_ptr<Worker::Session>> Worker::addSession(const net::Destination& dest) {
  std::lock_guard lock(s_->mu);
  if (s_->closed) {
    return util::fail(s_->failure ? *s_->failure
                                  : serverError("mux: worker closed", s_->opt.server));
  }
  if (s_->retired) return util::fail(util::Error("mux: worker retired"));
  if (static_cast<int>(s_->sessions.size()) >= s_->opt.concurrency ||
      s_->opened >= s_->opt.maxSessions) {
    return util::fail(util::Error("mux: worker full"));
  }
  std::uint16_t id = s_->nextId++;
  if (s_->nextId == 0) s_->nextId = 1;  // id 0 belongs to KeepAlive frames
  ++s_->opened;
  s_->usedSinceTick = true;
  auto session = std::make_shared<Session>(s_, id, dest, s_->opt.sessionQueueBytes);
  s_->sessions.emplace(id, session);
  if (s_->opened >= s_->opt.maxSessions) s_->retired = true;
  return session;
}

util::Result<std::shared_ptr<net::StreamConn>> Worker::openStream(const net::Destination& dest) {
  auto d = dest;
  d.network = net::Network::kTcp;
  auto s = addSession(d);
  if (!s) return util::fail(s.error());
  return std::shared_ptr<net::StreamConn>(std::make_shared<MuxStreamConn>(std::move(*s)));
}

util::Result<std::shared_ptr<net::PacketConn>> Worker::openPacket(const net::Destination& dest) {
  auto d = dest;
  d.network = net::Network::kUdp;
  auto s = addSession(d);
  if (!s) return util::fail(s.error());
  auto stream = std::make_shared<MuxStreamConn>(*s);
  return detail::packetsOverStream(std::move(stream), d, detail::PacketFraming::kMessages, s_->ex,
                                   s_->clock, "mux");
}

bool Worker::hasRoom() const {
  std::lock_guard lock(s_->mu);
  return !s_->closed && !s_->retired &&
         static_cast<int>(s_->sessions.size()) < s_->opt.concurrency &&
         s_->opened < s_->opt.maxSessions;
}

void Worker::retire() {
  bool closeNow = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->retired = true;
    closeNow = s_->sessions.empty();
  }
  s_->closeIfRetiredAndEmpty(closeNow);
}

void Worker::release() {
  s_->fail(serverError("mux: carrier released", s_->opt.server, util::ErrorFlag::kResetsFlow));
}

bool Worker::retired() const {
  std::lock_guard lock(s_->mu);
  return s_->retired;
}

bool Worker::closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

std::uint64_t Worker::owner() const {
  return s_->opt.owner;
}

std::size_t Worker::sessionCount() const {
  std::lock_guard lock(s_->mu);
  return s_->sessions.size();
}

std::size_t Worker::queuedBytes() const {
  std::vector<std::shared_ptr<Session>> sessions;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(s_->mu);
    bytes = s_->out.size();
    for (auto& [id, s] : s_->sessions) sessions.push_back(s);
  }
  for (auto& s : sessions) bytes += s->inbox->queuedBytes();
  return bytes;
}

}  // namespace proto::mux
