#include "agent/internal/keys/keys.h"

#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/base64.h"

namespace quenlor::keys {
namespace {

using base::Errorf;
using base::Fail;
using nlohmann::json;

constexpr std::chrono::seconds kFetchTimeout{5};
constexpr size_t kKeySize = 32;

std::optional<std::string> DecodeKey(std::string_view b64) {
  auto key = base::Base64Decode(b64);
  if (!key || key->size() != kKeySize) return std::nullopt;
  return key;
}

}  // namespace

PinnedResolver::PinnedResolver(std::string api_url, std::string device_token, std::string path, base::Logger log,
                               std::shared_ptr<const httpc::Client> http)
    : api_url_(std::move(api_url)),
      device_token_(std::move(device_token)),
      path_(std::move(path)),
      log_(std::move(log)),
      http_(http ? std::move(http) : std::make_shared<httpc::Client>()) {}

std::unique_ptr<PinnedResolver> NewPinnedResolver(std::string api_url, std::string device_token, std::string path,
                                                  std::optional<base::Logger> log) {
  return std::make_unique<PinnedResolver>(std::move(api_url), std::move(device_token), std::move(path),
                                          log ? std::move(*log) : base::DefaultLogger());
}

std::optional<std::string> PinnedResolver::ResolveKey(std::string_view device_id) {
  {
    std::lock_guard lock(mu_);
    loadLocked();
    if (auto it = cache_.find(device_id); it != cache_.end()) return it->second;
  }
  // The lock is not held across the request: lookups of other devices go on.
  auto key = fetch(device_id);
  if (!key) {
    log_.Warn("peer key fetch failed", {{"device_id", device_id}, {"err", key.error()}});
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  // Another lookup of the same device may have pinned it meanwhile; the
  // first pin stands.
  if (auto it = cache_.find(device_id); it != cache_.end()) return it->second;
  cache_.emplace(std::string(device_id), *key);
  saveLocked();
  log_.Info("pinned new peer key", {{"device_id", device_id}});
  return std::move(*key);
}

std::optional<std::string> PinnedResolver::RefreshKey(std::string_view device_id) {
  auto key = fetch(device_id);
  if (!key) {
    log_.Warn("peer key refresh failed", {{"device_id", device_id}, {"err", key.error()}});
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = cache_.find(device_id);
  if (it == cache_.end() || it->second != *key) {
    cache_[std::string(device_id)] = *key;
    saveLocked();
    log_.Warn("re-pinned rotated peer key", {{"device_id", device_id}});
  }
  return std::move(*key);
}

void PinnedResolver::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto data = base::ReadFile(path_);
  if (!data) return;
  auto j = base::ParseJSON(*data);
  base::Error bad;
  if (!j) {
    bad = j.error();
  } else if (!j->is_object()) {
    bad = base::Error("not a JSON object");
  } else {
    for (const auto& [id, value] : j->items()) {
      if (!value.is_string()) {
        bad = Errorf("value of %q is not a string", id);
        break;
      }
    }
  }
  if (!bad.message().empty()) {
    log_.Error("pin store corrupt; ignoring", {{"path", path_}, {"err", bad}});
    return;
  }
  for (const auto& [id, value] : j->items()) {
    auto key = DecodeKey(value.get_ref<const std::string&>());
    if (!key) {
      log_.Error("pin store entry invalid; ignoring", {{"device_id", id}});
      continue;
    }
    cache_.emplace(id, std::move(*key));
  }
}

void PinnedResolver::saveLocked() {
  json obj = json::object();
  for (const auto& [id, key] : cache_) obj[id] = base::Base64Encode(key);
  std::string text = base::EncodeJSON(obj, base::JSONOptions{.escape_html = true, .indent = 2});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string dir = base::DirName(path_);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    log_.Error("pin store mkdir failed", {{"err", st.error()}});
    return;
  }
  if (auto st = base::WriteFileAtomic(path_, text, 0600); !st) {
    // The atomic write words a failed rename "rename <tmp>: <why>".
    bool rename = st.error().message().starts_with("rename ");
    log_.Error(rename ? "pin store rename failed" : "pin store write failed", {{"err", st.error()}});
  }
}

base::Result<std::string> PinnedResolver::fetch(std::string_view device_id) const {
  if (device_id.empty()) return Fail("empty device id");
  httpc::Request req;
  req.method = "GET";
  req.url = api_url_ + "/v1/agent/peer-keys/" + httpc::EscapePathSegment(device_id);
  req.headers.emplace_back("Authorization", "Bearer " + device_token_);
  req.timeout = kFetchTimeout;
  req.maxResponseBytes = kMaxKeyAnswerBytes;
  auto resp = http_->Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Errorf("status %d", resp->status));
  // The first JSON value of the body counts; anything after it is ignored.
  json answer;
  try {
    std::istringstream in(resp->body);
    in >> answer;
  } catch (const std::exception& e) {
    return Fail(Errorf("decode key answer: %s", e.what()));
  }
  if (!answer.is_object()) return Fail("decode key answer: not a JSON object");
  const json* pk = base::GetMember(answer, "public_key");
  if (pk && !pk->is_null() && !pk->is_string()) return Fail("decode key answer: public_key is not a string");
  auto key = DecodeKey(pk && pk->is_string() ? pk->get_ref<const std::string&>() : std::string());
  if (!key) return Fail("malformed public key in response");
  return std::move(*key);
}

}  // namespace quenlor::keys
