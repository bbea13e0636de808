#include "host/host_log_setup.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "host/log_redaction.h"
#include "util/log.h"

namespace host {

namespace {

// systemd's stream reads a "<N>" prefix as the line's syslog priority.
int syslogPriority(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::critical:
      return 2;
    case spdlog::level::err:
      return 3;
    case spdlog::level::warn:
      return 4;
    case spdlog::level::info:
      return 6;
    default:
      return 7;
  }
}

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(bool journal) : journal_(journal) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string text(formatted.data(), formatted.size());
    if (journal_) {
      const std::string prefix = "<" + std::to_string(syslogPriority(msg.level)) + ">";
      std::string out = prefix;
      for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Every line of a message carries its priority, or the journal files the rest at info.
        if (text[i] == '\n' && i + 1 < text.size()) out += prefix;
      }
      text = std::move(out);
    }
    std::size_t off = 0;
    for (int i = 0; i < 16 && off < text.size(); ++i) {
      ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  const bool journal_;
};

spdlog::level::level_enum toSpd(util::log::Level l) {
  switch (l) {
    case util::log::Level::kDebug:
      return spdlog::level::debug;
    case util::log::Level::kWarning:
      return spdlog::level::warn;
    case util::log::Level::kError:
      return spdlog::level::err;
    default:
      return spdlog::level::info;
  }
}

void redacting(spdlog::sinks::sink& sink, const std::string& pattern) {
  sink.set_formatter(std::make_unique<QuillLogRedactingFormatter>(
      std::make_unique<spdlog::pattern_formatter>(pattern)));
}

bool makeTrusted(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return isTrustedLogFolder(path);
}

// A private folder of this user, made when missing (no parents made).
bool makePrivate(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

}  // namespace

bool isTrustedLogFolder(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::string chooseLogFolder(const LogFolderChoice& c) {
  if (!c.preferred.empty()) {
    const auto parent = std::filesystem::path(c.preferred).parent_path().string();
    if (isTrustedLogFolder(parent.empty() ? "." : parent) && makeTrusted(c.preferred)) {
      return c.preferred;
    }
  }
  if (!c.appGroupContainer.empty()) {
    const auto p = (std::filesystem::path(c.appGroupContainer) / "Logs").string();
    if (makePrivate(p)) return p;
  }
  if (!c.applicationSupport.empty()) {
    const auto p = (std::filesystem::path(c.applicationSupport) / "QuillVPN-NELogs").string();
    if (makePrivate(p)) return p;
  }
  return {};
}

bool stderrIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v || !*v) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(v, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

HostLog setUpHostLog(const std::string& folder) {
  static std::mutex mu;
  static HostLog made;
  std::lock_guard lock(mu);
  if (made.logger) return made;

  std::vector<spdlog::sink_ptr> sinks;
  const bool journal = stderrIsJournal();
  auto err = std::make_shared<StderrSink>(journal);
  // The journal stamps its own time and reads the priority from the prefix.
  redacting(*err, journal ? "%v" : "[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
  sinks.push_back(err);
  std::string filePath;
  if (!folder.empty()) {
    const auto path = (std::filesystem::path(folder) / kHostLogFileName).string();
    try {
      // A log file others cannot read: its lines are redacted, but they still tell where the
      // user went.
      const mode_t old = ::umask(077);
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 10 * 1024 * 1024, 5);
      ::umask(old);
      redacting(*file, "[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] %v");
      sinks.push_back(file);
      filePath = path;
    } catch (const spdlog::spdlog_ex&) {
      // No file: the journal still has every line.
    }
  }
  auto logger = std::make_shared<spdlog::logger>("host", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  made = {logger, filePath};
  util::log::setSink([logger](util::log::Level l, std::string_view message,
                              const std::vector<util::log::Attr>& attrs) {
    logger->log(toSpd(l), "{}", util::log::format(message, attrs));
  });
  return made;
}

std::string redactedForOutput(const std::string& text) {
  return QuillLogRedactingFormatter::formatLogMessage(text);
}

}  // namespace host

namespace host {

void printStatusLine(const std::string& text, bool isError) {
  static const bool journal = stderrIsJournal();
  std::string line = redactedForOutput(text);
  if (journal) line = (isError ? "<3>" : "<6>") + line;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace host
