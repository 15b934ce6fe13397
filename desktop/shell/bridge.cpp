// The page side: the app's URI scheme, the bridge's messages, events and
// channel messages to pages, and page scripts run by the shell.
#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "desktop/shell/bridge_files.h"
#include "desktop/shell/shell_impl.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::shell {

const char* BridgeScript() {
  for (size_t i = 0; i < bridgefiles::kEntryCount; ++i) {
    const bridgefiles::Entry& e = bridgefiles::kEntries[i];
    // The table ends each file with a NUL, so its bytes are the C string.
    if (e.path && std::strcmp(e.path, "bridge.js") == 0) return reinterpret_cast<const char*>(e.data);
  }
  return "";
}

std::string ScriptJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

bool IsOwnOrigin(const char* uri) {
  if (!uri) return false;
  const size_t n = std::strlen(kOrigin);
  return std::strncmp(uri, kOrigin, n) == 0 && (uri[n] == '\0' || uri[n] == '/' || uri[n] == '?' || uri[n] == '#');
}

std::optional<ChannelRef> ChannelOf(const nlohmann::json& arg) {
  if (!arg.is_object()) return std::nullopt;
  auto id = arg.find("__channel");
  auto page = arg.find("__page");
  if (id == arg.end() || !id->is_number_unsigned() || page == arg.end() || !page->is_number_unsigned()) {
    return std::nullopt;
  }
  return ChannelRef{page->get<uint64_t>(), id->get<uint64_t>()};
}

uint64_t PageMarks::NewPage(const std::string& label) {
  std::lock_guard lock(mu_);
  PageMark& m = pages_[label];
  m.page = next_++;
  m.closed.clear();
  return m.page;
}

void PageMarks::Gone(const std::string& label) {
  std::lock_guard lock(mu_);
  pages_.erase(label);
}

void PageMarks::Closed(const std::string& label, uint64_t channel) {
  std::lock_guard lock(mu_);
  if (auto it = pages_.find(label); it != pages_.end()) it->second.closed.insert(channel);
}

uint64_t PageMarks::Current(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(label);
  return it == pages_.end() ? 0 : it->second.page;
}

bool PageMarks::Open(const std::string& label, ChannelRef channel) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(label);
  return it != pages_.end() && it->second.page == channel.page && !it->second.closed.contains(channel.id);
}

namespace {

void AnswerScheme(WebKitURISchemeRequest* request, gpointer p) {
  auto* s = static_cast<Shell::Impl*>(p);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (const char* path = webkit_uri_scheme_request_get_path(request);
      IsOwnOrigin(uri) && path && std::strcmp(path, kInvokePath) == 0) {
    return s->OnInvokeRequest(request);
  }
  if (!IsOwnOrigin(uri) || !s->deps.answer) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the app");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The path, percent-encoded as asked; the asset table decodes it.
  std::string path = uri + std::strlen(kOrigin);
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.erase(cut);
  if (path.empty()) path = "/";
  auto asset = s->deps.answer(path);
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const gssize size = static_cast<gssize>(asset->bytes.size());
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header as well as the response's type: with nosniff, WebKit checks a
  // style sheet's type against the header.
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  if (!asset->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Plain data out of a script value: JSON text for "h", bytes for "b".
std::string StringProperty(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text;
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

std::optional<std::string> BytesProperty(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    gsize size = 0;
    guchar* data = g_base64_decode(text, &size);
    out = std::string(reinterpret_cast<const char*>(data), size);
    g_free(data);
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

// The whole body of a request (memory the engine holds, read at once);
// nullopt when it could not be read to its end.
std::optional<std::string> ReadBody(GInputStream* in) {
  std::string out;
  if (!in) return out;
  if (G_IS_SEEKABLE(in) && g_seekable_can_seek(G_SEEKABLE(in)) &&
      g_seekable_seek(G_SEEKABLE(in), 0, G_SEEK_END, nullptr, nullptr)) {
    // Its size is known: straight into the answer, with no copy between.
    const goffset size = g_seekable_tell(G_SEEKABLE(in));
    if (size >= 0 && g_seekable_seek(G_SEEKABLE(in), 0, G_SEEK_SET, nullptr, nullptr)) {
      out.resize(static_cast<size_t>(size));
      gsize got = 0;
      if (!g_input_stream_read_all(in, out.data(), out.size(), &got, nullptr, nullptr) || got != out.size()) {
        return std::nullopt;
      }
      char probe;
      if (g_input_stream_read(in, &probe, 1, nullptr, nullptr) == 0) return out;
      return std::nullopt;  // longer than it said
    }
  }
  char chunk[64 * 1024];
  for (;;) {
    GError* err = nullptr;
    const gssize n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, &err);
    if (n < 0) {
      if (err) g_error_free(err);
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

// One value of a request's query, decoded; nullopt when it is not there.
std::optional<std::string> QueryValue(GHashTable* params, const char* name) {
  if (!params) return std::nullopt;
  auto* v = static_cast<const char*>(g_hash_table_lookup(params, name));
  if (!v) return std::nullopt;
  return std::string(v);
}

// A header name as HTTP allows it (a token).
bool IsHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!g_ascii_isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
  }
  return true;
}

// The headers of a message's request: text values by name, in lower case.
std::map<std::string, std::string> HeadersOf(const nlohmann::json& head) {
  std::map<std::string, std::string> out;
  auto it = head.find("headers");
  if (it == head.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items()) {
    if (IsHeaderName(name) && value.is_string()) out[base::ToLower(name)] = value.get<std::string>();
  }
  return out;
}

std::optional<uint64_t> Sequence(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

}  // namespace

namespace {
// Answers the request with the bytes as a 200 of the content type, never cached.
void AnswerRequest(WebKitURISchemeRequest* request, std::string bytes, const char* type) {
  auto* held = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  const auto size = static_cast<gint64>(g_bytes_get_size(data));
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}
}  // namespace

void AnswerRequestWithText(WebKitURISchemeRequest* request, const std::string& text) {
  AnswerRequest(request, text, "application/json");
}

void AnswerRequestWithBytes(WebKitURISchemeRequest* request, std::string bytes) {
  AnswerRequest(request, std::move(bytes), "application/octet-stream");
}

Window* Shell::Impl::FindView(WebKitWebView* view) {
  if (!view) return nullptr;
  for (auto& [label, w] : windows) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

// The bytes of invokeBytes posted to the app's own scheme. The caller is the
// window whose web view made the request (never what the request says), its
// page must be the app's own, and the command goes through the same check
// and dispatcher as a message's. Every answer is the bridge's JSON, refusals
// included: a request the page could not make at all is the only one it
// sends again the other way.
void Shell::Impl::OnInvokeRequest(WebKitURISchemeRequest* request) {
  auto state = std::make_shared<Responder::State>();
  state->queue = queue;
  state->reply = std::make_shared<PendingReply>();
  state->reply->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  Responder responder(state);

  Window* w = FindView(webkit_uri_scheme_request_get_web_view(request));
  if (!w || !IsOwnOrigin(webkit_web_view_get_uri(w->view))) {
    responder.Err("the request comes from no page of the app");
    return;
  }
  const char* origin = nullptr;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    origin = soup_message_headers_get_one(h, "Origin");
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if ((origin && std::strcmp(origin, kOrigin) != 0) || !method || std::strcmp(method, "POST") != 0) {
    responder.Err("the request comes from no page of the app");
    return;
  }
  GUri* parsed = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  GHashTable* params = nullptr;
  if (parsed && g_uri_get_query(parsed)) {
    params = g_uri_parse_params(g_uri_get_query(parsed), -1, "&", G_URI_PARAMS_NONE, nullptr);
  }
  auto command = QueryValue(params, "cmd");
  auto page = QueryValue(params, "page");
  auto seq = Sequence(QueryValue(params, "seq").value_or(""));
  // The page's own headers are the ones it names; the engine adds others.
  std::map<std::string, std::string> headers;
  SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request);
  for (const std::string& name : base::Split(QueryValue(params, "hn").value_or(""), ',')) {
    if (!IsHeaderName(name) || !sent) continue;
    if (const char* value = soup_message_headers_get_one(sent, name.c_str())) headers[base::ToLower(name)] = value;
  }
  if (params) g_hash_table_unref(params);
  if (parsed) g_uri_unref(parsed);
  if (!command || !page || page->empty() || !seq) {
    responder.Err("the page's request is not a command");
    return;
  }
  state->fallback = "Command " + *command + " not found";
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  auto bytes = ReadBody(body);
  if (body) g_object_unref(body);
  // One whose bytes could not be read is refused in its turn, so that the
  // page's later calls do not wait for it.
  const bool read = bytes.has_value();
  BytesCall call{*command, std::move(bytes).value_or(""), std::move(headers), std::move(responder), ""};
  if (!read) call.refusal = "the page's bytes could not be read";
  InOrder(*w, *page, *seq, std::move(call));
}

// Byte calls of a page reach the dispatcher in the order the page made them,
// whichever way each came: one that comes early waits for those before it.
// A new page starts its own sequence.
void Shell::Impl::InOrder(Window& w, const std::string& page, uint64_t seq, BytesCall call) {
  if (page != w.bytes_page) {
    w.bytes_page = page;
    w.bytes_next = 0;
    w.bytes_held.clear();  // the old page's calls are answered "not found"
  }
  if (seq < w.bytes_next || w.bytes_held.contains(seq)) {
    call.responder.Err("the page sent these bytes twice");
    return;
  }
  if (seq != w.bytes_next) {
    w.bytes_held.emplace(seq, std::move(call));
    return;
  }
  auto go = [this](Window& x, BytesCall c) {
    if (!c.refusal.empty()) return c.responder.Err(c.refusal);
    Dispatch(x, c.command, nlohmann::json::object(), std::move(c.bytes), std::move(c.headers), std::move(c.responder));
  };
  const std::string label = w.label;
  go(w, std::move(call));
  // Dispatching may have closed the window.
  for (Window* x = Find(label); x && x->bytes_page == page;) {
    ++x->bytes_next;
    auto next = x->bytes_held.find(x->bytes_next);
    if (next == x->bytes_held.end()) break;
    BytesCall held = std::move(next->second);
    x->bytes_held.erase(next);
    go(*x, std::move(held));
    x = Find(label);
  }
}

void Shell::Impl::SetUpWebContext() {
  if (web) return;
  web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, kScheme, AnswerScheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
}

void Shell::Impl::OnMessage(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<Responder::State>();
  state->queue = queue;
  state->reply = std::make_shared<PendingReply>();
  state->reply->reply = webkit_script_message_reply_ref(reply);
  state->reply->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  g_weak_ref_set(&state->reply->view, w.view);
  Responder responder(state);

  // The page closed one of its channels: nothing more goes to it.
  if (JSCValue* closed = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "x") : nullptr) {
    const bool number = jsc_value_is_number(closed);
    const double d = number ? jsc_value_to_double(closed) : -1;
    g_object_unref(closed);
    if (number) {
      if (d >= 1 && d < 9e15 && d == static_cast<double>(static_cast<uint64_t>(d))) {
        pages.Closed(w.label, static_cast<uint64_t>(d));
      }
      responder.Ok(nullptr);
      return;
    }
  }
  auto head = base::ParseJSON(jsc_value_is_object(value) ? StringProperty(value, "h") : std::string());
  if (!head || !head->is_object() || !head->contains("cmd") || !(*head)["cmd"].is_string()) {
    responder.Err("the page's request is not a command");
    return;
  }
  const std::string command = (*head)["cmd"];
  nlohmann::json args = head->value("args", nlohmann::json::object());
  auto headers = HeadersOf(*head);
  state->fallback = "Command " + command + " not found";
  std::optional<std::string> bytes = BytesProperty(value, "b");
  if (bytes) {
    auto page = StringProperty(value, "p");
    JSCValue* s = jsc_value_object_get_property(value, "s");
    std::optional<uint64_t> seq;
    if (s && jsc_value_is_number(s)) {
      const double d = jsc_value_to_double(s);
      if (d >= 0 && d < 9e15 && d == static_cast<double>(static_cast<uint64_t>(d))) seq = static_cast<uint64_t>(d);
    }
    if (s) g_object_unref(s);
    if (!page.empty() && seq) {
      return InOrder(w, page, *seq,
                     BytesCall{command, std::move(*bytes), std::move(headers), std::move(responder), ""});
    }
  }
  Dispatch(w, command, std::move(args), std::move(bytes), std::move(headers), std::move(responder));
}

namespace {

// Marks every channel among a command's arguments with the page that made
// it (whatever mark the page wrote there itself).
void MarkChannels(nlohmann::json& v, uint64_t page, int depth = 0) {
  if (depth > 32) return;
  if (v.is_array()) {
    for (auto& x : v) MarkChannels(x, page, depth + 1);
  } else if (v.is_object()) {
    if (v.contains("__channel")) v["__page"] = page;
    for (auto& [k, x] : v.items()) MarkChannels(x, page, depth + 1);
  }
}

}  // namespace

void Shell::Impl::Dispatch(Window& w, const std::string& command, nlohmann::json args, std::optional<std::string> bytes,
                           std::map<std::string, std::string> headers, Responder responder) {
  const std::string plugin = "plugin:";
  if (command.compare(0, plugin.size(), plugin) == 0) {
    const bool local = IsOwnOrigin(webkit_web_view_get_uri(w.view));
    auto scopes = deps.check ? deps.check(command, w.label, local)
                             : base::Result<nlohmann::json>(base::Fail("Command " + command + " not allowed by ACL"));
    if (!scopes) {
      responder.Err(scopes.error().message());
      return;
    }
    ServePlugin(w, command.substr(plugin.size()), args, *scopes, std::move(responder));
    return;
  }
  if (!deps.invoke) return;  // answered "not found" as the responder goes
  PageRequest req;
  req.command = command;
  req.window = w.label;
  req.bytes = std::move(bytes);
  req.args = req.bytes ? nlohmann::json::object() : std::move(args);
  MarkChannels(req.args, pages.Current(w.label));
  req.headers = std::move(headers);
  req.responder = std::move(responder);
  deps.invoke(std::move(req));
}

namespace {
// A batch larger than this goes to the page at once.
constexpr size_t kMaxPendingScript = 1 << 20;
// Channel bytes on their way to pages beyond which senders wait.
constexpr size_t kMaxUnconfirmedBytes = 8u << 20;

struct Evaluation {
  std::shared_ptr<ByteFlow> flow;
  size_t bytes = 0;
};

// The page has run the batch (or it failed, or the page went): its bytes no
// longer count.
void EvaluationDone(GObject* view, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(p));
  GError* err = nullptr;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err)) g_object_unref(v);
  if (err) g_error_free(err);
  e->flow->Release(e->bytes);
}
}  // namespace

void ByteFlow::Release(size_t n) {
  std::lock_guard lk(mu);
  unconfirmed -= std::min(n, unconfirmed);
  cv.notify_all();
}

void ByteFlow::Close() {
  std::lock_guard lk(mu);
  closed = true;
  cv.notify_all();
}

// Scripts for one page (events, channel messages) gather until the queue has
// run what it holds and then go as one evaluation, in order: a flood of
// events costs the page one script per pass instead of one per event. Each
// runs on its own, so one that throws leaves the others alone.
void Shell::Impl::Deliver(Window& w, const std::string& script) {
  w.pending += "try{";
  w.pending += script;
  w.pending += "}catch(e){console.error(e)}\n";
  if (w.pending.size() >= kMaxPendingScript) return Flush(w);
  if (w.flush_queued) return;
  w.flush_queued = true;
  queue->Post([this, label = w.label] {
    if (Window* x = Find(label)) Flush(*x);
  });
}

void Shell::Impl::Flush(Window& w) {
  w.flush_queued = false;
  if (w.pending.empty()) return;
  std::string script;
  script.swap(w.pending);
  Evaluation* done = nullptr;
  if (w.pending_bytes > 0) done = new Evaluation{byte_flow, std::exchange(w.pending_bytes, 0)};
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, done ? EvaluationDone : nullptr, done);
}

void Shell::Impl::EmitOn(Window& w, const std::string& event, const nlohmann::ordered_json& payload) {
  auto it = w.listeners.find(event);
  if (it == w.listeners.end() || it->second.empty()) return;
  Deliver(w, "window.__QUENLOR__._emit(" + ScriptJSON(event) + ",0," + ScriptJSON(payload) + ")");
}

void Shell::Emit(const std::string& event, const nlohmann::ordered_json& payload) {
  Impl* s = impl_.get();
  s->queue->Post([s, event, payload] {
    for (auto& [label, w] : s->windows) s->EmitOn(*w, event, payload);
  });
}

void Shell::EmitTo(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
  Impl* s = impl_.get();
  s->queue->Post([s, label, event, payload] {
    if (Window* w = s->Find(label)) s->EmitOn(*w, event, payload);
  });
}

bool Shell::SendToChannel(const std::string& label, ChannelRef channel, const nlohmann::json& message) {
  Impl* s = impl_.get();
  if (!s->pages.Open(label, channel)) return false;
  return s->queue->Post([s, label, channel, message] {
    Window* w = s->Find(label);
    if (!w || !s->pages.Open(label, channel)) return;
    s->Deliver(*w, "window.__QUENLOR__._channel(" + std::to_string(channel.id) + "," + ScriptJSON(message) + ")");
  });
}

namespace {

// Bytes for a page's channel. The sender waits while the bytes on their way
// are at their limit; on the main thread, which lets them go, the message is
// dropped then (answered true).
bool PostChannelBytes(Shell::Impl* s, const std::string& label, ChannelRef channel, std::string bytes) {
  const size_t n = bytes.size();
  if (!s->pages.Open(label, channel)) return false;
  {
    std::unique_lock lk(s->byte_flow->mu);
    auto room = [s] { return s->byte_flow->closed || s->byte_flow->unconfirmed < kMaxUnconfirmedBytes; };
    // Never on the main thread: it is the one that lets the bytes go.
    if (!s->queue->OnMain()) s->byte_flow->cv.wait(lk, room);
    if (s->byte_flow->closed) return false;
    if (!room()) return true;  // dropped: the page is behind
    s->byte_flow->unconfirmed += n;
  }
  // The page may have gone while the sender waited.
  if (!s->pages.Open(label, channel)) {
    s->byte_flow->Release(n);
    return false;
  }
  const bool posted = s->queue->Post([s, label, channel, n, bytes = std::move(bytes)] {
    Window* w = s->Find(label);
    if (!w || !s->pages.Open(label, channel)) return s->byte_flow->Release(n);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    // Counted with the batch before Deliver, which may send it at once.
    w->pending_bytes += n;
    s->Deliver(*w, "window.__QUENLOR__._channelBytes(" + std::to_string(channel.id) + ",\"" + b64 + "\")");
    g_free(b64);
  });
  if (!posted) s->byte_flow->Release(n);
  return posted;
}

}  // namespace

bool Shell::SendBytesToChannel(const std::string& label, ChannelRef channel, std::string bytes) {
  return PostChannelBytes(impl_.get(), label, channel, std::move(bytes));
}

namespace {

struct PageCall {
  std::function<void(base::Result<nlohmann::json>)> done;
};

void PageCallDone(GObject* view, GAsyncResult* res, gpointer p) {
  std::unique_ptr<PageCall> call(static_cast<PageCall*>(p));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (!v) {
    std::string msg = err ? err->message : "the page's script failed";
    if (err) g_error_free(err);
    call->done(base::Fail(msg));
    return;
  }
  nlohmann::json out = nullptr;
  if (!jsc_value_is_undefined(v)) {
    char* text = jsc_value_to_json(v, 0);
    if (text) {
      auto parsed = base::ParseJSON(text);
      if (parsed) out = std::move(*parsed);
      g_free(text);
    }
  }
  g_object_unref(v);
  call->done(std::move(out));
}

struct SnapshotCall {
  std::string path;
  std::function<void(base::Status)> done;
};

void SnapshotDone(GObject* view, GAsyncResult* res, gpointer p) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(p));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (!surface) {
    std::string msg = err ? err->message : "no snapshot";
    if (err) g_error_free(err);
    call->done(base::Fail("snapshot: " + msg));
    return;
  }
  cairo_status_t st = cairo_surface_write_to_png(surface, call->path.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) {
    call->done(base::Fail("write " + call->path + ": " + cairo_status_to_string(st)));
    return;
  }
  call->done(base::Ok());
}

}  // namespace

void Shell::CallPageFunction(const std::string& label, const std::string& body,
                             std::function<void(base::Result<nlohmann::json>)> done) {
  Impl* s = impl_.get();
  s->queue->Post([s, label, body, done = std::move(done)]() mutable {
    Window* w = s->Find(label);
    if (!w) {
      done(base::Fail("window " + label + " not found"));
      return;
    }
    webkit_web_view_call_async_javascript_function(w->view, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, PageCallDone,
                                                   new PageCall{std::move(done)});
  });
}

void Shell::Snapshot(const std::string& label, const std::string& path, std::function<void(base::Status)> done) {
  Impl* s = impl_.get();
  s->queue->Post([s, label, path, done = std::move(done)]() mutable {
    Window* w = s->Find(label);
    if (!w) {
      done(base::Fail("window " + label + " not found"));
      return;
    }
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 SnapshotDone, new SnapshotCall{path, std::move(done)});
  });
}

}  // namespace quenlor::desktop::shell
