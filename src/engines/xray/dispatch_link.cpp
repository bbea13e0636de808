#include "engines/xray/dispatch_link.h"

#include <algorithm>

namespace engines::xray {

DispatchLink::DispatchLink(std::shared_ptr<net::StreamConn> conn, std::string tag,
                           std::size_t bufferBytes)
    : conn_(std::move(conn)),
      tag_(std::move(tag)),
      bufferBytes_(std::max<std::size_t>(bufferBytes, 1024)) {}

DispatchLink::~DispatchLink() {
  conn_->Close();
}

util::Task<util::Result<std::size_t>> DispatchLink::Read(std::span<std::uint8_t> buf) {
  auto conn = conn_;
  auto read = conn->Read(buf);
  auto n = co_await std::move(read);
  if (n) received_.fetch_add(*n);
  co_return n;
}

util::Task<util::Result<void>> DispatchLink::Write(std::span<const std::uint8_t> data) {
  auto conn = conn_;
  while (!data.empty()) {
    auto piece = data.first(std::min(data.size(), bufferBytes_));
    queued_.fetch_add(piece.size());
    auto write = conn->Write(piece);
    auto r = co_await std::move(write);
    queued_.fetch_sub(piece.size());
    if (!r) co_return r;
    taken_.fetch_add(piece.size());
    data = data.subspan(piece.size());
  }
  co_return util::Result<void>{};
}

util::Result<void> DispatchLink::CloseRead() {
  return conn_->CloseRead();
}

util::Result<void> DispatchLink::CloseWrite() {
  // Writes complete before they return, so everything before the end has been taken.
  uplinkEnded_.store(true);
  auto r = conn_->CloseWrite();
  if (r) finTaken_.store(true);
  return r;
}

void DispatchLink::Close() {
  conn_->Close();
}

void DispatchLink::CloseFlush() {
  conn_->CloseFlush();
}

}  // namespace engines::xray
