// A passive reader of the first bytes of a TCP reply. It never changes the bytes; it only tells
// whether the reply stands at a message boundary, so that the flow table can tell a connection that
// waits inside a response from one whose response is complete and that now waits for the server to
// answer a new request.
//
// Two framings are understood: TLS records (any record stream that starts with a handshake record)
// and HTTP/1 responses (content length, chunked, informational and bodiless statuses). Anything
// else, or anything malformed, makes the reader give up for good: a reader that has given up
// answers false and holds no buffer.
//
// Not thread-safe: one reader feeds it (the flow table serialises its callers).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace config::xray {

// Largest body or chunk size the reader will skip: above it a hostile length could overflow the
// byte count, so the reply is given up.
inline constexpr std::int64_t kFlowRespMaxSkip = std::int64_t{1} << 62;
// Largest TLS record length accepted (2^14 plus the expansion TLS allows).
inline constexpr int kFlowRespMaxRecord = 0x4800;
// An HTTP/1 head, its final blank line included, must fit in this many bytes.
inline constexpr std::size_t kFlowRespMaxHead = 16384;
// A chunk-size or trailer line, without its CRLF, must fit in this many bytes.
inline constexpr std::size_t kFlowRespMaxLine = 1024;

class flowResp {
 public:
  enum Kind : std::uint8_t { kUnknown = 0, kTLS = 1, kHTTP1 = 2, kGivenUp = 3 };

  // Consumes the next bytes of the reply; returns whether the reply now stands at a message
  // boundary (a complete response or a finished run of TLS records).
  bool feed(std::span<const std::uint8_t> data);
  bool feed(std::string_view data) {
    return feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size()));
  }
  // Frees the assembly buffer; the reader is not fed again afterwards.
  void release();

  std::uint8_t kindOf() const { return kind; }

 private:
  enum State : std::uint8_t {
    kHead = 0,
    kBody = 1,
    kChunkSize = 2,
    kChunkData = 3,
    kChunkEnd = 4,
    kTrailer = 5,
  };

  bool feedTLS(std::span<const std::uint8_t> data);
  bool feedHTTP(std::span<const std::uint8_t> data);
  bool httpAnswer() const;
  // Each consumes from the front of `data` and returns how many bytes it took.
  std::size_t takeHead(std::span<const std::uint8_t> data);
  std::size_t takeLine(std::span<const std::uint8_t> data);
  void onHead(std::string_view head);
  void onLine(std::string_view line);
  void giveUp();

  std::uint8_t kind = kUnknown;
  std::uint8_t hdr[5] = {};  // a TLS record header being assembled
  int hdrN = 0;
  int left = 0;           // bytes of the current TLS record still to skip
  int rec[2] = {-1, -1};  // the previous and the last TLS record length
  std::uint8_t st = kHead;
  std::string buf;        // an HTTP head, chunk-size or trailer line being assembled
  std::int64_t body = 0;  // body or chunk bytes still to skip, or the CRLF bytes seen
  bool info = false;      // the last head was informational (1xx)
};

}  // namespace config::xray
