#include "core/config/xray/flow_response.h"

#include <algorithm>
#include <optional>

namespace config::xray {

namespace {

constexpr std::uint8_t kTLSHandshake = 22;
// A large record after a run of equal large ones is the middle of a bulk transfer; a short record
// (or a differently sized, not full one) usually ends a flight.
constexpr int kTLSShortRecord = 1024;
constexpr int kTLSFullRecord = 16384;

std::string_view asText(std::span<const std::uint8_t> d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A non-negative number in `base` (10 or 16) that is not above kFlowRespMaxSkip.
std::optional<std::int64_t> parseCount(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (v > (kFlowRespMaxSkip - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

}  // namespace

bool flowResp::feed(std::span<const std::uint8_t> data) {
  if (kind == kUnknown) {
    if (data.empty()) return false;
    if (data[0] == kTLSHandshake) {
      kind = kTLS;
    } else if (data[0] == 'H') {
      kind = kHTTP1;
    } else {
      giveUp();
    }
  }
  switch (kind) {
    case kTLS:
      return feedTLS(data);
    case kHTTP1:
      return feedHTTP(data);
    default:
      return false;
  }
}

void flowResp::release() {
  std::string().swap(buf);
}

void flowResp::giveUp() {
  kind = kGivenUp;
  release();
}

bool flowResp::feedTLS(std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  while (i < data.size()) {
    if (left > 0) {
      const auto k = std::min<std::size_t>(static_cast<std::size_t>(left), data.size() - i);
      left -= static_cast<int>(k);
      i += k;
      continue;
    }
    hdr[hdrN++] = data[i++];
    if (hdrN < 5) continue;
    hdrN = 0;
    const int len = (hdr[3] << 8) | hdr[4];
    if (hdr[0] < 20 || hdr[0] > 24 || hdr[1] != 3 || hdr[2] > 4 || len > kFlowRespMaxRecord) {
      giveUp();
      return false;
    }
    rec[0] = rec[1];
    rec[1] = len;
    left = len;
  }
  if (hdrN != 0 || left != 0 || rec[1] < 0) return false;
  return rec[1] < kTLSShortRecord || (rec[1] != rec[0] && rec[1] < kTLSFullRecord);
}

bool flowResp::httpAnswer() const {
  return kind == kHTTP1 && st == kHead && buf.empty() && !info;
}

bool flowResp::feedHTTP(std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  while (i < data.size() && kind == kHTTP1) {
    auto rest = data.subspan(i);
    switch (st) {
      case kHead:
        i += takeHead(rest);
        break;
      case kChunkSize:
      case kTrailer:
        i += takeLine(rest);
        break;
      case kBody:
      case kChunkData: {
        const auto k = static_cast<std::size_t>(
            std::min<std::int64_t>(body, static_cast<std::int64_t>(rest.size())));
        body -= static_cast<std::int64_t>(k);
        i += k;
        if (body == 0) {
          if (st == kBody) {
            st = kHead;
          } else {
            st = kChunkEnd;  // body now counts the CRLF bytes seen
          }
        }
        break;
      }
      case kChunkEnd:
        if (rest[0] != (body == 0 ? '\r' : '\n')) {
          giveUp();
          break;
        }
        ++i;
        if (++body == 2) {
          body = 0;
          st = kChunkSize;
        }
        break;
      default:
        giveUp();
    }
  }
  return httpAnswer();
}

std::size_t flowResp::takeHead(std::span<const std::uint8_t> data) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  if (buf.empty()) {
    // The common case: the whole head came in one read and needs no copy.
    const auto text = asText(data);
    const auto pos = text.find(kEnd);
    if (pos != std::string_view::npos) {
      const auto end = pos + kEnd.size();
      if (end > kFlowRespMaxHead) {
        giveUp();
        return data.size();
      }
      onHead(text.substr(0, end));
      return end;
    }
    if (text.size() > kFlowRespMaxHead) {
      giveUp();
      return data.size();
    }
    buf.assign(text);
    return data.size();
  }
  // A head across reads: copy no more than a head can hold plus a terminator split at the edge.
  const auto old = buf.size();
  const auto room = kFlowRespMaxHead + kEnd.size() - std::min(old, kFlowRespMaxHead + kEnd.size());
  const auto take = std::min(room, data.size());
  buf.append(asText(data.subspan(0, take)));
  const auto pos = buf.find(kEnd, old >= 3 ? old - 3 : 0);
  if (pos == std::string::npos) {
    if (buf.size() > kFlowRespMaxHead) giveUp();
    return take;
  }
  const auto end = pos + kEnd.size();
  if (end > kFlowRespMaxHead) {
    giveUp();
    return take;
  }
  std::string head;
  head.swap(buf);
  head.resize(end);
  onHead(head);
  return end - old;
}

std::size_t flowResp::takeLine(std::span<const std::uint8_t> data) {
  const auto text = asText(data);
  const auto nl = text.find('\n');
  const auto have = buf.size() + (nl == std::string_view::npos ? text.size() : nl);
  // The line plus its CR must fit; a longer one cannot be a chunk-size or trailer line.
  if (have > kFlowRespMaxLine + 1) {
    giveUp();
    return data.size();
  }
  if (nl == std::string_view::npos) {
    buf.append(text);
    return data.size();
  }
  buf.append(text.substr(0, nl));
  if (buf.empty() || buf.back() != '\r') {
    giveUp();
    return nl + 1;
  }
  std::string line;
  line.swap(buf);
  line.pop_back();
  onLine(line);
  return nl + 1;
}

void flowResp::onHead(std::string_view head) {
  const auto eol = head.find("\r\n");
  const auto status = head.substr(0, eol);
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ') {
    giveUp();
    return;
  }
  int code = 0;
  for (std::size_t k = 9; k < 12; ++k) {
    if (status[k] < '0' || status[k] > '9') {
      giveUp();
      return;
    }
    code = code * 10 + (status[k] - '0');
  }
  // 101 switches to another protocol: nothing after it can be read as HTTP/1.
  if (code < 100 || code > 599 || code == 101) {
    giveUp();
    return;
  }
  if (code < 200) {
    info = true;
    st = kHead;
    return;
  }
  info = false;
  if (code == 204 || code == 304) {
    st = kHead;
    return;
  }
  std::optional<std::int64_t> length;
  bool chunked = false;
  auto rest = head.substr(eol + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    const auto line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    if (line.empty()) continue;  // the blank line that ends the head
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      giveUp();
      return;
    }
    const auto name = trimOWS(line.substr(0, colon));
    const auto value = trimOWS(line.substr(colon + 1));
    if (equalsFolded(name, "content-length")) {
      const auto v = parseCount(value, 10);
      if (!v || (length && *length != *v)) {
        giveUp();
        return;
      }
      length = v;
    } else if (equalsFolded(name, "transfer-encoding")) {
      const auto comma = value.rfind(',');
      const auto last = trimOWS(comma == std::string_view::npos ? value : value.substr(comma + 1));
      chunked = equalsFolded(last, "chunked");
    }
  }
  if (chunked) {
    st = kChunkSize;
  } else if (!length) {
    // Without a length the body runs to the end of the connection: no boundary to find.
    giveUp();
  } else if (*length > 0) {
    body = *length;
    st = kBody;
  } else {
    st = kHead;
  }
}

void flowResp::onLine(std::string_view line) {
  if (st == kTrailer) {
    if (line.empty()) st = kHead;
    return;
  }
  const auto semi = line.find(';');
  const auto size = parseCount(trimOWS(line.substr(0, semi)), 16);
  if (!size) {
    giveUp();
    return;
  }
  if (*size == 0) {
    st = kTrailer;
  } else {
    body = *size;
    st = kChunkData;
  }
}

}  // namespace config::xray
