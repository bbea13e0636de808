#include "core/vorlane/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <mutex>

#include "core/config/awg/conf_text.h"
#include "core/config/xray/verdicts.h"
#include "core/connectivity/sources.h"
#include "core/vorlane/reporter.h"
#include "core/vorlane/service_storage.h"
#include "util/fault.h"
#include "util/log.h"

namespace vorlane {

using platerrors::InvalidConfig;
using platerrors::MakePlatformError;
using platerrors::ToPlatformError;

Client::Client(config::StreamDialer sd, config::PacketListener pl)
    : transport_(std::make_shared<const Transport>(Transport{std::move(sd), std::move(pl), 0})) {}

Client::~Client() {
  EndSession();
}

net::Task<net::Result<std::shared_ptr<net::StreamConn>>> Client::DialStream(net::Context ctx,
                                                                            net::Destination dest) {
  // The local reference keeps this transport alive until the dial ends, even if swapTransport
  // replaces it meanwhile. sd.impl must not be null; build checks that for the first transport.
  auto t = transport();
  auto dial = t->sd.impl->DialStream(std::move(ctx), std::move(dest));
  co_return co_await std::move(dial);
}

net::Task<net::Result<std::shared_ptr<net::PacketConn>>> Client::ListenPacket(net::Context ctx) {
  auto t = transport();
  auto listen = t->pl.impl->ListenPacket(std::move(ctx));
  co_return co_await std::move(listen);
}

bool Client::singleRoute() const {
  auto t = transport();
  return t->sd.impl && t->sd.impl->singleRoute();
}

std::string Client::knownUDPUnsupportedReason() const {
  auto t = transport();
  return t->pl.impl ? t->pl.impl->knownUDPUnsupportedReason() : std::string();
}

void Client::swapTransport(config::StreamDialer sd, config::PacketListener pl,
                           std::uint64_t epoch) {
  // Dialer, listener and epoch change in one atomic store, so one transport() result is never a
  // mix; sd() and pl() called in turn may come from different transports.
  transport_.store(
      std::make_shared<const Transport>(Transport{std::move(sd), std::move(pl), epoch}));
}

platerrors::PlatformErrorRef Client::StartSession() {
  util::log::debug("Starting session");
  auto ctx = util::Context::withCancel(util::Context::background());
  std::optional<util::Context> previous;
  std::shared_ptr<HTTPReporter> reporter;
  std::optional<util::Executor> ex;
  {
    std::lock_guard lock(mu_);
    // The new context is in place before the old one is cancelled, so sessionContext does not fall
    // back to the background context in between. Cancelling waits until the lock is released.
    previous = std::exchange(session_, ctx);
    reporter = reporter_;
    ex = reporterEx_;
  }
  if (previous) previous->cancel();
  if (reporter && ex) boost::asio::co_spawn(*ex, reporter->Run(ctx), boost::asio::detached);
  return nullptr;
}

void Client::setReporter(std::shared_ptr<HTTPReporter> reporter, util::Executor ex) {
  std::lock_guard lock(mu_);
  // A running session is not touched: the reporter first runs at the next StartSession.
  reporter_ = std::move(reporter);
  reporterEx_ = std::move(ex);
}

std::shared_ptr<HTTPReporter> Client::reporter() const {
  std::lock_guard lock(mu_);
  return reporter_;
}

platerrors::PlatformErrorRef Client::EndSession() {
  std::optional<util::Context> running;
  {
    std::lock_guard lock(mu_);
    // Taking the context out makes a second call, such as the destructor's, do nothing.
    running = std::exchange(session_, std::nullopt);
  }
  if (running) {
    util::log::debug("Ending session");
    running->cancel();
  }
  return nullptr;
}

util::Context Client::sessionContext() const {
  std::lock_guard lock(mu_);
  // Without a session the caller gets the background context, which EndSession does not cancel;
  // work meant to end with the session must take its context after StartSession.
  return session_ ? *session_ : util::Context::background();
}

namespace {

// Report traffic goes through the client, which owns the reporter: a weak hold breaks the cycle.
class WeakClientDialer final : public net::StreamDialer {
 public:
  explicit WeakClientDialer(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination dest) override {
    auto client = client_.lock();
    if (!client) co_return util::fail("the client is gone");
    auto dial = client->DialStream(std::move(ctx), std::move(dest));
    co_return co_await std::move(dial);
  }

 private:
  std::weak_ptr<Client> client_;
};

NewClientResult fail(platerrors::ErrorCode code, std::string message, const util::Error& cause) {
  return {nullptr, MakePlatformError(code, std::move(message), {}, ToPlatformError(cause))};
}

NewClientResult build(const ClientConfig& cfg, std::string_view keyID,
                      std::string_view providerClientConfigText) {
  auto provider = cfg.TransportParser ? cfg.TransportParser : config::NewSystemTransportProvider();

  util::Result<configyaml::ConfigNode> doc;
  if (config::awg::awgLooksLikeConfText(providerClientConfigText)) {
    // A WireGuard/AmneziaWG ".conf" file, as users hold them: the "awg" form with that text.
    using configyaml::ConfigNode;
    doc = ConfigNode::map(
        {{"transport",
          ConfigNode::map({{"$type", ConfigNode::text("awg")},
                           {"config", ConfigNode::text(std::string(providerClientConfigText))}})}});
  } else {
    doc = configyaml::ParseConfigYAML(providerClientConfigText);
  }
  if (doc && !doc->isNone() && !doc->isMap()) {
    doc = util::fail("cannot decode " + doc->typeName() + " into the client configuration");
  }
  if (!doc) return fail(InvalidConfig, "config is not valid YAML", doc.error());
  // Other keys (the provider's "error" block among them) are not the client's business here.
  configyaml::ConfigNode transport, reporter;
  if (const auto* t = doc->find("transport")) transport = *t;
  if (const auto* r = doc->find("reporter")) reporter = *r;

  auto pair = provider->Parse(util::Context::background(), transport);
  if (!pair) {
    bool unsupported = pair.error().is(util::errUnsupported());
    return fail(InvalidConfig, unsupported ? "unsupported config" : "failed to create transport",
                pair.error());
  }
  const auto& sd = (*pair)->streamDialer;
  const auto& pl = (*pair)->packetListener;
  if (!sd.impl || sd.info.connType == net::ConnType::kDirect) {
    return {nullptr,
            platerrors::NewPlatformError(InvalidConfig, "transport must tunnel TCP traffic")};
  }
  if (!pl.impl || pl.info.connType == net::ConnType::kDirect) {
    return {nullptr,
            platerrors::NewPlatformError(InvalidConfig, "transport must tunnel UDP traffic")};
  }
  auto client = std::make_shared<Client>(sd, pl);
  if (!reporter.isNone()) {
    ReporterParseOptions options;
    options.dialer = std::make_shared<WeakClientDialer>(client);
    options.clock = provider->env.clock ? provider->env.clock : net::Env::process().clock;
    // The key id names one folder under "services": one that could lead elsewhere gets no file.
    // A parse builds its client without a key id; its jar sits in "services" itself.
    if (!cfg.DataDir.empty() && (keyID.empty() || validServiceId(keyID))) {
      auto folder = std::filesystem::path(cfg.DataDir) / "services";
      if (!keyID.empty()) folder /= std::string(keyID);
      options.cookieFile = (folder / "cookies.json").string();
    }
    options.caPem = cfg.ReporterCaPem;
    auto parsed = parseReporter(reporter, options);
    if (!parsed) return fail(InvalidConfig, "invalid reporter config", parsed.error());
    auto ex = provider->env.executor ? provider->env.executor : net::Env::process().executor;
    client->setReporter(*parsed, ex);
  }
  return {client, nullptr};
}

}  // namespace

namespace {

// The connectivity checks learn what a client's leg selector knows: its connect verdict proves
// TCP, its UDP stage answers for UDP. For any other dialer or listener they answer nothing.
util::Task<std::optional<platerrors::PlatformErrorRef>> clientConnectVerdict(
    std::shared_ptr<net::StreamDialer> sd, util::Duration allowance) {
  auto* client = dynamic_cast<Client*>(sd.get());
  if (client == nullptr) co_return std::nullopt;
  auto verdict = config::ConnectVerdict(client->pl().impl, allowance);
  co_return co_await std::move(verdict);
}

void installConnectivityHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    connectivity::SetTCPVerdictSource(clientConnectVerdict);
    connectivity::SetUDPVerdictSource(
        [](const std::shared_ptr<net::PacketListener>& pl) -> connectivity::VerdictChannelRef {
          auto* client = dynamic_cast<Client*>(pl.get());
          return client == nullptr ? nullptr : config::LegUDPVerdict(client->pl().impl);
        });
  });
}

}  // namespace

NewClientResult ClientConfig::New(std::string_view keyID,
                                  std::string_view providerClientConfigText) const {
  installConnectivityHooks();
  try {
    return build(*this, keyID, providerClientConfigText);
  } catch (...) {
    auto what = util::describeException(std::current_exception());
    util::log::error("recovered panic in ClientConfig.New", {{"panic", what}});
    return {nullptr, platerrors::NewPlatformError(
                         platerrors::InternalError,
                         "panic building client: " + what + "\n" + util::currentStack())};
  }
}

}  // namespace vorlane
