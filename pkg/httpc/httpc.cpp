#include "pkg/httpc/httpc.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::httpc {

namespace {

using base::Errorf;

constexpr long kMaxRedirects = 10;
constexpr size_t kMaxIdleMultis = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
    if (EqualFold(k, name)) return true;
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
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> canceled{false};
  void Fire() {
    canceled = true;
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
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
  bool too_large = false;
  Waker* waker = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->response.body.size() + len > t->max_bytes) {
    t->too_large = true;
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

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->waker && t->waker->canceled ? 1 : 0;
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : *certs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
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

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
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
  std::vector<X509*> extra_certs;
  std::string ca_error;  // why caFile could not be used, reported by every call
  std::string no_proxy;

  std::mutex mu;
  std::vector<CURLM*> idle;  // multi handles keep the connections for reuse

  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    for (X509* c : extra_certs) X509_free(c);
  }

  void LoadCAFile() {
    if (options.caFile.empty()) return;
    FILE* f = fopen(options.caFile.c_str(), "rb");
    if (!f) {
      ca_error = base::PathError("open", options.caFile, errno).message();
      return;
    }
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) extra_certs.push_back(c);
    fclose(f);
    if (extra_certs.empty()) ca_error = Errorf("read CA file %s: no PEM certificate in it", options.caFile).message();
  }

  CURLM* TakeMulti() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void GiveBack(CURLM* m) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleMultis) {
      idle.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }
};

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->no_proxy = NoProxyList();
  impl_->LoadCAFile();
}

Client::~Client() = default;

base::Result<Response> Client::Do(const Request& req) const {
  const std::string where = req.method + " " + RedactURL(req.url);
  auto fail = [&](std::string_view kind, const std::string& what) {
    return base::Fail(base::Error(where + ": " + what).WithKind(std::string(kind)));
  };

  if (!impl_->ca_error.empty()) return fail(kTransport, impl_->ca_error);
  if (req.url.empty()) return fail(kTransport, "no address given");
  if (!ValidHeaderName(req.method)) return fail(kTransport, "the method is not a valid HTTP token");

  auto delete_list = [](curl_slist* l) { curl_slist_free_all(l); };
  std::unique_ptr<curl_slist, decltype(delete_list)> headers(nullptr, delete_list);
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) return fail(kTransport, Errorf("header name %q is not valid", name).message());
    if (!ValidHeaderValue(value)) return fail(kTransport, Errorf("the value of header %q holds a line break", name).message());
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it empty.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return fail(kTransport, "out of memory");
  }

  const bool is_get = req.method == "GET";
  const bool is_head = req.method == "HEAD";
  const bool is_post = req.method == "POST";
  const bool sends_body = !req.body.empty() || is_post || req.method == "PUT" || req.method == "PATCH";
  if (sends_body) {
    // Without these libcurl waits for "100 Continue" on large bodies and
    // labels every body as a form.
    if (!HasHeader(req.headers, "Expect")) add_header("Expect:");
    if (!HasHeader(req.headers, "Content-Type")) add_header("Content-Type:");
  }

  auto delete_easy = [](CURL* e) { curl_easy_cleanup(e); };
  std::unique_ptr<CURL, decltype(delete_easy)> easy(curl_easy_init(), delete_easy);
  if (!easy) return fail(kTransport, "could not set up the transfer");
  CURL* e = easy.get();

  auto waker = std::make_shared<Waker>();
  Transfer t;
  t.max_bytes = req.maxResponseBytes;
  t.waker = waker.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::chrono::milliseconds timeout = req.timeout;
  if (impl_->options.timeout.count() > 0 && (timeout.count() <= 0 || impl_->options.timeout < timeout))
    timeout = impl_->options.timeout;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->extra_certs.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &impl_->extra_certs);
  }
  if (impl_->options.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!HasHeader(req.headers, "Accept-Encoding")) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxResponseBytes));

  if (is_get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (is_head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!is_post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (sends_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  CURLM* multi = impl_->TakeMulti();
  if (!multi) return fail(kTransport, "could not set up the transfer");
  waker->multi = multi;
  base::Stop::Subscription sub;
  if (req.stop) sub = req.stop->OnRaise([waker] { waker->Fire(); });

  CURLcode result = CURLE_OK;
  bool done = false;
  std::string multi_error;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    multi_error = "could not start the transfer";
  } else {
    while (!waker->canceled) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_error = LowerFirst(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = LowerFirst(curl_multi_strerror(mc));
        break;
      }
    }
    curl_multi_remove_handle(multi, e);
  }
  sub.Reset();
  waker->Detach();
  impl_->GiveBack(multi);

  if (waker->canceled) return fail(kCanceled, "canceled");
  if (!multi_error.empty()) return fail(kTransport, multi_error);
  if (!done) return fail(kTransport, "the transfer ended without a result");

  switch (result) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return fail(kTimeout, "timed out after " + base::FormatDuration(timeout));
    case CURLE_ABORTED_BY_CALLBACK:
      return fail(kCanceled, "canceled");
    case CURLE_FILESIZE_EXCEEDED:
      return fail(kTooLarge, Errorf("response body larger than %d bytes", req.maxResponseBytes).message());
    case CURLE_WRITE_ERROR:
      if (t.too_large) return fail(kTooLarge, Errorf("response body larger than %d bytes", req.maxResponseBytes).message());
      return fail(kTransport, "could not store the response body");
    case CURLE_PARTIAL_FILE:
      return fail(kTransport, "response cut off: " + LowerFirst(errbuf[0] ? errbuf : curl_easy_strerror(result)));
    case CURLE_COULDNT_CONNECT:
      return fail(kTransport, LowerFirst(curl_easy_strerror(result)));
    default:
      return fail(kTransport, LowerFirst(errbuf[0] ? errbuf : curl_easy_strerror(result)));
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace quenlor::httpc
