// The bulk probe: an HTTPS download of a fixed body through a leg, watched every 0.1 s, so a leg
// that answers small requests but stalls or crawls on real transfers is caught. Bytes are counted
// on the wire (under TLS) and in the body; the request's progress (written, first byte, headers)
// tells where a silent exchange stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/legsel/prober.h"
#include "net/http_get.h"
#include "net/stream.h"
#include "util/clock.h"

namespace config::legsel {

inline constexpr std::int64_t kLegBulkPassWire = 24576;
inline constexpr std::int64_t kLegBulkPassBody = 32768;
inline constexpr std::int64_t kLegBulkStallFrom = 4096;

// Byte counts and moments shared between the exchange and its watch. Times are the clock's
// monotonic nanoseconds; 0 means not yet.
struct legBulkCounters {
  std::atomic<std::int64_t> rx{0};
  std::atomic<std::int64_t> lastRead{0};
  std::atomic<std::int64_t> body{0};
  std::atomic<std::int64_t> written{0};    // the request was written
  std::atomic<std::int64_t> firstByte{0};  // the first byte of the response came
  std::atomic<bool> headersDone{false};
  std::atomic<bool> tlsDone{false};
};

// A stream connection that adds every read's byte count to `counters.rx` and notes the time of the
// last read.
class legCountConn final : public net::StreamConn {
 public:
  legCountConn(std::shared_ptr<net::StreamConn> inner, std::shared_ptr<legBulkCounters> counters,
               util::Clock& clock);
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override;
  util::Result<void> CloseRead() override { return inner_->CloseRead(); }
  util::Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void CloseFlush() override { inner_->CloseFlush(); }

 private:
  std::shared_ptr<net::StreamConn> inner_;
  std::shared_ptr<legBulkCounters> counters_;
  util::Clock& clock_;
};

// Counts body bytes as the HTTP client hands them over, then passes them on to `next` (if any).
class legBodyCount {
 public:
  legBodyCount(std::shared_ptr<legBulkCounters> counters, net::HttpBodySink next = {})
      : counters_(std::move(counters)), next_(std::move(next)) {}
  net::HttpBodySink sink() const;

 private:
  std::shared_ptr<legBulkCounters> counters_;
  net::HttpBodySink next_;
};

// The default bulk URL: empty unless bulk probing is on and the service host ("host" or
// "host:port") is usable: a dotted name of a-z, 0-9, "." and "-", an optional port of 1 to 5
// digits, shorter than 256 characters.
std::string legBulkURL(bool bulkOn, const std::string& serviceHost);
bool legServiceHostUsable(std::string_view host);

// `text` with every occurrence of `host` replaced by "<host>", so an error can be stored and
// logged without the service host.
std::string legRedactHost(std::string text, const std::string& host);

// One look at a running exchange, every 0.1 s.
struct legBulkView {
  util::Duration elapsed{};                    // since the probe began
  util::Duration idle{};                       // since the last byte (or the start)
  std::optional<util::Duration> sinceWritten;  // since the request was written
  std::int64_t rx = 0, body = 0;
  bool begun = false;  // the response's first byte came
  bool headersDone = false;
  bool tls = false, connected = false, tlsDone = false;
  bool early = false;     // the selector's early-bulk mark
  bool finished = false;  // the exchange ended (err, else status)
  std::optional<util::Error> err;
  unsigned status = 0;
};

// The verdict of one look, none while the exchange should go on. A finished exchange with an
// error gives a plain failure here; the probe classifies that error itself.
std::optional<legProbeResult> legBulkJudge(const legBulkView& view);

// Runs the bulk probe of `prober` through `tag`.
util::Task<legProbeResult> legBulkProbe(const legProberImpl& prober, util::Context ctx,
                                        std::string tag);

}  // namespace config::legsel
