/*
 * Checks whether a new connection carries TCP and UDP. The blocking entry point at the end runs a
 * coroutine on the runtime's executor, which obtains a UDP verdict channel first and then runs the
 * TCP rounds. A round takes the answer of a registered verdict source or else races HEAD requests
 * over the test URLs, whose tasks report to one collector through a shared Inbox. The UDP verdict
 * is then read from its channel, or handed to the deferred state to settle later. A null error
 * stands for success in the TCP results.
 */
#include "core/connectivity/connectivity.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/config/policy/traffic_policy.h"
#include "core/connectivity/sources.h"
#include "core/connectivity/udp_probe.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/runtime.h"

namespace connectivity {

namespace asio = boost::asio;
using platerrors::PlatformErrorRef;

namespace {

// Guards both settings below. Readers take copies under it, so a check that is running keeps the
// URL list it started with.
std::mutex settingsMu;
std::vector<std::string> urlSetting = {
    "http://connectivitycheck.gstatic.com/generate_204",
    "http://www.google.com/generate_204",
    "http://cp.cloudflare.com/generate_204",
    "http://captive.apple.com/",
};
// Empty means the built-in generator in drawUniform.
StaggerRandom randomSetting;

// Draws from the replacement function if one is set, else from a shared generator. Needs lo <= hi.
std::int64_t drawUniform(std::int64_t lo, std::int64_t hi) {
  StaggerRandom r;
  {
    std::lock_guard lock(settingsMu);
    // Copied out so that it is called without the lock; a replacement that itself calls
    // setStaggerRandom would otherwise deadlock.
    r = randomSetting;
  }
  if (r) return std::clamp(r(lo, hi), lo, hi);
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // Each draw changes the generator's state, so concurrent checks must take turns.
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(gen);
}

// Fractions of a millisecond are cut off, not rounded.
std::int64_t toMs(util::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
double toSeconds(util::Duration d) {
  return std::chrono::duration<double>(d).count();
}

// Kept in lower case because localNetMark searches a lowered copy of the error text.
constexpr std::array<std::string_view, 6> kLocalNetMarks = {
    "no route to host",
    "network is unreachable",
    "network is down",
    "socket operation was attempted to an unreachable host",
    "socket operation was attempted to an unreachable network",
    "socket operation encountered a dead network",
};

// Results of the URL tasks, and a wake-up for the collector.
struct Inbox {
  std::mutex mu;
  std::deque<PlatformErrorRef> results;
  // Set by the collector when it finds the queue empty; the deadline callback fires it as well.
  std::shared_ptr<util::Signal> waiter;
  // The result is queued and the waiter read under one lock, so the collector either sees the
  // result or has its signal fired. Firing happens after the unlock, so the woken collector does
  // not run into a held mutex.
  void push(PlatformErrorRef r) {
    std::shared_ptr<util::Signal> w;
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      w = waiter;
    }
    if (w) w->fire();
  }
};

void note(const std::string& text) {
  util::log::info("connectivity: " + text);
  if (auto sink = localNetRetryNote()) {
    // The sink is outside code, and an exception from it must not fail the check that is only
    // reporting progress.
    try {
      sink(text);
    } catch (...) {
      util::log::error("recovered panic in the local-net retry note sink",
                       {{"panic", util::describeException(std::current_exception())}});
    }
  }
}

PlatformErrorRef udpError(std::string message) {
  return platerrors::NewPlatformError(platerrors::ProxyServerUDPUnsupported, std::move(message));
}

// The UDP verdict source's channel for `listener`, or null; a fault counts as no answer.
VerdictChannelRef askUDPSource(const std::shared_ptr<net::PacketListener>& listener) {
  auto source = udpVerdictSource();
  if (!source) return nullptr;
  try {
    return source(listener);
  } catch (...) {
    util::log::error(
        "recovered panic in the UDP connect-verdict source - running the UDP connectivity probe "
        "instead",
        {{"panic", util::describeException(std::current_exception())}});
    return nullptr;
  }
}

}  // namespace

std::vector<std::string> testURLs() {
  std::lock_guard lock(settingsMu);
  return urlSetting;
}
void setTestURLs(std::vector<std::string> urls) {
  std::lock_guard lock(settingsMu);
  urlSetting = std::move(urls);
}
void setStaggerRandom(StaggerRandom random) {
  std::lock_guard lock(settingsMu);
  randomSetting = std::move(random);
}

// For 25 s the result is {500, 3000}. For 800 ms, 300 ms remain after the 500 ms reserve, giving
// {300, 300}, a fixed delay. At 500 ms or less both are 0 and all URLs start together.
Stagger staggerFor(util::Duration allowance) {
  const std::int64_t m = toMs(allowance);
  const std::int64_t b = std::min<std::int64_t>(std::max<std::int64_t>(0, m - 500), 3000);
  return Stagger{std::min<std::int64_t>(b, 500), b};
}

std::string localNetMark(std::string_view errorText) {
  std::string lower(errorText);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which non-ASCII bytes may give as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Text with "remote error" yields no mark even if it also contains one of the phrases, so
  // localNetRetryRounds does not repeat the round for it.
  if (lower.find("remote error") != std::string::npos) return {};
  for (auto mark : kLocalNetMarks) {
    if (lower.find(mark) != std::string::npos) return std::string(mark);
  }
  return {};
}

util::Task<PlatformErrorRef> testTCPWithOneURL(util::Context ctx, std::string url,
                                               std::shared_ptr<net::StreamDialer> dialer) {
  if (auto err = ctx.err()) co_return platerrors::ToPlatformError(*err);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    co_return platerrors::ToPlatformError(util::Error("connectivity test URL does not parse"));
  }
  // The view points into `url`, which is a by-value parameter and so lives in the coroutine frame
  // across the awaits below.
  const boost::urls::url_view u = *parsed;
  if (u.scheme() != "http") {
    co_return platerrors::ToPlatformError(util::Error(
        fmt::format("connectivity test currently only supports \"http\" URLs, found \"{}\"",
                    std::string(u.scheme()))));
  }
  // `host` goes into the Host header as the URL gives it, while dialing needs a port:
  // "example.com" is dialed as "example.com:80", and "example.com:8080" stays unchanged.
  const std::string host(u.encoded_host_and_port());
  const std::string address = u.has_port() ? host : host + ":80";
  auto dest = net::Destination::parse(address, net::Network::kTcp);
  if (!dest) {
    co_return platerrors::ToPlatformError(
        util::Error::wrap("connectivity test URL has no usable host", dest.error()));
  }
  auto dial = dialer->DialStream(ctx, std::move(*dest));
  auto dialed = co_await std::move(dial);
  if (!dialed) {
    // Dial failures get the unreachable code, unlike write and read failures; the collector stops
    // early on this code when there is a single route.
    co_return platerrors::MakePlatformError(platerrors::ProxyServerUnreachable,
                                            "failed to dial to the server", {},
                                            platerrors::ToPlatformError(dialed.error()));
  }
  auto conn = *dialed;
  // Closes the stream on each way out after the dial, exceptions included.
  struct CloseOnExit {
    std::shared_ptr<net::StreamConn> c;
    ~CloseOnExit() { c->Close(); }
  } closeOnExit{conn};
  // The check's deadline ends the stream wherever it is waiting.
  auto deadline = ctx.onCancel([conn](const util::Error&) { conn->Close(); });
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  if (u.has_query()) path += "?" + std::string(u.encoded_query());
  const std::string request =
      "HEAD " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  // The span does not own its bytes; `request` has to stay in place until the write has finished.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()),
                                      request.size());
  auto write = conn->Write(bytes);
  auto wrote = co_await std::move(write);
  if (!wrote) {
    co_return platerrors::MakePlatformError(platerrors::ProxyServerWriteFailed,
                                            "failed to write HTTP HEAD to the server", {},
                                            platerrors::ToPlatformError(wrote.error()));
  }
  std::array<std::uint8_t, 512> buf{};
  auto read = conn->Read(buf);
  auto got = co_await std::move(read);
  // One byte is proof enough that the route carries data both ways. The status line is not looked
  // at, so a redirect or an error page passes too.
  if (got && *got > 0) co_return nullptr;
  // A read of zero bytes without an error means the peer closed before answering, and is reported
  // as EOF.
  auto cause = got ? util::Error("EOF") : got.error();
  co_return platerrors::MakePlatformError(platerrors::ProxyServerReadFailed,
                                          "failed to read HTTP HEAD response from the server", {},
                                          platerrors::ToPlatformError(cause));
}

// One URL of the HTTP check, started after its stagger delay; its result goes to `inbox`.
static util::Task<void> oneURL(util::Context ctx, std::string url,
                               std::shared_ptr<net::StreamDialer> dialer, util::Duration delay,
                               util::Clock& clock, std::shared_ptr<Inbox> inbox) {
  PlatformErrorRef result;
  // The collector counts one result per URL. An exception that escaped here would leave it waiting
  // for the missing one until the deadline.
  try {
    if (delay > util::Duration::zero()) {
      auto sleep = clock.sleep(ctx, delay);
      auto slept = co_await std::move(sleep);
      // A sleep cut short by cancellation still delivers its error, which keeps that count right.
      if (!slept) {
        inbox->push(platerrors::ToPlatformError(slept.error()));
        co_return;
      }
    }
    auto test = testTCPWithOneURL(ctx, url, dialer);
    result = co_await std::move(test);
  } catch (...) {
    result = platerrors::ToPlatformError(util::Error(
        "panic in the connectivity test: " + util::describeException(std::current_exception())));
  }
  inbox->push(std::move(result));
}

// Starts one task per URL and returns null on the first success. If all fail, it returns the error
// that arrived first. `clock` is passed to the tasks by reference, so it must outlive them as well
// as this call.
util::Task<PlatformErrorRef> CheckTCPConnectivityWithHTTP(util::Duration allowance,
                                                          std::shared_ptr<net::StreamDialer> dialer,
                                                          std::vector<std::string> urls,
                                                          util::Clock& clock) {
  if (urls.empty()) {
    co_return platerrors::ToPlatformError(util::Error("test url list is empty"));
  }
  if (allowance <= util::Duration::zero()) {
    co_return platerrors::ToPlatformError(util::errDeadlineExceeded());
  }
  auto ex = co_await asio::this_coro::executor;
  auto ctx = util::Context::withTimeout(util::Context::background(), clock, allowance);
  // The URL tasks and their sleeps end with the check, whichever way it ends.
  struct CancelOnExit {
    util::Context c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{ctx};
  // Shared ownership, because detached tasks can still push after the check has returned.
  auto inbox = std::make_shared<Inbox>();
  const Stagger stagger = staggerFor(allowance);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    util::Duration delay{};
    if (i > 0) {
      // Delays count from the start of the check and do not add up along the list. With {500,
      // 3000} each later URL draws its own start between 500 and 3000 ms.
      delay =
          std::chrono::milliseconds(stagger.minMs + drawUniform(0, stagger.maxMs - stagger.minMs));
    }
    asio::co_spawn(ex, oneURL(ctx, urls[i], dialer, delay, clock, inbox), asio::detached);
  }
  // Without this, a deadline that passes while no task reports would leave the collector asleep.
  auto endReg = ctx.onCancel([inbox](const util::Error&) {
    std::shared_ptr<util::Signal> w;
    {
      std::lock_guard lock(inbox->mu);
      w = inbox->waiter;
    }
    if (w) w->fire();
  });
  PlatformErrorRef firstError;
  std::size_t received = 0;
  // The route behind this dialer may know itself to be single (a Client answers for its
  // transport) even where no transport set the process's flag.
  const bool single = singleRoute() || dialer->singleRoute();
  while (received < urls.size()) {
    std::optional<PlatformErrorRef> next;
    std::shared_ptr<util::Signal> sig;
    {
      std::lock_guard lock(inbox->mu);
      // The queue is looked at before the context, so a success that arrived just ahead of the
      // deadline still counts.
      if (!inbox->results.empty()) {
        next = std::move(inbox->results.front());
        inbox->results.pop_front();
      } else if (!ctx.done()) {
        // The signal is installed under the same lock that found the queue empty, so no push can
        // slip in between unnoticed.
        sig = util::Signal::make(ex);
        inbox->waiter = sig;
      }
    }
    // Neither a result nor a signal means that the queue is empty and the context has ended.
    if (!next && !sig) {
      co_return platerrors::MakePlatformError(platerrors::ProxyServerUnreachable,
                                              "connectivity check timed out", {},
                                              platerrors::ToPlatformError(ctx.err()));
    }
    if (sig) {
      auto w = sig->wait();
      co_await std::move(w);
      // A wake-up carries no result and may come from the deadline, so the state is examined
      // afresh.
      continue;
    }
    ++received;
    if (!*next) co_return nullptr;
    // On a single route the other URLs would go through the same unreachable server, so waiting
    // for them gains nothing.
    if (single && (*next)->Code == platerrors::ProxyServerUnreachable) co_return *next;
    if (!firstError) firstError = *next;
  }
  co_return firstError;
}

util::Task<PlatformErrorRef> connectTCPRound(util::Duration allowance,
                                             std::shared_ptr<net::StreamDialer> dialer,
                                             util::Clock& clock) {
  if (auto source = tcpVerdictSource()) {
    // Two levels of empty: no value means the source has no answer and the HTTP check runs, while
    // a value holding null means TCP is proven.
    std::optional<PlatformErrorRef> answer;
    try {
      auto ask = source(dialer, allowance);
      answer = co_await std::move(ask);
    } catch (...) {
      util::log::error(
          "recovered panic in the TCP connect-verdict source - running the HTTP connectivity "
          "check instead",
          {{"panic", util::describeException(std::current_exception())}});
      answer.reset();
    }
    if (answer) co_return *answer;
  }
  auto check = CheckTCPConnectivityWithHTTP(allowance, dialer, testURLs(), clock);
  co_return co_await std::move(check);
}

// Repeats the TCP round within one overall budget. With the default timing, a round that fails
// after 2 s is followed by a 1.5 s pause, and the next gets the 21.5 s that remain. A round that
// fails at 9 s is the last, since 10.5 s is past the 10 s window.
util::Task<RoundsResult> localNetRetryRounds(std::shared_ptr<net::StreamDialer> dialer,
                                             util::Clock& clock, RetryTiming timing) {
  const auto start = clock.now();
  const auto end = start + timing.total;
  int round = 1;
  bool retried = false;
  util::Duration allowance = timing.total;
  for (;;) {
    auto r = connectTCPRound(allowance, dialer, clock);
    PlatformErrorRef err = co_await std::move(r);
    const auto elapsed = clock.now() - start;
    if (!err) {
      if (retried) {
        note(fmt::format(
            "connectivity check passed on round {}, {:.1f} s after it started: the device's route "
            "came back",
            round, toSeconds(elapsed)));
      }
      co_return RoundsResult{retried, nullptr};
    }
    const std::string mark = localNetMark(err->Error());
    // Without a mark the failure does not point at the device's own network, and another round is
    // not attempted.
    if (mark.empty()) co_return RoundsResult{retried, err};
    const std::int64_t deniedSince = devicePathDeniedSinceNs();
    // Zero stands for no denial. A denial younger than 1.5 s goes on to the ordinary retry tests,
    // so a brief one does not end the rounds.
    if (deniedSince != 0) {
      const auto denied = std::chrono::nanoseconds(clock.wallNowNs() - deniedSince);
      if (denied >= std::chrono::milliseconds(1500)) {
        note(fmt::format(
            "the device still has no route to the server ({}) after {} round(s) in {:.1f} s, and "
            "the tunnel's own network path has been denied by NECP policy for {:.1f} s - "
            "reporting the failure now: that denial lasts as long as the session, a new one "
            "clears it (fork NECP-DENIED)",
            mark, round, toSeconds(elapsed), toSeconds(denied)));
        co_return RoundsResult{retried, err};
      }
    }
    // Both limits count the pause as already spent: the next round must start inside the window
    // and still have at least `minRemainder` to run.
    const bool inWindow = elapsed + timing.pause <= timing.window;
    const bool enoughLeft = (end - clock.now()) - timing.pause >= timing.minRemainder;
    if (!inWindow || !enoughLeft) {
      note(fmt::format(
          "the device still has no route to the server ({}) after {} round(s) in {:.1f} s - "
          "reporting the failure",
          mark, round, toSeconds(elapsed)));
      co_return RoundsResult{retried, err};
    }
    // Raised before the note, so the text names the round about to start.
    ++round;
    note(fmt::format(
        "the device has no route to the server yet ({}) - repeating the connectivity check in "
        "{:.1f} s (round {})",
        mark, toSeconds(timing.pause), round));
    // The background context has no deadline of its own; the limits tested above are what bound
    // this pause.
    auto pause = clock.sleep(util::Context::background(), timing.pause);
    co_await std::move(pause);
    // Measured after the pause, so a sleep that overran shortens the round and does not push back
    // `end`.
    allowance = end - clock.now();
    retried = true;
  }
}

util::Task<CheckResult> checkTCPAndUDPConnectivity(std::shared_ptr<net::StreamDialer> dialer,
                                                   std::shared_ptr<net::PacketListener> listener,
                                                   bool deferUDP, std::string knownUnsupported,
                                                   util::Clock& clock,
                                                   DeferredUDPVerdict& deferred) {
  auto ex = co_await asio::this_coro::executor;
  // The returned number ties the later arm and await calls to this check.
  const std::uint64_t gen = deferred.reset();
  // The UDP side is begun before the TCP rounds, so its verdict can ripen while they run.
  VerdictChannelRef channel = askUDPSource(listener);
  // Describes the first channel. It is read after a TCP failure, and in that case no second
  // channel has been taken.
  const bool fromSource = channel != nullptr;
  if (!channel) channel = startUDPProbe(ex, clock, listener);

  auto rounds = localNetRetryRounds(dialer, clock);
  RoundsResult tcp = co_await std::move(rounds);
  if (tcp.retried && !tcp.error) {
    // The first probe ran while the device had no route: its verdict says nothing.
    VerdictChannelRef fresh = askUDPSource(listener);
    channel = fresh ? fresh : startUDPProbe(ex, clock, listener);
  }

  // A channel that closed without a verdict counts as a UDP failure, so it cannot pass for the
  // null that means success.
  auto verdictOf = [](const ChannelValue& v) -> PlatformErrorRef {
    if (v.closed) return udpError("the UDP verdict source went away before its verdict");
    return v.error;
  };
  // A verdict that is already in is reported directly, even when `deferUDP` is set and even when
  // TCP failed.
  if (auto ready = channel->poll()) co_return CheckResult{tcp.error, verdictOf(*ready)};

  if (deferUDP) {
    // The null UDP error here means undecided, not proven; the TCP error is what the caller has to
    // go by.
    if (tcp.error) co_return CheckResult{tcp.error, nullptr};
    // The reason is reported at once as the UDP result, and nothing is armed on `deferred` for
    // this route.
    if (!knownUnsupported.empty()) {
      util::log::info(
          "connectivity: TCP verified - reporting connected; UDP is known unsupported on this "
          "route",
          {{"why", knownUnsupported}});
      co_return CheckResult{nullptr,
                            udpError("UDP is not carried by this route: " + knownUnsupported)};
    }
    deferred.arm(gen, listener);
    deferred.await(gen, channel);
    util::log::info(
        "connectivity: TCP verified - reporting connected; the UDP verdict follows in the "
        "background");
    // Null for UDP means pending here; the outcome is settled on `deferred`.
    co_return CheckResult{nullptr, nullptr};
  }
  // After a TCP failure a source's verdict is not waited for, whereas the probe started here still
  // gets its time below.
  if (tcp.error && fromSource) {
    co_return CheckResult{tcp.error, udpError("the connect check failed before the UDP verdict")};
  }
  // The wait is bounded by kUDPVerdictWait, so a silent channel ends as a UDP timeout.
  auto waiting = channel->wait(clock, kUDPVerdictWait);
  auto got = co_await std::move(waiting);
  if (!got) co_return CheckResult{tcp.error, udpError("UDP connectivity check timed out")};
  co_return CheckResult{tcp.error, verdictOf(*got)};
}

CheckResult CheckTCPAndUDPConnectivity(std::shared_ptr<net::StreamDialer> dialer,
                                       std::shared_ptr<net::PacketListener> listener) {
  auto& rt = util::Runtime::global();
  // Has to be read before `listener` is moved into the check.
  std::string known = config::policy::KnownUDPUnsupported(listener);
  auto check =
      checkTCPAndUDPConnectivity(std::move(dialer), std::move(listener), true, std::move(known),
                                 rt.clock(), DeferredUDPVerdict::global());
  // The coroutine runs on the runtime's executor while this thread blocks in get(). A runtime
  // thread blocking here could be holding up the very work it waits for.
  auto fut = asio::co_spawn(rt.executor(), std::move(check), asio::use_future);
  try {
    // get() rethrows whatever escaped the coroutine; the handler turns it into an unreachable TCP
    // result with no UDP error, so the caller receives a result in place of an exception.
    return fut.get();
  } catch (...) {
    util::log::error("recovered panic in the connectivity check",
                     {{"panic", util::describeException(std::current_exception())}});
    return CheckResult{platerrors::NewPlatformError(platerrors::ProxyServerUnreachable,
                                                    "panic in the connectivity check"),
                       nullptr};
  }
}

}  // namespace connectivity
