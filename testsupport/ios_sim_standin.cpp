#include "testsupport/ios_sim_standin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {
namespace {

using nlohmann::json;

// Runtimes with an iPad first, so that "the first iPhone" has to look past it.
const char* const kDefaultDevices = R"json({
  "devices": {
    "com.apple.CoreSimulator.SimRuntime.iOS-17-0": [
      {"name": "iPad Air (5th generation)", "udid": "9B3D7A9C-5F4B-4DA0-9C83-2B5A4F3E6D03", "state": "Shutdown",
       "isAvailable": true, "deviceTypeIdentifier": "com.apple.CoreSimulator.SimDeviceType.iPad-Air-5th-generation"}
    ],
    "com.apple.CoreSimulator.SimRuntime.iOS-16-4": [
      {"name": "iPhone 14", "udid": "1E4F8BAD-6A5C-4EB1-8D94-3C6B5A4F7E04", "state": "Shutdown",
       "isAvailable": false, "availabilityError": "runtime profile not found"}
    ],
    "com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
      {"name": "iPhone 15", "udid": "5C1B5E7A-3D2F-4B8E-9A61-0F3E2D1C4B01", "state": "Shutdown", "isAvailable": true},
      {"name": "iPhone SE (3rd generation)", "udid": "7A2C6F8B-4E3A-4C9F-8B72-1A4F3E2D5C02", "state": "Booted",
       "isAvailable": true}
    ]
  }
})json";

void Put(const std::string& path, const std::string& content) {
  auto st = base::WriteFileAtomic(path, content, 0644);
  EXPECT_TRUE(st) << path << ": " << st.error().message();
}

}  // namespace

IosSimStandin::IosSimStandin() {
  bin_ = bin_dir_.path();
  for (const char* name : {"xcrun", "idb"}) {
    const std::string link = bin_ + "/" + name;
    EXPECT_EQ(::symlink(QUENLOR_IOS_SIM_STANDIN, link.c_str()), 0) << link;
  }
  EXPECT_TRUE(base::MkdirAll(state() + "/screens", 0755));
  SetDevices(kDefaultDevices);
}

IosSimStandin::~IosSimStandin() {
  auto names = base::ReadNames(state() + "/recorders");
  if (!names) return;
  for (const auto& n : *names) {
    auto pid = base::ParseInt(n);
    if (!pid || *pid <= 1) continue;
    // Only a recorder of ours: a killed one's file may name a reused id.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + n + "/exe", ec);
    if (!ec && exe == std::filesystem::weakly_canonical(QUENLOR_IOS_SIM_STANDIN, ec))
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

std::string IosSimStandin::PathWithBin() const {
  std::string path = base::Getenv("PATH");
  return path.empty() ? bin_ : bin_ + ":" + path;
}

std::vector<std::pair<std::string, std::string>> IosSimStandin::Env() const {
  return {{"PATH", PathWithBin()}, {kIosSimStateEnv, state()}};
}

void IosSimStandin::SetDevices(const std::string& text) { Put(state() + "/devices.json", text); }

void IosSimStandin::SetScreen(const std::string& name, const std::string& text) {
  Put(state() + "/screens/" + name + ".json", text);
}

void IosSimStandin::Show(const std::string& name) { Put(state() + "/screen", name); }

std::string IosSimStandin::CurrentScreen() const {
  return std::string(base::TrimSpace(base::ReadFile(state() + "/screen").value_or("home")));
}

void IosSimStandin::AddTransition(const std::string& op, const std::string& arg, const std::string& from,
                                  const std::string& to) {
  json all = json::parse(base::ReadFile(state() + "/transitions.json").value_or("[]"), nullptr, false);
  if (!all.is_array()) all = json::array();
  all.push_back({{"op", op}, {"arg", arg}, {"from", from}, {"to", to}});
  Put(state() + "/transitions.json", all.dump());
}

void IosSimStandin::SetLog(const std::string& lines) { Put(state() + "/log.txt", lines); }

void IosSimStandin::SetRunning(const std::vector<std::string>& bundles) {
  std::string text;
  for (const auto& b : bundles) text += b + "\n";
  Put(state() + "/running", text);
}

void IosSimStandin::RefusePrivacy(const std::string& service) {
  Put(state() + "/refuse-privacy", base::ReadFile(state() + "/refuse-privacy").value_or("") + service + "\n");
}

void IosSimStandin::RecorderIgnoresInterrupt() { Put(state() + "/recorder-ignores-interrupt", "yes\n"); }

bool IosSimStandin::Recording(const std::string& path) const {
  std::istringstream in(base::ReadFile(state() + "/recording").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line == path) return true;
  }
  return false;
}

std::vector<std::string> IosSimStandin::Typed() const {
  std::vector<std::string> out;
  std::istringstream in(base::ReadFile(state() + "/typed").value_or(""));
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_string()) {
      ADD_FAILURE() << "typed line: " << line;
      continue;
    }
    out.push_back(j.get<std::string>());
  }
  return out;
}

std::vector<IosSimCall> IosSimStandin::Calls(const std::string& program) const {
  std::vector<IosSimCall> out;
  std::istringstream in(base::ReadFile(state() + "/calls.log").value_or(""));
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("program") || !j.contains("args")) {
      ADD_FAILURE() << "calls.log line: " << line;
      continue;
    }
    IosSimCall c{j["program"].get<std::string>(), j["args"].get<std::vector<std::string>>()};
    if (program.empty() || c.program == program) out.push_back(std::move(c));
  }
  return out;
}

std::vector<IosSimCall> IosSimStandin::CallsStarting(const std::string& program,
                                                     const std::vector<std::string>& words) const {
  std::vector<IosSimCall> out;
  for (auto& c : Calls(program)) {
    if (c.args.size() >= words.size() && std::equal(words.begin(), words.end(), c.args.begin())) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string AxElement(const std::string& type, const std::string& label, double x, double y, double w, double h,
                      const std::string& value) {
  json e = {{"type", type},
            {"AXLabel", label},
            {"AXValue", value.empty() ? json(nullptr) : json(value)},
            {"AXUniqueId", nullptr},
            {"enabled", true},
            {"role_description", base::ToLower(type)},
            {"frame", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}};
  return e.dump();
}

std::string AxTree(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]";
}

}  // namespace quenlor::testsupport
