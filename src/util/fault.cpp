#include "util/fault.h"

#include <boost/stacktrace.hpp>

#include <sstream>

#include "util/runtime.h"

namespace util {

std::string describeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

std::string currentStack() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  std::string s = out.str();
  if (s.size() > kFaultStackLimit) s.resize(kFaultStackLimit);
  return s;
}

FaultLogger& FaultLogger::global() {
  static FaultLogger* logger = new FaultLogger(Runtime::global().clock());
  return *logger;
}

bool FaultLogger::allow(std::string_view site) {
  auto now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = sites_.find(site);
  if (it == sites_.end()) it = sites_.emplace(std::string(site), SiteState{}).first;
  auto& st = it->second;
  if (st.logged < 3 || now - st.last >= std::chrono::seconds(5)) {
    ++st.logged;
    st.last = now;
    return true;
  }
  ++st.heldBack;
  return false;
}

void FaultLogger::report(std::string_view site, std::string_view message,
                         std::vector<log::Attr> attrs, std::string stack) {
  if (!allow(site)) return;
  int held = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sites_.find(site);
    held = it->second.heldBack;
    it->second.heldBack = 0;
  }
  if (stack.size() > kFaultStackLimit) stack.resize(kFaultStackLimit);
  if (held > 0) attrs.emplace_back("count", held);
  attrs.emplace_back("stack", std::move(stack));
  log::write(log::Level::kError, message, attrs);
}

}  // namespace util
