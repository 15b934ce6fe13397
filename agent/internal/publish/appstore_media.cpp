// Uploads in pieces, the upload sequence to App Store Connect, screenshots and App Review attachments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agent/internal/publish/appstore.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/picture/head.h"

namespace quenlor::publish {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Uploads in pieces.

namespace {

/// Closes and removes the upload's file once; call with its lock held.
void discard(PendingShot& p) {
  if (p.gone) return;
  p.gone = true;
  p.f.Close();
  if (!p.path.empty()) ::unlink(p.path.c_str());
}

/// Takes the upload out of the table (if it is still there) and gives its
/// bytes back; call with the table's lock held.
void unlist(PendingShots& t, const std::string& id, const std::shared_ptr<PendingShot>& p) {
  auto it = t.shots.find(id);
  if (it != t.shots.end() && it->second == p) t.shots.erase(it);
  t.held -= p->counted;
  p->counted = 0;
}

/// Drops the upload: out of the table, its file removed.
void drop(PendingShots& t, const std::string& id, const std::shared_ptr<PendingShot>& p) {
  {
    std::lock_guard l(t.mu);
    unlist(t, id, p);
  }
  std::lock_guard l(p->mu);
  discard(*p);
}

/// Drops the uploads whose last piece came more than kPieceIdle before now;
/// true when none is left pending.
bool sweep(State& s) {
  PendingShots& t = s.pendingShots;
  const auto now = s.now();
  std::vector<std::shared_ptr<PendingShot>> stale;
  bool empty = false;
  {
    std::lock_guard l(t.mu);
    for (auto it = t.shots.begin(); it != t.shots.end();) {
      if (now - it->second->seen > kPieceIdle) {
        t.held -= it->second->counted;
        it->second->counted = 0;
        stale.push_back(it->second);
        it = t.shots.erase(it);
      } else {
        ++it;
      }
    }
    empty = t.shots.empty();
    if (empty) t.sweeping = false;
  }
  for (const auto& p : stale) {
    std::lock_guard l(p->mu);
    discard(*p);
  }
  return empty;
}

/// Starts the idle sweep unless it runs; it ends once nothing is pending.
/// Call with the table's lock held.
void startSweep(State& s) {
  if (s.pendingShots.sweeping) return;
  s.pendingShots.sweeping = true;
  State* st = &s;
  s.tasks.Go([st] {
    while (st->sleep(st->own, kPieceSweep))
      if (sweep(*st)) return;
    std::lock_guard l(st->pendingShots.mu);
    st->pendingShots.sweeping = false;
  });
}

/// A new temporary file "quenlor-upload-*" in the system's temporary folder.
base::Result<std::shared_ptr<PendingShot>> newShot() {
  std::string path = base::JoinPath(base::TempDir(), "quenlor-upload-XXXXXX");
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("create", path, errno));
  auto p = std::make_shared<PendingShot>();
  p->f = base::Fd(fd);
  p->path = path;
  return p;
}

}  // namespace

base::Result<std::string> takePiece(State& s, const v1::AppStoreScreenshotUpload& u, int64_t max, bool app_checked) {
  PendingShots& t = s.pendingShots;
  const std::string& id = u.upload_id();
  if (id.empty()) return base::Fail(InvalidArg("Missing upload id."));
  sweep(s);
  const auto len = static_cast<int64_t>(u.chunk().size());
  const std::string too_big =
      "That file is too big (Apple allows up to " + std::to_string(max / 1048576) + " MB here).";

  // A new upload's file is made before the table is locked; one that
  // another piece of the same id beat into the table is removed again.
  std::shared_ptr<PendingShot> fresh;
  struct Spare {
    std::shared_ptr<PendingShot>& p;
    ~Spare() {
      if (!p) return;
      std::lock_guard l(p->mu);
      discard(*p);
    }
  } spare{fresh};
  for (int attempt = 0;; attempt++) {
    std::shared_ptr<PendingShot> p;
    {
      std::unique_lock l(t.mu);
      auto it = t.shots.find(id);
      if (it == t.shots.end()) {
        if (!fresh) {
          l.unlock();
          auto made = newShot();
          if (!made) return base::Fail(made.error());
          fresh = *made;
          continue;
        }
        if (t.shots.size() >= t.pendingLimit) {
          l.unlock();
          return base::Fail(InvalidArg("Too many uploads are on their way at once (" + std::to_string(t.pendingLimit) +
                                       "). Let one finish, then send this file again."));
        }
        it = t.shots.emplace(id, fresh).first;
        fresh.reset();
      }
      p = it->second;
      p->seen = s.now();
      p->appUnchecked = !app_checked;
      if (p->counted + len > max) {
        unlist(t, id, p);
        l.unlock();
        std::lock_guard pl(p->mu);
        discard(*p);
        return base::Fail(InvalidArg(too_big));
      }
      if (t.held + len > t.heldLimit) {
        std::shared_ptr<PendingShot> empty_one;
        if (p->counted == 0) {  // entered for this piece: nothing of it stays
          unlist(t, id, p);
          empty_one = p;
        }
        l.unlock();
        if (empty_one) {
          std::lock_guard pl(empty_one->mu);
          discard(*empty_one);
        }
        return base::Fail(InvalidArg(
            "Quenlor is already holding " + std::to_string(t.heldLimit / 1048576) +
            " MB of unfinished uploads. Let them finish, then send this piece again."));
      }
      p->counted += len;
      t.held += len;
      if (!u.last()) startSweep(s);
    }

    std::unique_lock pl(p->mu);
    if (p->gone) {
      // Swept or dropped between the look-up and here: start over on a new file.
      pl.unlock();
      if (attempt > 2) return base::Fail(InvalidArg("That upload was dropped. Send the file again."));
      continue;
    }
    if (!base::WriteFull(p->f.get(), u.chunk())) {
      const int err = errno;
      pl.unlock();
      drop(t, id, p);
      return base::Fail(base::PathError("write", p->path, err));
    }
    if (!u.last()) return std::string();
    pl.unlock();

    {
      std::lock_guard l(t.mu);
      unlist(t, id, p);
    }
    std::lock_guard l2(p->mu);
    if (p->gone) return base::Fail(InvalidArg("That upload was dropped. Send the file again."));
    p->gone = true;  // the file is the caller's from here
    if (::close(p->f.release()) != 0) {
      const int err = errno;
      ::unlink(p->path.c_str());
      return base::Fail(base::PathError("close", p->path, err));
    }
    return p->path;
  }
}

bool piecePending(State& s, const std::string& upload_id) {
  return pieceApp(s, upload_id) != PieceApp::kNone;
}

PieceApp pieceApp(State& s, const std::string& upload_id) {
  std::lock_guard l(s.pendingShots.mu);
  auto it = s.pendingShots.shots.find(upload_id);
  if (it == s.pendingShots.shots.end()) return PieceApp::kNone;
  return it->second->appUnchecked ? PieceApp::kUnchecked : PieceApp::kChecked;
}

void dropPiece(State& s, const std::string& upload_id) {
  std::shared_ptr<PendingShot> p;
  {
    std::lock_guard l(s.pendingShots.mu);
    auto it = s.pendingShots.shots.find(upload_id);
    if (it == s.pendingShots.shots.end()) return;
    p = it->second;
  }
  drop(s.pendingShots, upload_id, p);
}

void dropPieces(State& s) {
  std::map<std::string, std::shared_ptr<PendingShot>> all;
  {
    std::lock_guard l(s.pendingShots.mu);
    all.swap(s.pendingShots.shots);
    s.pendingShots.held = 0;
  }
  for (auto& [id, p] : all) {
    std::lock_guard l(p->mu);
    discard(*p);
  }
}

// ---------------------------------------------------------------------------
// Sources and the parts.

MediaSource MediaSource::Bytes(std::string_view bytes) {
  MediaSource m;
  m.size = static_cast<int64_t>(bytes.size());
  m.readAt = [bytes](int64_t offset, std::span<char> buf) -> base::Result<size_t> {
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return size_t{0};
    size_t n = std::min(buf.size(), bytes.size() - static_cast<size_t>(offset));
    std::copy_n(bytes.data() + offset, n, buf.data());
    return n;
  };
  return m;
}

base::Result<MediaSource> MediaSource::File(const std::string& path) {
  auto fd = std::make_shared<base::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd->valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::PathError("open", path, EINVAL));
  MediaSource m;
  m.size = st.st_size;
  m.readAt = [fd, path](int64_t offset, std::span<char> buf) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), offset);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::PathError("read", path, errno));
    }
  };
  return m;
}

base::Status readFull(const MediaSource& src, int64_t offset, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = src.readAt(offset + static_cast<int64_t>(got), buf.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("the file ended before the part Apple asked for");
    got += *n;
  }
  return base::Ok();
}

namespace {

constexpr std::string_view kBadPart = "Apple asked for a part of the file that doesn\u2019t exist";
constexpr std::string_view kBadHeader = "Apple asked for an upload header that isn\u2019t valid";
constexpr int64_t kReadBlock = 1 << 20;

/// "content-type" -> "Content-Type".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool hasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

base::Result<std::string> sendParts(const State& s, const std::vector<AscUploadOp>& ops, const MediaSource& src) {
  for (const auto& op : ops) {
    if (op.offset < 0 || op.length < 0 || op.offset > src.size || op.length > src.size - op.offset)
      return base::Fail(std::string(kBadPart));
    for (const auto& [name, value] : op.requestHeaders)
      if (name.empty() || hasLineEnd(name) || hasLineEnd(value)) return base::Fail(std::string(kBadHeader));
  }
  for (const auto& op : ops) {
    httpc::Request req;
    req.method = op.method;
    req.url = op.url;
    for (const auto& [name, value] : op.requestHeaders) {
      std::string key = canonicalHeader(name);
      auto same = std::find_if(req.headers.begin(), req.headers.end(),
                               [&](const auto& h) { return base::EqualFold(h.first, key); });
      if (same != req.headers.end()) same->second = value;
      else req.headers.emplace_back(std::move(key), value);
    }
    req.body.resize(static_cast<size_t>(op.length));
    if (auto st = readFull(src, op.offset, std::span<char>(req.body.data(), req.body.size())); !st)
      return base::Fail(st.error());
    req.timeout = std::chrono::milliseconds(60000 + op.length * 60000 / (8 * 1048576LL));
    req.stop = &s.own;
    req.bodySink = [](std::string_view) { return true; };
    auto res = s.http->Do(req);
    if (!res) return base::Fail(res.error());
    if (res->status >= 300) return base::Fail("Apple refused the upload (" + std::to_string(res->status) + ")");
  }
  base::Digester md5(base::DigestKind::kMd5);
  std::string buf(static_cast<size_t>(std::min<int64_t>(kReadBlock, std::max<int64_t>(src.size, 1))), '\0');
  for (int64_t at = 0; at < src.size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), src.size - at));
    if (auto st = readFull(src, at, std::span<char>(buf.data(), n)); !st) return base::Fail(st.error());
    md5.Add(std::string_view(buf.data(), n));
    at += static_cast<int64_t>(n);
  }
  return base::HexEncode(md5.Sum());
}

// ---------------------------------------------------------------------------
// The upload sequence.

std::string AscMediaState::text() const {
  std::string out;
  for (const auto& e : errors) {
    auto t = base::TrimSpace(e);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

namespace {

/// The upload operations of a reservation's attributes; nullopt when they
/// are not a list of well-formed operations.
std::optional<std::vector<AscUploadOp>> uploadOps(const json& attrs) {
  const json* list = base::GetMember(attrs, "uploadOperations");
  std::vector<AscUploadOp> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const json& o : *list) {
    if (!o.is_object()) return std::nullopt;
    AscUploadOp op;
    auto method = base::GetString(o, "method");
    auto url = base::GetString(o, "url");
    auto length = base::GetInt(o, "length");
    auto offset = base::GetInt(o, "offset");
    if (!method || !url || !length || !offset) return std::nullopt;
    op.method = *method;
    op.url = *url;
    op.length = *length;
    op.offset = *offset;
    if (const json* hs = base::GetMember(o, "requestHeaders"); hs && !hs->is_null()) {
      if (!hs->is_array()) return std::nullopt;
      for (const json& h : *hs) {
        auto name = base::GetString(h, "name");
        auto value = base::GetString(h, "value");
        if (!name || !value) return std::nullopt;
        op.requestHeaders.emplace_back(*name, *value);
      }
    }
    out.push_back(std::move(op));
  }
  return out;
}

std::string assetPath(const AssetKind& kind, const std::string& id) {
  return std::string(kind.collection) + "/" + httpc::EscapePathSegment(id);
}

}  // namespace

base::Result<std::string> uploadAsset(const AsRecord& rec, const AssetKind& kind, const std::string& parent_id,
                                      const std::string& file_name, const MediaSource& src, const json& extra) {
  json attrs = {{"fileName", file_name}, {"fileSize", src.size}};
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) attrs[k] = v;
  json body = {{"data",
                {{"type", kind.type},
                 {"attributes", attrs},
                 {"relationships",
                  {{std::string(kind.parentRel), {{"data", {{"type", kind.parentType}, {"id", parent_id}}}}}}}}}};
  json out;
  Reply r = rec.req("POST", kind.collection, &body, &out);
  if (!r.ok()) return base::Fail(r.error());
  const json* data = base::GetMember(out, "data");
  auto id = data ? base::GetString(*data, "id") : std::nullopt;
  if (!id || id->empty()) return base::Fail("Apple didn\u2019t answer the upload\u2019s reservation");
  const std::string path = assetPath(kind, *id);
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    rec.req("DELETE", path, nullptr, nullptr);
    return base::Fail(std::move(e));
  };
  const json* got_attrs = base::GetMember(*data, "attributes");
  auto ops = uploadOps(got_attrs ? *got_attrs : json());
  if (!ops) return fail(base::Error("Apple\u2019s upload instructions couldn\u2019t be read"));
  auto sum = sendParts(rec.s, *ops, src);
  if (!sum) return fail(sum.error());
  json commit = {{"data",
                  {{"type", kind.type},
                   {"id", *id},
                   {"attributes", {{"uploaded", true}, {"sourceFileChecksum", *sum}}}}}};
  Reply c = rec.req("PATCH", path, &commit, nullptr);
  if (!c.ok()) return fail(c.error());
  return *id;
}

std::pair<AssetOutcome, AscMediaState> pollAsset(const AsRecord& rec, const AssetKind& kind, const std::string& id,
                                                 const std::function<AscMediaState(const JaRes&)>& stateOf) {
  const std::string path = assetPath(kind, id);
  AscMediaState last;
  for (int i = 0; i < kind.polls; i++) {
    json out;
    Reply r = rec.req("GET", path, nullptr, &out);
    if (r.ok()) {
      JaOne one = jaOne(out);
      if (one.Data) {
        last = stateOf(*one.Data);
        if (last.state == "FAILED") {
          rec.req("DELETE", path, nullptr, nullptr);
          return {AssetOutcome::Failed, last};
        }
        if (last.state == "COMPLETE") return {AssetOutcome::Complete, last};
      }
    }
    if (!rec.s.sleep(rec.s.own, std::chrono::seconds(2))) break;
  }
  return {AssetOutcome::StillProcessing, last};
}

namespace {

AscMediaState deliveryOf(const JaRes& res) {
  AscMediaState st;
  const json* d = base::GetMember(res.Attributes, "assetDeliveryState");
  if (d == nullptr || !d->is_object()) return st;
  st.state = base::GetString(*d, "state").value_or("");
  if (const json* errs = base::GetMember(*d, "errors"); errs && errs->is_array())
    for (const json& e : *errs)
      if (auto text = base::GetString(e, "description")) st.errors.push_back(*text);
  return st;
}

}  // namespace

v1::AppStoreScreenshot screenshotFrom(const std::string& id, const JaRes& res) {
  v1::AppStoreScreenshot out;
  out.set_id(id);
  out.set_file_name(res.attr("fileName"));
  if (const json* img = base::GetMember(res.Attributes, "imageAsset"); img && img->is_object()) {
    const std::string tmpl = base::GetString(*img, "templateUrl").value_or("");
    const int64_t w = base::GetInt(*img, "width").value_or(0);
    const int64_t h = base::GetInt(*img, "height").value_or(0);
    out.set_width(static_cast<int32_t>(w));
    out.set_height(static_cast<int32_t>(h));
    if (!tmpl.empty() && w > 0) out.set_thumb_url(imageURL(tmpl, "300", std::to_string(h * 300 / w), "png"));
  }
  if (const json* d = base::GetMember(res.Attributes, "assetDeliveryState"); d && d->is_object()) {
    out.set_state(base::GetString(*d, "state").value_or(""));
    std::string err;
    if (const json* errs = base::GetMember(*d, "errors"); errs && errs->is_array())
      for (const json& e : *errs)
        err = std::string(base::TrimSpace(err + " " + base::GetString(e, "description").value_or("")));
    out.set_error(err);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Screenshots.

namespace {

const AssetKind kScreenshot{"/v1/appScreenshots", "appScreenshots", "appScreenshotSet", "appScreenshotSets", 15};
const AssetKind kAttachment{"/v1/appStoreReviewAttachments", "appStoreReviewAttachments", "appStoreReviewDetail",
                            "appStoreReviewDetails", 0};

}  // namespace

base::Result<std::string> AsRecord::uploadScreenshot(const std::string& file_name, std::string_view bytes) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  const auto head = picture::ReadHead(bytes);
  if (!head) return base::Fail(InvalidArg("That file isn\u2019t a PNG or JPEG image."));
  const std::string format = head->format == picture::Format::kPNG ? "png" : "jpeg";
  const std::string type = displayType(head->width, head->height);
  if (type.empty())
    return base::Fail(InvalidArg("Apple doesn\u2019t take " + std::to_string(head->width) + " \u00d7 " +
                                 std::to_string(head->height) +
                                 " screenshots. Use a screenshot from an iPhone (for example 1320 \u00d7 2868 from a "
                                 "6.9\u2033 iPhone) or an iPad, without cropping."));
  const std::string name = file_name.empty() ? "screenshot." + format : file_name;
  auto loc = ensureVersionLocalization();
  if (!loc) return base::Fail(loc.error());

  std::string set_id;
  for (const auto& set : loadScreenshots(*loc)) {
    if (set.display_type() != type) continue;
    if (set.shots_size() >= 10 || set.count() >= 10)
      return base::Fail(InvalidArg("That size already has 10 screenshots, Apple\u2019s limit. Delete one first."));
    set_id = set.id();
  }
  if (set_id.empty()) {
    json body = {{"data",
                  {{"type", "appScreenshotSets"},
                   {"attributes", {{"screenshotDisplayType", type}}},
                   {"relationships",
                    {{"appStoreVersionLocalization",
                      {{"data", {{"type", "appStoreVersionLocalizations"}, {"id", *loc}}}}}}}}}};
    json out;
    Reply r = req("POST", "/v1/appScreenshotSets", &body, &out);
    if (!r.ok()) return base::Fail(r.error());
    JaOne one = jaOne(out);
    if (!one.Data || one.Data->ID.empty()) return base::Fail("Apple didn\u2019t make a place for the screenshot");
    set_id = one.Data->ID;
  }

  auto id = uploadAsset(*this, kScreenshot, set_id, name, MediaSource::Bytes(bytes));
  if (!id) return base::Fail(id.error());
  auto [outcome, st] = pollAsset(*this, kScreenshot, *id, [](const JaRes& res) { return deliveryOf(res); });
  switch (outcome) {
    case AssetOutcome::Failed:
      return base::Fail(InvalidArg("Apple couldn\u2019t use that screenshot: " + st.text()));
    case AssetOutcome::Complete:
      return std::string("Screenshot added.");
    case AssetOutcome::StillProcessing:
      break;
  }
  return std::string("Screenshot added. Apple is still processing it.");
}

base::Result<std::string> AsRecord::deleteScreenshot(const std::string& id) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  Reply r = req("DELETE", "/v1/appScreenshots/" + httpc::EscapePathSegment(id), nullptr, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  return std::string("Screenshot deleted.");
}

base::Result<std::string> AsRecord::orderScreenshots(const v1::AppStoreScreenshotOrder& order) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  auto loc = ensureVersionLocalization();
  if (!loc) return base::Fail(loc.error());
  std::string set_id;
  for (const auto& set : loadScreenshots(*loc))
    if (set.display_type() == order.display_type()) {
      set_id = set.id();
      break;
    }
  if (set_id.empty()) return base::Fail(InvalidArg("Those screenshots aren\u2019t there any more."));
  json data = nullptr;  // an empty order is sent as null
  for (const auto& id : order.ids()) data.push_back({{"type", "appScreenshots"}, {"id", id}});
  json body = {{"data", data}};
  Reply r = req("PATCH", "/v1/appScreenshotSets/" + httpc::EscapePathSegment(set_id) + "/relationships/appScreenshots",
                &body, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  return std::string("Order saved.");
}

// ---------------------------------------------------------------------------
// App Review attachments.

base::Result<std::string> AsRecord::uploadAttachment(const std::string& file_name, const std::string& path) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  if (reviewID.empty()) return base::Fail(InvalidArg("Save the App Review contact first, then add files."));
  std::string name(base::TrimSpace(safeFileName(file_name)));
  if (name.empty()) name = "attachment";
  auto src = MediaSource::File(path);
  if (!src) return base::Fail(src.error());
  auto id = uploadAsset(*this, kAttachment, reviewID, name, *src);
  if (!id) return base::Fail(id.error());
  return "Added " + name + " for App Review.";
}

base::Result<std::string> AsRecord::deleteAttachment(const std::string& id) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  Reply r = req("DELETE", "/v1/appStoreReviewAttachments/" + httpc::EscapePathSegment(id), nullptr, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  return std::string("File removed.");
}

std::vector<v1::AppStoreAttachment> AsRecord::loadAttachments() const {
  if (reviewID.empty()) return {};
  json out;
  Reply r = req("GET",
                "/v1/appStoreReviewDetails/" + httpc::EscapePathSegment(reviewID) +
                    "/appStoreReviewAttachments?limit=50",
                nullptr, &out);
  if (!r.ok()) return {};
  std::vector<v1::AppStoreAttachment> list;
  for (const JaRes& res : jaList(out).Data) {
    v1::AppStoreAttachment a;
    a.set_id(res.ID);
    a.set_file_name(res.attr("fileName"));
    a.set_size(base::GetInt(res.Attributes, "fileSize").value_or(0));
    if (const json* d = base::GetMember(res.Attributes, "assetDeliveryState"); d && d->is_object())
      a.set_state(base::GetString(*d, "state").value_or(""));
    list.push_back(std::move(a));
  }
  return list;
}

}  // namespace quenlor::publish
