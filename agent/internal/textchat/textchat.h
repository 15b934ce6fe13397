// The text chat: the user texts the coding assistant from a phone's
// messaging app (Telegram and Messenger through the service's text relay).
// A text is a command (chat lists, switching, new chats, status, stop,
// names) or a message for the user's current chat; a message starts or
// continues a turn of that chat's assistant, and the assistant's questions,
// permission requests and final reply, with the files it names, come back as
// texts, without secrets. Files the user sends are saved in the chat's folder.
//
// One Service per run of the daemon, made with New and wired by the
// start-up: the relay channels (EnableRelay), the chat hooks of the terminal
// and peer layers (ChatStarted, AppChatStarted, AutonomousStarted) and the
// automations engine's routing of relayed texts (HandleRelayed) and of the
// "text_" operations (Op). Everything it keeps across restarts lives in
// textchat.json in Deps::Dir.
//
// This header is the service's whole surface. Its state and the operations
// of its parts are in engine.h, which Service owns; internal.h holds the
// types of the parts (per-sender state, turns, chats, the relay channel).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::exec {
class Sessions;
}

namespace quenlor::textchat {

/// One file the user sent, as the relay describes it.
struct InFile {
  std::string ID;
  std::string Kind;  ///< "photo", "video", "animation", "voice", "audio"; anything else is a plain file
  std::string Name;
  std::string Mime;
  int64_t Size = 0;
};

/// One file to send to the user.
struct OutFile {
  std::string Path;  ///< the resolved real path
  std::string Name;  ///< the base name, shown and used as the upload's file name
  std::string Kind;  ///< "photo", "animation", "video", "audio" or "document"
  std::string Caption;
};

/// One received text.
struct Inbound {
  std::string Channel;  ///< the channel's name
  std::string From;     ///< the sender's address; on Telegram "<chat>#<topic>" inside a topic
  std::string ID;       ///< the channel's message id
  std::string Text;
  std::vector<InFile> Files;
};

/// A message channel. Every text the service sends goes through Send.
class Channel {
 public:
  virtual ~Channel() = default;
  /// Seconds after a turn's start after which "Working on it…" is texted; 0: at once.
  virtual int AckAfter() const = 0;
  /// The most characters (code points) one message may hold.
  virtual int MaxLen() const = 0;
  /// "telegram", "messenger", "imessage": the channel's key and the first part of a peer key.
  virtual std::string Name() const = 0;
  virtual base::Status Send(const base::Stop& ctx, const std::string& to, const std::string& text) = 0;
  virtual base::Status SendFile(const base::Stop& ctx, const std::string& to, const OutFile& file) = 0;
  /// Shows the address that the assistant is typing, where the channel can. Never fails.
  virtual void Typing(const base::Stop& ctx, const std::string& to) = 0;
};

/// What the service hands the turn starter.
struct TurnRequest {
  std::string ChatID;
  std::string ChatTitle;
  std::string Project;
  std::string Cwd;
  std::string Provider;
  std::string Resume;  ///< empty for a chat without a conversation yet
  std::string Message;
  std::string Channel;
  std::string Relaunch;  ///< the chat's stored start settings, raw JSON, passed unchanged
  std::function<void(const std::string&)> OnFinish;  ///< always empty from the text chat
  std::string AssistantName;
  std::string UserName;
  bool NewChat = false;  ///< exactly when Resume is empty
};

/// The turn starter's answer.
struct TurnStart {
  bool Started = false;
  std::string Session;  ///< the assistant session that runs the turn
  bool Busy = false;    ///< the chat is still working on something else
  std::string Reason;   ///< why nothing was started, a sentence for the user
};

/// Where the relay is and how requests are signed.
struct RelayConfig {
  std::string APIURL;
  /// The device token at the moment of the call; called for every request.
  std::function<std::string()> DeviceToken;
};

/// The waits of the service; tests shorten them.
struct Timing {
  std::chrono::milliseconds queuePoll{3000};              ///< the waiting texts' look at their chat
  std::chrono::milliseconds queueGiveUp{3LL * 3600 * 1000};  ///< waiting texts are dropped after this
  std::chrono::milliseconds keepAliveTick{4000};          ///< typing signals and the "Working on it…" check
  std::chrono::milliseconds awayFollowDelay{1000};        ///< a started chat is followed for away mode after this
  std::chrono::milliseconds replyLimit{45000};            ///< one reply, all its pieces
  std::chrono::milliseconds handlerCheckEvery{60000};     ///< the relay's answer check is cached this long
  std::chrono::milliseconds handlerCheckLimit{10000};     ///< one answer check, its request and answer
  /// The time of the last text received is saved at most this often (the
  /// settings in memory always have it).
  std::chrono::milliseconds textedSaveEvery{60000};
};

/// What the daemon gives the service. Any operation may be empty; each use
/// says what happens then.
struct Deps {
  std::string Dir;  ///< the folder of textchat.json (the agent's configuration folder)
  /// The folders under which projects are looked for; called afresh on every use.
  std::function<std::vector<std::string>()> Roots;
  std::function<TurnStart(const TurnRequest&)> Start;
  /// Whether that conversation runs in an assistant session now.
  std::function<bool(const std::string& conversation)> Busy;
  /// The stored secret values that must never be texted; called afresh for every use.
  std::function<std::vector<std::string>()> Secrets;
  std::function<void(const std::string& title, const std::string& body)> Notify;
  base::Logger Log;
  /// The background assistant sessions: watched, answered, closed and listed.
  std::shared_ptr<exec::Sessions> Sessions;
  Timing Times;
};

// --- the state file (store.cpp) ---

struct IMessageSettings {
  bool Enabled = false;
  std::string Mode;  ///< "self" or "account"
  std::vector<std::string> Handles;
  int64_t LastRowID = 0;
  std::string Problem;
};

struct RelaySettings {
  bool Enabled = false;
};

/// The chat that one sender texts.
struct CurrentChat {
  std::string ChatID;
  std::string Project;
  bool Held = false;  ///< the chat's replies go to this sender until the user uses the chat in the app
};

/// textchat.json.
struct Settings {
  IMessageSettings IMessage;
  RelaySettings Telegram;
  RelaySettings Messenger;
  std::map<std::string, CurrentChat> Current;  ///< by peer key
  int64_t LastTexted = 0;                      ///< Unix seconds
  int64_t AppNoticeAt = 0;                     ///< Unix seconds
  bool NoApprovals = false;
  std::string AssistantName;
  std::string UserName;
  std::string Nickname;
  std::string Away;          ///< the peer key away mode reports to; empty: off
  std::string LastTelegram;  ///< the peer key of the last Telegram sender, without a topic

  /// AssistantName, or "Pemmy".
  std::string assistantName() const;
  /// Nickname, else UserName (may be empty).
  std::string callUser() const;
};

class engine;

/// The texting service. Thread-safe. Made with New; lives until the daemon
/// ends. Its destructor stops the watches of the turns it follows and joins
/// its tasks.
class Service {
 public:
  static std::shared_ptr<Service> New(Deps deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Files the channel under its name, replacing an earlier one.
  void AddChannel(std::shared_ptr<Channel> ch);
  /// Decides what a received text is and acts on it, on the calling task.
  void Handle(const Inbound& m);
  /// Called once by the daemon after the relay is enabled: no channel of
  /// this platform polls, so it starts nothing.
  void Start(const base::Stop& ctx);
  textchat::Settings GetSettings() const;
  textchat::Settings UpdateSettings(const std::function<void(textchat::Settings&)>& change);

  /// Makes the relay channels "telegram" and "messenger" and files them.
  void EnableRelay(RelayConfig cfg);
  /// One relayed text (the JSON payload of an inbound "text" event). Returns
  /// at once: the texts of one sender are handled one at a time, in the
  /// order they were handed over, by the service's few handlers, which take
  /// the senders in turn. A sender's waiting texts are bounded (the oldest
  /// go first); texts far longer than any channel's messages, and texts of
  /// new senders beyond the cap, are refused.
  void HandleRelayed(std::string_view payload);
  /// The terminal layer's hook: a background chat session started.
  void ChatStarted(const std::string& session, const std::string& folder);
  /// The peer layer's hook: the app started an assistant chat in the folder.
  void AppChatStarted(const std::string& folder);
  /// The peer layer's hook: an autonomous turn of a chat started.
  void AutonomousStarted(const std::string& folder, const std::string& resume, const std::string& session);
  /// The texting settings operations "text_get", "text_set", "text_test_imessage".
  base::Result<std::string> Op(std::string_view op, std::string_view body);

 private:
  explicit Service(Deps deps);
  /// The package's own seam onto the engine (engine.h), for its tests.
  friend engine& internals(Service& s);
  std::unique_ptr<engine> e_;  ///< never null
};

}  // namespace quenlor::textchat
