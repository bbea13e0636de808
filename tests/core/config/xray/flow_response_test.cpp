// The reply reader: where a TLS or HTTP/1 reply stands at a message boundary, and when it gives up.
// Every case is fed whole, byte by byte and in odd-sized pieces: the answer must not depend on how
// the network cut the reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/xray/flow_response.h"

namespace config::xray {
namespace {

// Builds one TLS record: content type, version 3.minor, a two-byte length with the high byte
// first, then that many filler bytes. A length of 0x4800 is written as 0x48 0x00. The default type
// 23 is application data.
std::string record(int len, std::uint8_t type = 23, std::uint8_t minor = 3) {
  std::string r;
  r.push_back(static_cast<char>(type));
  r.push_back(3);
  r.push_back(static_cast<char>(minor));
  r.push_back(static_cast<char>((len >> 8) & 0xff));
  r.push_back(static_cast<char>(len & 0xff));
  r.append(static_cast<std::size_t>(len), 'x');
  return r;
}

// A handshake record (type 22) of 95 bytes with its header. The reader takes a reply for TLS only
// if it opens with such a record.
std::string hello() {
  return record(90, 22);
}

struct Fed {
  bool answer;
  std::uint8_t kind;
};

// Keeps the answer of the last piece only. Earlier pieces may well end on a boundary and answer
// true; what counts is where the whole reply stands. substr shortens the last piece by itself.
Fed feedIn(const std::string& reply, std::size_t piece) {
  flowResp r;
  bool answer = false;
  for (std::size_t i = 0; i < reply.size(); i += piece) {
    answer = r.feed(std::string_view(reply).substr(i, piece));
  }
  return {answer, r.kindOf()};
}

// complete is the answer expected after the last byte, and kind is what the reader must have
// recognised by then.
struct Case {
  std::string name;
  std::string reply;
  bool complete;
  std::uint8_t kind;
};

void checkCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The first size is larger than the reply, so the reply goes in as one piece; the added 1 also
    // keeps the step above zero for an empty reply.
    for (std::size_t piece :
         {c.reply.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const auto got = feedIn(c.reply, piece);
      EXPECT_EQ(got.kind, c.kind);
      EXPECT_EQ(got.answer, c.complete);
    }
  }
}

// At a record boundary the flight counts as ended if the last record is short, or if its size
// differs from the one before and it is not full. After two records of 16384, one of 1024 ends the
// flight by differing, one of 1023 already by being short. Two records of 2000 bytes are neither,
// and so prove nothing.
TEST(FlowRespTest, TLSRecordsEndAFlightOnAShortOrChangedRecord) {
  const auto tls = flowResp::kTLS;
  const auto gaveUp = flowResp::kGivenUp;
  std::string badLength = hello();
  // Three header bytes followed by the length 0x4801, which is 18433 and one above the largest
  // accepted. No body follows, as the header alone must make the reader give up.
  badLength += record(0x4800).substr(0, 3) + "\x48\x01";
  // The case inside a body is cut at 190 bytes: 95 for the hello, 5 for the next header and 90 of
  // its 500 body bytes.
  checkCases({
      {"server hello alone", hello(), true, tls},
      {"two full records of equal size", hello() + record(16384) + record(16384), false, tls},
      {"full records then a 1023-byte one", hello() + record(16384) + record(16384) + record(1023),
       true, tls},
      {"full records then a 1024-byte one differs and is not full",
       hello() + record(16384) + record(16384) + record(1024), true, tls},
      {"a full record after a short one is not an end", hello() + record(16384), false, tls},
      {"a record of the largest length", hello() + record(0x4800), false, tls},
      {"two 2000-byte records: same size, not short", hello() + record(2000) + record(2000), false,
       tls},
      {"inside a record body", (hello() + record(500)).substr(0, 100 + 90), false, tls},
      {"inside a record header", hello() + record(10).substr(0, 3), false, tls},
      {"an empty record is a boundary", hello() + record(0), true, tls},
      {"alert record after handshake", hello() + record(2, 21), true, tls},
      {"length above 18432", badLength, false, gaveUp},
      {"content type 25", hello() + record(10, 25), false, gaveUp},
      {"content type 19", hello() + record(10, 19), false, gaveUp},
      {"version 3.5", hello() + record(10, 23, 5), false, gaveUp},
      {"first record not a handshake", record(10, 23), false, gaveUp},
  });
}

// Adds the blank line that ends the head, so each header passed in has to bring its own CRLF.
std::string head(const std::string& status, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n";
}

// A reply is complete only when its framing says so. Without a length or chunked coding only the
// end of the connection would mark the end, so the reader gives up. Interim 1xx heads are passed
// over until a final status comes, except 101, after which the bytes are no longer HTTP.
TEST(FlowRespTest, HTTPResponsesCompleteOnlyAtTheirEnd) {
  const auto http = flowResp::kHTTP1;
  const auto gaveUp = flowResp::kGivenUp;
  const std::string cl5 = head("200 OK", "Content-Length: 5\r\n");
  const std::string chunked = head("200 OK", "Transfer-Encoding: chunked\r\n");
  // Chunk sizes are hexadecimal, so "0A" announces the ten digits after it. In "3, abcd" the d
  // stands where the CRLF must be. The size line may have 1024 characters: 1023 zeros and a 1
  // pass, 1100 zeros and a 1 do not.
  checkCases({
      {"content length, body complete", cl5 + "hello", true, http},
      {"content length, body short", cl5 + "hell", false, http},
      {"head only, body expected", cl5, false, http},
      {"content length 0", head("200 OK", "content-length: 0\r\n"), true, http},
      {"length header name in any case and padded",
       head("200 OK", "CONTENT-Length:   3  \r\n") + "abc", true, http},
      {"repeated equal lengths",
       head("200 OK", "Content-Length: 2\r\nContent-Length: 2\r\n") + "ok", true, http},
      {"conflicting lengths", head("200 OK", "Content-Length: 2\r\nContent-Length: 3\r\n") + "ok",
       false, gaveUp},
      {"length not a number", head("200 OK", "Content-Length: 12a\r\n"), false, gaveUp},
      {"negative length", head("200 OK", "Content-Length: -1\r\n"), false, gaveUp},
      {"no length at all", head("200 OK", "Server: x\r\n") + "body", false, gaveUp},
      {"204 has no body", head("204 No Content"), true, http},
      {"304 has no body", head("304 Not Modified", "ETag: x\r\n"), true, http},
      {"100 alone is not a reply", head("100 Continue"), false, http},
      {"100 then 204", head("100 Continue") + head("204 No Content"), true, http},
      {"103 then 200 with body", head("103 Early Hints", "Link: x\r\n") + cl5 + "hello", true,
       http},
      {"101 switches protocols", head("101 Switching Protocols", "Upgrade: websocket\r\n"), false,
       gaveUp},
      {"status 600", head("600 Nope", "Content-Length: 0\r\n"), false, gaveUp},
      {"status 099", head("099 Nope", "Content-Length: 0\r\n"), false, gaveUp},
      {"status line too short", "HTTP/1.1 20\r\n\r\n", false, gaveUp},
      {"no space before the code", "HTTP/1.1_200 OK\r\n\r\n", false, gaveUp},
      {"not HTTP/1", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", false, gaveUp},
      {"header line without a colon", head("200 OK", "Content-Length: 0\r\nbroken\r\n"), false,
       gaveUp},
      {"two responses on one connection",
       cl5 + "hello" + head("200 OK", "Content-Length: 1\r\n") + "x", true, http},
      {"second response still in its body", cl5 + "hello" + cl5 + "he", false, http},
      {"chunked with extensions and trailers",
       chunked + "5;name=value\r\nhello\r\n0A\r\n0123456789\r\n0;last\r\nX-Sum:"
                 " 1\r\nX-B: 2\r\n\r\n",
       true, http},
      {"chunked without trailers", chunked + "3\r\nabc\r\n0\r\n\r\n", true, http},
      {"chunked, waiting in the trailers", chunked + "3\r\nabc\r\n0\r\nX-Sum: 1\r\n", false, http},
      {"chunked, inside a chunk", chunked + "a\r\n01234", false, http},
      {"chunk data not followed by CRLF", chunked + "3\r\nabcd\r\n0\r\n\r\n", false, gaveUp},
      {"chunk size not hexadecimal", chunked + "zz\r\nabc\r\n", false, gaveUp},
      {"chunk size line too long", chunked + std::string(1100, '0') + "1\r\nx\r\n0\r\n\r\n", false,
       gaveUp},
      {"chunk size line of exactly 1024 bytes",
       chunked + std::string(1023, '0') + "1\r\nx\r\n0\r\n\r\n", true, http},
      {"chunked wins when last",
       head("200 OK", "Transfer-Encoding: gzip, Chunked\r\n") + "0\r\n\r\n", true, http},
      {"chunked not last: no framing", head("200 OK", "Transfer-Encoding: chunked, gzip\r\n") + "x",
       false, gaveUp},
      {"first byte neither TLS nor HTTP", "SSH-2.0-OpenSSH\r\n", false, gaveUp},
  });
}

// The bound is 2^62 for both a body and a chunk, which leaves room to add to the count in 64 bits.
// It applies to the value and not to the number of digits, so a chunk size of 3 behind a long row
// of zeros is still read.
TEST(FlowRespTest, HostileLengthsAreGivenUpInsteadOfOverflowing) {
  const auto http = flowResp::kHTTP1;
  const auto gaveUp = flowResp::kGivenUp;
  const std::string chunked = head("200 OK", "Transfer-Encoding: chunked\r\n");
  checkCases({
      {"length 2^62 is accepted", head("200 OK", "Content-Length: 4611686018427387904\r\n") + "x",
       false, http},
      {"length 2^62 + 1", head("200 OK", "Content-Length: 4611686018427387905\r\n") + "x", false,
       gaveUp},
      {"length past 2^64", head("200 OK", "Content-Length: 99999999999999999999999\r\n"), false,
       gaveUp},
      {"chunk of 2^62 is accepted", chunked + "4000000000000000\r\nabc", false, http},
      {"chunk above 2^62", chunked + "4000000000000001\r\nabc", false, gaveUp},
      {"chunk of 2^64 - 1", chunked + "ffffffffffffffff\r\nabc", false, gaveUp},
      {"chunk size with leading zeros", chunked + "00000000000000000000003\r\nabc\r\n0\r\n\r\n",
       true, http},
  });
}

// The limit is the same for one large piece and for single bytes, and it holds even if the blank
// line never comes, so an endless head cannot be collected without bound.
TEST(FlowRespTest, AHeadMustEndWithin16KiBHoweverItArrives) {
  const auto http = flowResp::kHTTP1;
  const auto gaveUp = flowResp::kGivenUp;
  // A head of exactly `total` bytes, its blank line included.
  auto headOf = [](std::size_t total) {
    std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: ";
    // The 4 stands for the CRLF of the padding header and the blank line. A total smaller than
    // start plus 4 would wrap around in the unsigned subtraction.
    std::string pad(total - start.size() - 4, 'p');
    return start + pad + "\r\n\r\n";
  };
  // Checks the helper itself, since the two cases below differ by a single byte.
  ASSERT_EQ(headOf(16384).size(), 16384u);
  checkCases({
      {"16384-byte head", headOf(16384), true, http},
      {"16385-byte head", headOf(16385), false, gaveUp},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h'), false, gaveUp},
  });
}

// The second reply would be complete for a fresh reader, so false here shows that giving up is
// final.
TEST(FlowRespTest, AGivenUpReaderStaysGivenUp) {
  flowResp r;
  EXPECT_FALSE(r.feed(head("101 Switching Protocols")));
  EXPECT_FALSE(r.feed(head("200 OK", "Content-Length: 0\r\n")));
  EXPECT_EQ(r.kindOf(), flowResp::kGivenUp);
  // Feeding no bytes decides nothing: the kind stays unknown and the reader can still recognise a
  // reply later.
  flowResp empty;
  EXPECT_FALSE(empty.feed(std::string_view()));
  EXPECT_EQ(empty.kindOf(), flowResp::kUnknown);
}

}  // namespace
}  // namespace config::xray
