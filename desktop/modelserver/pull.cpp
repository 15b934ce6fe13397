// Model pulls: the server's NDJSON progress stream, read as it arrives and
// turned into "llm://pull" events, one per accepted line.
#include <string>
#include <utility>

#include "desktop/modelserver/internal.h"
#include "desktop/modelserver/modelserver.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::modelserver {

namespace {

// How long a pull may go without receiving a byte.
constexpr auto kPullStall = std::chrono::seconds(300);

// A parsed line and, when its object names one, the server's error.
struct Line {
  PullLine progress;
  std::optional<std::string> error;
};

std::optional<Line> ParseLine(std::string_view text) {
  std::string_view t = base::TrimSpaceRunes(text);
  if (t.empty()) return std::nullopt;
  auto doc = base::ParseJSON(t);
  if (!doc) return std::nullopt;
  Line line;
  if (auto s = base::GetString(*doc, "status")) line.progress.status = std::move(*s);
  const nlohmann::json* total = base::GetMember(*doc, "total");
  const nlohmann::json* completed = base::GetMember(*doc, "completed");
  // Whole numbers that are not negative are kept as unsigned.
  if (total && completed && total->is_number_unsigned() && completed->is_number_unsigned()) {
    uint64_t t_ = total->get<uint64_t>(), c = completed->get<uint64_t>();
    if (t_ > 0) {
      double pct = static_cast<double>(c) / static_cast<double>(t_);
      line.progress.pct = pct > 1.0 ? 1.0 : pct;
    }
  }
  line.error = base::GetString(*doc, "error");
  return line;
}

nlohmann::ordered_json PullEvent(const std::string& name, const std::string& status, std::optional<double> pct,
                                 bool done, const std::optional<std::string>& error) {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["status"] = status;
  j["pct"] = pct ? nlohmann::ordered_json(*pct) : nlohmann::ordered_json(nullptr);
  j["done"] = done;
  if (error) j["error"] = *error;
  return j;
}

}  // namespace

std::optional<PullLine> ParsePullProgress(std::string_view line) {
  auto l = ParseLine(line);
  if (!l) return std::nullopt;
  return std::move(l->progress);
}

bool LineSplitter::Add(std::string_view chunk) {
  return lines_.Add(chunk, [this](std::string_view raw) {
    if (base::ValidUTF8(raw)) {
      on_line_(raw);
    } else {
      on_line_(base::RepairUTF8(raw));
    }
    return true;
  });
}

void Commands::Pull(const std::string& name) {
  const std::string event = "llm://pull";
  auto job = deps_.start_job ? deps_.start_job() : nullptr;
  auto started = Run([this, name, event, job] {
    RunStop stop(stop_, deps_.install.stop);
    std::optional<std::string> server_error;

    LineSplitter lines([&](std::string_view text) {
      if (server_error) return;
      auto l = ParseLine(text);
      if (!l) return;
      if (l->error) {
        server_error = std::move(l->error);
        return;
      }
      deps_.emit(event, PullEvent(name, l->progress.status, l->progress.pct, false, std::nullopt));
    });

    nlohmann::ordered_json body;
    body["name"] = name;
    body["stream"] = true;
    httpc::Request req;
    req.method = "POST";
    req.url = deps_.llm->base_url() + "/api/pull";
    req.headers = {{"content-type", "application/json"}};
    req.body = base::EncodeJSON(body);
    req.timeout = std::chrono::milliseconds(0);
    req.stallTimeout = kPullStall;
    req.stop = &stop.stop();
    req.maxResponseBytes = size_t{1} << 50;  // a stream has no size of its own
    req.sinkOnlySuccess = true;
    req.bodySink = [&](std::string_view chunk) {
      if (!lines.Add(chunk) && !server_error) {
        server_error = "the model server sent a line longer than 1 MiB";
      }
      return !server_error.has_value();
    };

    httpc::Client client;
    auto resp = client.Do(req);
    if (server_error) {
      deps_.emit(event, PullEvent(name, "error", std::nullopt, true, server_error));
    } else if (!resp) {
      deps_.emit(event, PullEvent(name, "error", std::nullopt, true, resp.error().message()));
    } else if (resp->status >= 400 && resp->status <= 599) {
      deps_.emit(event, PullEvent(name, "error", std::nullopt, true, StatusError(req, resp->status).message()));
    } else {
      deps_.emit(event, PullEvent(name, "done", 1.0, true, std::nullopt));
    }
  });
  if (!started) deps_.emit(event, PullEvent(name, "error", std::nullopt, true, started.error().message()));
}

}  // namespace quenlor::desktop::modelserver
