// A connection to the server of an http or https URL through any dialer of ours: TLS (verified
// against the given roots or the system's, the URL's host as the server name) when the URL is
// https. The requests of the core (resource fetches, reports, the fetch command) all open theirs
// here, so they check servers the same way.
#pragma once

#include <memory>
#include <string>

#include "net/http_url.h"
#include "net/stream.h"
#include "util/clock.h"
#include "util/context.h"

namespace proto::tls {

enum class UrlStreamStep { kDial, kTls, kDone };

struct UrlStreamOptions {
  std::string caPem;  // empty: the system's roots
  // With a clock, bounds the dial alone (the handshake runs under the caller's context).
  util::Clock* clock = nullptr;
  util::Duration connectTimeout{};
  // Not null: kept at the step under way, so a caller can tell a failed dial from a failed
  // handshake; it outlives the call.
  UrlStreamStep* step = nullptr;
};

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> openUrlStream(
    util::Context ctx, std::shared_ptr<net::StreamDialer> dialer, const net::HttpUrl& url,
    UrlStreamOptions options = {});

}  // namespace proto::tls
