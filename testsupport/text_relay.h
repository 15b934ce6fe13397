// The loopback stand-in of the service's text relay for the text chat's
// tests: the routes of /v1/agent/text/* on a StandIn, recording every
// request (its JSON body, bearer token, and for uploads the multipart
// parts) and answering as a working relay does, unless a test scripts a
// refusal.
//
//   POST /v1/agent/text/send     {"channel","to","text"} or {"channel","to","typing":true}: 200 {}
//   GET  /v1/agent/text/handler  200 {"answers": SetAnswers(), true by default}
//   POST /v1/agent/text/topic    {"channel","to","name"}: 200 {"to": to + "#" + a new number}
//   POST /v1/agent/text/file     multipart form (fields and one "file" part), read in
//                                pieces and never held whole: 200 {}
//   GET  /v1/agent/text/file?channel=&from=&id=  the bytes of the file put under that id, 404 otherwise
//
// Thread-safe. The records keep arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/standin.h"

namespace quenlor::testsupport {

class TextRelay {
 public:
  /// The relay's routes, for Refuse and Script.
  enum class Route { Send, Handler, Topic, Upload, Fetch };

  /// One POST to /v1/agent/text/send.
  struct Sent {
    std::string channel, to, text;
    bool typing = false;  ///< a typing signal (no text)
    std::string bearer;   ///< the token after "Bearer ", "" without one
    std::string contentType;
    std::string body;  ///< as received
  };
  /// One POST to /v1/agent/text/topic.
  struct Topic {
    std::string channel, to, name, bearer;
    std::string answered;  ///< the "to" the relay answered with ("" when refused)
  };
  /// One POST to /v1/agent/text/file.
  struct Upload {
    std::string bearer;
    std::string contentType;  ///< the request's, with its boundary
    std::map<std::string, std::string> fields;  ///< the text fields by name
    std::vector<std::string> order;             ///< the part names as they came, the file part included
    std::string fileField;        ///< the file part's form name ("file")
    std::string fileName;         ///< its filename, unquoted (a backslash stands for the character after it)
    std::string fileDisposition;  ///< its Content-Disposition header as sent
    std::string fileType;         ///< its Content-Type
    uint64_t fileSize = 0;
    std::string fileSha256;  ///< lower-case hex
    std::string fileStart;   ///< its first 64 KiB
    bool wellFormed = false;  ///< the form parsed: boundary, parts and closing boundary
    uint64_t bodySize = 0;
  };
  /// One GET of /v1/agent/text/file.
  struct Fetch {
    std::string channel, from, id, bearer;
    std::string query;  ///< as sent
  };

  /// Installs the routes on a stand-in of its own.
  TextRelay();
  /// Installs the routes on `server`, which must outlive this object.
  explicit TextRelay(StandIn& server);
  ~TextRelay();
  TextRelay(const TextRelay&) = delete;
  TextRelay& operator=(const TextRelay&) = delete;

  /// The API address to configure ("http://127.0.0.1:<port>").
  std::string URL() const;
  StandIn& Server();

  /// The texts (not typing signals) posted so far.
  std::vector<Sent> Texts() const;
  /// The typing signals posted so far.
  std::vector<Sent> Typings() const;
  /// Every post to /send, texts and typing signals.
  std::vector<Sent> Sends() const;
  std::vector<Topic> Topics() const;
  std::vector<Upload> Uploads() const;
  std::vector<Fetch> Fetches() const;
  /// The number of answer checks (GET /handler) received.
  size_t HandlerChecks() const;
  /// Forgets every record (not the files, the answer or the scripts).
  void Clear();

  /// Waits until at least n texts were posted; false when the time ran out.
  bool WaitTexts(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitTypings(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitUploads(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Waits until a text to that address holding `part` was posted; false when the time ran out.
  bool WaitTextTo(const std::string& to, const std::string& part,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// The texts posted to that address, in order.
  std::vector<std::string> TextsTo(const std::string& to) const;

  /// The answer check's {"answers": answers}.
  void SetAnswers(bool answers);
  /// Serves the content under the id (any channel and sender).
  void PutFile(const std::string& id, std::string content);
  /// Serves `size` bytes of a fixed pattern under the id; returns their SHA-256 (lower-case hex).
  std::string PutFileOfSize(const std::string& id, uint64_t size);

  /// The next `times` requests of the route are recorded and then answered
  /// with the status and body (a JSON error such as {"error":"no"} or any text).
  void Refuse(Route route, int status, std::string body = "", int times = 1);
  /// The next requests of the route are recorded and then answered with
  /// these replies in turn (delays and cut connections included).
  void Script(Route route, std::vector<StandIn::Reply> replies);

  /// The SHA-256 of bytes as lower-case hex (for comparing with uploads).
  static std::string Sha256(std::string_view bytes);

 private:
  struct Impl;
  void Install();
  std::unique_ptr<StandIn> own_;
  StandIn* server_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlor::testsupport
