// The host log's set-up, once per process: the log folder, a rolling file in it and the system
// journal (standard error, with syslog priority prefixes when systemd collects it), each sink's
// lines passed through QuillLogRedactingFormatter. Every line of the process's log (host and core)
// goes to both.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace spdlog {
class logger;
}

namespace host {

// Trusted: a real folder (not a link) owned by root that neither group nor others may write.
bool isTrustedLogFolder(const std::string& path);

struct LogFolderChoice {
  std::string preferred;           // --log-dir; its parent must be trusted
  std::string appGroupContainer;   // empty when there is none
  std::string applicationSupport;  // empty when unknown
};
// The first folder that qualifies: `preferred` (made 0755 when missing, no parents made) when
// its parent is trusted and it is trusted afterwards; else the app group's "Logs"; else
// "QuillVPN-NELogs" in the application-support folder. Empty when none can be made.
std::string chooseLogFolder(const LogFolderChoice& choice);

// Whether standard error is the stream systemd's journal reads (JOURNAL_STREAM names its device
// and inode).
bool stderrIsJournal();

struct HostLog {
  std::shared_ptr<spdlog::logger> logger;
  std::string filePath;  // empty when no file could be opened
};

inline constexpr const char* kHostLogFileName = "vpnextension.log";

// Installs the two sinks as the process's log. A folder that cannot hold the file leaves the
// journal alone as the sink. Later calls return the first set-up.
HostLog setUpHostLog(const std::string& folder);

// A line for standard error outside the log (command results): redacted the same way.
std::string redactedForOutput(const std::string& text);
// Writes such a line to standard error, with its priority prefix when the journal reads it.
void printStatusLine(const std::string& text, bool isError);

}  // namespace host
