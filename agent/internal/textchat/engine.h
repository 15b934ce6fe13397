// The texting service's engine: the state behind Service and the
// operations of its parts. Service (textchat.h) owns one and forwards its
// surface to it; the parts (handle.cpp, lists.cpp, send.cpp, ...) and the
// package's tests work on it directly. Only the package's own files, tests
// and benchmarks include this header (through internal.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/textchat/following.h"
#include "agent/internal/textchat/textchat.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"

namespace quenlor::httpc {
class Client;
}  // namespace quenlor::httpc

namespace quenlor::textchat {

struct peerState;
struct turn;
struct Chat;
class store;

/// The service's state and its parts. Thread-safe as Service is; its
/// destructor stops the watches of the turns it follows and joins its tasks.
class engine {
 public:
  explicit engine(Deps deps);
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // The parts. Each block is implemented in the file named; the types are
  // in internal.h. The operations with capital names are Service's, which
  // forwards them here (textchat.h describes them).

  // service.cpp: the core.
  void AddChannel(std::shared_ptr<Channel> ch);
  void Start(const base::Stop& ctx);
  textchat::Settings GetSettings() const;
  textchat::Settings UpdateSettings(const std::function<void(textchat::Settings&)>& change);
  std::shared_ptr<Channel> channel(const std::string& name);
  std::shared_ptr<peerState> peer(const Inbound& m);
  /// The peer of "<channel>:<address>", made when missing; none without a colon.
  std::shared_ptr<peerState> peerFor(const std::string& key);
  /// peerFor under mu, held by the caller; a missing peer is made only when create is set.
  std::shared_ptr<peerState> peerLocked(const std::string& key, bool create);
  /// Texts the text to the peer: secrets hidden, cut to the channel's length,
  /// the pieces in order under one limit.
  void reply(const std::shared_ptr<peerState>& p, const std::string& text);
  /// Runs fn on a task of the service (joined when the service goes).
  void go(std::function<void()> fn);

  // handle.cpp: what a received text is, and the handlers of submitted texts.
  void Handle(const Inbound& m);
  /// Queues a received text for the service's handlers, which take the
  /// senders with texts in turn, one text at a time.
  void submit(Inbound m);
  /// One handler: serves the ring of senders until it is empty.
  void handleTexts();
  /// Records the time of a text received (and the last Telegram sender),
  /// saved at most once per Times.textedSaveEvery.
  void noteTexted(const Inbound& m);
  /// A text refused or dropped at intake, logged at the first of its reason
  /// and then once per thousand.
  void refused(const char* why, const std::string& channel);
  std::string helpText();

  // lists.cpp: chat lists, switching and status.
  std::vector<Chat> chats();
  bool currentChat(const std::shared_ptr<peerState>& p, Chat* out);
  std::string chatListIn(const std::shared_ptr<peerState>& p, bool all, const std::string& project);
  /// A request for one project's chats: true with its answer. Without an
  /// answer, *read gets the catalogue when one was read (else stays as is).
  bool chatsIn(const std::shared_ptr<peerState>& p, const std::string& text, std::string* answer,
               std::optional<std::vector<Chat>>* read = nullptr);
  std::string switchTo(const std::shared_ptr<peerState>& p, int n);
  std::string status(const std::shared_ptr<peerState>& p);

  // send.cpp: texts to the assistant.
  /// The text to the sender's current chat, found in the catalogue given
  /// (read when none is).
  void send(const std::shared_ptr<peerState>& p, const std::string& text,
            const std::vector<Chat>* catalogue = nullptr);
  /// The text to the chat: its title, its announcement, then its turn or
  /// the queue of a busy chat.
  void sendTo(const std::shared_ptr<peerState>& p, const std::string& text, const Chat& c);
  void enqueue(const std::shared_ptr<peerState>& p, const std::string& text, const Chat& c);
  void waitAndSend(const std::shared_ptr<peerState>& p);
  void start(const std::shared_ptr<peerState>& p, const std::string& text, const Chat& c);
  void turnEnded(const std::shared_ptr<peerState>& p, const std::shared_ptr<turn>& t);

  // relay.cpp: the relay channels, relayed texts and the answer check.
  void EnableRelay(RelayConfig cfg);
  void HandleRelayed(std::string_view payload);
  bool answersTexts();

  // topics.cpp
  /// The topic's peer, whether a new topic was made; false when none can be had.
  bool openTopic(const std::shared_ptr<peerState>& p, const Chat& c, std::shared_ptr<peerState>* topic,
                 bool* made);
  bool topicUnbound(const std::shared_ptr<peerState>& p);

  // files_in.cpp
  void receiveFiles(const std::shared_ptr<peerState>& p, const Inbound& m);

  // files_out.cpp
  /// The rewritten text and the files it names.
  std::string outFiles(const std::string& text, const Chat& c, std::vector<OutFile>* files);
  /// values: the stored secrets long enough to search for (scanValues);
  /// listed: the files found so far, whose contents were judged already.
  bool localFile(const std::string& target, const Chat& c, const std::vector<std::string>& values,
                 const std::vector<OutFile>& listed, std::string* path);
  bool holdsSecret(const std::string& path, int64_t size, const std::vector<std::string>& values);
  /// Uploads the files outFiles listed for chat c, each judged again right
  /// before it goes: one that no longer is what outFiles found is skipped.
  void sendFiles(const std::shared_ptr<peerState>& p, const Chat& c, const std::vector<OutFile>& files);

  // follower.cpp
  void follow(const std::shared_ptr<peerState>& p, const std::string& sid, bool bg, bool quiet, bool label,
              bool away, const Chat& c);
  std::shared_ptr<turn> promptTurn(const std::shared_ptr<peerState>& p);

  // away.cpp
  void ChatStarted(const std::string& session, const std::string& folder);
  void autoAway(const std::shared_ptr<peerState>& p);
  void awayOff();
  bool awayOn();
  std::string awayInfo(const std::shared_ptr<peerState>& p);
  /// Follows the session of folder for away mode in the topic of the folder's
  /// chat. catalogue, when given, is the catalogue to look in; read into it
  /// when still empty and the session needs it.
  void awayFollow(const std::string& session, const std::string& folder,
                  std::optional<std::vector<Chat>>* catalogue = nullptr);
  bool chatInDir(const std::string& folder, Chat* out);

  // catalogue.cpp
  std::vector<std::string> projects(const std::vector<Chat>& catalogue);
  void newChat(const std::shared_ptr<peerState>& p, const std::string& project, const std::string& message);

  // holds.cpp
  void AppChatStarted(const std::string& folder);
  void AutonomousStarted(const std::string& folder, const std::string& resume, const std::string& session);
  void hold(const std::shared_ptr<peerState>& p, const Chat& c);
  std::map<std::string, Chat> heldChats(const std::string& folder, const std::string& resume);

  // names.cpp
  base::Result<std::string> Op(std::string_view op, std::string_view body);
  bool nameCommand(const std::string& text, std::string* reply);
  std::string view();

  // --- fields (the constructor fills them) ---
  Deps d;
  std::unique_ptr<store> st;
  base::Logger log;
  /// Guards the tables, the relay fields and every field of every peerState.
  /// Held only for short reads and writes, never while sending, calling a
  /// Deps operation, calling the store or waiting.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  std::map<std::string, std::shared_ptr<peerState>> peers;
  /// The turns followed, by assistant session id, the sessions whose
  /// followed turn finished and those away mode is finding a chat and topic
  /// for, so that the start hook and the follow-all task never both make a
  /// topic (under mu).
  followTable followed;
  std::unique_ptr<RelayConfig> relayCfg;
  /// The relay channels' client (EnableRelay's), set with relayCfg.
  std::shared_ptr<const httpc::Client> relayClient;
  std::chrono::system_clock::time_point handlerAt{};
  bool handlerYes = true;
  /// The senders with texts waiting and no handler on them, in turn (under mu).
  std::deque<std::shared_ptr<peerState>> ready;
  size_t handlers = 0;    ///< the handlers running (under mu)
  size_t inboxTotal = 0;  ///< the bytes of every sender's waiting texts (under mu)
  std::map<std::string, uint64_t> refusals;  ///< by reason (under mu)
  /// When the time of a text was last saved, and whether a save of it is
  /// due (under mu).
  std::chrono::steady_clock::time_point textedSaved{};
  bool textedDue = false;
  /// Raised when the service goes: every task's wait ends on it.
  base::Stop stop;
  base::ThreadSet tasks;
};

/// The engine of a service, for the package's own tests (a seam: the
/// service's parts never reach their engine this way).
engine& internals(Service& s);

}  // namespace quenlor::textchat
