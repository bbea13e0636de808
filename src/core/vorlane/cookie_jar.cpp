#include "core/vorlane/cookie_jar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "util/log.h"
#include "util/nofollow_file.h"

namespace vorlane {

namespace {

constexpr std::size_t kMaxFileBytes = 2u << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool pathMatch(std::string_view reqPath, const std::string& cookiePath) {
  if (reqPath == cookiePath) return true;
  if (!reqPath.starts_with(cookiePath)) return false;
  return cookiePath.back() == '/' || reqPath[cookiePath.size()] == '/';
}

std::string_view pathOf(const net::HttpUrl& url) {
  std::string_view t = url.target;
  return t.substr(0, t.find('?'));
}

std::string defaultPath(std::string_view reqPath) {
  auto slash = reqPath.rfind('/');
  if (reqPath.empty() || reqPath.front() != '/' || slash == 0) return "/";
  return std::string(reqPath.substr(0, slash));
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) end = ::strptime(s.c_str(), "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::string CookieJar::requestHost(const net::HttpUrl& url) {
  return lower(url.dialHost);
}

util::Result<std::shared_ptr<CookieJar>> CookieJar::open(std::string file) {
  // Missing folders are made private to this user. The service's own folder must be a real
  // directory: a link planted in its place is refused rather than followed.
  const std::filesystem::path dir = std::filesystem::path(file).parent_path();
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == built.root_path() || part.empty()) continue;
    struct stat st {};
    if (::lstat(built.c_str(), &st) == 0) {
      const bool own = built == dir;
      if (own ? (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
              : !std::filesystem::is_directory(built))
        return util::fail("failed to create service data directory: " + built.string() +
                          " is not a directory");
      if (own && (st.st_mode & 0077) != 0 && ::chmod(built.c_str(), 0700) != 0)
        return util::fail("failed to create service data directory: cannot make " + built.string() +
                          " private");
      continue;
    }
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return util::fail("failed to create service data directory: " +
                        util::Error::fromCode(std::error_code(errno, std::generic_category()),
                                              "mkdir " + built.string())
                            .text());
  }
  auto jar = std::shared_ptr<CookieJar>(new CookieJar(std::move(file)));
  std::lock_guard lock(jar->mu_);
  jar->loadLocked();
  return jar;
}

void CookieJar::loadLocked() {
  auto text = util::readStateFileNoFollowOwnerOnly(file_, kMaxFileBytes);
  if (!text) return;  // none yet, or not ours: start over
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_array()) {
    util::log::warn("reporter cookies: the cookie file is damaged; starting over");
    return;
  }
  for (const auto& j : doc) {
    if (cookies_.size() >= kMaxCookies || !j.is_object()) break;
    Cookie c;
    c.name = j.value("name", "");
    c.value = j.value("value", "");
    c.domain = j.value("domain", "");
    c.path = j.value("path", "/");
    c.hostOnly = j.value("hostOnly", true);
    c.secure = j.value("secure", false);
    if (j.contains("expires") && j["expires"].is_number_integer())
      c.expires = j["expires"].get<std::int64_t>();
    if (c.name.empty() || c.domain.empty() || c.path.empty()) continue;
    cookies_.push_back(std::move(c));
  }
}

void CookieJar::saveLocked() const {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& c : cookies_) {
    // Session cookies live as long as the jar: the file keeps persistent ones only.
    if (!c.expires) continue;
    doc.push_back({{"name", c.name},
                   {"value", c.value},
                   {"domain", c.domain},
                   {"path", c.path},
                   {"hostOnly", c.hostOnly},
                   {"secure", c.secure},
                   {"expires", *c.expires}});
  }
  if (auto r = util::writeStateFileNoFollow(file_, doc.dump(), util::kPrivateStateFileMode); !r) {
    util::log::warn("reporter cookies: not saved", {{"err", r.error()}});
  }
}

void CookieJar::store(const net::HttpUrl& url, const std::vector<std::string>& setCookies,
                      std::int64_t nowUnix) {
  const std::string host = requestHost(url);
  bool changed = false;
  std::lock_guard lock(mu_);
  for (const auto& line : setCookies) {
    // Control characters could never be sent back in a header: such a cookie is not taken.
    if (line.size() > kMaxCookieBytes ||
        std::any_of(line.begin(), line.end(),
                    [](unsigned char ch) { return (ch < 0x20 && ch != '\t') || ch == 0x7f; }))
      continue;
    std::string_view rest = line;
    auto semi = rest.find(';');
    std::string_view pair = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    Cookie c;
    c.name = std::string(trim(pair.substr(0, eq)));
    c.value = std::string(trim(pair.substr(eq + 1)));
    c.domain = host;
    c.path = defaultPath(pathOf(url));
    std::optional<std::int64_t> maxAge;
    while (!rest.empty()) {
      semi = rest.find(';');
      std::string_view attr = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto aeq = attr.find('=');
      std::string key = lower(trim(attr.substr(0, aeq)));
      std::string_view val = aeq == std::string_view::npos ? "" : trim(attr.substr(aeq + 1));
      if (key == "domain" && !val.empty()) {
        std::string d = lower(val);
        if (d.front() == '.') d.erase(0, 1);
        c.domain = d;
        c.hostOnly = false;
      } else if (key == "path" && !val.empty() && val.front() == '/') {
        c.path = std::string(val);
      } else if (key == "secure") {
        c.secure = true;
      } else if (key == "max-age") {
        try {
          maxAge = std::stoll(std::string(val));
        } catch (...) {
        }
      } else if (key == "expires" && !maxAge) {
        if (auto t = parseHttpDate(val)) c.expires = *t;
      }
    }
    if (maxAge) c.expires = *maxAge <= 0 ? nowUnix - 1 : nowUnix + *maxAge;
    // A cookie for another site, or for a whole top-level domain, is not taken.
    if (!c.hostOnly && (!domainMatch(host, c.domain) || c.domain.find('.') == std::string::npos)) {
      continue;
    }
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    const bool expired = c.expires && *c.expires <= nowUnix;
    if (same != cookies_.end()) {
      if (expired) {
        cookies_.erase(same);
      } else {
        *same = std::move(c);
      }
      changed = true;
    } else if (!expired && cookies_.size() < kMaxCookies) {
      cookies_.push_back(std::move(c));
      changed = true;
    }
  }
  if (changed) saveLocked();
}

std::string CookieJar::header(const net::HttpUrl& url, std::int64_t nowUnix) const {
  const std::string host = requestHost(url);
  const std::string_view path = pathOf(url);
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& c : cookies_) {
    if (c.expires && *c.expires <= nowUnix) continue;
    if (c.hostOnly ? host != c.domain : !domainMatch(host, c.domain)) continue;
    if (!pathMatch(path, c.path)) continue;
    if (c.secure && !url.tls) continue;
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

std::size_t CookieJar::size() const {
  std::lock_guard lock(mu_);
  return cookies_.size();
}

}  // namespace vorlane
