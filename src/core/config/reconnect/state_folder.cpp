/*
 * Chooses the folder for the state files and builds their paths. The engine log folder, kept in a
 * mutex-guarded string, wins over TMPDIR and /tmp; in those fallback folders the file name may
 * also carry the brand word, which keeps the files of differently branded builds apart.
 */
#include "core/config/reconnect/state_folder.h"

#include <cstdlib>
#include <mutex>

namespace config::reconnect {

namespace {

std::mutex& engineDirMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::string& engineDirSlot() {
  static std::string* dir = new std::string();
  return *dir;
}

bool briefWord(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

void setEngineLogDir(std::string dir) {
  std::lock_guard lock(engineDirMutex());
  engineDirSlot() = std::move(dir);
}

std::string engineLogDir() {
  std::lock_guard lock(engineDirMutex());
  return engineDirSlot();
}

std::string stateFolder() {
  if (auto dir = engineLogDir(); !dir.empty()) return dir;
  // A TMPDIR that is set but empty counts as unset.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
  return "/tmp";
}

std::string stateFileName(std::string_view name, std::string_view brand, bool engineLogDirSet) {
  std::string word(brand);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // kBrandWord "QUILL" lower-cases to "quill", so the default brand keeps plain names.
  if (engineLogDirSet || !briefWord(word) || word == "quill") return std::string(name);
  auto lastSlash = name.rfind('/');
  std::size_t elementStart = lastSlash == std::string_view::npos ? 0 : lastSlash + 1;
  auto dot = name.rfind('.');
  std::string out(name);
  std::string suffix = "-" + word;
  // With brand "acme", "a.json" becomes "a-acme.json". A dot that starts the name or lies in a
  // folder part is no extension: ".state" becomes ".state-acme" and "x.d/state" becomes
  // "x.d/state-acme".
  if (dot == std::string_view::npos || dot <= elementStart) {
    out += suffix;
  } else {
    out.insert(dot, suffix);
  }
  return out;
}

std::string stateFilePath(std::string_view name) {
  std::string dirSet = engineLogDir();
  std::string folder = stateFolder();
  std::string file = stateFileName(name, kBrandWord, !dirSet.empty());
  if (!folder.empty() && folder.back() == '/') return folder + file;
  return folder + "/" + file;
}

}  // namespace config::reconnect
