// The types and helpers of the text chat's parts, shared by its files and
// tests. Each block names the file that implements it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/internal/textchat/engine.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::textchat {

// --- catalogue.cpp: one chat of a project's history ---

struct Chat {
  std::string ID;
  std::string Title;
  std::string Provider;
  std::string Project;  ///< the folder whose history lists the chat
  std::string Cwd;      ///< the folder the chat works in
  std::string Resume;   ///< the last assistant session; empty for a new chat
  std::string Relaunch; ///< raw JSON, passed on unchanged
  int64_t UpdatedAt = 0;
};

/// The catalogue over the roots: every project's chats, newest first.
std::vector<Chat> listChats(const std::vector<std::string>& roots);
bool findProject(const std::vector<std::string>& projects, const std::string& name, std::string* folder);
std::string projectNames(const std::vector<std::string>& projects);
/// A request for a new chat: the project name and the first message (either may be empty).
bool newChatArg(const std::string& text, std::string* project, std::string* message);
std::string newChatID();
std::string titleFrom(const std::string& message);
/// The start settings of a new chat from a template's; "" for none.
std::string freshRelaunch(const std::string& relaunch);
std::string exampleProject(const std::vector<std::string>& projects);
/// The last element of a project folder's path.
std::string folderName(const std::string& project);

// --- service.cpp: the per-sender state ---

struct peerState {
  std::string key;      ///< "<channel>:<address>"
  std::string channel;  ///< the channel's name
  std::string to;       ///< the sender's address, where replies go
  // Everything below is guarded by engine::mu.
  std::shared_ptr<turn> current;  ///< the design's `turn`: the turn followed for this peer now
  std::vector<std::string> queue;  ///< texts waiting for a busy chat, oldest first (at most 10)
  std::shared_ptr<Chat> queueChat;
  bool waiting = false;
  std::string lastChat;
  /// The chats of the last list texted, as shown: a list texted shows at
  /// least one, so empty means none was texted or a new chat cleared it.
  std::vector<Chat> listed;
  std::shared_ptr<Chat> fresh;
  std::vector<std::shared_ptr<turn>> extra;  ///< further followed turns, oldest first
  // The sender's received texts, handled one at a time in order (submit):
  // at most kInboxTexts and kInboxBytes (inboundBytes), the oldest dropped.
  std::deque<Inbound> inbox;
  size_t inboxBytes = 0;
  /// In the service's ring of senders with texts, or handled by one of its
  /// handlers now.
  bool handling = false;
  /// Texts were dropped since the inbox was last empty (noted once).
  bool dropped = false;
};

/// The handlers that serve every sender's texts, one text in turn.
inline constexpr size_t kHandlers = 4;
/// One sender's waiting texts: at most this many, of at most this many bytes.
inline constexpr size_t kInboxTexts = 16;
inline constexpr size_t kInboxBytes = 128 * 1024;
/// The waiting texts of all senders together.
inline constexpr size_t kInboxTotalBytes = 4 * 1024 * 1024;
/// A text longer than this is refused: four times what the longest message
/// of any channel (4,096 characters of up to 4 bytes) can hold.
inline constexpr size_t kMaxTextBytes = 64 * 1024;
/// A sender's address longer than this is refused.
inline constexpr size_t kMaxAddressBytes = 256;
/// Texts from a sender not known yet are refused once this many are.
inline constexpr size_t kMaxSenders = 1024;
/// A relayed payload longer than this is refused before it is read.
inline constexpr size_t kMaxRelayedBytes = 1024 * 1024;

/// What a waiting text counts against its sender's and the service's bounds.
size_t inboundBytes(const Inbound& m);

/// The command form of a text: lower case, only a-z, 0-9 and single spaces.
std::string normalizeCmd(std::string_view text);

// --- lists.cpp ---

/// A request for one project's chats: the name, all, explicit.
bool chatsInArg(const std::string& text, std::string* name, bool* all, bool* explicit_);
/// "switch 2" and its kin in command form (normalizeCmd): the number
/// (greater than 0).
bool switchArg(const std::string& cmd, int* n);
/// The sender's current chat in a catalogue already read (as currentChat).
bool currentIn(engine& s, const std::shared_ptr<peerState>& p, const std::vector<Chat>& catalogue, Chat* out);

// --- store.cpp: textchat.json ---

/// The iMessage handles kept: at most this many, each of at most this many
/// bytes (an e-mail address holds at most 254).
inline constexpr size_t kMaxHandles = 32;
inline constexpr size_t kMaxHandleBytes = 256;

class store {
 public:
  /// Reads Dir/textchat.json; an empty dir keeps changes in memory only.
  store(const std::string& dir, base::Logger log);
  textchat::Settings get() const;
  /// Applies the change under the store's lock, saves (in order, 0600,
  /// atomically; a failed save is logged) and returns a fresh copy.
  textchat::Settings update(const std::function<void(textchat::Settings&)>& change);
  /// Applies the change to the live settings only: the next save (update or
  /// flush) writes it.
  void change(const std::function<void(textchat::Settings&)>& change);
  /// Saves when a change made with change is not saved yet.
  void flush();
  const std::string& path() const { return path_; }

 private:
  mutable std::mutex mu_;
  std::string path_;
  textchat::Settings s_;
  base::Logger log_;
  uint64_t gen_ = 0;
  bool unsaved_ = false;  ///< a change made with change() is not in a save yet
  /// Writes bytes of generation gen unless a later save is written already.
  void save(uint64_t gen, const std::string& bytes);
  std::mutex saveMu_;
  uint64_t saved_ = 0;
};

/// The file's bytes for the settings; and the settings a file's bytes give.
std::string encodeSettings(const textchat::Settings& s);
textchat::Settings decodeSettings(std::string_view bytes);

// --- format.cpp ---

std::string plainText(std::string_view markdown);
/// Pieces of at most max characters (code points), cut after the last
/// paragraph break, line break, sentence end or space beyond the window's
/// first third; no piece is white space alone (a text that fits stays whole).
std::vector<std::string> splitText(std::string_view text, int max);
/// The text with the stored values (of at least 8 bytes), the key shapes and
/// the values of secret-looking assignments each replaced by "[hidden key]".
/// Stored values that overlap in the text are hidden as one piece. Linear in
/// the text's length; safe from any thread.
std::string redactKeys(std::string_view text, const std::vector<std::string>& values);
/// Whether any value of at least 8 bytes occurs in the content (the search
/// redactKeys makes for the stored values, stopping at the first).
bool containsValue(std::string_view content, const std::vector<std::string>& values);
/// redactKeys by the plain reading of its rules: every expression over the
/// whole text (slower; gives the same text, which the tests check).
std::string redactKeysWhole(std::string_view text, const std::vector<std::string>& values);

// --- relay.cpp: the relay channels ---

/// "it's over 50 MB, too big to send by text"
extern const char* const kTooBig;
inline constexpr int64_t kMaxFileBytes = 52428800;
/// The relay client's limit for a whole request and its answer (texts, typing, topics, the answer check's cap).
inline constexpr std::chrono::milliseconds kRelayTimeout{45000};
/// The file client's limit (uploads and downloads of files).
inline constexpr std::chrono::milliseconds kFileTimeout{300000};

/// A channel that can fetch the files a sender sent (files_in.cpp).
class FileFetcher {
 public:
  virtual ~FileFetcher() = default;
  /// Saves the file as dest, made inside the open folder dir (writeFile).
  virtual base::Status FetchFile(const base::Stop& ctx, const std::string& from, const InFile& f, int dir,
                                 const std::string& dest) = 0;
};

/// A channel that can make topics (topics.cpp).
class TopicMaker {
 public:
  virtual ~TopicMaker() = default;
  virtual base::Result<std::string> CreateTopic(const base::Stop& ctx, const std::string& to,
                                                const std::string& name) = 0;
};

class relayChannel : public Channel, public FileFetcher, public TopicMaker {
 public:
  relayChannel(std::string name, RelayConfig cfg, int maxLen, int ack, std::chrono::milliseconds typingEvery,
               std::shared_ptr<const httpc::Client> relay, std::shared_ptr<const httpc::Client> files);
  int AckAfter() const override { return ack_; }
  int MaxLen() const override { return maxLen_; }
  std::string Name() const override { return name_; }
  base::Status Send(const base::Stop& ctx, const std::string& to, const std::string& text) override;
  base::Status SendFile(const base::Stop& ctx, const std::string& to, const OutFile& file) override;  // files_out.cpp
  void Typing(const base::Stop& ctx, const std::string& to) override;
  base::Status FetchFile(const base::Stop& ctx, const std::string& from, const InFile& f, int dir,
                         const std::string& dest) override;  // files_in.cpp
  base::Result<std::string> CreateTopic(const base::Stop& ctx, const std::string& to,
                                        const std::string& name) override;  // topics.cpp

  /// The API address without trailing "/" followed by the path.
  std::string url(std::string_view path) const;
  /// The bearer header with the current device token.
  httpc::Headers auth() const;
  /// Posts a JSON object to /v1/agent/text/send.
  base::Status post(const base::Stop& ctx, const std::string& body);

  const std::string name_;
  const RelayConfig cfg_;
  const int maxLen_;
  const int ack_;
  const std::chrono::milliseconds typingEvery_;
  std::shared_ptr<const httpc::Client> relay_;  ///< 45 s per request
  std::shared_ptr<const httpc::Client> files_;  ///< 300 s per request
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastTyping_;
};

/// A relay answer as an error (Ok for 2xx): kTooBig for 413, "Quenlor's
/// server can't send files yet" for a 404 without error text, else
/// "<channel>: <error> (HTTP <status>)".
base::Status relayError(const std::string& channel, const httpc::Response& r);
/// The "error" of a relay error answer (its first 16,384 bytes); "" when it doesn't decode.
std::string relayErrorText(std::string_view body);
/// The text of a relayed payload; nullopt when it is not a JSON object or a
/// key holds a value of the wrong type.
std::optional<Inbound> decodeRelayed(std::string_view payload);

// --- topics.cpp ---

std::string topicName(const Chat& c);
/// The address before the first "#".
std::string baseTo(std::string_view to);

// --- files_in.cpp ---

/// The path with every link followed (realpath); nullopt, errno set, when
/// it or a folder on the way doesn't exist.
std::optional<std::string> realPath(const std::string& path);

/// Takes the pieces of a stream in order; false stops the stream.
using byteSink = std::function<bool(std::string_view)>;
/// Writes into dest, a new file (0644) made by its last name inside the
/// open folder dir (dest names it in errors; an existing file or link there
/// is refused and stays as it is), what feed hands the sink it is given,
/// at most 50 MiB:
/// the sink refuses more and the result is kTooBig. A write failure, feed's
/// own error, a close failure or kTooBig (in that order) fails it, and then
/// no partial file stays.
base::Status writeFile(int dir, const std::string& dest, const std::function<base::Status(const byteSink&)>& feed);
std::string cleanFileName(const std::string& name, const std::string& kind);

// --- files_out.cpp ---

bool secretFile(const std::string& path);
std::string fileKind(const std::string& path);

// --- follower.cpp: one followed assistant session ---

struct question {
  std::string text;  ///< "question"
  bool multiSelect = false;
  std::vector<std::string> options;  ///< their labels
};

struct prompt {
  std::string kind;  ///< "question" or "permission"
  std::string id;
  std::string summary;
  std::vector<question> questions;
  size_t at = 0;
  std::map<std::string, std::string> answers;
  std::string msg;
};

struct turn : std::enable_shared_from_this<turn> {
  engine* s = nullptr;
  std::shared_ptr<peerState> p;
  Chat chat;
  std::string sid;
  bool bg = false;
  bool label = false;
  bool away = false;
  std::chrono::steady_clock::time_point started;

  std::mutex mu;  ///< guards what follows up to `in`
  bool quiet = false;
  std::function<void()> stop;
  std::string line;
  std::string text;
  std::vector<std::string> errs;
  bool ended = false;
  std::optional<prompt> pending;
  bool acked = false;
  std::vector<OutFile> files;

  base::Stop done;     ///< raised once when the turn ends
  base::Stop dropped;  ///< raised once when the turn is dropped

  /// One entry of `in`: output bytes, or the end of a replay.
  struct inChunk {
    enum Kind { Data, ReplayEnd } kind = Data;
    std::string bytes;
  };
  static constexpr size_t kInCap = 4096;
  // The output chunks from the watch (at most kInCap; onOut waits for room).
  std::mutex inMu;
  std::condition_variable inCv;
  std::deque<inChunk> in;
  bool inClosed = false;
  bool holdExit = false;  ///< a replay is in progress: an exit during it is queued after the replay
  bool exitHeld = false;

  /// Queues an entry. A Data entry waits while the queue is full, and is
  /// discarded once the output ended or the turn was dropped.
  void push(inChunk c);

  void onOut(std::string_view chunk);
  void onExit();
  void run();
  void keepAlive();
  void ack();
  void say(const std::string& text);
  void endReplay();
  void setPrompt(std::optional<prompt> pr);
  void handle(std::string_view chunk);
  void frame(std::string_view line);
  std::string promptText();
  bool answerPrompt(const std::string& text);
  /// Writes the line to the session's input; false (after texting the
  /// sender that the chat no longer waits) when it can't.
  bool write(const std::string& json_line);
  std::string finalText(bool outputEnded);
  void finish(const std::string& reply);
  void drop();
};

/// Makes a turn and starts its run task.
std::shared_ptr<turn> newTurn(engine& s, std::shared_ptr<peerState> p, const std::string& sid, const Chat& c);
std::string questionText(const question& q);
std::string pickAnswer(const question& q, const std::string& text);
/// The phrase after "wants to" for a permission frame's tool.
std::string describeTool(std::string_view name, std::string_view displayName, std::string_view title,
                         const nlohmann::json& input);
std::string lowerFirst(std::string_view text);

// --- away.cpp ---

bool isAwayCmd(const std::string& cmd);

// --- names.cpp ---

bool validName(const std::string& text, std::string* name);
std::string cleanName(std::string_view text);

}  // namespace quenlor::textchat
