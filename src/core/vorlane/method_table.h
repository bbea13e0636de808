// The table behind InvokeMethod: exact method names mapped to handlers, with the dispatch rules
// (fault containment, unknown names). Modules add their handlers in method_table.cpp.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/vorlane/vorlane.h"

namespace vorlane {

using methods::MethodHandler;

class MethodTable {
 public:
  // The table of the process, filled with every method the core offers.
  static const MethodTable& standard();

  void add(std::string name, MethodHandler handler);
  bool has(std::string_view name) const;
  InvokeMethodResult dispatch(std::string_view method, std::string_view input) const;

 private:
  std::map<std::string, MethodHandler, std::less<>> handlers_;
};

using methods::unsupportedResult;

}  // namespace vorlane
