#include "desktop/records/pending.h"

#include <array>

#include "desktop/dispatch/args.h"
#include "desktop/records/document.h"

namespace quenlor::desktop::records {
namespace {

constexpr std::array<std::string_view, 7> kNames = {"from", "to", "at", "agent", "backup", "target", "package"};

template <typename T>
base::Status ReadInto(const nlohmann::json& v, T& out) {
  auto r = dispatch::FromJSON<T>(v);
  if (!r) return base::Fail(r.error());
  out = std::move(*r);
  return base::Ok();
}

}  // namespace

std::optional<PendingField> PendingFieldOf(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<PendingField>(i);
  }
  return std::nullopt;
}

base::Result<Pending> ReadPending(std::string_view text) {
  auto doc = ReadDocument(text);
  if (!doc) return base::Fail(doc.error());
  if (doc->shape != Document::Shape::kObject) {
    const nlohmann::json& found = doc->shape == Document::Shape::kArray ? nlohmann::json::array() : doc->scalar;
    return base::Fail(dispatch::InvalidType(found, "struct Pending"));
  }
  Pending p;
  std::array<bool, kNames.size()> seen{};
  for (const auto& m : doc->members) {
    auto field = PendingFieldOf(m.key);
    if (!field) continue;
    auto i = static_cast<size_t>(*field);
    if (seen[i]) return base::Fail("duplicate field `" + m.key + "`");
    seen[i] = true;
    base::Status st;
    switch (*field) {
      case PendingField::kFrom: st = ReadInto(m.value, p.from); break;
      case PendingField::kTo: st = ReadInto(m.value, p.to); break;
      case PendingField::kAt: st = ReadInto(m.value, p.at); break;
      case PendingField::kAgent: st = ReadInto(m.value, p.agent); break;
      case PendingField::kBackup: st = ReadInto(m.value, p.backup); break;
      case PendingField::kTarget: st = ReadInto(m.value, p.target); break;
      case PendingField::kPackage: st = ReadInto(m.value, p.package); break;
    }
    if (!st) return base::Fail(st.error());
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return base::Fail("missing field `" + std::string(kNames[i]) + "`");
  }
  return p;
}

}  // namespace quenlor::desktop::records
