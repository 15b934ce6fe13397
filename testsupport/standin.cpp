#include "testsupport/standin.h"

#include <fcntl.h>

// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quenlor::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

constexpr size_t kBodyLimit = 64 * 1024 * 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A self-signed certificate for 127.0.0.1 and localhost, written as PEM
// files into dir. Throws on failure (test set-up).
void MakeCertificate(const std::string& cert_path, const std::string& key_path) {
  auto fail = [](const char* what) { throw std::runtime_error(std::string("stand-in certificate: ") + what); };
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) fail("key generation failed");
  X509* cert = X509_new();
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_guard(key, EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> cert_guard(cert, X509_free);
  if (!cert) fail("out of memory");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quenlor test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) fail("signing failed");

  auto write = [&](const std::string& path, bool is_key) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) fail("cannot write the PEM file");
    int ok = is_key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) : PEM_write_X509(f, cert);
    fclose(f);
    if (!ok) fail("cannot write the PEM file");
  };
  write(cert_path, false);
  write(key_path, true);
}

}  // namespace

std::string StandIn::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

StandIn::Reply StandIn::Reply::JSON(int status, std::string json) {
  return Reply(status, std::move(json), {{"Content-Type", "application/json"}});
}

StandIn::Reply StandIn::Reply::CutOff(std::string partial_body, size_t missing) {
  Reply r(200, std::move(partial_body));
  r.kind = Kind::CutOff;
  r.missing = missing == 0 ? 1 : missing;
  return r;
}

StandIn::Reply StandIn::Reply::Stream(std::optional<uint64_t> length,
                                      std::function<std::optional<std::string>()> pieces,
                                      std::chrono::milliseconds pace) {
  Reply r;
  r.kind = Kind::Stream;
  r.length = length;
  r.pieces = std::move(pieces);
  r.pace = pace;
  return r;
}

StandIn::Reply StandIn::Reply::Close() {
  Reply r;
  r.kind = Kind::Close;
  return r;
}

// ---------------------------------------------------------------------------

struct StandIn::Impl {
  struct Entry {
    std::string method;
    std::string path;
    Handler handler;
    std::deque<Reply> script;
    WebsocketHandler ws;
    std::optional<std::pair<size_t, bool>> limit;  // LimitBodies: bytes kept, digest
    std::function<BodyReader(const Request&)> reader;  // ReadBodies
  };

  Options options;
  std::optional<ssl::context> tls;

  asio::io_context accept_io;
  tcp::acceptor acceptor{accept_io};
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes delayed answers at Stop
  bool stopping = false;
  std::vector<Entry> entries;
  std::vector<Entry> ws_entries;
  std::vector<Request> requests;
  std::optional<std::string> date;
  std::vector<std::thread> threads;
  uint64_t next_conn = 1;
  size_t accepted = 0;
  std::map<uint64_t, std::function<void()>> live;  // aborts of the open connections

  // --- routing ---

  static bool PathMatches(std::string_view pattern, std::string_view path, size_t* rank) {
    if (!pattern.empty() && pattern.back() == '*') {
      std::string_view prefix = pattern.substr(0, pattern.size() - 1);
      if (path.substr(0, prefix.size()) != prefix) return false;
      *rank = prefix.size() * 2;
      return true;
    }
    if (pattern != path) return false;
    *rank = SIZE_MAX / 2;
    return true;
  }

  // Matching entries, the most specific first.
  static std::vector<Entry*> Matches(std::vector<Entry>& list, std::string_view method, std::string_view path) {
    std::vector<std::pair<size_t, Entry*>> found;
    for (auto& e : list) {
      size_t rank = 0;
      if (e.method != "*" && e.method != method) continue;
      if (!PathMatches(e.path, path, &rank)) continue;
      found.emplace_back(rank + (e.method == "*" ? 0 : 1), &e);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Entry*> out;
    for (auto& [r, e] : found) out.push_back(e);
    return out;
  }

  static Entry& FindOrAdd(std::vector<Entry>& list, std::string method, std::string path) {
    for (auto& e : list)
      if (e.method == method && e.path == path) return e;
    list.push_back(Entry{std::move(method), std::move(path), nullptr, {}, nullptr, std::nullopt, nullptr});
    return list.back();
  }

  Reply Dispatch(const Request& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      for (Entry* e : Matches(entries, req.method, req.path)) {
        if (!e->script.empty()) {
          Reply r = std::move(e->script.front());
          e->script.pop_front();
          return r;
        }
        if (e->handler) {
          handler = e->handler;
          break;
        }
      }
    }
    if (!handler) return Reply(404, "not found\n", {{"Content-Type", "text/plain"}});
    try {
      return handler(req);
    } catch (const std::exception& ex) {
      return Reply(500, std::string("handler threw: ") + ex.what() + "\n");
    } catch (...) {
      return Reply(500, "handler threw\n");
    }
  }

  bool HasScript(std::string_view method, std::string_view path) {
    std::lock_guard lock(mu);
    for (Entry* e : Matches(entries, method, path))
      if (!e->script.empty()) return true;
    return false;
  }

  std::optional<std::pair<size_t, bool>> FindLimit(std::string_view method, std::string_view path,
                                                   std::function<BodyReader(const Request&)>* reader) {
    std::lock_guard lock(mu);
    for (Entry* e : Matches(entries, method, path))
      if (e->limit) {
        *reader = e->reader;
        return e->limit;
      }
    return std::nullopt;
  }

  WebsocketHandler FindWebsocket(std::string_view path) {
    std::lock_guard lock(mu);
    for (Entry* e : Matches(ws_entries, "*", path))
      if (e->ws) return e->ws;
    return nullptr;
  }

  std::string DateValue() {
    std::lock_guard lock(mu);
    if (date) return *date;
    return HTTPDate(std::chrono::system_clock::now());
  }

  // --- connections ---

  void Accept() {
    auto io = std::make_shared<asio::io_context>();
    acceptor.async_accept(*io, [this, io](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        // Programs the test starts (a web view's helpers among them) must
        // not keep the connection open after the stand-in is gone.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        std::lock_guard lock(mu);
        if (stopping) return;
        accepted++;
        threads.emplace_back([this, io, s = std::move(socket)]() mutable { Serve(io, std::move(s)); });
      }
      Accept();
    });
  }

  // Registers an open connection so that Stop can end it; 0 when stopping.
  uint64_t Register(int fd, const std::shared_ptr<asio::io_context>& io) {
    std::lock_guard lock(mu);
    if (stopping) return 0;
    uint64_t id = next_conn++;
    live[id] = [fd, io] {
      ::shutdown(fd, SHUT_RDWR);  // wakes blocking reads and writes
      io->stop();
    };
    return id;
  }

  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    live.erase(id);
  }

  void Serve(std::shared_ptr<asio::io_context> io, tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    uint64_t id = Register(socket.native_handle(), io);
    if (id == 0) return;
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) ServeHTTP(id, io, stream);
      // Unregister before the socket closes, so that Stop never shuts down a reused descriptor.
      Unregister(id);
      beast::get_lowest_layer(stream).close(ec);
    } else {
      ServeHTTP(id, io, socket);
      Unregister(id);
      socket.close(ec);
    }
  }

  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  template <typename Stream>
  void ServeHTTP(uint64_t id, const std::shared_ptr<asio::io_context>& io, Stream& stream) {
    beast::flat_buffer buf;
    for (;;) {
      error_code ec;
      http::request_parser<http::empty_body> head;
      head.header_limit(kHeaderLimit);
      // Each body kind below sets its own limit (Beast 1.74 refuses every
      // Content-Length under boost::none, so "no limit" is the largest one).
      head.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read_header(stream, buf, head, ec);
      if (ec) return;
      if (EqualFold(std::string(head.get()[http::field::expect]), "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, 11);
        http::write(stream, cont, ec);
        if (ec) return;
      }

      Request req;
      req.method = std::string(head.get().method_string());
      req.target = std::string(head.get().target());
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : head.get()) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

      http::request<http::string_body> msg;
      std::function<BodyReader(const Request&)> open_reader;
      if (auto limit = FindLimit(req.method, req.path, &open_reader)) {
        BodyReader reader = open_reader ? open_reader(req) : nullptr;
        http::request_parser<http::buffer_body> parser(std::move(head));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(nullptr, EVP_MD_CTX_free);
        if (limit->second) {
          md.reset(EVP_MD_CTX_new());
          EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
        }
        std::vector<char> chunk(256 * 1024);
        while (!parser.is_done()) {
          parser.get().body().data = chunk.data();
          parser.get().body().size = chunk.size();
          http::read(stream, buf, parser, ec);
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return;
          size_t n = chunk.size() - parser.get().body().size;
          if (md) EVP_DigestUpdate(md.get(), chunk.data(), n);
          if (reader && n > 0) reader(std::string_view(chunk.data(), n), false);
          if (req.body.size() < limit->first) req.body.append(chunk.data(), std::min(n, limit->first - req.body.size()));
          req.bodySize += n;
        }
        if (md) {
          unsigned char d[EVP_MAX_MD_SIZE];
          unsigned int len = 0;
          EVP_DigestFinal_ex(md.get(), d, &len);
          static const char* hex = "0123456789abcdef";
          for (unsigned int i = 0; i < len; i++) {
            req.bodySha256 += hex[d[i] >> 4];
            req.bodySha256 += hex[d[i] & 15];
          }
        }
        if (reader) req.bodyNote = reader({}, true);
        msg.base() = parser.release().base();
      } else {
        if (head.content_length() && *head.content_length() > kBodyLimit) return;
        http::request_parser<http::string_body> parser(std::move(head));
        parser.body_limit(kBodyLimit);
        http::read(stream, buf, parser, ec);
        if (ec) return;
        msg = parser.release();
        req.body = msg.body();
        req.bodySize = req.body.size();
      }

      if (websocket::is_upgrade(msg) && !HasScript(req.method, req.path)) {
        if (WebsocketHandler wh = FindWebsocket(req.path)) {
          req.websocket = true;
          Record(req);
          ServeWebsocket(id, io, std::move(stream), std::move(msg), std::move(req), std::move(wh));
          return;
        }
      }
      Record(req);

      Reply reply = Dispatch(req);
      if (reply.delay.count() > 0 && !Wait(reply.delay)) return;
      if (reply.kind == Reply::Kind::Close) return;
      if (reply.kind == Reply::Kind::CutOff) {
        std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Length: " +
                          std::to_string(reply.body.size() + reply.missing) + "\r\n";
        for (const auto& [k, v] : reply.headers) raw += k + ": " + v + "\r\n";
        raw += "\r\n" + reply.body;
        asio::write(stream, asio::buffer(raw), ec);
        return;
      }
      if (reply.kind == Reply::Kind::Stream) {
        std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nConnection: close\r\n";
        if (reply.length) raw += "Content-Length: " + std::to_string(*reply.length) + "\r\n";
        for (const auto& [k, v] : reply.headers) raw += k + ": " + v + "\r\n";
        raw += "\r\n";
        asio::write(stream, asio::buffer(raw), ec);
        for (bool first = true; !ec && reply.pieces; first = false) {
          if (!first && reply.pace.count() > 0 && !Wait(reply.pace)) return;
          std::optional<std::string> piece = reply.pieces();
          if (!piece) break;
          asio::write(stream, asio::buffer(*piece), ec);
        }
        return;
      }

      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      bool has_date = false, chunked = false;
      for (const auto& [k, v] : reply.headers) {
        if (EqualFold(k, "Transfer-Encoding")) {
          chunked = true;  // Beast writes the chunks and the header
          continue;
        }
        res.insert(k, v);
        if (EqualFold(k, "Date")) has_date = true;
      }
      if (!has_date) {
        std::string d = DateValue();
        if (!d.empty()) res.set(http::field::date, d);
      }
      res.keep_alive(msg.keep_alive());
      if (msg.method() == http::verb::head) {
        res.content_length(reply.body.size());
      } else {
        res.body() = std::move(reply.body);
        if (chunked) {
          res.chunked(true);
        } else {
          res.prepare_payload();
        }
      }
      http::write(stream, res, ec);
      if (ec || !msg.keep_alive()) return;
    }
  }

  template <typename Stream>
  void ServeWebsocket(uint64_t id, const std::shared_ptr<asio::io_context>& io, Stream&& stream,
                      http::request<http::string_body> upgrade, Request req, WebsocketHandler handler);

  void Record(const Request& req) {
    std::lock_guard lock(mu);
    requests.push_back(req);
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      for (auto& [id, abort] : live) abort();
    }
    cv.notify_all();
    asio::post(accept_io, [this] {
      error_code ec;
      acceptor.close(ec);
    });
    if (accept_thread.joinable()) accept_thread.join();
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu);
      all.swap(threads);
    }
    for (auto& t : all) t.join();
  }
};

// ---------------------------------------------------------------------------

namespace {

template <typename Stream>
class WebsocketConn final : public StandIn::Websocket, public std::enable_shared_from_this<WebsocketConn<Stream>> {
 public:
  WebsocketConn(std::shared_ptr<asio::io_context> io, Stream&& stream, StandIn::Request req)
      : io_(std::move(io)), ws_(std::move(stream)), req_(std::move(req)) {}

  websocket::stream<Stream>& ws() { return ws_; }

  const StandIn::Request& request() const override { return req_; }

  bool Send(std::string data, bool binary) override {
    if (Closed()) return false;
    asio::post(*io_, [weak = this->weak_from_this(), data = std::move(data), binary]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->out_.emplace_back(std::move(data), binary);
      if (!self->writing_) self->WriteNext();
    });
    return true;
  }

  std::optional<Message> Receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  void OnMessage(std::function<void(const Message&)> fn) override {
    std::lock_guard lock(mu_);
    on_message_ = std::move(fn);
  }

  void Close(uint16_t code, std::string reason) override {
    asio::post(*io_, [weak = this->weak_from_this(), code, reason = std::move(reason)] {
      auto self = weak.lock();
      if (!self) return;
      self->close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      self->close_pending_ = true;
      if (!self->writing_) self->WriteNext();
    });
  }

  void Drop() override {
    asio::post(*io_, [weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      // Shut down only: the descriptor is closed by the connection's thread.
      error_code ec;
      beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ec);
    });
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  bool WaitClosed(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

  void ReadNext() {
    ws_.async_read(in_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->End();
      Message m{beast::buffers_to_string(self->in_.data()), self->ws_.got_binary()};
      self->in_.consume(self->in_.size());
      std::function<void(const Message&)> fn;
      {
        std::lock_guard lock(self->mu_);
        if (self->on_message_) {
          fn = self->on_message_;
        } else {
          self->inbox_.push_back(std::move(m));
        }
      }
      self->cv_.notify_all();
      if (fn) fn(m);
      self->ReadNext();
    });
  }

  // Runs on the connection's thread once its loop has ended.
  void End() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  void WriteNext() {
    if (out_.empty()) {
      writing_ = false;
      if (close_pending_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        ws_.async_close(close_reason_, [self = this->shared_from_this()](error_code) { self->writing_ = false; });
      }
      return;
    }
    writing_ = true;
    ws_.binary(out_.front().second);
    ws_.async_write(asio::buffer(out_.front().first), [self = this->shared_from_this()](error_code ec, size_t) {
      self->out_.pop_front();
      if (ec) {
        self->writing_ = false;
        self->out_.clear();
        return;
      }
      self->WriteNext();
    });
  }

  std::shared_ptr<asio::io_context> io_;
  websocket::stream<Stream> ws_;
  StandIn::Request req_;
  beast::flat_buffer in_;

  // Only on the connection's thread.
  std::deque<std::pair<std::string, bool>> out_;
  bool writing_ = false;
  bool close_pending_ = false;
  bool close_sent_ = false;
  websocket::close_reason close_reason_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Message> inbox_;
  std::function<void(const Message&)> on_message_;
  bool closed_ = false;
};

}  // namespace

template <typename Stream>
void StandIn::Impl::ServeWebsocket(uint64_t id, const std::shared_ptr<asio::io_context>& io, Stream&& stream,
                                   http::request<http::string_body> upgrade, Request req, WebsocketHandler handler) {
  using S = std::remove_reference_t<Stream>;
  auto conn = std::make_shared<WebsocketConn<S>>(io, std::move(stream), std::move(req));
  std::string date = DateValue();
  conn->ws().set_option(websocket::stream_base::decorator([date](websocket::response_type& res) {
    if (!date.empty()) res.set(http::field::date, date);
  }));
  conn->ws().read_message_max(kBodyLimit);
  error_code ec;
  conn->ws().accept(upgrade, ec);
  if (ec) {
    Unregister(id);
    beast::get_lowest_layer(conn->ws()).close(ec);
    conn->End();
    return;
  }
  handler(conn);
  conn->ReadNext();
  io->run();
  conn->End();
  // Closing the socket ends the pending operations; running their handlers
  // once more lets go of the references they hold on the connection.
  Unregister(id);
  error_code ignored;
  beast::get_lowest_layer(conn->ws()).close(ignored);
  io->restart();
  io->poll();
}

// ---------------------------------------------------------------------------

StandIn::StandIn() : StandIn(Options{}) {}

StandIn::StandIn(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    ca_file_ = dir_.Join("cert.pem");
    std::string key = dir_.Join("key.pem");
    MakeCertificate(ca_file_, key);
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    impl_->tls->use_certificate_chain_file(ca_file_);
    impl_->tls->use_private_key_file(key, ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(ep.protocol());
  // Programs the test starts must not inherit the listener: one that did
  // would keep taking connections after the stand-in has stopped.
  ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_io.run(); });
}

StandIn::~StandIn() { Stop(); }

void StandIn::Stop() { impl_->Stop(); }

std::string StandIn::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string StandIn::WebsocketURL() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

void StandIn::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  Impl::FindOrAdd(impl_->entries, std::move(method), std::move(path)).handler = std::move(handler);
}

void StandIn::Script(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& e = Impl::FindOrAdd(impl_->entries, std::move(method), std::move(path));
  for (auto& r : replies) e.script.push_back(std::move(r));
}

void StandIn::LimitBodies(std::string method, std::string path, size_t keep, bool digest) {
  std::lock_guard lock(impl_->mu);
  Impl::FindOrAdd(impl_->entries, std::move(method), std::move(path)).limit = std::make_pair(keep, digest);
}

void StandIn::ReadBodies(std::string method, std::string path, size_t keep,
                         std::function<BodyReader(const Request&)> open) {
  std::lock_guard lock(impl_->mu);
  auto& e = Impl::FindOrAdd(impl_->entries, std::move(method), std::move(path));
  e.limit = std::make_pair(keep, false);
  e.reader = std::move(open);
}

void StandIn::OnWebsocket(std::string path, WebsocketHandler handler) {
  std::lock_guard lock(impl_->mu);
  Impl::FindOrAdd(impl_->ws_entries, "*", std::move(path)).ws = std::move(handler);
}

std::vector<StandIn::Request> StandIn::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<StandIn::Request> StandIn::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    size_t rank = 0;
    if ((method == "*" || r.method == method) && Impl::PathMatches(path, r.path, &rank)) out.push_back(r);
  }
  return out;
}

size_t StandIn::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void StandIn::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void StandIn::SetDate(std::optional<std::string> date) {
  std::lock_guard lock(impl_->mu);
  impl_->date = std::move(date);
}

}  // namespace quenlor::testsupport
