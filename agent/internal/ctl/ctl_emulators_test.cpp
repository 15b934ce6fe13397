#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using peer::testing::RecordingHandler;
using testsupport::WaitUntil;

// A gate that the slow calls of the fakes wait at while it is shut.
class Gate {
 public:
  void Shut(bool shut) {
    {
      std::lock_guard l(mu_);
      shut_ = shut;
    }
    open_.notify_all();
  }
  void Pass() {
    std::unique_lock l(mu_);
    open_.wait(l, [&] { return !shut_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  bool shut_ = false;
};

// An emulator manager that answers what the test sets and records the calls.
// Start, Stop, ListAvds, ListOs and InjectKey wait at the gate.
class FakeEmulators : public EmulatorService {
 public:
  explicit FakeEmulators(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void DownloadOs(std::string_view platform, std::string_view id) override {
    Record("download " + std::string(platform) + " " + std::string(id));
  }
  base::Status InjectKey(std::string_view button, std::string_view text) override {
    Record("key " + std::string(button) + " " + std::string(text));
    gate_->Pass();
    return inputErr;
  }
  base::Status InjectTouch(std::string_view action, double x, double y, int32_t pointer) override {
    Record("touch " + std::string(action) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
           std::to_string(pointer));
    return inputErr;
  }
  std::vector<emulator::Status> List() override { return statuses; }
  std::vector<emulator::Avd> ListAvds() override {
    gate_->Pass();
    return avds;
  }
  std::vector<emulator::OsVersion> ListOs() override {
    gate_->Pass();
    return versions;
  }
  emulator::OsProgress OsProgress() override { return progress; }
  base::Result<emulator::Status> Start(std::string_view name, std::string_view avd) override {
    Record("start " + std::string(name) + " " + std::string(avd));
    gate_->Pass();
    if (name == "missing") return base::Fail(emulator::ErrNotFound());
    if (name == "broken") return base::Fail("start \"broken\": exit status 1");
    return emulator::Status{std::string(name), "android", 5555, "ws-scrcpy", true};
  }
  base::Status Stop(std::string_view name) override {
    Record("stop " + std::string(name));
    gate_->Pass();
    if (name == "missing") return base::Fail(emulator::ErrNotFound());
    return base::Ok();
  }
  base::Status StreamVideo(const base::Stop &, const emulator::SampleSink &) override { return base::Fail("not here"); }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  std::vector<emulator::Status> statuses;
  std::vector<emulator::Avd> avds;
  std::vector<emulator::OsVersion> versions;
  emulator::OsProgress progress;
  base::Status inputErr = base::Ok();

 private:
  void Record(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::shared_ptr<Gate> gate_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeDevices : public DeviceService {
 public:
  explicit FakeDevices(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  devices::Listing List() override {
    gate_->Pass();
    return listing;
  }
  devices::Listing listing;

 private:
  std::shared_ptr<Gate> gate_;
};

class CtlEmulators : public ::testing::Test {
 protected:
  void SetUp() override { Bind(core::Features{}); }
  void TearDown() override {
    gate_->Shut(false);
    (void)ch_->Close();
  }
  void Bind(core::Features features) {
    if (ch_) (void)ch_->Close();
    Deps deps;
    deps.Features = features;
    deps.Emulator = emu_;
    deps.Devices = dev_;
    ch_ = std::make_shared<FakeChannel>("ctl");
    ctl_ = ServeCtl(ch_, deps, std::make_shared<FakeOpener>(), base::Logger(log_), nullptr);
  }
  uint64_t Send(v1::CtlRequest req) {
    req.set_req_id(++lastId_);
    ch_->Deliver(req.SerializeAsString());
    return lastId_;
  }
  std::optional<v1::CtlResponse> Find(uint64_t id) {
    for (const auto &m : ch_->Sent()) {
      v1::CtlResponse r;
      if (r.ParseFromString(m) && r.req_id() == id) return r;
    }
    return std::nullopt;
  }
  v1::CtlResponse AnswerTo(uint64_t id) {
    std::optional<v1::CtlResponse> found;
    EXPECT_TRUE(WaitUntil([&] { return (found = Find(id)).has_value(); }, std::chrono::seconds(30)))
        << "no answer to " << id;
    return found.value_or(v1::CtlResponse());
  }
  v1::CtlResponse Call(v1::CtlRequest req) { return AnswerTo(Send(std::move(req))); }
  static void ExpectError(const v1::CtlResponse &r, int code, std::string_view msg) {
    ASSERT_EQ(r.body_case(), v1::CtlResponse::kError) << r.ShortDebugString();
    EXPECT_EQ(static_cast<int>(r.error().code()), code);
    EXPECT_EQ(r.error().message(), msg);
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<FakeEmulators> emu_ = std::make_shared<FakeEmulators>(gate_);
  std::shared_ptr<FakeDevices> dev_ = std::make_shared<FakeDevices>(gate_);
  std::shared_ptr<RecordingHandler> log_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<FakeChannel> ch_;
  std::shared_ptr<Ctl> ctl_;
  uint64_t lastId_ = 0;
};

v1::CtlRequest Start(std::string name, std::string avd = "") {
  v1::CtlRequest r;
  r.mutable_emulator_start()->set_name(std::move(name));
  r.mutable_emulator_start()->set_avd(std::move(avd));
  return r;
}
v1::CtlRequest Stop(std::string name) {
  v1::CtlRequest r;
  r.mutable_emulator_stop()->set_name(std::move(name));
  return r;
}
template <typename Set>
v1::CtlRequest Body(Set set) {
  v1::CtlRequest r;
  set(r);
  return r;
}

TEST_F(CtlEmulators, ListsConvertFieldByFieldInTheManagersOrder) {
  emu_->statuses = {{"pixel", "android", 8000, "ws-scrcpy", true}, {"iphone", "ios", 0, "sim", false}};
  emu_->avds = {{"Pixel 8", "android", "Pixel_8", "36"}, {"Old", "android", "old", ""}};
  emu_->versions = {{"android-36", "Android 16", "android", true}, {"pixel_9", "Pixel 9", "android-device", false}};
  dev_->listing.devices = {{"R5CT", "Pixel 8", "android", "Pixel 8", "device"}, {"X1", "X1", "android", "", "no"}};

  auto list = Call(Body([](auto &r) { r.mutable_emulator_list(); }));
  ASSERT_EQ(list.body_case(), v1::CtlResponse::kEmulatorListResult) << list.ShortDebugString();
  EXPECT_EQ(list.emulator_list_result().ShortDebugString(),
            "emulators { name: \"pixel\" platform: \"android\" stream_port: "
            "8000 stream_kind: \"ws-scrcpy\" running: "
            "true } emulators { name: \"iphone\" platform: \"ios\" "
            "stream_kind: \"sim\" }");

  auto avds = Call(Body([](auto &r) { r.mutable_emulator_list_avds(); }));
  ASSERT_EQ(avds.body_case(), v1::CtlResponse::kEmulatorAvdsResult);
  EXPECT_EQ(avds.emulator_avds_result().ShortDebugString(),
            "avds { name: \"Pixel 8\" platform: \"android\" id: \"Pixel_8\" "
            "os: \"36\" } avds { name: \"Old\" "
            "platform: \"android\" id: \"old\" }");

  auto os = Call(Body([](auto &r) { r.mutable_emulator_os_list(); }));
  ASSERT_EQ(os.body_case(), v1::CtlResponse::kEmulatorOsListResult);
  EXPECT_EQ(os.emulator_os_list_result().ShortDebugString(),
            "versions { id: \"android-36\" label: \"Android 16\" platform: "
            "\"android\" installed: true } versions { "
            "id: \"pixel_9\" label: \"Pixel 9\" platform: \"android-device\" }");

  auto phones = Call(Body([](auto &r) { r.mutable_physical_device_list(); }));
  ASSERT_EQ(phones.body_case(), v1::CtlResponse::kPhysicalDeviceListResult);
  EXPECT_EQ(phones.physical_device_list_result().ShortDebugString(),
            "devices { id: \"R5CT\" name: \"Pixel 8\" platform: \"android\" "
            "model: \"Pixel 8\" state: \"device\" } "
            "devices { id: \"X1\" name: \"X1\" platform: \"android\" state: "
            "\"no\" }");
}

TEST_F(CtlEmulators, StartAndStopAnswersAndCodes) {
  struct Case {
    const char *what;
    v1::CtlRequest req;
    int code;  // 0: success
    std::string msg;
  };
  const Case cases[] = {
      {"start", Start("pixel", "Pixel_8"), 0, ""},
      {"start of a name no entry has", Start("missing"), kCodeNotFound, "emulator not found"},
      {"start that fails", Start("broken"), kCodeInternal, "start \"broken\": exit status 1"},
      {"stop", Stop("pixel"), 0, ""},
      {"stop of a name no entry has", Stop("missing"), kCodeInternal, "emulator not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Call(c.req);
    if (c.code) {
      ExpectError(a, c.code, c.msg);
    } else if (c.req.has_emulator_start()) {
      ASSERT_EQ(a.body_case(), v1::CtlResponse::kEmulatorStarted) << a.ShortDebugString();
      EXPECT_EQ(a.emulator_started().emulator().ShortDebugString(),
                "name: \"pixel\" platform: \"android\" stream_port: 5555 "
                "stream_kind: \"ws-scrcpy\" running: true");
    } else {
      EXPECT_EQ(a.body_case(), v1::CtlResponse::kOk) << a.ShortDebugString();
    }
  }
  EXPECT_EQ(emu_->Calls(), (std::vector<std::string>{"start pixel Pixel_8", "start missing ", "start broken ",
                                                     "stop pixel", "stop missing"}));
}

TEST_F(CtlEmulators, DownloadAnswersAtOnceAndProgressCarriesTheSixValues) {
  auto ok = Call(Body([](auto &r) {
    r.mutable_emulator_os_download()->set_platform("android");
    r.mutable_emulator_os_download()->set_id("android-36");
  }));
  EXPECT_EQ(ok.body_case(), v1::CtlResponse::kOk);
  EXPECT_EQ(emu_->Calls(), (std::vector<std::string>{"download android android-36"}));

  emu_->progress = {true, "android-36", "Downloading", 0.25, true, "no space left"};
  auto p = Call(Body([](auto &r) { r.mutable_emulator_os_progress(); }));
  ASSERT_EQ(p.body_case(), v1::CtlResponse::kEmulatorOsProgressResult);
  EXPECT_EQ(p.emulator_os_progress_result().ShortDebugString(),
            "active: true id: \"android-36\" message: \"Downloading\" pct: "
            "0.25 done: true error: \"no space left\"");
}

TEST_F(CtlEmulators, TouchAndKeyAreNeverAnsweredAndFailuresAreLoggedAtDebug) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "succeeding");
    emu_->inputErr = failing ? base::Status(base::Fail("no emulator is running")) : base::Ok();
    Send(Body([](auto &r) {
      auto *in = r.mutable_emulator_input();
      in->set_action(v1::EmulatorInput::DOWN);
      in->set_x(0.5);
      in->set_y(0.25);
      in->set_pointer_id(-3);
    }));
    // An action outside the enum reaches the manager as its number.
    Send(Body([](auto &r) { r.mutable_emulator_input()->set_action(static_cast<v1::EmulatorInput::Action>(7)); }));
    Send(Body([](auto &r) {
      r.mutable_emulator_key()->set_button("home");
      r.mutable_emulator_key()->set_text("hi");
    }));
    ASSERT_TRUE(WaitUntil([&] { return emu_->Calls().size() == (failing ? 6u : 3u); }, std::chrono::seconds(30)));
    // A ping after them is the first answer: the input had none.
    auto ping = Call(Body([](auto &r) { r.mutable_ping(); }));
    EXPECT_EQ(ping.body_case(), v1::CtlResponse::kOk);
    EXPECT_EQ(ch_->SentCount(), failing ? 2u : 1u);
  }
  auto calls = emu_->Calls();
  EXPECT_EQ(calls[0], "touch DOWN 0.500000 0.250000 -3");
  EXPECT_EQ(calls[1], "touch 7 0.000000 0.000000 0");
  EXPECT_EQ(calls[2], "key home hi");
  EXPECT_TRUE(log_->Has(base::Level::Debug, "emulator touch inject"));
  EXPECT_TRUE(WaitUntil([&] { return log_->Has(base::Level::Debug, "emulator key inject"); }));
}

TEST_F(CtlEmulators, SlowRequestsLeaveTheChannelAnswering) {
  struct Case {
    const char *what;
    v1::CtlRequest req;
    v1::CtlResponse::BodyCase answer;  // kBodyNotSet: none
  };
  const Case cases[] = {
      {"start", Start("pixel"), v1::CtlResponse::kEmulatorStarted},
      {"stop", Stop("pixel"), v1::CtlResponse::kOk},
      {"AVD list", Body([](auto &r) { r.mutable_emulator_list_avds(); }), v1::CtlResponse::kEmulatorAvdsResult},
      {"OS list", Body([](auto &r) { r.mutable_emulator_os_list(); }), v1::CtlResponse::kEmulatorOsListResult},
      {"device list", Body([](auto &r) { r.mutable_physical_device_list(); }),
       v1::CtlResponse::kPhysicalDeviceListResult},
      {"key", Body([](auto &r) { r.mutable_emulator_key()->set_button("back"); }), v1::CtlResponse::BODY_NOT_SET},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    gate_->Shut(true);
    const size_t before = emu_->Calls().size();
    const uint64_t slow = Send(c.req);
    // Inline requests are answered while the slow one waits.
    auto list = Call(Body([](auto &r) { r.mutable_emulator_list(); }));
    EXPECT_EQ(list.body_case(), v1::CtlResponse::kEmulatorListResult);
    auto progress = Call(Body([](auto &r) { r.mutable_emulator_os_progress(); }));
    EXPECT_EQ(progress.body_case(), v1::CtlResponse::kEmulatorOsProgressResult);
    EXPECT_FALSE(Find(slow).has_value());
    gate_->Shut(false);
    if (c.answer != v1::CtlResponse::BODY_NOT_SET) {
      EXPECT_EQ(AnswerTo(slow).body_case(), c.answer);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return emu_->Calls().size() > before; }, std::chrono::seconds(30)));
    }
  }
}

TEST_F(CtlEmulators, SwitchedOffFeaturesAnswerCode5WithoutReachingTheServices) {
  core::Features off;
  off.Emulator = off.Devices = false;
  Bind(off);
  ExpectError(Call(Body([](auto &r) { r.mutable_emulator_input(); })), kCodeFeatureDisabled,
              "emulator feature is disabled on this agent");
  ExpectError(Call(Body([](auto &r) { r.mutable_emulator_list(); })), kCodeFeatureDisabled,
              "emulator feature is disabled on this agent");
  ExpectError(Call(Start("pixel")), kCodeFeatureDisabled, "emulator feature is disabled on this agent");
  ExpectError(Call(Body([](auto &r) { r.mutable_physical_device_list(); })), kCodeFeatureDisabled,
              "physical devices feature is disabled on this agent");
  EXPECT_TRUE(emu_->Calls().empty());
}

}  // namespace
}  // namespace quenlor::ctl
