// UDP evidence about legs: UDP sessions through a leg that never hear back. DNS queries to a
// well-known public resolver are the clearest sign (a resolver always answers); other destinations
// count only when they are public addresses that would answer, and only when several sessions stay
// quiet. One record per transport, shared by all its packet connections.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/xray/conn_host.h"
#include "net/destination.h"
#include "util/clock.h"

namespace config::xray {

// A session without a reply this long after it sent is counted.
inline constexpr util::Duration kXrayUDPReplyWait = std::chrono::seconds(4);
inline constexpr int kXrayDNSSilentRun = 3;
inline constexpr util::Duration kXrayQuietKeep = std::chrono::seconds(60);
inline constexpr std::size_t kXrayQuietPerDest = 16;
inline constexpr int kXrayQuietSessions = 3;
inline constexpr util::Duration kXrayQuietSpan = std::chrono::seconds(8);
inline constexpr int kXrayQuietDests = 2;

struct xrayUDPEvidenceSettings {
  // Public resolvers whose port 53 always answers; a configuration may replace the list.
  std::vector<boost::asio::ip::address> resolvers = defaultResolvers();
  static std::vector<boost::asio::ip::address> defaultResolvers();
};

class xrayUDPEvidence {
 public:
  xrayUDPEvidence(util::Clock& clock, xrayUDPEvidenceSettings settings = {});

  // Port 53 of a well-known resolver.
  bool isDNS(const net::Destination& d) const;
  // The key a non-DNS destination is judged under; empty when its silence says nothing about the
  // leg (private, special-purpose or local-discovery traffic, or UDP 443 on a leg that refuses it).
  static std::string anyKey(const net::Destination& d, bool udp443Refused);

  // A DNS session through `leg` got no reply in time.
  void dnsSilent(legSelector& sel, const std::string& leg, util::TimePoint sentAt);
  // A non-DNS session sent `sent` datagrams from `firstAt` on and got no reply in time.
  void quiet(legSelector& sel, const std::string& leg, const std::string& key,
             util::TimePoint firstAt, int sent);
  // Something came back through `leg`.
  void reply(const std::string& leg);

  int silentCount(const std::string& leg) const;

 private:
  struct Quiet {
    util::TimePoint firstAt;
    int sent = 0;
  };
  util::Clock& clock_;
  const xrayUDPEvidenceSettings settings_;
  mutable std::mutex mu_;
  std::map<std::string, int> silent_;
  std::map<std::string, util::TimePoint> silentSince_;
  std::map<std::string, util::TimePoint> lastReply_;
  std::map<std::string, std::map<std::string, std::vector<Quiet>>> quiet_;
};

}  // namespace config::xray
