// One voice pack, downloaded and unpacked in one pass: libcurl receives the
// body on a thread of its own and hands it through a bounded queue to the
// caller's thread, which decompresses it (libbz2) and reads it as tar
// (libarchive); every byte handed over is counted and digested. The archive
// is never stored, only the listed files are written.
#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/voice/setup.h"
#include "agent/internal/voice/stop_guard.h"
#include "pkg/base/digest.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/curl_api.h"

namespace quenlor::voice {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kQueueBytes = 8u << 20;  // what the transfer may run ahead of the unpacking
constexpr size_t kChunkBytes = 256u << 10;
constexpr auto kProgressEvery = 250ms;

std::chrono::nanoseconds StallLimit() {
  const std::string v = base::Getenv("QUENLOR_VOICE_STALL_SECONDS");
  if (v.empty()) return 60s;
  char* end = nullptr;
  double s = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0' || !(s > 0) || s > 86400) return 60s;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// The body between the transfer thread (Push, Finish) and the unpacking
// (WaitStarted, Next). Close ends it from either side or from the stop.
class BodyQueue {
 public:
  explicit BodyQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  /// Blocks while the queue is full; false once closed.
  bool Push(const char* p, size_t n) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return closed_ || bytes_ < kQueueBytes; });
    if (closed_) return false;
    if (!q_.empty() && q_.back().size() < kChunkBytes) {
      q_.back().append(p, n);
    } else {
      q_.emplace_back(p, n);
    }
    bytes_ += n;
    data_.notify_one();
    return true;
  }

  /// The transfer has ended, with err when it failed.
  void Finish(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    done_ = true;
    if (err && !err_) err_ = std::move(err);
    data_.notify_all();
  }

  /// Ends the queue at once; err (when given and none is set yet) is what
  /// the unpacking reports. Wakes the transfer wherever it waits.
  void Close(std::optional<base::Error> err) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (err && !err_) err_ = std::move(err);
    }
    data_.notify_all();
    space_.notify_all();
    wake_();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  /// Waits for the first bytes or the end; false when it ended with an error.
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    data_.wait(lock, [&] { return !q_.empty() || done_ || closed_; });
    return !err_;
  }

  /// The next part of the body into out; false at its end or on an error.
  bool Next(std::string& out) {
    std::unique_lock lock(mu_);
    data_.wait(lock, [&] { return !q_.empty() || done_ || closed_; });
    if (err_ || q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    bytes_ -= out.size();
    space_.notify_one();
    return true;
  }

  std::optional<base::Error> error() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable data_, space_;
  std::deque<std::string> q_;
  size_t bytes_ = 0;
  bool done_ = false, closed_ = false;
  std::optional<base::Error> err_;
};

std::string LowerFirst(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// The GET, run by the transfer thread on a multi handle so that a stop or a
// stall is noticed while nothing arrives.
struct Transfer {
  const httpc::CurlAPI& curl;
  CURL* easy;
  CURLM* multi;
  BodyQueue& body;
  std::chrono::nanoseconds stall;
  Clock::time_point last = Clock::now();  // when the server last sent something
  long bad_status = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  static size_t OnBody(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long code = 0;
    t->curl.easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      t->bad_status = code;
      return 0;  // ends the transfer; the status is the error
    }
    if (!t->body.Push(p, size * n)) return 0;
    t->last = Clock::now();  // after the wait for room: a slow unpacking is no stall
    return size * n;
  }

  static size_t OnHeader(char*, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->last = Clock::now();
    return size * n;
  }

  void Run() {
    std::optional<base::Error> err;
    bool stalled = false, finished = false;
    CURLcode result = CURLE_OK;
    if (curl.multi_add_handle(multi, easy) != CURLM_OK) {
      err = base::Error("could not start the transfer");
    } else {
      while (!body.closed()) {
        int running = 0;
        CURLMcode mc = curl.multi_perform(multi, &running);
        if (mc != CURLM_OK) {
          err = base::Error(LowerFirst(curl.multi_strerror(mc)));
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            result = msg->data.result;
            finished = true;
          }
        }
        if (finished) break;
        auto left = stall - (Clock::now() - last);
        if (left <= 0ns) {
          stalled = true;
          break;
        }
        auto wait = std::min<std::chrono::nanoseconds>(left, 1s);
        int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        mc = curl.multi_poll(multi, nullptr, 0, ms, nullptr);
        if (mc != CURLM_OK) {
          err = base::Error(LowerFirst(curl.multi_strerror(mc)));
          break;
        }
      }
      curl.multi_remove_handle(multi, easy);
    }
    if (!err && stalled) {
      err = base::Errorf("nothing received for %s", base::FormatDuration(stall));
    } else if (!err && bad_status != 0) {
      err = base::Errorf("HTTP %d", bad_status).WithKind("http").WithCode(static_cast<int>(bad_status));
    } else if (!err && finished && result != CURLE_OK) {
      err = base::Error(LowerFirst(errbuf[0] ? errbuf : curl.easy_strerror(result)));
    } else if (!err && finished) {
      long code = 0;
      curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code != 200) err = base::Errorf("HTTP %d", code).WithKind("http").WithCode(static_cast<int>(code));
    } else if (!err && !finished && !body.closed()) {
      err = base::Error("the transfer ended without a result");
    }
    body.Finish(std::move(err));
  }
};

// The name an archive entry stands for, with "." elements and doubled or
// trailing slashes removed; nullopt for an absolute name or one with "..".
std::optional<std::string> CleanEntryName(std::string_view raw) {
  if (raw.empty() || raw[0] == '/') return std::nullopt;
  std::string out;
  for (const std::string& el : base::Split(raw, '/')) {
    if (el == "..") return std::nullopt;
    if (el.empty() || el == ".") continue;
    if (!out.empty()) out += '/';
    out += el;
  }
  return out;
}

// Feeds libarchive's tar reader. The body comes from the queue, every byte
// counted and digested, and is decompressed as bzip2 here rather than by
// libarchive: its filter stops reading once the tar end marker is seen, so a
// block whose checksum fails after that point would go unnoticed. Here the
// stream is decoded to its end (Finish), concatenated streams included;
// anything after the last stream that is not bzip2 is ignored.
struct Reader {
  Reader(BodyQueue& b, const std::function<void(int64_t)>& fn) : body(b), progress(fn) {}
  ~Reader() {
    if (open) BZ2_bzDecompressEnd(&bz);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  BodyQueue& body;
  const std::function<void(int64_t)>& progress;
  base::Digester digest{base::DigestKind::kSha256};
  std::string chunk;
  int64_t n = 0;
  std::optional<Clock::time_point> reported;
  bool broken = false;  // the download failed: its error is the one to report
  std::string error;    // why the bzip2 data was refused

  bz_stream bz{};
  bool open = false, input_done = false, ended = false;
  int streams = 0;
  std::vector<char> out = std::vector<char>(1u << 20);

  /// The next part of the body; false at its end or when the download failed.
  bool Take() {
    if (!body.Next(chunk)) {
      broken = body.error().has_value();
      return false;
    }
    digest.Add(chunk);
    n += static_cast<int64_t>(chunk.size());
    auto now = Clock::now();
    if (progress && (!reported || now - *reported > kProgressEvery)) {
      reported = now;
      progress(n);
    }
    return true;
  }

  /// Decompresses into out: the bytes made, 0 at the end, -1 on an error.
  la_ssize_t Inflate() {
    while (!ended) {
      if (bz.avail_in == 0 && !input_done) {
        if (Take()) {
          bz.next_in = chunk.data();
          bz.avail_in = static_cast<unsigned>(chunk.size());
        } else {
          input_done = true;
          if (broken) return -1;
        }
        continue;
      }
      if (!open) {
        if (bz.avail_in == 0) {  // the body ended between streams
          if (streams == 0) return Refuse("not bzip2 data");
          ended = true;
          break;
        }
        if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return Refuse("out of memory");
        open = true;
        streams++;
      }
      bz.next_out = out.data();
      bz.avail_out = static_cast<unsigned>(out.size());
      int rc = BZ2_bzDecompress(&bz);
      la_ssize_t made = static_cast<la_ssize_t>(out.size() - bz.avail_out);
      if (rc == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&bz);  // leaves next_in and avail_in for a following stream
        open = false;
        if (made > 0) return made;
        continue;
      }
      if (rc == BZ_DATA_ERROR_MAGIC && streams > 1) {  // not bzip2 after a complete stream
        BZ2_bzDecompressEnd(&bz);
        open = false;
        ended = true;
        break;
      }
      if (rc == BZ_DATA_ERROR_MAGIC) return Refuse("not bzip2 data");
      if (rc == BZ_MEM_ERROR) return Refuse("out of memory");
      if (rc != BZ_OK) return Refuse("bzip2 data is corrupt");
      if (made > 0) return made;
      if (bz.avail_in == 0 && input_done) return Refuse("bzip2 data ends early");
    }
    return 0;
  }

  la_ssize_t Refuse(std::string why) {
    error = std::move(why);
    return -1;
  }

  /// Decodes what is left after the tar archive, then reads the body to
  /// its end; false on an error (see broken and error).
  bool Finish() {
    la_ssize_t got;
    while ((got = Inflate()) > 0) {
    }
    if (got < 0) return false;
    while (Take()) {
    }
    return !broken;
  }

  static la_ssize_t Read(struct archive* a, void* self, const void** buf) {
    auto* r = static_cast<Reader*>(self);
    la_ssize_t got = r->Inflate();
    if (got < 0) {
      archive_set_error(a, EIO, "%s", r->broken ? "download failed" : r->error.c_str());
      return -1;
    }
    *buf = r->out.data();
    return got;
  }
};

base::Status WriteEntry(struct archive* a, int dirfd, const std::string& work, const std::string& base_name,
                        std::vector<char>& buf, bool* archive_failed) {
  base::Fd fd(::openat(dirfd, base_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  const std::string path = work + "/" + base_name;
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  for (;;) {
    la_ssize_t got = archive_read_data(a, buf.data(), buf.size());
    if (got == 0) break;
    if (got < 0) {
      *archive_failed = true;
      return base::Fail(base::Error(archive_error_string(a) ? archive_error_string(a) : "read error"));
    }
    if (!base::WriteFull(fd.get(), std::string_view(buf.data(), static_cast<size_t>(got))))
      return base::Fail(base::PathError("write", path, errno));
  }
  if (::close(fd.release()) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

}  // namespace

base::Status FetchPack(const ModelPack& pack, const std::string& dir, const std::function<void(int64_t)>& progress,
                       const base::Stop& stop) {
  auto download = [&](const base::Error& e) { return base::Fail(base::Errorf("download %s: %w", pack.name, e)); };
  auto unpack = [&](const base::Error& e) { return base::Fail(base::Errorf("unpack %s: %w", pack.name, e)); };
  if (stop.Raised()) return download(base::Error("canceled").WithKind(std::string(kCanceled)));

  auto api = httpc::LoadCurl();
  if (!api) return download(api.error());
  const httpc::CurlAPI& curl = **api;
  CURL* easy = curl.easy_init();
  CURLM* multi = curl.multi_init();
  if (!easy || !multi) {
    if (easy) curl.easy_cleanup(easy);
    if (multi) curl.multi_cleanup(multi);
    return download(base::Error("could not set up the transfer"));
  }

  BodyQueue body([&] { curl.multi_wakeup(multi); });
  Transfer t{curl, easy, multi, body, StallLimit()};
  std::string no_proxy = base::Getenv("no_proxy");
  if (no_proxy.empty()) no_proxy = base::Getenv("NO_PROXY");
  no_proxy += no_proxy.empty() ? "localhost,127.0.0.1,::1" : ",localhost,127.0.0.1,::1";
  curl.easy_setopt(easy, CURLOPT_URL, pack.url.c_str());
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &t);

  std::thread transfer([&t] { t.Run(); });
  StopGuard on_stop(stop, [&body] { body.Close(base::Error("canceled").WithKind(std::string(kCanceled))); });
  const std::string work = dir + "/." + pack.name + ".partial";
  bool work_made = false;
  struct archive* a = nullptr;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (a) archive_read_free(a);
    on_stop.Detach();
    body.Close(std::nullopt);
    transfer.join();
    curl.multi_cleanup(multi);
    curl.easy_cleanup(easy);
    if (work_made) base::RemoveTree(work);
  }};

  if (!body.WaitStarted()) return download(*body.error());

  if (auto ok = base::MkdirAll(dir, 0755); !ok) return ok;
  base::RemoveTree(work);
  if (::mkdir(work.c_str(), 0755) != 0) return base::Fail(base::PathError("mkdir", work, errno));
  work_made = true;
  base::Fd dirfd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.valid()) return base::Fail(base::PathError("open", work, errno));

  // The cleaned names wanted, each with the base name it is written under.
  std::map<std::string, std::string> wanted;
  for (const std::string& f : pack.files)
    if (auto name = CleanEntryName(pack.prefix + f)) wanted[*name] = base::PathBase(f);

  Reader reader(body, progress);
  auto failed = [&]() {
    if (reader.broken) return download(*body.error());
    return unpack(base::Error(archive_error_string(a) ? archive_error_string(a) : "read error"));
  };
  a = archive_read_new();
  if (!a) return unpack(base::Error("out of memory"));
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &reader, nullptr, &Reader::Read, nullptr) != ARCHIVE_OK) return failed();

  std::set<std::string> found;
  std::vector<char> buf(1u << 20);
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failed();
    const char* raw = archive_entry_pathname(e);
    auto name = raw ? CleanEntryName(raw) : std::nullopt;
    if (!name) continue;
    auto it = wanted.find(*name);
    if (it == wanted.end()) continue;
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_symlink(e)) continue;
    bool archive_failed = false;
    if (auto ok = WriteEntry(a, dirfd.get(), work, it->second, buf, &archive_failed); !ok) {
      if (archive_failed) return failed();
      return unpack(ok.error());
    }
    found.insert(it->second);
  }

  // The digest covers the whole download, whatever follows the archive's end.
  if (!reader.Finish()) {
    if (reader.broken) return download(*body.error());
    return unpack(base::Error(reader.error));
  }

  if (!pack.sha256.empty()) {
    std::string got = base::HexEncode(reader.digest.Sum());
    if (got != pack.sha256) return download(base::Errorf("checksum mismatch (got %s)", got));
  }
  if (found.size() != pack.files.size())
    return base::Fail(base::Errorf("unpack %s: %d of %d files found", pack.name, found.size(), pack.files.size()));

  const std::string final_dir = dir + "/" + pack.name;
  base::RemoveTree(final_dir);
  if (::rename(work.c_str(), final_dir.c_str()) != 0) return base::Fail(base::PathError("rename", work, errno));
  work_made = false;
  return base::Ok();
}

}  // namespace quenlor::voice
