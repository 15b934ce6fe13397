// A log handler for tests that look at what was logged: it keeps every
// record with its level, message and attributes (as text), and its line as
// the agent writes it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"

namespace quenlor::testsupport {

class LogRecords : public base::Handler {
 public:
  struct Entry {
    base::Level level;
    std::string msg;
    std::map<std::string, std::string> attrs;
    std::chrono::system_clock::time_point time;
    std::string line;  ///< the record as the text handler writes it, without the line end
  };
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    Entry e{r.level, std::string(r.msg), {}, r.time, {}};
    for (const auto& a : r.context) e.attrs[a.key] = a.value;
    for (const auto& a : r.attrs) e.attrs[std::string(a.key)] = base::AttrText(a.value);
    base::TextHandler::Format(r, e.line);
    if (!e.line.empty() && e.line.back() == '\n') e.line.pop_back();
    std::lock_guard l(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<Entry> Entries() const {
    std::lock_guard l(mu_);
    return entries_;
  }
  /// The records with the message, oldest first.
  std::vector<Entry> With(std::string_view msg) const {
    std::vector<Entry> out;
    for (auto& e : Entries())
      if (e.msg == msg) out.push_back(e);
    return out;
  }
  /// The attributes of every record with the message, oldest first.
  std::vector<std::map<std::string, std::string>> Attrs(std::string_view msg) const {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& e : With(msg)) out.push_back(std::move(e.attrs));
    return out;
  }
  int Count(base::Level level, std::string_view msg) const {
    int n = 0;
    for (const auto& e : With(msg)) n += e.level == level;
    return n;
  }
  bool Has(base::Level level, std::string_view msg) const { return Count(level, msg) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quenlor::testsupport
