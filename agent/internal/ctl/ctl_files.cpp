// The files group of the control service: listing, stat, reading (small
// whole files inside the answer, everything else streamed on a "file-"
// channel of its own), creating folders, writing and removing, all through
// the files root service, which confines every path to its folders.
#include <exception>
#include <span>
#include <system_error>
#include <thread>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/files/files.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/wire/writer.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

// errCode knows the files service's errors by these kinds.
static_assert(kFilesNotFoundKind == files::kNotFoundKind);
static_assert(kFilesEscapesRootKind == files::kEscapesRootKind);
static_assert(kFilesInvalidKind == files::kInvalidKind);

namespace {

using R = v1::CtlRequest;

/// Copies the reader to the "file-" channel through a framed writer, then
/// closes the writer, the reader and the channel, in that order: a client
/// that sees the channel close knows the file is released. hold is the
/// channel's hold, given back at the end.
void streamFile(const std::string& label, const DataChannelPtr& ch, std::unique_ptr<files::Reader> reader,
                std::shared_ptr<void> hold, const base::Logger& log) {
  auto w = wire::NewWriterWatermarks(ch, kFileLowWater, kFileHighWater);
  // The client closing the channel ends a write that waits for room.
  ch->OnClose([weak = std::weak_ptr<wire::Writer>(w)] {
    if (auto w = weak.lock()) w->Close();
  });
  std::string buf(kFileStreamChunk, '\0');
  for (;;) {
    base::Result<size_t> n = reader->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      log.Warn("file stream aborted", {{"label", label}, {"err", n.error()}});
      break;
    }
    if (*n == 0) break;
    wire::WriteResult r = w->Write(std::string_view(buf.data(), *n));
    if (!r.ok()) {
      if (!r.err->Is(wire::kWriterClosedKind)) log.Warn("file stream aborted", {{"label", label}, {"err", *r.err}});
      break;
    }
  }
  w->Close();
  (void)reader->Close();
  (void)ch->Close();
  hold.reset();
}

}  // namespace

void Ctl::handleFiles(uint64_t id, const R& req) {
  v1::CtlResponse resp;
  resp.set_req_id(id);
  switch (req.body_case()) {
    case R::kFilesList: {
      auto r = Files->List(req.files_list().path());
      if (!r) return sendError(id, errCode(r.error()), r.error().message());
      *resp.mutable_files_list_result() = std::move(*r);
      return send(resp);
    }
    case R::kFilesStat: {
      auto r = Files->Stat(req.files_stat().path());
      if (!r) return sendError(id, errCode(r.error()), r.error().message());
      *resp.mutable_files_stat_result() = std::move(*r);
      return send(resp);
    }
    case R::kFilesRead:
      return handleFilesRead(id, req.files_read());
    case R::kFilesMkdir:
      return okOrErr(id, Files->Mkdir(req.files_mkdir().path()));
    case R::kFilesWrite: {
      const v1::FilesWrite& w = req.files_write();
      return okOrErr(id, Files->Write(w.path(), w.content(), w.overwrite()));
    }
    case R::kFilesRemove:
      return okOrErr(id, Files->Remove(req.files_remove().path(), req.files_remove().recursive()));
    default:
      return unknownBody(id);
  }
}

void Ctl::handleFilesRead(uint64_t id, const v1::FilesRead& req) {
  auto opened = Files->Open(req.path(), req.offset(), req.length());
  if (!opened) return sendError(id, errCode(opened.error()), opened.error().message());
  std::unique_ptr<files::Reader> reader = std::move(opened->reader);
  uint64_t size = opened->size;

  if (req.offset() == 0 && req.length() == 0 && size <= kFilesInlineMax) {
    // One byte more than the limit: the reader gives at most size bytes,
    // so anything short of size means the file shrank since it was opened.
    std::string content(kFilesInlineMax + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
      base::Result<size_t> n = reader->Read(std::span<char>(content.data() + got, content.size() - got));
      if (!n) {
        (void)reader->Close();
        return sendError(id, kCodeInternal, base::Format("read file inline: %v", n.error()));
      }
      if (*n == 0) break;
      got += *n;
    }
    (void)reader->Close();
    if (got == size) {
      content.resize(got);
      v1::CtlResponse resp;
      resp.set_req_id(id);
      auto* start = resp.mutable_files_read_start();
      start->set_size(size);
      start->set_inline_content(std::move(content));
      return send(resp);
    }
    // Changed under us: stream the whole file as it is now.
    auto again = Files->Open(req.path(), 0, 0);
    if (!again) return sendError(id, errCode(again.error()), again.error().message());
    reader = std::move(again->reader);
    size = again->size;
  }

  const std::string label = "file-" + std::to_string(id);
  if (!Opener) {
    (void)reader->Close();
    return sendError(id, kCodeInternal, "open file channel: no way back to this client");
  }
  auto ch = Opener->OpenChannel(label);
  if (!ch) {
    (void)reader->Close();
    return sendError(id, kCodeInternal, base::Format("open file channel: %v", ch.error()));
  }
  DataChannelPtr fch = std::move(*ch);

  // The answer goes before any byte of the file.
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* start = resp.mutable_files_read_start();
  start->set_size(size);
  start->set_channel_label(label);
  send(resp);

  // A stream may wait on a slow client for as long as it likes: it gets a
  // thread of its own rather than one of the workers the requests share.
  auto shared = std::make_shared<std::unique_ptr<files::Reader>>(std::move(reader));
  // A client that has stopped sending still gets the whole file. The hold is
  // taken here, while the request is being handled, not on the stream's
  // thread, which may start after the connection has looked for what it owes.
  std::shared_ptr<void> hold = fch->Hold();
  try {
    std::thread([label, fch, shared, hold, log = Log]() mutable {
      base::SetThreadName("ctl.file");
      try {
        streamFile(label, fch, std::move(*shared), std::move(hold), log);
      } catch (const std::exception& e) {
        log.Error("file stream failed", {{"label", label}, {"err", e.what()}});
        (void)fch->Close();
      }
    }).detach();
  } catch (const std::system_error& e) {
    Log.Warn("file stream aborted", {{"label", label}, {"err", e.what()}});
    (void)fch->Close();
    if (*shared) (void)(*shared)->Close();
  }
}

}  // namespace quenlor::ctl
