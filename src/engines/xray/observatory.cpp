#include "engines/xray/observatory.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>

#include "net/http_url.h"

namespace engines::xray {

Observatory::Observatory(std::weak_ptr<Instance> instance, util::Executor ex, util::Clock& clock,
                         Options options)
    : instance_(std::move(instance)),
      ex_(std::move(ex)),
      clock_(clock),
      options_(std::move(options)),
      ctx_(util::Context::withCancel(util::Context::background())) {}

void Observatory::start() {
  boost::asio::co_spawn(ex_, loop(), boost::asio::detached);
}

void Observatory::Close() {
  ctx_.cancel();
}

std::vector<ObservatoryMember> Observatory::members() const {
  std::vector<ObservatoryMember> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [tag, m] : members_) out.push_back(m);
  }
  orderMembers(out);
  return out;
}

std::vector<std::string> Observatory::subjects(const Instance& inst) const {
  std::vector<std::string> out;
  for (const auto& tag : inst.HandlerTags()) {
    for (const auto& prefix : options_.subjectSelector) {
      if (!prefix.empty() && tag.compare(0, prefix.size(), prefix) == 0) {
        out.push_back(tag);
        break;
      }
    }
  }
  return out;
}

util::Task<void> Observatory::loop() {
  auto self = shared_from_this();
  // Ends with Close, or once its instance is gone.
  while (!ctx_.done() && !instance_.expired()) {
    auto round = probeRound();
    co_await std::move(round);
    auto sleeping = clock_.sleep(ctx_, options_.interval);
    if (auto slept = co_await std::move(sleeping); !slept) co_return;
  }
}

util::Task<void> Observatory::probeRound() {
  auto inst = instance_.lock();
  if (!inst || inst->closed()) co_return;
  for (const auto& tag : subjects(*inst)) {
    if (ctx_.done()) co_return;
    std::int64_t delay = 0;
    auto probing = probe(inst, tag, &delay);
    bool ok = co_await std::move(probing);
    std::lock_guard lock(mu_);
    auto& m = members_[tag];
    m.tag = tag;
    m.alive = ok;
    if (ok) {
      m.delayMs = delay;
      m.fails = 0;
    } else {
      ++m.fails;
    }
    auto& kept = samples_[tag];
    kept.push_back(ok ? std::optional<std::int64_t>(delay) : std::nullopt);
    while (kept.size() > static_cast<std::size_t>(std::max(1, options_.sampling))) kept.pop_front();
    measureLoad(kept, m);
  }
}

void measureLoad(const std::deque<std::optional<std::int64_t>>& kept, ObservatoryMember& m) {
  m.samples = static_cast<int>(kept.size());
  m.sampleFails = 0;
  double sum = 0;
  int good = 0;
  for (const auto& s : kept) {
    if (!s) {
      ++m.sampleFails;
      continue;
    }
    sum += static_cast<double>(*s);
    ++good;
  }
  if (good == 0) {
    m.averageMs = m.deviationMs = 0;
    return;
  }
  const double mean = sum / good;
  double squares = 0;
  for (const auto& s : kept)
    if (s) squares += (static_cast<double>(*s) - mean) * (static_cast<double>(*s) - mean);
  m.averageMs = static_cast<std::int64_t>(std::llround(mean));
  m.deviationMs =
      good < 2 ? m.averageMs : static_cast<std::int64_t>(std::llround(std::sqrt(squares / good)));
}

util::Task<bool> Observatory::probe(std::shared_ptr<Instance> inst, std::string tag,
                                    std::int64_t* delayMs) {
  auto url = net::parseHttpUrl(options_.probeURL);
  // Only a plain-HTTP probe URL is fetched; anything else leaves every subject unproven.
  if (!url || url->tls) co_return false;
  auto dest =
      net::Destination::parse(net::joinHostPort(url->dialHost, url->port), net::Network::kTcp);
  if (!dest) co_return false;
  auto session = std::make_shared<Session>();
  session->forcedOutbound = tag;
  session->probe = true;
  session->ownCarrier = true;
  auto ctx = util::Context::withTimeout(ctx_, clock_, options_.timeout);
  const auto started = clock_.now();
  auto dispatching = inst->Dispatch(ctx, session, *dest);
  auto link = co_await std::move(dispatching);
  if (!link) co_return false;
  auto conn = *link;
  std::string request = "GET " + url->target + " HTTP/1.1\r\nHost: " + url->hostHeader +
                        "\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n";
  // The deadline ends the probe: closing the link ends a read the node never answers.
  auto stop = ctx.onCancel([conn](const util::Error&) { conn->Close(); });
  auto writing =
      conn->Write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (auto wrote = co_await std::move(writing); !wrote) {
    conn->Close();
    co_return false;
  }
  std::string head;
  std::vector<std::uint8_t> buf(1024);
  while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
    auto reading = conn->Read(buf);
    auto n = co_await std::move(reading);
    if (!n || *n == 0) break;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  conn->Close();
  auto line = head.substr(0, head.find("\r\n"));
  bool ok = line.starts_with("HTTP/1.") && line.size() >= 12 && line.compare(9, 3, "204") == 0;
  if (ok) {
    *delayMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
  }
  co_return ok;
}

}  // namespace engines::xray
