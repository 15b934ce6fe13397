// The window shell's inside, shared by its source files (GTK and WebKit types).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/main_queue.h"
#include "desktop/shell/shell.h"

namespace quenlor::desktop::shell {

/// One call of invokeBytes, held until the page's earlier ones have gone.
struct BytesCall {
  std::string command;
  std::string bytes;
  std::map<std::string, std::string> headers;  ///< names in lower case
  Responder responder;
  std::string refusal;  ///< answered in its turn instead of dispatched, when not empty
};

/// What senders on other threads may know of a window's page: its mark
/// (new with each document) and the channels it has closed.
struct PageMark {
  uint64_t page = 0;
  std::set<uint64_t> closed;
};

/// The windows' pages by label, kept on the main thread and read from any.
class PageMarks {
 public:
  /// A new document in the window (or a new window): its mark.
  uint64_t NewPage(const std::string& label);
  void Gone(const std::string& label);
  void Closed(const std::string& label, uint64_t channel);
  /// The window's current page's mark; 0 for a window not there.
  uint64_t Current(const std::string& label);
  /// Whether the channel's page is still the window's and has not closed it.
  bool Open(const std::string& label, ChannelRef channel);

 private:
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<std::string, PageMark> pages_;
};

struct Window {
  Shell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  /// Listener ids of the page, by event name; cleared when a page loads.
  std::map<std::string, std::set<uint64_t>> listeners;
  /// Scripts for the page that wait for the end of the queue's pass, and
  /// whether their flush is queued.
  std::string pending;
  bool flush_queued = false;
  /// Bytes for channels in the pending scripts.
  size_t pending_bytes = 0;
  /// The page's byte calls: the page they belong to, the next in its
  /// sequence, and the ones that came before their turn.
  std::string bytes_page;
  uint64_t bytes_next = 0;
  std::map<uint64_t, BytesCall> bytes_held;
};

/// Bytes sent to pages' channels that no page has run yet: a sender off the
/// main thread waits while there are too many, so that a page that falls
/// behind holds its producers back instead of piling up messages.
struct ByteFlow {
  std::mutex mu;
  std::condition_variable cv;
  size_t unconfirmed = 0;
  bool closed = false;
  void Release(size_t n);
  /// Wakes every waiting sender for good (the loop has ended).
  void Close();
};

/// A page's pending reply and the script context that answers it, or the
/// request to the app's scheme that the answer finishes; released on the
/// main thread. The reply is answered only while its page's web view is
/// alive: once the view has gone (a window closed, the app quitting) its
/// script context can no longer make values, and the answer is dropped.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  WebKitURISchemeRequest* request = nullptr;
  GWeakRef view;  ///< the page's web view, for replies through a script context
  PendingReply() { g_weak_ref_init(&view, nullptr); }
  ~PendingReply();
};

struct Responder::State {
  std::shared_ptr<MainQueue> queue;
  std::shared_ptr<PendingReply> reply;
  std::string fallback;  ///< the answer of a responder dropped unanswered
  std::atomic<bool> answered{false};
  void Send(bool ok, const nlohmann::ordered_json& value);
  /// Answers with bytes: the page gets an ArrayBuffer.
  void SendBytes(std::string bytes);
  /// Hands the answer's text (the bridge's JSON) to the page; the fetch
  /// answer's type tells raw bytes from JSON.
  void Deliver(std::string text, bool raw);
  ~State();
};

struct Menu {
  std::string window;
  nlohmann::json items = nlohmann::json::array();
};

struct Shell::Impl {
  Shell* self = nullptr;
  Options opts;
  Deps deps;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::shared_ptr<ByteFlow> byte_flow = std::make_shared<ByteFlow>();
  PageMarks pages;
  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  GdkPixbuf* icon = nullptr;  ///< from opts.icon, made at start-up
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::map<uint64_t, Menu> menus;
  std::map<GdkScreen*, gboolean> system_dark;  ///< prefer-dark as the system had it
  uint64_t next_id = 1;
  int exit_status = 0;
  bool primary = false;
  bool started = false;
  bool set_up = false;
  bool restart = false;
  std::string restart_program;  // empty: /proc/self/exe
  std::vector<std::string> argv;

  Window* Find(const std::string& label);
  Window* FindView(WebKitWebView* view);
  base::Status Create(const WindowSpec& spec);
  void SetUpWebContext();
  void Deliver(Window& w, const std::string& script);
  void Flush(Window& w);
  /// One message from a page's bridge.
  void OnMessage(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  /// The bytes of one invokeBytes posted to the app's scheme.
  void OnInvokeRequest(WebKitURISchemeRequest* request);
  /// Hands a page's byte call on in the page's own order.
  void InOrder(Window& w, const std::string& page, uint64_t seq, BytesCall call);
  /// A page's command, through the access rules for plugin commands, to the
  /// shell or the dispatcher.
  void Dispatch(Window& w, const std::string& command, nlohmann::json args, std::optional<std::string> bytes,
                std::map<std::string, std::string> headers, Responder responder);
  /// A "plugin:" command that the access rules let through.
  void ServePlugin(Window& w, const std::string& name, const nlohmann::json& args, const nlohmann::json& scopes,
                   Responder r);
  base::Status OpenUrl(const std::string& url, const nlohmann::json& scopes);
  void EmitOn(Window& w, const std::string& event, const nlohmann::ordered_json& payload);
};

/// The bridge script (bridge/bridge.js, carried in the program) injected
/// into every page at document start.
const char* BridgeScript();
/// JSON for a script: ASCII only, bad UTF-8 replaced.
std::string ScriptJSON(const nlohmann::ordered_json& j);
/// True for addresses of the app's own origin.
bool IsOwnOrigin(const char* uri);
/// The path under the app's origin where pages post the bytes of invokeBytes.
inline constexpr const char* kInvokePath = "/__bridge/invoke";
/// Finishes a request to the app's scheme with the bridge's JSON answer.
void AnswerRequestWithText(WebKitURISchemeRequest* request, const std::string& text);
/// Finishes a request to the app's scheme with raw bytes (application/octet-stream).
void AnswerRequestWithBytes(WebKitURISchemeRequest* request, std::string bytes);

}  // namespace quenlor::desktop::shell
