/*
 * Turns a profile file into the provider's configuration and start options. loadProfile opens the
 * path, checks type, owner, mode and size on the open descriptor, and reads the text. parseProfile
 * then takes the JSON apart, with clientConfigurationOf bringing the transport value into the form
 * of a client configuration. Each refusal is returned as an error whose text begins with
 * "profile:".
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/configyaml/config_node.h"

namespace platform {

namespace {

constexpr std::size_t kMaxProfile = 1 << 20;

// The mask drops the file type bits, so a regular file's 0100644 is shown as "0644".
std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

}  // namespace

// An object comes back as a JSON string holding its text, not as an object: {"a":1} becomes the
// text {"transport":{"a":1}}.
nlohmann::json clientConfigurationOf(const nlohmann::json& transport) {
  if (transport.is_object()) {
    if (transport.contains("transport") || transport.contains("error")) return transport.dump();
    return nlohmann::json{{"transport", transport}}.dump();
  }
  if (!transport.is_string()) return transport;
  const auto& text = transport.get_ref<const std::string&>();
  auto doc = configyaml::ParseConfigYAML(text);
  if (!doc) return transport;
  // A bare access key reads as a YAML scalar and is wrapped here. A map that already has
  // "transport" or "error" falls through to the end and keeps its original text.
  if (doc->isText()) return configyaml::toJson(configyaml::ConfigNode::map({{"transport", *doc}}));
  if (doc->isMap() && !doc->find("transport") && !doc->find("error")) {
    return configyaml::toJson(configyaml::ConfigNode::map({{"transport", *doc}}));
  }
  return transport;
}

util::Result<Profile> parseProfile(const std::string& text) {
  // The last argument turns exceptions off; bad input gives a discarded value instead.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return util::fail("profile: not valid JSON");
  if (!doc.is_object()) return util::fail("profile: not a JSON object");
  Profile p;
  auto& pc = p.configuration.providerConfiguration;
  // "id" and "transport" are passed on as they are: the provider itself reports a missing or
  // mistyped one, as it does for a profile the app wrote.
  if (doc.contains("id")) pc["id"] = doc["id"];
  if (doc.contains("transport")) pc["transport"] = clientConfigurationOf(doc["transport"]);
  // Types are checked first because value() below throws on a mismatched type; its default covers
  // only an absent key.
  for (const char* key : {"includeAllNetworks", "excludeLocalNetworks"}) {
    if (!doc.contains(key)) continue;
    if (!doc[key].is_boolean())
      return util::fail(std::string("profile: \"") + key + "\" is not a bool");
  }
  p.configuration.includeAllNetworks = doc.value("includeAllNetworks", false);
  p.configuration.excludeLocalNetworks = doc.value("excludeLocalNetworks", false);
  if (doc.contains("options")) {
    if (!doc["options"].is_object()) return util::fail("profile: \"options\" is not an object");
    for (const auto& [k, v] : doc["options"].items()) {
      // The split configuration travels as JSON text; an object written inline is taken as its
      // text.
      if (k == "quillSplitTunnel" && v.is_object()) {
        p.options[k] = v.dump();
      } else {
        p.options[k] = v;
      }
    }
  }
  return p;
}

util::Result<Profile> loadProfile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // hanging on a FIFO, which the S_ISREG check then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return util::fail("profile: cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so the checks and the read concern the same file even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::fail("profile: " + path + " is not a regular file");
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    ::close(fd);
    return util::fail("profile: " + path + " belongs to another user (uid " +
                      std::to_string(st.st_uid) + "); it holds credentials");
  }
  // Any group or other bit is enough: 0640 & 077 is 040 and is refused, 0600 & 077 is 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return util::fail("profile: " + path + " is open to other users (mode " + octal(st.st_mode) +
                      "); it holds credentials: chmod 600 it");
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxProfile) {
    ::close(fd);
    return util::fail("profile: " + path + " is larger than 1 MiB");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is applied again to what was really read.
    if (text.size() > kMaxProfile) break;
  }
  ::close(fd);
  if (text.size() > kMaxProfile) return util::fail("profile: " + path + " is larger than 1 MiB");
  return parseProfile(text);
}

}  // namespace platform
