#include "net/bypass_resolver.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "net/ares_lookup.h"

namespace net {

namespace {

namespace ip = boost::asio::ip;
using Addresses = std::vector<ip::address>;

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The name as it is asked and cached: lower case, without the root's trailing dot. Labels of 1 to
// 63 letters, digits, '-' or '_', 253 characters in all.
std::optional<std::string> canonicalName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(host.size());
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (isHostNameChar(c)) {
      if (++label > 63) return std::nullopt;
    } else {
      return std::nullopt;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (label == 0) return std::nullopt;
  return out;
}

// A name that failed the check is shown only when it is harmless text.
std::string shownName(std::string_view host) {
  const bool printable =
      !host.empty() && host.size() <= 255 &&
      std::all_of(host.begin(), host.end(), [](char c) { return c >= ' ' && c < 127; });
  return printable ? " " + std::string(host) : "";
}

}  // namespace

// What the resolver shares with its lookups' callbacks, which may outlive it briefly.
struct BypassResolver::Shared {
  Shared(util::Clock& c, const BypassResolverOptions& o)
      : clock(c), maxTtl(o.maxTtl), maxEntries(std::max<std::size_t>(1, o.maxEntries)) {}

  struct Entry {
    Addresses addresses;
    util::TimePoint expires;
  };

  // Under `mu`.
  std::optional<Addresses> cached(const std::string& name) {
    auto it = cache.find(name);
    if (it == cache.end()) return std::nullopt;
    if (clock.now() >= it->second.expires) {
      cache.erase(it);
      return std::nullopt;
    }
    return it->second.addresses;
  }

  // Under `mu`. Expired entries go first; when all are live, the one closest to expiry.
  void store(const std::string& name, const AresAnswer& answer) {
    const auto ttl = std::min<util::Duration>(answer.ttl, maxTtl);
    if (ttl <= util::Duration::zero()) return;
    const auto now = clock.now();
    if (cache.size() >= maxEntries && cache.find(name) == cache.end()) {
      std::erase_if(cache, [&](const auto& e) { return now >= e.second.expires; });
      while (cache.size() >= maxEntries) {
        auto soonest = std::min_element(
            cache.begin(), cache.end(),
            [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
        cache.erase(soonest);
      }
    }
    cache[name] = Entry{answer.addresses, now + ttl};
  }

  util::Clock& clock;
  const util::Duration maxTtl;
  const std::size_t maxEntries;
  std::mutex mu;
  std::unordered_map<std::string, Entry> cache;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> inflight;
};

// One name being looked up, and the resolves waiting for it.
class BypassResolver::Lookup {
 public:
  // Under Shared::mu.
  std::map<std::uint64_t, std::shared_ptr<util::Signal>> waiters;
  std::uint64_t nextWaiter = 0;
  std::optional<util::Result<Addresses>> result;
  std::shared_ptr<AresLookup> ares;  // set before the lookup is shared
};

BypassResolver::BypassResolver(util::Executor ex, util::Clock& clock,
                               const SocketProtector& protector, DnsServerSources sources,
                               BypassResolverOptions options)
    : ex_(std::move(ex)),
      protector_(protector),
      discovery_(std::move(sources)),
      options_(options),
      shared_(std::make_shared<Shared>(clock, options)) {}

BypassResolver::~BypassResolver() {
  std::vector<std::pair<std::shared_ptr<Lookup>, std::vector<std::shared_ptr<util::Signal>>>> ended;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& [name, lookup] : shared_->inflight) {
      lookup->result = util::fail("lookup " + name + ": the resolver was closed");
      std::vector<std::shared_ptr<util::Signal>> signals;
      for (auto& w : lookup->waiters) signals.push_back(w.second);
      ended.emplace_back(lookup, std::move(signals));
    }
    shared_->inflight.clear();
  }
  for (auto& [lookup, signals] : ended) {
    for (auto& s : signals) s->fire();
    lookup->ares->cancel(util::Error("the resolver was closed"));
  }
}

void BypassResolver::clearCache() {
  std::lock_guard lock(shared_->mu);
  shared_->cache.clear();
}

util::Task<util::Result<Addresses>> BypassResolver::Resolve(util::Context ctx, std::string host) {
  {
    boost::system::error_code ec;
    auto literal = ip::make_address(host, ec);
    if (!ec) co_return Addresses{literal};
  }
  auto name = canonicalName(host);
  if (!name) co_return util::fail("lookup" + shownName(host) + ": invalid name");
  // Loopback names are this machine's own and never asked of a server.
  if (*name == "localhost" || name->ends_with(".localhost")) {
    co_return Addresses{ip::address_v4::loopback(), ip::address_v6::loopback()};
  }
  if (auto err = ctx.err()) co_return util::fail(*err);

  // Everything after the wait goes through these locals: the resolver itself may be gone by then.
  auto shared = shared_;
  std::shared_ptr<Lookup> lookup;
  std::uint64_t waiterId = 0;
  auto signal = util::Signal::make(co_await boost::asio::this_coro::executor);
  // Joins the lookup of the name under way; false when there is none.
  auto join = [&]() -> bool {
    auto it = shared->inflight.find(*name);
    if (it == shared->inflight.end()) return false;
    lookup = it->second;
    waiterId = lookup->nextWaiter++;
    lookup->waiters.emplace(waiterId, signal);
    return true;
  };
  std::optional<Addresses> hit;
  {
    std::lock_guard lock(shared->mu);
    hit = shared->cached(*name);
    if (!hit) join();
  }
  if (hit) co_return std::move(*hit);
  if (!lookup) {
    // A stat of the sources per query, outside the lock; a read only when one changed.
    auto servers = discovery_.servers();
    if (!servers) co_return util::fail(util::Error::wrap("lookup " + *name, servers.error()));
    std::lock_guard lock(shared->mu);
    hit = shared->cached(*name);
    if (!hit && !join()) {
      lookup = std::make_shared<Lookup>();
      waiterId = lookup->nextWaiter++;
      lookup->waiters.emplace(waiterId, signal);
      std::weak_ptr<Shared> weakShared = shared;
      std::weak_ptr<Lookup> weakLookup = lookup;
      auto done = [weakShared, weakLookup, key = *name](util::Result<AresAnswer> answer) {
        auto s = weakShared.lock();
        auto l = weakLookup.lock();
        if (!s || !l) return;
        std::vector<std::shared_ptr<util::Signal>> signals;
        {
          std::lock_guard guard(s->mu);
          if (l->result) return;  // the resolver was closed first
          if (auto it = s->inflight.find(key); it != s->inflight.end() && it->second == l) {
            s->inflight.erase(it);
          }
          if (answer) {
            s->store(key, *answer);
            l->result = answer->addresses;
          } else {
            l->result = util::fail(answer.error());
          }
          for (auto& w : l->waiters) signals.push_back(w.second);
        }
        for (auto& sig : signals) sig->fire();
      };
      AresLookupOptions lookupOptions{options_.queryTimeout, options_.tries};
      lookup->ares = AresLookup::start(ex_, protector_, *name, std::move(*servers), lookupOptions,
                                       std::move(done));
      shared->inflight.emplace(*name, lookup);
    }
  }
  if (hit) co_return std::move(*hit);

  auto onEnd = [signal](const util::Error& e) { signal->fire(e); };
  auto reg = ctx.onCancel(onEnd);
  auto ended = co_await signal->wait();
  reg.reset();

  std::shared_ptr<AresLookup> abandon;
  std::optional<util::Result<Addresses>> outcome;
  {
    std::lock_guard lock(shared->mu);
    if (!ended && lookup->result) outcome = *lookup->result;
  }
  if (outcome) co_return std::move(*outcome);
  {
    std::lock_guard lock(shared->mu);
    // The context ended first: the query goes on only while someone still waits for it.
    lookup->waiters.erase(waiterId);
    if (lookup->waiters.empty() && !lookup->result) {
      if (auto it = shared->inflight.find(*name);
          it != shared->inflight.end() && it->second == lookup) {
        shared->inflight.erase(it);
      }
      abandon = lookup->ares;
    }
  }
  if (abandon) abandon->cancel(util::errCanceled());
  co_return util::fail(ended ? *ended : util::errCanceled());
}

}  // namespace net
