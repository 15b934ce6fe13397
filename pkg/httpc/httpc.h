// Package httpc: the agent's HTTP(S) client. One call sends one request and
// gives back the whole answer, or an error sentence that names the method,
// the address and what went wrong ("GET https://host/v1/x: timed out after
// 30s"). TLS peers are always verified. Any status the server answers with,
// 5xx included, is a Response, not an error. Header values are never logged
// or put into error texts (they carry bearer tokens), nor is the query part
// of an address. It depends only on base and libcurl (with its OpenSSL);
// libcurl is loaded on the first request, not at start (curl_api.h), and
// when it can't be, every call fails with "HTTP support isn't available: ...".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::httpc {

/// Escapes a text for use as one segment of a URL path: every byte other
/// than A-Z a-z 0-9 - . _ ~ becomes %XX, so an id can never change the path.
std::string EscapePathSegment(std::string_view s);

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The kinds of the errors Do returns (test with Error::Is).
inline constexpr std::string_view kTimeout = "httpc.timeout";     ///< the request's time ran out
inline constexpr std::string_view kCanceled = "httpc.canceled";   ///< the stop was raised
inline constexpr std::string_view kTooLarge = "httpc.too_large";  ///< the body passed maxResponseBytes
inline constexpr std::string_view kTransport = "httpc.transport"; ///< connect, TLS, cut-off and other failures
inline constexpr std::string_view kCutOff = "httpc.cut_off";      ///< the answer ended early; inside a kTransport error

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  /// Sent as is when not empty (and always, possibly empty, for POST, PUT and PATCH).
  std::string body{};
  /// When not empty, the body is instead the first bodyFileSize bytes of
  /// this file, read as they are sent (never whole), with Content-Length set
  /// to bodyFileSize. A file that can't be opened, or ends before that many
  /// bytes, fails the call (kTransport).
  std::string bodyFile{};
  uint64_t bodyFileSize = 0;
  /// With bodyFile: the file is opened without following a link in its
  /// last part (O_NOFOLLOW), and must then be a regular file of at least
  /// bodyFileSize bytes, or the call fails (kTransport) before sending;
  /// for a caller that judged the file by its path.
  bool bodyFileNoFollow = false;
  /// With bodyFile: sent right before and right after the file's bytes (a
  /// multipart form's fields and part header, its closing boundary), so a
  /// form around a large file streams without being held; Content-Length
  /// counts them too. Ignored without bodyFile.
  std::string bodyHead{};
  std::string bodyTail{};
  /// When not empty, the body is a multipart form (multipart/form-data)
  /// that libcurl builds, boundary and Content-Type included: these text
  /// fields in order, then, with bodyFile, the file's bytes as the last
  /// part, streamed as above. bodyHead, bodyTail and body are then unused.
  std::vector<std::pair<std::string, std::string>> formFields{};
  /// With formFields and bodyFile: the header lines of the file's part
  /// ("Content-Disposition: form-data; name=...", "Content-Type: ..."),
  /// sent as given, though libcurl puts a Content-Type line first.
  std::vector<std::string> formFileHeaders{};
  /// The whole call: connect, send, wait and receive. Zero means no limit.
  std::chrono::milliseconds timeout{30000};
  /// The connection alone (name lookup and connect); zero leaves libcurl's own.
  std::chrono::milliseconds connectTimeout{0};
  /// When not zero, a call that receives nothing for this long (rounded up
  /// to whole seconds) ends with kTimeout: a bound for downloads that have
  /// no overall limit.
  std::chrono::milliseconds stallTimeout{0};
  /// When not empty, the call goes through this proxy whatever the address,
  /// loopback included ("host:port" is an HTTP proxy; a scheme such as
  /// socks5:// picks another kind).
  std::string proxy{};
  /// A longer body ends the call with an error (kTooLarge), unless keepPartialBody.
  size_t maxResponseBytes = 16 * 1024 * 1024;
  /// For callers that judge an answer by its start: a longer body is cut at
  /// maxResponseBytes, and a body that breaks off after its first bytes came
  /// (the timeout, a cut connection) ends the call as well; either way the
  /// Response holds what was read and bodyCut is set. A stop still cancels.
  bool keepPartialBody = false;
  /// When raised the call ends at once with an error (kCanceled). Optional.
  const base::Stop* stop = nullptr;
  /// When set, the body goes to this function piece by piece as it arrives
  /// (for large downloads) instead of into Response::body, which stays
  /// empty; maxResponseBytes still caps the whole. A false return ends the
  /// call (kTransport, "could not store the response body").
  std::function<bool(std::string_view)> bodySink{};
  /// With bodySink: only the body of a 2xx answer goes to the sink; any
  /// other answer's body goes to Response::body as without a sink, so an
  /// error's text can be read and no download target sees it.
  bool sinkOnlySuccess = false;
  /// With bodySink: called once, right before the first byte of the final
  /// answer's body arrives (an empty body never calls it), with that
  /// answer's status and headers, so a download learns its announced length
  /// before its first piece.
  std::function<void(int status, const Headers& headers)> bodyStart{};
  /// With sinkOnlySuccess: a non-2xx answer's body is kept up to this many
  /// bytes (or maxResponseBytes, if smaller); a longer one is cut there and
  /// bodyCut set, never failing the call, so a large error page still gives
  /// its status and start instead of kTooLarge.
  size_t maxErrorBytes = 16 * 1024;
  /// Pins host names to addresses, as "host:port:address[,address...]"
  /// entries (IPv6 addresses in brackets): the call connects to those
  /// addresses without looking the names up, and not through a proxy, so a
  /// caller that judged the addresses talks to exactly them. The entries
  /// stay in the client's name cache for its later calls to those hosts.
  std::vector<std::string> pinned{};
};

struct Response {
  int status = 0;
  /// The final answer's headers (after redirects) in the order received.
  Headers headers{};
  std::string body{};
  /// For a redirect that was not followed (Options::followRedirects off):
  /// the absolute address its Location points to, resolved by libcurl
  /// against the request's address; "" for any other answer.
  std::string redirectURL{};
  /// The body is only the start of the answer's (Request::keepPartialBody,
  /// or an error body past Request::maxErrorBytes).
  bool bodyCut = false;
  /// The first header of that name, compared without case; "" when absent.
  std::string Header(std::string_view name) const;
};

/// Thread-safe: Do may run on many threads at once. Connections are kept
/// and reused between calls of one Client.
class Client {
 public:
  struct Options {
    /// A PEM file of certificates trusted in addition to the system's (tests). Optional.
    /// When empty, a readable PEM file named by the environment's SSL_CERT_FILE
    /// (read at the client's first request) serves the same way.
    std::string caFile{};
    /// Follows up to 10 redirects (http and https only). An Authorization
    /// header is not sent on to another host.
    bool followRedirects = true;
    /// When not zero, caps every call's timeout.
    std::chrono::milliseconds timeout{0};
    /// Keeps the cookies that answers set, in memory only, and sends them
    /// on the client's later calls (as a browser does, by host and path);
    /// they go when the client does.
    bool cookies = false;
  };

  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Do(const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The address as error texts show it: without user info and query.
std::string RedactURL(std::string_view url);

}  // namespace quenlor::httpc
