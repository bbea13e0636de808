#include "engines/xray/session.h"

namespace engines::xray {

void Session::SubmitError(const util::Error& e) {
  ErrorSink sink;
  {
    std::lock_guard lock(mu_);
    if (errorSubmitted_) return;
    errorSubmitted_ = true;
    sink = errorSink;
  }
  if (sink) sink(e);
}

void Session::pushOutbound(const std::string& tag) {
  std::lock_guard lock(mu_);
  chain_.push_back(tag);
}

std::vector<std::string> Session::outboundChain() const {
  std::lock_guard lock(mu_);
  return chain_;
}

std::string Session::lastOutbound() const {
  std::lock_guard lock(mu_);
  return chain_.empty() ? std::string() : chain_.back();
}

void Session::setMuxWorker(std::shared_ptr<proto::mux::Worker> w) {
  std::lock_guard lock(mu_);
  worker_ = w;
}

std::shared_ptr<proto::mux::Worker> Session::muxWorker() const {
  std::lock_guard lock(mu_);
  return worker_.lock();
}

}  // namespace engines::xray
