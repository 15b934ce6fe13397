// Request lines of the local control pipe. Whatever the bytes, decoding must
// not crash; a line that decodes must give, for each raw member (args, pi,
// json), text that parses to exactly the value the whole line holds under
// that key; and what the agent writes of a raw value (in a request or an
// answer) must read back as that same text, on one line.
// fuzz-libs: quenlor_notify
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/notify/wire.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"

using namespace quenlor;

namespace {

void CheckRaw(const nlohmann::json& whole, const char* key, const std::string& raw) {
  const auto* member = base::GetMember(whole, key);
  if (raw.empty()) {
    if (member && !member->is_null()) abort();  // present, but not handed on
    return;
  }
  if (!member) abort();
  auto parsed = base::ParseJSON(raw);
  if (!parsed || *parsed != *member) abort();
  if (raw.find_first_of("\n\r") != std::string::npos || !base::ValidUTF8(raw)) return;

  notify::Response resp;
  resp.Result = raw;
  auto line = notify::EncodeResponse(resp);
  if (!line || line->find('\n') != std::string::npos) abort();
  auto back = notify::DecodeResponse(*line);
  if (!back || back->Result != raw) abort();

  notify::Request req;
  req.Args = raw;
  auto again = notify::DecodeRequest(notify::EncodeRequest(req));
  if (!again || again->Args != raw) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = notify::DecodeRequest(line);
  if (!r) return 0;
  auto whole = base::ParseJSON(line);
  if (!whole) abort();  // decoded, so it parses
  CheckRaw(*whole, "args", r->Args);
  CheckRaw(*whole, "pi", r->Pi);
  CheckRaw(*whole, "json", r->JSON);
  return 0;
}
