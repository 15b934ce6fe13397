// herdr-core's history stream: the hello, the attach and the framed output.
#include "agent/internal/herdr/internal.h"
#include "pkg/base/json.h"

namespace quenlor::herdr {

namespace {

constexpr Duration kHistoryDeadline{15000};
constexpr Duration kQuiet{300};
constexpr Duration kEndWrite{1000};
constexpr size_t kMaxHistory = 8u << 20;
constexpr size_t kHeader = 9;

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t getU32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

}  // namespace

std::string encodeFrame(uint32_t channel, uint8_t kind, std::string_view payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  putU32(out, channel);
  out.push_back(static_cast<char>(kind));
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

base::Result<Frame> readFrame(Conn& c) {
  auto header = c.ReadFull(kHeader);
  if (!header) return base::Fail(header.error());
  Frame f;
  f.channel = getU32(std::string_view(*header).substr(0, 4));
  f.kind = static_cast<uint8_t>((*header)[4]);
  uint32_t length = getU32(std::string_view(*header).substr(5, 4));
  if (length > kMaxFrame) return base::Fail("herdr-core: frame too big");
  auto payload = c.ReadFull(length);
  if (!payload) {
    // The stream ended inside the frame, even when right after its header.
    if (payload.error().Is(kEOFKind)) return base::Fail(endOfStream(false));
    return base::Fail(payload.error());
  }
  f.payload = std::move(*payload);
  return f;
}

base::Result<std::string> CoreHistory(const base::Stop& stop, const std::string& endpoint, const std::string& address,
                                      int lines, int cols, int rows) {
  if (cols < 1 || rows < 1) {
    cols = 80;
    rows = 24;
  }
  auto dialled = dial(stop, endpoint);
  if (!dialled) return base::Fail(dialled.error());
  Conn& c = **dialled;
  const auto whole = std::chrono::steady_clock::now() + kHistoryDeadline;
  c.SetDeadline(whole);

  if (auto st = coreSend(c, 1, "hello", json{{"framed", true}, {"generation", 1}}); !st) return base::Fail(st.error());
  for (;;) {
    auto line = c.ReadLine(kMaxAnswerLine);
    if (!line) {
      if (line.error().Is(kCleanEOFKind))
        return base::Fail(base::Error("herdr-core: no answer").WithKind(std::string(kNoAnswerKind)));
      return base::Fail(line.error());
    }
    json v = base::ParseJSON(*line).value_or(json(json::value_t::discarded));
    if (v.is_discarded() || !v.is_object()) continue;
    auto id = v.find("id");
    if (id == v.end() || id->dump() != "1") continue;
    if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
      auto err = coreErrorOf(*e);
      if (!err) continue;
      return base::Fail(std::move(*err));
    }
    break;
  }

  ordered_json attach;
  attach["id"] = 2;
  attach["jsonrpc"] = "2.0";
  attach["method"] = "terminal.attach";
  attach["params"] = {{"terminal", address}, {"cols", cols}, {"rows", rows}, {"observe", true}, {"history", lines}};
  if (auto st = c.WriteAll(encodeFrame(0, 0, base::EncodeJSON(attach, {.escape_html = false}))); !st)
    return base::Fail(st.error());

  uint32_t out = 0;
  std::string collected;
  for (;;) {
    if (out != 0) {
      // 300 ms of quiet ends the stream; the whole stream stays within its
      // deadline, so a terminal that never goes quiet cannot hold the call.
      c.SetDeadline(std::min(whole, std::chrono::steady_clock::now() + kQuiet));
    }
    auto f = readFrame(c);
    if (!f) {
      // A raised stop fails the read even with output collected: the caller
      // asked to stop, so it gets the cancellation, not a partial history.
      if (out == 0 || stop.Raised()) return base::Fail(f.error());
      if (f.error().Is(kTimeoutKind) || !collected.empty()) break;
      return base::Fail(f.error());
    }
    if (f->channel == 0 && f->kind == 0) {
      json v = base::ParseJSON(f->payload).value_or(json(json::value_t::discarded));
      if (v.is_discarded() || !v.is_object()) continue;
      auto id = v.find("id");
      if (id == v.end() || id->dump() != "2") continue;
      if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
        auto err = coreErrorOf(*e);
        if (!err) continue;
        return base::Fail(std::move(*err));
      }
      auto r = v.find("result");
      if (r != v.end() && r->is_object()) {
        auto ch = r->find("channel");
        if (ch != r->end() && ch->is_number_unsigned() && ch->get<uint64_t>() <= UINT32_MAX)
          out = static_cast<uint32_t>(ch->get<uint64_t>());
      }
      continue;
    }
    if (out == 0 || f->channel != out) continue;
    if (f->kind == 0) {
      collected += f->payload;
      if (collected.size() > kMaxHistory) break;
    } else if (f->kind == 2) {
      break;
    }
  }
  c.SetDeadline(std::chrono::steady_clock::now() + kEndWrite);
  (void)c.WriteAll(encodeFrame(out, 2, ""));
  return collected;
}

}  // namespace quenlor::herdr
