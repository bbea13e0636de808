#include "proto/mux/frame.h"

#include <cstring>

#include "proto/vless/address.h"

namespace proto::mux {

void appendFrame(std::vector<std::uint8_t>& out, FrameMeta meta,
                 std::span<const std::uint8_t> data) {
  if (!data.empty()) meta.option |= kOptData;
  std::size_t lenAt = out.size();
  out.resize(lenAt + 2);
  out.push_back(static_cast<std::uint8_t>(meta.id >> 8));
  out.push_back(static_cast<std::uint8_t>(meta.id & 0xff));
  out.push_back(static_cast<std::uint8_t>(meta.status));
  out.push_back(meta.option);
  if (meta.status == Status::kNew && meta.target) {
    out.push_back(meta.target->network == net::Network::kUdp ? 2 : 1);
    vless::appendPortAddress(*meta.target, out);
  }
  std::size_t metaLen = out.size() - lenAt - 2;
  out[lenAt] = static_cast<std::uint8_t>(metaLen >> 8);
  out[lenAt + 1] = static_cast<std::uint8_t>(metaLen & 0xff);
  if (!data.empty()) {
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data.size() & 0xff));
    out.insert(out.end(), data.begin(), data.end());
  }
}

std::span<std::uint8_t> FrameParser::prepare(std::size_t min) {
  if (at_ == end_) at_ = end_ = 0;
  if (buf_.size() - end_ < min) {
    // Move the partial frame to the front before growing.
    if (at_ > 0) {
      std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    if (buf_.size() - end_ < min) buf_.resize(end_ + min);
  }
  return std::span(buf_).subspan(end_);
}

void FrameParser::commit(std::size_t n) {
  end_ += n;
}

util::Result<std::optional<FrameParser::Frame>> FrameParser::next() {
  std::span<const std::uint8_t> in(buf_.data() + at_, end_ - at_);
  if (in.size() < 2) return std::nullopt;
  std::size_t metaLen = (std::size_t{in[0]} << 8) | in[1];
  if (metaLen < 4 || metaLen > kMaxMetadata) {
    return util::fail("metadata length " + std::to_string(metaLen) + " out of range");
  }
  if (in.size() < 2 + metaLen) return std::nullopt;
  auto meta = in.subspan(2, metaLen);
  Frame f;
  f.meta.id = static_cast<std::uint16_t>((meta[0] << 8) | meta[1]);
  std::uint8_t status = meta[2];
  if (status < 1 || status > 4) return util::fail("unknown status " + std::to_string(status));
  f.meta.status = static_cast<Status>(status);
  f.meta.option = meta[3];
  if (meta.size() > 4 && (f.meta.status == Status::kNew || f.meta.status == Status::kKeep)) {
    std::uint8_t network = meta[4];
    if (network != 1 && network != 2) {
      return util::fail("unknown network " + std::to_string(network));
    }
    auto target = vless::parsePortAddress(meta.subspan(5),
                                          network == 2 ? net::Network::kUdp : net::Network::kTcp);
    if (!target) return util::fail(target.error());
    f.meta.target = std::move(target->dest);
  }
  std::size_t total = 2 + metaLen;
  if (f.meta.option & kOptData) {
    if (in.size() < total + 2) return std::nullopt;
    std::size_t dataLen = (std::size_t{in[total]} << 8) | in[total + 1];
    if (in.size() < total + 2 + dataLen) return std::nullopt;
    f.data = in.subspan(total + 2, dataLen);
    total += 2 + dataLen;
  }
  at_ += total;
  return std::optional<Frame>(f);
}

}  // namespace proto::mux
