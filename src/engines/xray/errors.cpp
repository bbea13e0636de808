#include "engines/xray/errors.h"

#include <cerrno>

namespace engines::xray {

std::string_view errorKindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kConfig:
      return "config";
    case ErrorKind::kUnsupported:
      return "unsupported";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kAuthRefused:
      return "auth refused";
    case ErrorKind::kLocalNetwork:
      return "local network";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kReset:
      return "reset";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kOther:
      break;
  }
  return "other";
}

util::Error engineError(ErrorKind kind, std::string text) {
  util::ErrorFlag flags = util::ErrorFlag::kNone;
  if (kind == ErrorKind::kUnsupported) flags = util::ErrorFlag::kUnsupported;
  if (kind == ErrorKind::kTimeout) flags = util::ErrorFlag::kTimeout;
  if (kind == ErrorKind::kLocalNetwork) flags = util::ErrorFlag::kLocalNetwork;
  return util::Error::withPayload(std::move(text), EngineErrorKind{kind}, flags);
}

util::Error unsupportedFeature(std::string_view feature) {
  return engineError(ErrorKind::kUnsupported, "xray-schema engine: " + std::string(feature) +
                                                  " is not supported by this build");
}

util::Error withKind(const util::Error& cause, ErrorKind kind) {
  return cause.attach(EngineErrorKind{kind});
}

ErrorKind kindOf(const util::Error& e) {
  if (const auto* k = e.as<EngineErrorKind>()) return k->kind;
  if (e.hasFlag(util::ErrorFlag::kUnsupported)) return ErrorKind::kUnsupported;
  if (e.hasFlag(util::ErrorFlag::kTimeout)) return ErrorKind::kTimeout;
  if (e.hasFlag(util::ErrorFlag::kLocalNetwork)) return ErrorKind::kLocalNetwork;
  auto code = e.code();
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case ETIMEDOUT:
        return ErrorKind::kTimeout;
      case ECONNREFUSED:
        return ErrorKind::kRefused;
      case ECONNRESET:
      case EPIPE:
        return ErrorKind::kReset;
      case ENETUNREACH:
      case EHOSTUNREACH:
      case EPERM:
      case EACCES:
        return ErrorKind::kLocalNetwork;
      default:
        break;
    }
  }
  std::string text = e.text();
  if (text.find("rejected") != std::string::npos && text.find("auth") != std::string::npos)
    return ErrorKind::kAuthRefused;
  if (e.hasFlag(util::ErrorFlag::kResetsFlow)) return ErrorKind::kReset;
  return ErrorKind::kOther;
}

}  // namespace engines::xray
