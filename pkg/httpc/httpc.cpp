#include "pkg/httpc/httpc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/curl_api.h"

namespace quenlor::httpc {

namespace {

using base::Errorf;

constexpr long kMaxRedirects = 10;
constexpr size_t kMaxIdleMultis = 8;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::EqualFold(k, name)) return true;
  return false;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

/// Wakes a multi handle's poll from the stop's raising thread; the pointer is
/// cleared under the lock before the multi handle goes back to the pool.
struct Waker {
  const CurlAPI* curl = nullptr;
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> canceled{false};
  void Fire() {
    canceled = true;
    std::lock_guard lock(mu);
    if (multi) curl->multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

/// What one transfer collects from libcurl's callbacks.
struct Transfer {
  Response response;
  size_t max_bytes = 0;
  bool keep_partial = false;
  bool too_large = false;
  bool body_started = false;
  Waker* waker = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<void(int, const Headers&)>* body_start = nullptr;
  bool sink_only_success = false;
  size_t max_error_bytes = 0;
  bool error_cut = false;  // a non-2xx body was cut at max_error_bytes
  size_t sunk = 0;
  int status = 0;  // of the answer whose headers came last
};

/// The status of a status line ("HTTP/1.1 404 Not Found", "HTTP/2 200"); 0 when unreadable.
int StatusOfLine(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  auto code = base::ParseInt(line.substr(sp + 1, 3));
  return code ? static_cast<int>(*code) : 0;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->body_started && t->sink && *t->sink && t->body_start && *t->body_start) {
    (*t->body_start)(t->status, t->response.headers);
  }
  t->body_started = true;
  const bool sinks = t->sink && *t->sink && (!t->sink_only_success || (t->status >= 200 && t->status < 300));
  if (sinks) {
    if (t->sunk + len > t->max_bytes) {
      t->too_large = true;
      return 0;
    }
    t->sunk += len;
    return (*t->sink)(std::string_view(data, len)) ? len : 0;
  }
  if (t->sink && *t->sink && t->sink_only_success) {
    // An error's body: its start is enough to read, and never too large.
    const size_t cap = std::min(t->max_bytes, t->max_error_bytes);
    if (t->response.body.size() + len > cap) {
      t->response.body.append(data, cap - t->response.body.size());
      t->error_cut = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, len);
    return len;
  }
  if (t->response.body.size() + len > t->max_bytes) {
    t->too_large = true;
    if (t->keep_partial) t->response.body.append(data, t->max_bytes - t->response.body.size());
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return len;
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line: an interim answer or a redirect came before; keep only the last.
    t->response.headers.clear();
    t->status = StatusOfLine(line);
    return len;
  }
  auto& hs = t->response.headers;
  if ((line[0] == ' ' || line[0] == '\t') && !hs.empty()) {
    hs.back().second += " ";
    hs.back().second += base::TrimSpace(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  hs.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))), std::string(base::TrimSpace(line.substr(colon + 1))));
  return len;
}

/// A body read from a file while it is sent: the head text, the file's
/// first `size` bytes, the tail text.
struct FileBody {
  int fd = -1;
  uint64_t size = 0;
  uint64_t sent = 0;  // of the file's bytes
  std::string_view head, tail;
  uint64_t pos = 0;  // in the whole body
  int read_errno = 0;
  bool ended_early = false;
  uint64_t total() const { return head.size() + size + tail.size(); }
  ~FileBody() {
    if (fd >= 0) ::close(fd);
  }
};

size_t OnReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* b = static_cast<FileBody*>(user);
  const uint64_t room = size * n;
  const uint64_t file_end = b->head.size() + b->size;
  // The texts around the file are copied as they are.
  auto copy = [&](std::string_view text, uint64_t at) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(room, text.size() - at));
    std::memcpy(buf, text.data() + at, k);
    b->pos += k;
    return k;
  };
  if (b->pos < b->head.size()) return copy(b->head, b->pos);
  if (b->pos >= file_end) return b->pos - file_end >= b->tail.size() ? 0 : copy(b->tail, b->pos - file_end);
  const uint64_t want = std::min<uint64_t>(room, file_end - b->pos);
  for (;;) {
    ssize_t got = ::read(b->fd, buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      b->read_errno = errno;
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      b->ended_early = true;
      return CURL_READFUNC_ABORT;
    }
    b->sent += static_cast<uint64_t>(got);
    b->pos += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

// libcurl rewinds the body to send it again (a redirect, an auth round).
int OnSeekBody(void* user, curl_off_t offset, int origin) {
  auto* b = static_cast<FileBody*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > b->total()) return CURL_SEEKFUNC_CANTSEEK;
  const uint64_t in_file =
      std::min<uint64_t>(b->size, static_cast<uint64_t>(offset) - std::min<uint64_t>(offset, b->head.size()));
  if (::lseek(b->fd, static_cast<off_t>(in_file), SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  b->sent = in_file;
  b->pos = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->waker && t->waker->canceled ? 1 : 0;
}

/// The certificates of Options::caFile, read on the first request.
struct TrustedCerts {
  const CurlAPI* curl = nullptr;
  std::vector<X509*> certs;
  std::string error;  // why caFile could not be used, reported by every call
};

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  auto* trusted = static_cast<TrustedCerts*>(user);
  const CurlAPI& curl = *trusted->curl;
  X509_STORE* store = curl.ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : trusted->certs) curl.x509_store_add_cert(store, c);  // a duplicate is harmless
  return CURLE_OK;
}

std::string NoProxyList() {
  std::string list = base::Getenv("no_proxy");
  if (list.empty()) list = base::Getenv("NO_PROXY");
  // Loopback is never sent through a proxy.
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.1,::1";
  return list;
}

/// Whether the request sends a body (possibly empty).
bool SendsBody(const Request& req) {
  return !req.bodyFile.empty() || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
         req.method == "PATCH";
}

/// One call of Do, from its set-up to its answer. libcurl is handed pointers
/// into it (the error buffer, the transfer, the file body), so it stays
/// where it was made.
struct Call {
  explicit Call(const Request& r) : req(r), where(r.method + " " + RedactURL(r.url)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (!curl) return;
    if (easy) curl->easy_cleanup(easy);
    if (headers) curl->slist_free_all(headers);
    if (pinned) curl->slist_free_all(pinned);
    if (form) curl->mime_free(form);
  }

  /// The call's error: its method and address, then what went wrong.
  std::unexpected<base::Error> Fail(std::string_view kind, const std::string& what) const {
    return base::Fail(base::Error(where + ": " + what).WithKind(std::string(kind)));
  }
  /// The same with a narrower kind for what went wrong, inside the broad one.
  std::unexpected<base::Error> Fail(std::string_view kind, std::string_view narrow, const std::string& what) const {
    return base::Fail(base::Error(what).WithKind(std::string(narrow)).Wrap(where).WithKind(std::string(kind)));
  }

  /// Appends a line to the request's headers; false when out of memory.
  bool AddHeader(const std::string& line) {
    curl_slist* next = curl->slist_append(headers, line.c_str());
    if (next) headers = next;
    return next != nullptr;
  }

  const Request& req;
  const std::string where;  // the method and the address as errors show them
  const CurlAPI* curl = nullptr;
  curl_slist* headers = nullptr;  // owned
  curl_slist* pinned = nullptr;   // owned
  curl_mime* form = nullptr;      // owned
  CURL* easy = nullptr;           // owned
  FileBody fbody;
  std::shared_ptr<Waker> waker;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::chrono::milliseconds timeout{0};  // the call's, after the client's cap
  // What the transfer ended with.
  CURLcode result = CURLE_OK;
  bool done = false;
  std::string multi_error;
};

/// The request's form as libcurl's mime parts; false when out of memory.
bool BuildForm(Call& c) {
  const CurlAPI& curl = *c.curl;
  const Request& req = c.req;
  c.form = curl.mime_init(c.easy);
  if (!c.form) return false;
  for (const auto& [name, value] : req.formFields) {
    curl_mimepart* part = curl.mime_addpart(c.form);
    if (!part || curl.mime_name(part, name.c_str()) != CURLE_OK ||
        curl.mime_data(part, value.data(), value.size()) != CURLE_OK)
      return false;
  }
  if (req.bodyFile.empty()) return true;
  curl_mimepart* part = curl.mime_addpart(c.form);
  if (!part) return false;
  curl_slist* lines = nullptr;
  for (const std::string& line : req.formFileHeaders) {
    curl_slist* next = curl.slist_append(lines, line.c_str());
    if (!next) {
      if (lines) curl.slist_free_all(lines);
      return false;
    }
    lines = next;
  }
  // The part takes the lines; the file is read from the descriptor opened
  // above, so a link put in its place later is never followed.
  if (curl.mime_headers(part, lines, 1) != CURLE_OK) {
    if (lines) curl.slist_free_all(lines);
    return false;
  }
  return curl.mime_data_cb(part, static_cast<curl_off_t>(c.fbody.size), OnReadBody, OnSeekBody, nullptr, &c.fbody) ==
         CURLE_OK;
}

/// The answer of a call that was performed, or the error it ended with.
base::Result<Response> Collect(Call& c) {
  const CurlAPI& curl = *c.curl;
  const Request& req = c.req;
  if (c.waker->canceled) return c.Fail(kCanceled, "canceled");
  const FileBody& body = c.fbody;
  if (body.ended_early)
    return c.Fail(kTransport,
                  Errorf("body file %s ended after %d of %d bytes", req.bodyFile, body.sent, body.size).message());
  if (body.read_errno != 0) return c.Fail(kTransport, base::PathError("read", req.bodyFile, body.read_errno).message());
  if (!c.multi_error.empty()) return c.Fail(kTransport, c.multi_error);
  if (!c.done) return c.Fail(kTransport, "the transfer ended without a result");

  CURLcode result = c.result;
  if (result != CURLE_OK && ((req.keepPartialBody && c.t.body_started) || c.t.error_cut)) {
    c.t.response.bodyCut = true;
    result = CURLE_OK;
  }
  switch (result) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      if (req.stallTimeout.count() > 0 && std::string_view(c.errbuf).find("too slow") != std::string_view::npos) {
        const auto secs = std::chrono::seconds((req.stallTimeout.count() + 999) / 1000);
        return c.Fail(kTimeout, "stalled: nothing received for " + base::FormatDuration(secs));
      }
      return c.Fail(kTimeout, "timed out after " + base::FormatDuration(c.timeout));
    case CURLE_ABORTED_BY_CALLBACK:
      return c.Fail(kCanceled, "canceled");
    case CURLE_FILESIZE_EXCEEDED:
      return c.Fail(kTooLarge, Errorf("response body larger than %d bytes", req.maxResponseBytes).message());
    case CURLE_WRITE_ERROR:
      if (c.t.too_large)
        return c.Fail(kTooLarge, Errorf("response body larger than %d bytes", req.maxResponseBytes).message());
      return c.Fail(kTransport, "could not store the response body");
    case CURLE_PARTIAL_FILE:
      return c.Fail(kTransport, kCutOff, "response cut off: " + LowerFirst(c.errbuf[0] ? c.errbuf : curl.easy_strerror(result)));
    case CURLE_COULDNT_CONNECT:
      return c.Fail(kTransport, LowerFirst(curl.easy_strerror(result)));
    default:
      return c.Fail(kTransport, LowerFirst(c.errbuf[0] ? c.errbuf : curl.easy_strerror(result)));
  }

  long status = 0;
  curl.easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
  c.t.response.status = static_cast<int>(status);
  char* redirect = nullptr;
  if (curl.easy_getinfo(c.easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
    c.t.response.redirectURL = redirect;
  return std::move(c.t.response);
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return "";
}

std::string RedactURL(std::string_view url) {
  std::string_view u = url;
  size_t cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  std::string out(u);
  size_t scheme = out.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = out.find('/', start);
  size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  return out;
}

struct Client::Impl {
  Options options;
  std::once_flag ca_once;
  TrustedCerts trusted;
  std::string no_proxy;

  std::mutex mu;
  std::vector<CURLM*> idle;  // multi handles keep the connections for reuse

  // Options::cookies: the jar is a share handle every call's easy handle
  // joins; calls on other threads take share_mu around its use.
  std::once_flag share_once;
  CURLSH* share = nullptr;
  std::mutex share_mu;

  ~Impl() {
    // Handles and certificates exist only once libcurl has loaded, so this finds it loaded.
    if (idle.empty() && trusted.certs.empty() && !share) return;
    auto curl = LoadCurl();
    if (!curl) return;
    for (CURLM* m : idle) (*curl)->multi_cleanup(m);
    for (X509* c : trusted.certs) (*curl)->x509_free(c);
    if (share) (*curl)->share_cleanup(share);
  }

  static void LockShare(CURL*, curl_lock_data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu.lock();
  }
  static void UnlockShare(CURL*, curl_lock_data, void* user) { static_cast<Impl*>(user)->share_mu.unlock(); }

  /// Once per client with Options::cookies, on the first request.
  void MakeCookieJar(const CurlAPI& curl) {
    share = curl.share_init();
    if (!share) return;
    curl.share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
    curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl.share_setopt(share, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  /// Once per client, on the first request: OpenSSL comes with libcurl.
  void LoadCAFile(const CurlAPI& curl) {
    trusted.curl = &curl;
    if (options.caFile.empty()) {
      LoadEnvCAFile(curl);
      return;
    }
    if (!curl.has_openssl) {
      trusted.error = Errorf("CA file %s can't be used: %s isn't built with OpenSSL", options.caFile, kCurlLibrary).message();
      return;
    }
    FILE* f = fopen(options.caFile.c_str(), "rb");
    if (!f) {
      trusted.error = base::PathError("open", options.caFile, errno).message();
      return;
    }
    while (X509* c = curl.pem_read_x509(f, nullptr, nullptr, nullptr)) trusted.certs.push_back(c);
    fclose(f);
    if (trusted.certs.empty()) trusted.error = Errorf("read CA file %s: no PEM certificate in it", options.caFile).message();
  }

  /// Without a caFile, the PEM file the standard OpenSSL variable
  /// SSL_CERT_FILE names is trusted in addition to the system's. One that
  /// can't be read, or holds no certificate, is passed over: the system's
  /// certificates still hold.
  void LoadEnvCAFile(const CurlAPI& curl) {
    const std::string path = base::Getenv("SSL_CERT_FILE");
    if (path.empty() || !curl.has_openssl) return;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return;
    while (X509* c = curl.pem_read_x509(f, nullptr, nullptr, nullptr)) trusted.certs.push_back(c);
    fclose(f);
  }

  CURLM* TakeMulti(const CurlAPI& curl) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl.multi_init();
  }

  void GiveBack(const CurlAPI& curl, CURLM* m) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleMultis) {
      idle.push_back(m);
      return;
    }
    curl.multi_cleanup(m);
  }

  /// Checks the request and makes its transfer: the header list, the body
  /// file, the easy handle and what its callbacks fill.
  base::Status SetUp(Call& c);
  /// The libcurl options of the call's transfer.
  void SetOptions(Call& c);
  /// Runs the transfer on a multi handle of the pool until it ends, fails
  /// or the stop is raised; what it ended with stays in c.
  base::Status Perform(Call& c);
};

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->no_proxy = NoProxyList();
}

Client::~Client() = default;

base::Result<Response> Client::Do(const Request& req) const {
  Call call(req);
  if (auto s = impl_->SetUp(call); !s) return base::Fail(std::move(s.error()));
  if (auto s = impl_->Perform(call); !s) return base::Fail(std::move(s.error()));
  return Collect(call);
}

base::Status Client::Impl::SetUp(Call& c) {
  const Request& req = c.req;
  if (req.url.empty()) return c.Fail(kTransport, "no address given");
  if (!ValidHeaderName(req.method)) return c.Fail(kTransport, "the method is not a valid HTTP token");
  auto loaded = LoadCurl();
  if (!loaded) return c.Fail(kTransport, loaded.error().message());
  c.curl = *loaded;
  const CurlAPI& curl = *c.curl;
  std::call_once(ca_once, [&] { LoadCAFile(curl); });
  if (!trusted.error.empty()) return c.Fail(kTransport, trusted.error);
  if (options.cookies) {
    std::call_once(share_once, [&] { MakeCookieJar(curl); });
    if (!share) return c.Fail(kTransport, "could not set up the cookie jar");
  }

  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) return c.Fail(kTransport, Errorf("header name %q is not valid", name).message());
    if (!ValidHeaderValue(value))
      return c.Fail(kTransport, Errorf("the value of header %q holds a line break", name).message());
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it empty.
    if (!c.AddHeader(value.empty() ? name + ";" : name + ": " + value)) return c.Fail(kTransport, "out of memory");
  }

  for (const std::string& entry : req.pinned) {
    if (entry.find_first_of("\r\n") != std::string::npos) return c.Fail(kTransport, "a pinned address holds a line break");
    curl_slist* next = curl.slist_append(c.pinned, entry.c_str());
    if (!next) return c.Fail(kTransport, "out of memory");
    c.pinned = next;
  }

  if (!req.bodyFile.empty()) {
    c.fbody.fd = ::open(req.bodyFile.c_str(), O_RDONLY | O_CLOEXEC | (req.bodyFileNoFollow ? O_NOFOLLOW : 0));
    if (c.fbody.fd < 0) return c.Fail(kTransport, base::PathError("open", req.bodyFile, errno).message());
    if (req.bodyFileNoFollow) {
      struct stat st;
      if (::fstat(c.fbody.fd, &st) != 0) return c.Fail(kTransport, base::PathError("stat", req.bodyFile, errno).message());
      if (!S_ISREG(st.st_mode))
        return c.Fail(kTransport, Errorf("body file %s is not a regular file", req.bodyFile).message());
      if (static_cast<uint64_t>(st.st_size) < req.bodyFileSize)
        return c.Fail(kTransport,
                      Errorf("body file %s holds %d of %d bytes", req.bodyFile, st.st_size, req.bodyFileSize).message());
    }
    c.fbody.size = req.bodyFileSize;
    if (req.formFields.empty()) {
      c.fbody.head = req.bodyHead;
      c.fbody.tail = req.bodyTail;
    }
  }
  if (SendsBody(req)) {
    // Without these libcurl waits for "100 Continue" on large bodies and
    // labels every body as a form.
    if (!HasHeader(req.headers, "Expect")) c.AddHeader("Expect:");
    if (req.formFields.empty() && !HasHeader(req.headers, "Content-Type")) c.AddHeader("Content-Type:");
  }

  c.easy = curl.easy_init();
  if (!c.easy) return c.Fail(kTransport, "could not set up the transfer");
  if (!req.formFields.empty() && !BuildForm(c)) return c.Fail(kTransport, "could not set up the form");

  c.waker = std::make_shared<Waker>();
  c.waker->curl = &curl;
  c.t.max_bytes = req.maxResponseBytes;
  c.t.keep_partial = req.keepPartialBody;
  c.t.waker = c.waker.get();
  c.t.sink = &req.bodySink;
  c.t.body_start = &req.bodyStart;
  c.t.sink_only_success = req.sinkOnlySuccess;
  c.t.max_error_bytes = req.maxErrorBytes;

  c.timeout = req.timeout;
  if (options.timeout.count() > 0 && (c.timeout.count() <= 0 || options.timeout < c.timeout))
    c.timeout = options.timeout;
  SetOptions(c);
  return base::Ok();
}

void Client::Impl::SetOptions(Call& c) {
  const CurlAPI& curl = *c.curl;
  const Request& req = c.req;
  CURL* e = c.easy;
  const bool is_get = req.method == "GET";
  const bool is_head = req.method == "HEAD";
  const bool is_post = req.method == "POST";
  const bool file_body = !req.bodyFile.empty();

  curl.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, c.errbuf);
  if (req.proxy.empty()) {
    curl.easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  } else {
    curl.easy_setopt(e, CURLOPT_PROXY, req.proxy.c_str());
    curl.easy_setopt(e, CURLOPT_NOPROXY, "");
  }
  curl.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trusted.certs.empty()) {
    curl.easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl.easy_setopt(e, CURLOPT_SSL_CTX_DATA, &trusted);
  }
  if (options.followRedirects) {
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (share) {
    curl.easy_setopt(e, CURLOPT_SHARE, share);
    curl.easy_setopt(e, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on, reading no file
  }
  if (c.timeout.count() > 0) curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout.count()));
  if (req.connectTimeout.count() > 0)
    curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.stallTimeout.count() > 0) {
    curl.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.stallTimeout.count() + 999) / 1000));
  }
  if (!HasHeader(req.headers, "Accept-Encoding")) curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // With sinkOnlySuccess the cap depends on the status (an error's body is
  // cut, not refused), so OnBody applies it rather than libcurl.
  const bool status_caps = req.sinkOnlySuccess && req.bodySink;
  if (!req.keepPartialBody && !status_caps)
    curl.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxResponseBytes));

  if (is_get && !file_body) {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (is_head) {
    curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!is_post) curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (c.form) {
      curl.easy_setopt(e, CURLOPT_MIMEPOST, c.form);
    } else if (file_body) {
      // An upload with a known length: libcurl sends Content-Length and pulls the bytes through OnReadBody.
      curl.easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c.fbody.total()));
      curl.easy_setopt(e, CURLOPT_READFUNCTION, OnReadBody);
      curl.easy_setopt(e, CURLOPT_READDATA, &c.fbody);
      curl.easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeekBody);
      curl.easy_setopt(e, CURLOPT_SEEKDATA, &c.fbody);
      curl.easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    } else if (SendsBody(req)) {
      curl.easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  if (c.headers) curl.easy_setopt(e, CURLOPT_HTTPHEADER, c.headers);
  if (c.pinned) {
    curl.easy_setopt(e, CURLOPT_RESOLVE, c.pinned);
    curl.easy_setopt(e, CURLOPT_NOPROXY, "*");
  }

  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &c.t);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &c.t);
  curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl.easy_setopt(e, CURLOPT_XFERINFODATA, &c.t);
  curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

base::Status Client::Impl::Perform(Call& c) {
  const CurlAPI& curl = *c.curl;
  CURL* e = c.easy;
  CURLM* multi = TakeMulti(curl);
  if (!multi) return c.Fail(kTransport, "could not set up the transfer");
  c.waker->multi = multi;
  base::Stop::Subscription sub;
  if (c.req.stop) sub = c.req.stop->OnRaise([waker = c.waker] { waker->Fire(); });

  if (curl.multi_add_handle(multi, e) != CURLM_OK) {
    c.multi_error = "could not start the transfer";
  } else {
    while (!c.waker->canceled) {
      int running = 0;
      CURLMcode mc = curl.multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        c.multi_error = LowerFirst(curl.multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          c.result = msg->data.result;
          c.done = true;
        }
      }
      if (c.done || running == 0) break;
      mc = curl.multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        c.multi_error = LowerFirst(curl.multi_strerror(mc));
        break;
      }
    }
    curl.multi_remove_handle(multi, e);
  }
  sub.Reset();
  c.waker->Detach();
  GiveBack(curl, multi);
  return base::Ok();
}

std::string EscapePathSegment(std::string_view s) { return base::PercentEncode(s); }

}  // namespace quenlor::httpc
