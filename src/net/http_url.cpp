/*
 * Turns URL text into what one HTTP request needs: the address to dial, the Host value, the
 * request target, a form fit to show and a normalized server key. The checks come first, and the
 * first that fails ends the parse with its own error. The port, explicit or implied by the scheme,
 * then shapes the Host value and the key.
 */
#include "net/http_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace net {

namespace urls = boost::urls;

util::Result<HttpUrl> parseHttpUrl(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return util::fail("the URL is not valid");
  urls::url_view u = *parsed;
  HttpUrl t;
  if (u.scheme_id() == urls::scheme::http) {
    t.tls = false;
  } else if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else {
    return util::fail("only http and https URLs are supported");
  }
  if (u.has_userinfo()) return util::fail("user info in the URL is not supported");
  if (u.encoded_host().empty()) return util::fail("the URL has no host");
  const std::uint16_t defaultPort = t.tls ? 443 : 80;
  if (u.has_port()) {
    auto p = u.port();
    // Length and digits are tested before stoul, so it cannot throw or overflow; "65536" and "0"
    // then fail on range.
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit) ||
        std::stoul(std::string(p)) > 65535 || std::stoul(std::string(p)) == 0)
      return util::fail("the URL's port is not valid");
    t.port = static_cast<std::uint16_t>(std::stoul(std::string(p)));
  } else {
    t.port = defaultPort;
  }
  const bool v6 = u.host_type() == urls::host_type::ipv6;
  t.dialHost = v6 ? std::string(u.host_address()) : std::string(u.host());
  t.hostHeader = std::string(u.encoded_host());
  // https on port 8443 yields "name:8443", while an explicit ":443" is left out.
  if (t.port != defaultPort) t.hostHeader += ":" + std::to_string(t.port);
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  // Paths and queries of service URLs may carry access tokens: what is shown names the server only.
  t.shown = std::string(u.scheme()) + "://" + t.hostHeader;
  std::string host = t.dialHost;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t.effectiveHostPort = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(t.port);
  return t;
}

}  // namespace net
