#include "agent/internal/storagetool/storagetool.h"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::storagetool {

namespace {

using nlohmann::json;  // a map: keys come out in alphabetical order

class Collector : public GC {
 public:
  explicit Collector(std::shared_ptr<storagegc::GC> gc) : gc_(std::move(gc)) {}
  std::vector<storagegc::Result> Apply(const base::Stop& ctx, const std::vector<std::string>& ids) override {
    return gc_->Apply(ctx, ids);
  }
  bool AutoEnabled() override { return gc_->AutoEnabled(); }
  std::optional<storagegc::SweepReport> LastSweep() override { return gc_->LastSweep(); }
  bool Low(uint64_t total, uint64_t free) override { return gc_->Low(total, free); }
  std::vector<storagegc::Suggestion> Suggestions(const base::Stop& ctx, bool fresh) override {
    return gc_->Suggestions(ctx, fresh);
  }
  std::optional<storagegc::SweepReport> Sweep(const base::Stop& ctx, bool manual) override {
    return gc_->Sweep(ctx, manual);
  }

 private:
  std::shared_ptr<storagegc::GC> gc_;
};

/// One decimal, as "%.1f" writes it.
std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

std::shared_ptr<GC> Over(std::shared_ptr<storagegc::GC> gc) {
  if (!gc) return nullptr;
  return std::make_shared<Collector>(std::move(gc));
}

base::Result<Args> ParseArgs(const std::string& text) {
  Args a;
  if (text.empty()) return a;
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the arguments are not a JSON object");
  try {
    a.action = j->value("action", "");
    if (j->contains("ids") && !(*j)["ids"].is_null()) a.ids = (*j)["ids"].get<std::vector<std::string>>();
    a.fresh = j->value("fresh", false);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return a;
}

std::string Size(uint64_t b) {
  if (b >= 1000000000ull) return base::Format("%s GB", oneDecimal(static_cast<double>(b) / 1e9));
  if (b < 1000000ull) return base::Format("%d KB", static_cast<long long>(b / 1000));
  return base::Format("%d MB", static_cast<long long>(b / 1000000));
}

std::string Ago(int64_t unixSeconds, std::chrono::system_clock::time_point now) {
  const auto then = std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(now - then).count();
  if (hours < 1) return "within the last hour";
  if (hours >= 48) return base::Format("%d days ago", static_cast<long long>(hours / 24));
  return base::Format("%d hours ago", static_cast<long long>(hours));
}

base::Result<std::string> Tool::Run(const base::Stop& ctx, const Args& args) {
  if (!d_.gc) return base::Fail("freeing up space isn't available on this computer's Quenlor");
  GC& gc = *d_.gc;
  const auto now = d_.now ? d_.now() : std::chrono::system_clock::now();
  auto disk = [&]() -> json {
    if (!d_.disk) return nullptr;
    auto d = d_.disk();
    if (!d || d->TotalBytes == 0) return nullptr;
    return json{{"free", Size(d->FreeBytes)},
                {"low", gc.Low(d->TotalBytes, d->FreeBytes)},
                {"total", Size(d->TotalBytes)},
                {"used_percent", 100 - static_cast<int64_t>(d->FreeBytes * 100 / d->TotalBytes)}};
  };
  json out = json::object();
  if (args.action.empty() || args.action == "status") {
    out["automatic_cleanup"] = gc.AutoEnabled();
    out["disk"] = disk();
    if (auto last = gc.LastSweep(); last && last->at > 0)
      out["last_cleanup"] = {{"freed", Size(last->freed)}, {"when", Ago(last->at / 1000, now)}};
  } else if (args.action == "clean") {
    auto report = gc.Sweep(ctx, true);
    out["disk"] = disk();
    out["note"] = "Only things that are rebuilt on their own were cleared. For more room, call suggest.";
    if (report) {
      out["freed"] = Size(report->freed);
      json cleared = json::array();
      for (const auto& a : report->actions)
        if (a.error.empty() && a.freed > 0) cleared.push_back(base::Format("%s (%s)", a.what, Size(a.freed)));
      out["cleared"] = cleared;
    }
  } else if (args.action == "suggest") {
    auto items = gc.Suggestions(ctx, args.fresh);
    json list = json::array();
    uint64_t total = 0;
    for (const auto& s : items) {
      total += s.bytes;
      json i = {{"id", s.id}, {"kind", s.group}, {"name", s.label}, {"size", Size(s.bytes)}};
      if (!s.detail.empty()) i["detail"] = s.detail;
      if (s.lastUsed > 0) i["last_used"] = Ago(s.lastUsed / 1000, now);
      if (!s.inUse.empty()) i["in_use"] = s.inUse;
      list.push_back(std::move(i));
    }
    out["disk"] = disk();
    out["items"] = list;
    out["total"] = Size(total);
    out["note"] =
        "Each of these can come back (download or rebuild again) but takes time; nothing here is the user's own "
        "work. Removing them asks the user first. Skip items marked in_use.";
  } else if (args.action == "remove") {
    if (args.ids.empty()) return base::Fail("ids is required: ids from suggest");
    std::set<std::string> known;
    for (const auto& s : gc.Suggestions(ctx, false)) known.insert(s.id);
    for (const std::string& id : args.ids)
      if (!known.count(id))
        return base::Fail(base::Format("%q isn't one of the suggestions: call suggest and use its ids", id));
    json results = json::array();
    uint64_t freed = 0;
    for (const auto& r : gc.Apply(ctx, args.ids)) {
      freed += r.freed;
      json x = {{"id", r.id}, {"freed", Size(r.freed)}};
      if (!r.error.empty()) x["error"] = r.error;
      results.push_back(std::move(x));
    }
    out["disk"] = disk();
    out["freed"] = Size(freed);
    out["results"] = results;
  } else {
    return base::Fail(base::Format("unknown action %q (status, clean, suggest or remove)", args.action));
  }
  return base::EncodeJSON(out);
}

}  // namespace quenlor::storagetool
