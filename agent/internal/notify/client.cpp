// The client side of the pipe: one connection, one request, one answer.
#include <errno.h>

#include "agent/internal/notify/notify.h"
#include "agent/internal/notify/sock.h"
#include "agent/internal/notify/wire.h"
#include "pkg/base/format.h"

namespace quenlor::notify {
namespace {

using namespace std::chrono_literals;
using sock::Clock;

constexpr size_t kMaxAnswer = 1 << 20;

base::Error IOError(int err) {
  if (err == ETIMEDOUT) return base::Error("i/o timeout");
  if (err == ECANCELED) return base::Error("stopped");
  return base::ErrnoError(err);
}

base::Result<Response> sendRequest(const base::Stop& stop, const std::string& socket_path, const Request& req,
                                   std::chrono::seconds limit) {
  auto connectError = [&](const base::Error& why) {
    return base::Fail(
        base::Errorf("connect to running daemon at %s: %w (is `quenlor-agent run` running?)", socket_path, why));
  };
  auto addr = sock::Address(socket_path);
  if (!addr) return connectError(addr.error());
  const base::Waiter waiter(stop);
  const auto deadline = Clock::now() + limit;
  auto fd = sock::Dial(*addr, deadline, &waiter);
  if (!fd) {
    // No socket, or nobody accepting on it: the daemon is not up. Said the
    // way every command of the agent says it.
    if (fd.error() == ENOENT || fd.error() == ECONNREFUSED)
      return base::Fail(base::Format("Quenlor isn't running on this computer (nothing answers at %s)", socket_path));
    return connectError(IOError(fd.error()));
  }

  sock::Conn conn(std::move(*fd), &waiter);
  conn.SetDeadline(deadline);
  if (int e = conn.WriteAll(EncodeRequest(req) + "\n"); e != 0)
    return base::Fail(base::Errorf("send request to daemon: %w", IOError(e)));

  std::string line;
  int err = 0;
  switch (conn.ReadLine(line, kMaxAnswer, &err)) {
    case sock::Conn::Read::kLine: break;
    case sock::Conn::Read::kEnd:
      return base::Fail(base::Errorf("read daemon reply: %w", base::Error("the daemon closed the connection without answering")));
    case sock::Conn::Read::kTooLong:
      return base::Fail(base::Errorf("read daemon reply: %w", base::Error("answer too long")));
    case sock::Conn::Read::kFailed: return base::Fail(base::Errorf("read daemon reply: %w", IOError(err)));
  }
  auto resp = DecodeResponse(line);
  if (!resp) return base::Fail(base::Errorf("read daemon reply: %w", resp.error()));
  return resp;
}

base::Status notification(const base::Stop& stop, const std::string& socket_path, const Request& req) {
  auto resp = sendRequest(stop, socket_path, req, 15s);
  if (!resp) return base::Fail(resp.error());
  if (!resp->OK) return base::Fail(base::Errorf("daemon refused notification: %s", resp->Error));
  return base::Ok();
}

}  // namespace

base::Status Send(base::Stop stop, const std::string& socket_path, const std::string& title, const std::string& body) {
  Request req;
  req.Title = title;
  req.Body = body;
  return notification(stop, socket_path, req);
}

base::Status SendAlert(base::Stop stop, const std::string& socket_path, const Alert& alert) {
  Request req;
  req.Type = "alert";
  req.Kind = "alert";
  req.Title = alert.Title;
  req.Body = alert.Body;
  req.Level = alert.Level;
  req.DedupeKey = alert.DedupeKey;
  req.Link = alert.Link;
  req.Source = alert.Source;
  return notification(stop, socket_path, req);
}

base::Result<std::string> MakeRoom(base::Stop stop, const std::string& socket_path, uint64_t need) {
  Request req;
  req.Type = "storage";
  req.Need = need;
  auto resp = sendRequest(stop, socket_path, req, 200s);
  if (!resp) return base::Fail(resp.error());
  if (!resp->OK) return base::Fail(resp->Error);
  return std::move(resp->Detail);
}

}  // namespace quenlor::notify
