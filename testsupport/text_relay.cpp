// The text relay's stand-in: see text_relay.h.
#include "testsupport/text_relay.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>

#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

namespace {

constexpr const char* kSend = "/v1/agent/text/send";
constexpr const char* kHandler = "/v1/agent/text/handler";
constexpr const char* kTopic = "/v1/agent/text/topic";
constexpr const char* kFile = "/v1/agent/text/file";
constexpr size_t kKeep = 64 * 1024;

std::string Bearer(const StandIn::Request& r) {
  std::string h = r.Header("Authorization");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
}

std::string Str(const nlohmann::json& j, std::string_view key) { return base::GetString(j, key).value_or(""); }

/// The value of a header parameter such as boundary=... or filename="..."
/// (a quoted value with its backslash escapes undone).
std::string Param(std::string_view header, std::string_view name) {
  std::string want = std::string(name) + "=";
  size_t at = 0;
  while ((at = header.find(want, at)) != std::string_view::npos) {
    if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') {
      at += want.size();
      continue;
    }
    std::string_view v = header.substr(at + want.size());
    std::string out;
    if (!v.empty() && v[0] == '"') {
      for (size_t i = 1; i < v.size() && v[i] != '"'; i++) {
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        out += v[i];
      }
      return out;
    }
    return std::string(v.substr(0, v.find(';')));
  }
  return "";
}

/// A multipart/form-data body read in pieces: the text fields kept, the
/// file part counted, digested and its start kept.
class FormReader {
 public:
  explicit FormReader(std::string boundary) : delim_("\r\n--" + boundary), buf_("\r\n") {}

  void Feed(std::string_view piece) {
    buf_.append(piece);
    while (Step()) {
    }
  }
  TextRelay::Upload Finish() {
    up_.wellFormed = state_ == State::Done;
    return up_;
  }

 private:
  enum class State { Preamble, AfterDelim, Headers, Data, Done, Bad };

  bool Step() {
    switch (state_) {
      case State::Preamble:
      case State::Data: {
        size_t pos = buf_.find(delim_);
        if (pos == std::string::npos) {
          size_t hold = delim_.size() - 1;
          if (buf_.size() > hold) {
            Emit(std::string_view(buf_).substr(0, buf_.size() - hold));
            buf_.erase(0, buf_.size() - hold);
          }
          return false;
        }
        Emit(std::string_view(buf_).substr(0, pos));
        buf_.erase(0, pos + delim_.size());
        if (state_ == State::Data) EndPart();
        state_ = State::AfterDelim;
        return true;
      }
      case State::AfterDelim:
        if (buf_.size() < 2) return false;
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::Done;
        } else if (buf_.compare(0, 2, "\r\n") == 0) {
          state_ = State::Headers;
        } else {
          state_ = State::Bad;
        }
        buf_.erase(0, 2);
        return true;
      case State::Headers: {
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > kKeep) state_ = State::Bad;
          return false;
        }
        StartPart(std::string_view(buf_).substr(0, end));
        buf_.erase(0, end + 4);
        state_ = State::Data;
        return true;
      }
      case State::Done:
      case State::Bad:
        buf_.clear();
        return false;
    }
    return false;
  }

  void StartPart(std::string_view headers) {
    part_ = {};
    for (const auto& line : base::Split(headers, '\n')) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = base::ToLower(base::TrimSpace(std::string_view(line).substr(0, colon)));
      std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
      if (key == "content-disposition") part_.disposition = value;
      if (key == "content-type") part_.type = value;
    }
    part_.name = Param(part_.disposition, "name");
    part_.isFile = part_.disposition.find("filename=") != std::string::npos;
    up_.order.push_back(part_.name);
    if (part_.isFile) digest_.emplace(base::DigestKind::kSha256);
  }

  void Emit(std::string_view bytes) {
    if (state_ != State::Data) return;
    if (!part_.isFile) {
      part_.value.append(bytes);
      return;
    }
    part_.size += bytes.size();
    digest_->Add(bytes);
    if (part_.value.size() < kKeep) part_.value.append(bytes.substr(0, kKeep - part_.value.size()));
  }

  void EndPart() {
    if (!part_.isFile) {
      up_.fields[part_.name] = part_.value;
      return;
    }
    up_.fileField = part_.name;
    up_.fileName = Param(part_.disposition, "filename");
    up_.fileDisposition = part_.disposition;
    up_.fileType = part_.type;
    up_.fileSize = part_.size;
    up_.fileSha256 = base::HexEncode(digest_->Sum());
    up_.fileStart = part_.value;
  }

  struct Part {
    std::string disposition, type, name, value;
    bool isFile = false;
    uint64_t size = 0;
  };

  std::string delim_;
  std::string buf_;
  State state_ = State::Preamble;
  Part part_;
  std::optional<base::Digester> digest_;
  TextRelay::Upload up_;
};

}  // namespace

struct TextRelay::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Sent> sends;
  std::vector<Topic> topics;
  std::vector<Upload> uploads;
  std::vector<Fetch> fetches;
  size_t checks = 0;
  bool answers = true;
  int nextTopic = 0;
  uint64_t nextForm = 0;
  std::map<uint64_t, Upload> forms;  // read bodies by their note
  std::map<std::string, std::shared_ptr<const std::string>> files;
  std::map<Route, std::deque<StandIn::Reply>> scripts;

  /// The scripted answer for the route, if one is queued (taken).
  std::optional<StandIn::Reply> Scripted(Route r) {
    auto it = scripts.find(r);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    StandIn::Reply out = std::move(it->second.front());
    it->second.pop_front();
    return out;
  }

  template <typename Pred>
  bool Wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

TextRelay::TextRelay() : own_(std::make_unique<StandIn>()), server_(own_.get()), impl_(std::make_shared<Impl>()) {
  Install();
}

TextRelay::TextRelay(StandIn& server) : server_(&server), impl_(std::make_shared<Impl>()) { Install(); }

void TextRelay::Install() {
  StandIn& server = *server_;
  std::weak_ptr<Impl> weak = impl_;
  server.Route("POST", kSend, [weak](const StandIn::Request& r) -> StandIn::Reply {
    auto impl = weak.lock();
    if (!impl) return StandIn::Reply(503);
    Sent s;
    auto j = base::ParseJSON(r.body);
    if (j) {
      s.channel = Str(*j, "channel");
      s.to = Str(*j, "to");
      s.text = Str(*j, "text");
      s.typing = base::GetBool(*j, "typing").value_or(false);
    }
    s.bearer = Bearer(r);
    s.contentType = r.Header("Content-Type");
    s.body = r.body;
    std::lock_guard lock(impl->mu);
    impl->sends.push_back(std::move(s));
    impl->cv.notify_all();
    if (auto scripted = impl->Scripted(Route::Send)) return std::move(*scripted);
    return StandIn::Reply::JSON(200, "{}");
  });
  server.Route("GET", kHandler, [weak](const StandIn::Request&) -> StandIn::Reply {
    auto impl = weak.lock();
    if (!impl) return StandIn::Reply(503);
    std::lock_guard lock(impl->mu);
    impl->checks++;
    impl->cv.notify_all();
    if (auto scripted = impl->Scripted(Route::Handler)) return std::move(*scripted);
    return StandIn::Reply::JSON(200, impl->answers ? R"({"answers":true})" : R"({"answers":false})");
  });
  server.Route("POST", kTopic, [weak](const StandIn::Request& r) -> StandIn::Reply {
    auto impl = weak.lock();
    if (!impl) return StandIn::Reply(503);
    Topic t;
    if (auto j = base::ParseJSON(r.body)) {
      t.channel = Str(*j, "channel");
      t.to = Str(*j, "to");
      t.name = Str(*j, "name");
    }
    t.bearer = Bearer(r);
    std::lock_guard lock(impl->mu);
    auto scripted = impl->Scripted(Route::Topic);
    if (!scripted) t.answered = t.to + "#" + std::to_string(++impl->nextTopic);
    impl->topics.push_back(t);
    impl->cv.notify_all();
    if (scripted) return std::move(*scripted);
    return StandIn::Reply::JSON(200, base::EncodeJSON(nlohmann::json{{"to", t.answered}}));
  });
  server.ReadBodies("POST", kFile, kKeep, [weak](const StandIn::Request& head) -> StandIn::BodyReader {
    auto reader = std::make_shared<FormReader>(Param(head.Header("Content-Type"), "boundary"));
    return [weak, reader](std::string_view piece, bool end) -> std::string {
      if (!end) {
        reader->Feed(piece);
        return "";
      }
      auto impl = weak.lock();
      if (!impl) return "";
      std::lock_guard lock(impl->mu);
      uint64_t id = ++impl->nextForm;
      impl->forms[id] = reader->Finish();
      return std::to_string(id);
    };
  });
  server.Route("POST", kFile, [weak](const StandIn::Request& r) -> StandIn::Reply {
    auto impl = weak.lock();
    if (!impl) return StandIn::Reply(503);
    std::lock_guard lock(impl->mu);
    Upload up;
    if (auto it = impl->forms.find(std::strtoull(r.bodyNote.c_str(), nullptr, 10)); it != impl->forms.end()) {
      up = std::move(it->second);
      impl->forms.erase(it);
    }
    up.bearer = Bearer(r);
    up.contentType = r.Header("Content-Type");
    up.bodySize = r.bodySize;
    impl->uploads.push_back(std::move(up));
    impl->cv.notify_all();
    if (auto scripted = impl->Scripted(Route::Upload)) return std::move(*scripted);
    return StandIn::Reply::JSON(200, "{}");
  });
  server.Route("GET", kFile, [weak](const StandIn::Request& r) -> StandIn::Reply {
    auto impl = weak.lock();
    if (!impl) return StandIn::Reply(503);
    Fetch f;
    f.query = r.query;
    f.bearer = Bearer(r);
    for (const auto& kv : base::Split(r.query, '&')) {
      size_t eq = kv.find('=');
      std::string key = base::FormDecode(kv.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : base::FormDecode(kv.substr(eq + 1));
      if (key == "channel") f.channel = value;
      if (key == "from") f.from = value;
      if (key == "id") f.id = value;
    }
    std::shared_ptr<const std::string> content;
    std::optional<StandIn::Reply> scripted;
    {
      std::lock_guard lock(impl->mu);
      impl->fetches.push_back(f);
      impl->cv.notify_all();
      scripted = impl->Scripted(Route::Fetch);
      if (auto it = impl->files.find(f.id); it != impl->files.end()) content = it->second;
    }
    if (scripted) return std::move(*scripted);
    if (!content) return StandIn::Reply::JSON(404, R"({"error":"no such file"})");
    return StandIn::Reply(200, *content, {{"Content-Type", "application/octet-stream"}});
  });
}

TextRelay::~TextRelay() {
  // The routes hold the state weakly; a stand-in of our own stops first.
  if (own_) own_->Stop();
}

std::string TextRelay::URL() const { return server_->URL(); }
StandIn& TextRelay::Server() { return *server_; }

std::vector<TextRelay::Sent> TextRelay::Texts() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Sent> out;
  for (const auto& s : impl_->sends)
    if (!s.typing) out.push_back(s);
  return out;
}

std::vector<TextRelay::Sent> TextRelay::Typings() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Sent> out;
  for (const auto& s : impl_->sends)
    if (s.typing) out.push_back(s);
  return out;
}

std::vector<TextRelay::Sent> TextRelay::Sends() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sends;
}

std::vector<TextRelay::Topic> TextRelay::Topics() const {
  std::lock_guard lock(impl_->mu);
  return impl_->topics;
}

std::vector<TextRelay::Upload> TextRelay::Uploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads;
}

std::vector<TextRelay::Fetch> TextRelay::Fetches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fetches;
}

size_t TextRelay::HandlerChecks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->checks;
}

void TextRelay::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->sends.clear();
  impl_->topics.clear();
  impl_->uploads.clear();
  impl_->fetches.clear();
  impl_->checks = 0;
}

bool TextRelay::WaitTexts(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->Wait(timeout, [&] {
    size_t k = 0;
    for (const auto& s : impl_->sends) k += s.typing ? 0 : 1;
    return k >= n;
  });
}

bool TextRelay::WaitTypings(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->Wait(timeout, [&] {
    size_t k = 0;
    for (const auto& s : impl_->sends) k += s.typing ? 1 : 0;
    return k >= n;
  });
}

bool TextRelay::WaitUploads(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->Wait(timeout, [&] { return impl_->uploads.size() >= n; });
}

bool TextRelay::WaitTextTo(const std::string& to, const std::string& part, std::chrono::milliseconds timeout) const {
  return impl_->Wait(timeout, [&] {
    for (const auto& s : impl_->sends)
      if (!s.typing && s.to == to && s.text.find(part) != std::string::npos) return true;
    return false;
  });
}

std::vector<std::string> TextRelay::TextsTo(const std::string& to) const {
  std::vector<std::string> out;
  for (const auto& s : Texts())
    if (s.to == to) out.push_back(s.text);
  return out;
}

void TextRelay::SetAnswers(bool answers) {
  std::lock_guard lock(impl_->mu);
  impl_->answers = answers;
}

void TextRelay::PutFile(const std::string& id, std::string content) {
  auto bytes = std::make_shared<const std::string>(std::move(content));
  std::lock_guard lock(impl_->mu);
  impl_->files[id] = std::move(bytes);
}

std::string TextRelay::PutFileOfSize(const std::string& id, uint64_t size) {
  std::string content(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (uint64_t at = 0; at < size; at += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(content.data() + at, &x, std::min<uint64_t>(sizeof x, size - at));
  }
  std::string sum = Sha256(content);
  PutFile(id, std::move(content));
  return sum;
}

void TextRelay::Refuse(Route route, int status, std::string body, int times) {
  std::vector<StandIn::Reply> replies;
  for (int i = 0; i < times; i++) {
    StandIn::Reply r(status, body);
    if (!body.empty() && (body[0] == '{' || body[0] == '[')) r.headers.emplace_back("Content-Type", "application/json");
    replies.push_back(std::move(r));
  }
  Script(route, std::move(replies));
}

void TextRelay::Script(Route route, std::vector<StandIn::Reply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->scripts[route];
  for (auto& r : replies) q.push_back(std::move(r));
}

std::string TextRelay::Sha256(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

}  // namespace quenlor::testsupport
