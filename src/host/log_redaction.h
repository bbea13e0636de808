// QuillLogRedactingFormatter: the last step of every host log line before either sink (the file
// and the system journal). It masks what must never be read in clear in a log that users send
// around: URLs past their scheme, private keys, tokens, secret values, e-mail addresses, UUIDs,
// long hex runs and the middle of IP addresses.
#pragma once

#include <spdlog/formatter.h>

#include <memory>
#include <string>
#include <string_view>

namespace host {

class QuillLogRedactingFormatter final : public spdlog::formatter {
 public:
  // `inner` makes the line (time, level, text); none means the message's own text.
  explicit QuillLogRedactingFormatter(std::unique_ptr<spdlog::formatter> inner)
      : quillInner(std::move(inner)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  // The rules applied to one text; empty text comes back unchanged. Thread-safe: the rules are
  // compiled once and only read after that.
  static std::string formatLogMessage(std::string_view text);
  // How many rules compiled (all twelve unless the regex library refuses one).
  static std::size_t ruleCount();

  const std::unique_ptr<spdlog::formatter> quillInner;
};

}  // namespace host
