#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gen/quenlorv1/schema.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/devices.pb.h"
#include "quenlor/v1/emulator.pb.h"
#include "quenlor/v1/exec.pb.h"
#include "quenlor/v1/files.pb.h"
#include "quenlor/v1/forward.pb.h"
#include "quenlor/v1/git.pb.h"
#include "quenlor/v1/hosting.pb.h"
#include "quenlor/v1/integrations.pb.h"
#include "quenlor/v1/publish.pb.h"
#include "quenlor/v1/signaling.pb.h"
#include "quenlor/v1/terminal.pb.h"

namespace quenlor::quenlorv1 {
namespace {

namespace pb = google::protobuf;
namespace v1 = quenlor::v1;

// ---------------------------------------------------------------------------
// Descriptor dump: every file, message (nested ones after their parent),
// field and enum in declaration order.

std::string Label(const pb::FieldDescriptor* f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "repeated";
  if (f->has_optional_keyword()) return "optional";
  return "singular";
}

std::string TypeOf(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return "message " + f->message_type()->full_name();
    case pb::FieldDescriptor::TYPE_ENUM:
      return "enum " + f->enum_type()->full_name();
    default:
      return f->type_name();
  }
}

void DumpEnum(const pb::EnumDescriptor* e, const std::string& indent, std::ostream& out) {
  out << indent << "enum " << e->full_name() << "\n";
  for (int i = 0; i < e->value_count(); ++i) {
    out << indent << "  value " << e->value(i)->name() << " = " << e->value(i)->number() << "\n";
  }
}

void DumpMessage(const pb::Descriptor* m, const std::string& indent, std::ostream& out) {
  out << indent << "message " << m->full_name() << "\n";
  for (int i = 0; i < m->reserved_range_count(); ++i) {
    const auto* r = m->reserved_range(i);
    out << indent << "  reserved " << r->start << " to " << (r->end - 1) << "\n";
  }
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::FieldDescriptor* f = m->field(i);
    out << indent << "  field " << f->name() << " = " << f->number() << " " << Label(f) << " " << TypeOf(f);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) out << " oneof " << o->name();
    out << "\n";
  }
  for (int i = 0; i < m->enum_type_count(); ++i) DumpEnum(m->enum_type(i), indent + "  ", out);
  for (int i = 0; i < m->nested_type_count(); ++i) DumpMessage(m->nested_type(i), indent + "  ", out);
}

std::string DumpSchema() {
  std::ostringstream out;
  for (const pb::FileDescriptor* file : SchemaFiles()) {
    out << "file " << file->name() << " package " << file->package() << " syntax "
        << pb::FileDescriptor::SyntaxName(file->syntax()) << "\n";
    for (int i = 0; i < file->dependency_count(); ++i) out << "  import " << file->dependency(i)->name() << "\n";
    for (int i = 0; i < file->enum_type_count(); ++i) DumpEnum(file->enum_type(i), "  ", out);
    for (int i = 0; i < file->message_type_count(); ++i) DumpMessage(file->message_type(i), "  ", out);
  }
  return out.str();
}

// Set QUENLOR_UPDATE_GOLDEN=1 to rewrite the golden file from the schema.
TEST(Schema, DescriptorsMatchGolden) {
  const std::string dump = DumpSchema();
  const char* update = std::getenv("QUENLOR_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(QUENLORV1_GOLDEN, std::ios::binary | std::ios::trunc) << dump;
    GTEST_SKIP() << "rewrote " << QUENLORV1_GOLDEN;
  }
  std::ifstream in(QUENLORV1_GOLDEN, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << QUENLORV1_GOLDEN << " (run with QUENLOR_UPDATE_GOLDEN=1)";
  std::stringstream golden;
  golden << in.rdbuf();
  if (golden.str() == dump) return;
  // Point at the first line that differs rather than printing both files.
  std::istringstream want(golden.str()), got(dump);
  std::string want_line, got_line;
  for (int line = 1;; ++line) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_want && !more_got) break;
    if (!more_want || !more_got || want_line != got_line) {
      ADD_FAILURE() << "schema differs from " << QUENLORV1_GOLDEN << " at line " << line << ":\n  golden: "
                    << (more_want ? want_line : "<end>") << "\n  schema: " << (more_got ? got_line : "<end>")
                    << "\nreview the change, then run with QUENLOR_UPDATE_GOLDEN=1";
      return;
    }
  }
  ADD_FAILURE() << "golden file differs in line endings";
}

// ---------------------------------------------------------------------------
// Counts and conventions of the schema as a whole.

int CountMessages(const pb::Descriptor* m) {
  int n = 1;
  for (int i = 0; i < m->nested_type_count(); ++i) n += CountMessages(m->nested_type(i));
  return n;
}

struct FileCounts {
  const char* name;
  int messages;  // nested ones included
  int top_enums;
  int nested_enums;
  std::vector<std::string> imports;
};

TEST(Schema, FilesHoldTheStatedNumbersOfMessagesAndEnums) {
  const std::vector<FileCounts> want = {
      {"quenlor/v1/devices.proto", 3, 0, 0, {}},
      {"quenlor/v1/emulator.proto", 15, 0, 0, {}},
      {"quenlor/v1/exec.proto", 7, 0, 1, {}},
      {"quenlor/v1/files.proto", 28, 0, 0, {}},
      {"quenlor/v1/forward.proto", 3, 0, 1, {}},
      {"quenlor/v1/git.proto", 64, 0, 0, {}},
      {"quenlor/v1/hosting.proto", 5, 0, 0, {}},
      {"quenlor/v1/integrations.proto", 27, 0, 0, {}},
      {"quenlor/v1/publish.proto", 107, 1, 0, {}},
      {"quenlor/v1/signaling.proto", 19, 1, 0, {}},
      {"quenlor/v1/terminal.proto", 16, 0, 1, {}},
      {"quenlor/v1/control.proto", 39, 0, 2,
       {"quenlor/v1/devices.proto", "quenlor/v1/emulator.proto", "quenlor/v1/files.proto", "quenlor/v1/git.proto",
        "quenlor/v1/hosting.proto", "quenlor/v1/integrations.proto", "quenlor/v1/publish.proto",
        "quenlor/v1/terminal.proto"}},
  };
  auto files = SchemaFiles();
  ASSERT_EQ(files.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const pb::FileDescriptor* f = files[i];
    EXPECT_EQ(f->name(), want[i].name);
    EXPECT_EQ(f->package(), "quenlor.v1");
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    int messages = 0, nested_enums = 0;
    for (int m = 0; m < f->message_type_count(); ++m) {
      messages += CountMessages(f->message_type(m));
      nested_enums += f->message_type(m)->enum_type_count();
    }
    EXPECT_EQ(messages, want[i].messages);
    EXPECT_EQ(f->enum_type_count(), want[i].top_enums);
    EXPECT_EQ(nested_enums, want[i].nested_enums);
    std::vector<std::string> imports;
    for (int d = 0; d < f->dependency_count(); ++d) imports.push_back(f->dependency(d)->name());
    EXPECT_EQ(imports, want[i].imports);
    // Every file is registered in the generated pool under its name.
    EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName(want[i].name), f);
  }
  EXPECT_EQ(v1::PublishAppStore::descriptor()->file()->message_type_count(), 105);  // top level only
}

std::set<int> CaseNumbers(const pb::OneofDescriptor* o) {
  std::set<int> numbers;
  for (int i = 0; i < o->field_count(); ++i) numbers.insert(o->field(i)->number());
  return numbers;
}

std::set<int> Range(int from, int to) {
  std::set<int> s;
  for (int i = from; i <= to; ++i) s.insert(i);
  return s;
}

// Numbers from..to without the given ranges and single numbers.
std::set<int> Without(std::set<int> all, std::initializer_list<std::set<int>> gaps) {
  for (const auto& gap : gaps)
    for (int n : gap) all.erase(n);
  return all;
}

TEST(Schema, ControlEnvelopesHaveEveryCase) {
  const pb::OneofDescriptor* req = v1::CtlRequest::descriptor()->FindOneofByName("body");
  const pb::OneofDescriptor* res = v1::CtlResponse::descriptor()->FindOneofByName("body");
  const pb::OneofDescriptor* env = v1::Envelope::descriptor()->FindOneofByName("kind");
  ASSERT_NE(req, nullptr);
  ASSERT_NE(res, nullptr);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(req->field_count(), 133);
  EXPECT_EQ(res->field_count(), 85);
  EXPECT_EQ(env->field_count(), 16);

  // The numbers left out of each oneof; field 1 is req_id / msg_id.
  EXPECT_EQ(CaseNumbers(req),
            Without(Range(2, 155), {Range(2, 9), Range(16, 19), Range(25, 29), Range(37, 39), {59}}));
  EXPECT_EQ(CaseNumbers(res), Without(Range(2, 140), {Range(4, 9), Range(13, 19), Range(23, 29), Range(35, 39), {44},
                                                      Range(46, 48), {50, 55, 58, 59}, Range(62, 66), Range(68, 70),
                                                      {79, 84, 85, 91, 93}, Range(98, 102), Range(104, 106)}));
  EXPECT_EQ(CaseNumbers(env), Without(Range(10, 26), {{19}}));

  // Only req_id sits beside the oneof.
  EXPECT_EQ(v1::CtlRequest::descriptor()->field_count(), 134);
  EXPECT_EQ(v1::CtlResponse::descriptor()->field_count(), 86);
  // git_incoming_result reuses GitLogResult.
  EXPECT_EQ(v1::CtlResponse::descriptor()->FindFieldByName("git_incoming_result")->message_type(),
            v1::GitLogResult::descriptor());
}

void Walk(const pb::Descriptor* m, std::vector<const pb::Descriptor*>& out) {
  out.push_back(m);
  for (int i = 0; i < m->nested_type_count(); ++i) Walk(m->nested_type(i), out);
}

TEST(Schema, MapsOptionalsReservedAndEnumNamesFollowTheConventions) {
  std::set<std::string> map_files, optional_fields, reserved_messages;
  std::vector<const pb::EnumDescriptor*> enums;
  for (const pb::FileDescriptor* file : SchemaFiles()) {
    std::vector<const pb::Descriptor*> all;
    for (int i = 0; i < file->message_type_count(); ++i) Walk(file->message_type(i), all);
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
    for (const pb::Descriptor* m : all) {
      for (int i = 0; i < m->enum_type_count(); ++i) enums.push_back(m->enum_type(i));
      if (m->reserved_range_count() > 0) reserved_messages.insert(m->full_name());
      for (int i = 0; i < m->field_count(); ++i) {
        const pb::FieldDescriptor* f = m->field(i);
        if (f->is_map()) map_files.insert(file->name());
        if (f->has_optional_keyword()) optional_fields.insert(f->full_name());
        // Default JSON names only.
        EXPECT_EQ(f->json_name(), f->camelcase_name()) << f->full_name();
      }
      // Map entry types are the only nested messages.
      if (m->containing_type() != nullptr) {
        EXPECT_TRUE(m->options().map_entry()) << m->full_name();
      }
    }
  }
  EXPECT_EQ(map_files, (std::set<std::string>{"quenlor/v1/files.proto", "quenlor/v1/integrations.proto",
                                              "quenlor/v1/publish.proto"}));
  EXPECT_EQ(optional_fields, std::set<std::string>{"quenlor.v1.AppStoreVersionEdit.phased"});
  EXPECT_EQ(reserved_messages, std::set<std::string>{"quenlor.v1.TestFlightStartUpload"});
  const pb::Descriptor* upload = v1::TestFlightStartUpload::descriptor();
  for (int n : {1, 2, 3}) EXPECT_TRUE(upload->IsReservedNumber(n)) << n;

  EXPECT_EQ(enums.size(), 7u);
  for (const pb::EnumDescriptor* e : enums) {
    SCOPED_TRACE(e->full_name());
    // The zero value is the one ending in UNSPECIFIED; the others carry the enum's name as prefix.
    ASSERT_GT(e->value_count(), 0);
    const std::string zero = e->value(0)->name();
    EXPECT_EQ(e->value(0)->number(), 0);
    ASSERT_GE(zero.size(), 11u);
    EXPECT_EQ(zero.substr(zero.size() - 11), "UNSPECIFIED");
    if (e == v1::EmulatorInput::Action_descriptor()) continue;
    const std::string prefix = zero.substr(0, zero.size() - 11);
    for (int i = 1; i < e->value_count(); ++i) EXPECT_EQ(e->value(i)->name().rfind(prefix, 0), 0u) << e->value(i)->name();
  }
}

// ---------------------------------------------------------------------------
// Hand-made wire bytes.

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(Wire, DecodesHandMadeBytes) {
  {
    // Envelope{msg_id "ab", ping{ts_unix 300}} with an unknown varint field 99 in front
    // and an unknown length-delimited field 19 (the unused number) inside.
    const std::string wire = Bytes({0x98, 0x06, 0x01,                    // field 99, varint 1
                                    0x0a, 0x02, 'a', 'b',                // msg_id
                                    0xa2, 0x01, 0x03, 0x08, 0xac, 0x02,  // ping: ts_unix 300
                                    0x9a, 0x01, 0x01, 'x'});             // field 19, bytes "x"
    v1::Envelope env;
    ASSERT_TRUE(env.ParseFromString(wire));
    EXPECT_EQ(env.msg_id(), "ab");
    ASSERT_EQ(env.kind_case(), v1::Envelope::kPing);
    EXPECT_EQ(env.ping().ts_unix(), 300);
    EXPECT_EQ(env.GetReflection()->GetUnknownFields(env).field_count(), 2);
  }
  {
    // ForwardRefused{reason 9 (not declared), message "no"}: the number is kept.
    v1::ForwardRefused refused;
    ASSERT_TRUE(refused.ParseFromString(Bytes({0x08, 0x09, 0x12, 0x02, 'n', 'o'})));
    EXPECT_EQ(static_cast<int>(refused.reason()), 9);
    EXPECT_EQ(refused.message(), "no");
    EXPECT_EQ(refused.SerializeAsString(), Bytes({0x08, 0x09, 0x12, 0x02, 'n', 'o'}));
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(refused, &json).ok());
    EXPECT_EQ(json, R"({"reason":9,"message":"no"})");
  }
  {
    // CtlRequest{req_id 7, terminal_create{cols 100, args ["-l"]}}.
    v1::CtlRequest req;
    ASSERT_TRUE(req.ParseFromString(Bytes({0x08, 0x07, 0x52, 0x06, 0x08, 0x64, 0x22, 0x02, '-', 'l'})));
    EXPECT_EQ(req.req_id(), 7u);
    ASSERT_EQ(req.body_case(), v1::CtlRequest::kTerminalCreate);
    EXPECT_EQ(req.terminal_create().cols(), 100u);
    EXPECT_EQ(req.terminal_create().rows(), 0u);
    ASSERT_EQ(req.terminal_create().args_size(), 1);
    EXPECT_EQ(req.terminal_create().args(0), "-l");
  }
  {
    // A request with a body case this agent does not know reads as no case set.
    v1::CtlRequest req;
    ASSERT_TRUE(req.ParseFromString(Bytes({0x08, 0x01, 0xf2, 0x0f, 0x00})));  // field 254, empty message
    EXPECT_EQ(req.req_id(), 1u);
    EXPECT_EQ(req.body_case(), v1::CtlRequest::BODY_NOT_SET);
  }
  {
    // ExecFrame{output{stream STDERR, data "hi"}, seq 3}; seq written before the body.
    v1::ExecFrame frame;
    ASSERT_TRUE(frame.ParseFromString(Bytes({0x28, 0x03, 0x0a, 0x06, 0x08, 0x02, 0x12, 0x02, 'h', 'i'})));
    EXPECT_EQ(frame.seq(), 3u);
    ASSERT_EQ(frame.body_case(), v1::ExecFrame::kOutput);
    EXPECT_EQ(frame.output().stream(), v1::ExecOutput::STREAM_STDERR);
    EXPECT_EQ(frame.output().data(), "hi");
  }
  {
    // TestFlightStartUpload: the reserved numbers 1 to 3 are skipped on reading.
    v1::TestFlightStartUpload up;
    ASSERT_TRUE(up.ParseFromString(Bytes({0x0a, 0x01, 'z', 0x10, 0x01, 0x18, 0x05, 0x22, 0x02, 'n', 'w'})));
    EXPECT_EQ(up.whats_new(), "nw");
    EXPECT_EQ(up.GetReflection()->GetUnknownFields(up).field_count(), 3);
    EXPECT_TRUE(up.group_ids().empty());
  }
  {
    // AppStoreVersionEdit.phased: absent, present-false and present-true differ on the wire.
    v1::AppStoreVersionEdit edit;
    ASSERT_TRUE(edit.ParseFromString(""));
    EXPECT_FALSE(edit.has_phased());
    ASSERT_TRUE(edit.ParseFromString(Bytes({0x20, 0x00})));
    EXPECT_TRUE(edit.has_phased());
    EXPECT_FALSE(edit.phased());
    EXPECT_EQ(edit.SerializeAsString(), Bytes({0x20, 0x00}));
  }
  {
    // Truncated bytes do not decode.
    v1::Envelope env;
    EXPECT_FALSE(env.ParseFromString(Bytes({0x0a, 0x05, 'a'})));
  }
}

// ---------------------------------------------------------------------------
// Binary and JSON round trips, one message of each file.

struct RoundTrip {
  std::string label;
  std::shared_ptr<pb::Message> message;
  std::string json_fragment;  // must occur in the default (lower-camel) JSON form
};

std::vector<RoundTrip> Samples() {
  std::vector<RoundTrip> out;
  {
    auto m = std::make_shared<v1::Envelope>();
    m->set_msg_id("0123456789abcdef");
    auto* o = m->mutable_offer();
    o->set_session_id("s1");
    o->set_fingerprint_sig(std::string(64, '\x01'));
    o->set_ts_unix(1700000000);
    o->set_from_device_kind(v1::DEVICE_KIND_AGENT);
    out.push_back({"signaling", m, R"("fromDeviceKind":"DEVICE_KIND_AGENT")"});
  }
  {
    auto m = std::make_shared<v1::CtlResponse>();
    m->set_req_id(18446744073709551615ull);
    m->mutable_error()->set_code(v1::CtlError::ERROR_CODE_FEATURE_DISABLED);
    m->mutable_error()->set_message("git feature is disabled on this agent");
    out.push_back({"control", m, R"("reqId":"18446744073709551615")"});
  }
  {
    auto m = std::make_shared<v1::TerminalListResult>();
    auto* s = m->add_sessions();
    s->set_session_id("herdr.1");
    s->mutable_herdr()->set_tab_width(-3);
    s->set_last_line("héllo");
    out.push_back({"terminal", m, R"("tabWidth":-3)"});
  }
  {
    auto m = std::make_shared<v1::ExecFrame>();
    m->set_seq(9);
    m->mutable_replay()->set_frames_gz(std::string("\x1f\x8b\x00", 3));
    m->mutable_replay()->set_full_resync(true);
    out.push_back({"exec", m, R"("framesGz":"H4sA")"});
  }
  {
    auto m = std::make_shared<v1::ForwardRefused>();
    m->set_reason(v1::ForwardRefused::REASON_PORT_NOT_ALLOWED);
    m->set_message("port 22 is not in allowed_ports");
    out.push_back({"forward", m, R"("reason":"REASON_PORT_NOT_ALLOWED")"});
  }
  {
    auto m = std::make_shared<v1::PhysicalDeviceListResult>();
    m->add_devices()->set_state("unauthorized");
    m->add_ios_team_ids("ABCDE12345");
    out.push_back({"devices", m, R"("iosTeamIds":["ABCDE12345"])"});
  }
  {
    auto m = std::make_shared<v1::ProjectTargetsResult>();
    auto* d = m->add_dirs();
    d->set_dir("apps/mobile");
    (*d->mutable_info()->mutable_dependencies())["expo"] = "~52.0.0";
    d->mutable_info()->set_has_dependencies(true);
    out.push_back({"files", m, R"("dependencies":{"expo":"~52.0.0"})"});
  }
  {
    auto m = std::make_shared<v1::GitStatusResult>();
    m->set_branch("main");
    m->set_ahead(2);
    auto* f = m->add_files();
    f->set_path("a.txt");
    f->set_staging("M");
    f->set_unmerged(true);
    out.push_back({"git", m, R"("unmerged":true)"});
  }
  {
    auto m = std::make_shared<v1::EmulatorOsProgressResult>();
    m->set_active(true);
    m->set_pct(-1);
    m->set_message("Starting…");
    out.push_back({"emulator", m, R"("pct":-1)"});
  }
  {
    auto m = std::make_shared<v1::HostingDetectResult>();
    m->set_mode("dynamic");
    m->set_kind("ssr");
    m->set_compat_date("2025-04-01");
    out.push_back({"hosting", m, R"("compatDate":"2025-04-01")"});
  }
  {
    auto m = std::make_shared<v1::SetIntegrationCredential>();
    m->mutable_credential()->set_provider("stripe");
    (*m->mutable_credential()->mutable_fields())["api_key"] = "sk_test";
    out.push_back({"integrations", m, R"("fields":{"api_key":"sk_test"})"});
  }
  {
    auto m = std::make_shared<v1::PublishAppStore>();
    m->set_bundle_id("com.example.app");
    m->set_locale("en-US");
    m->mutable_set_version()->set_release_type("MANUAL");
    m->mutable_set_version()->set_phased(false);
    out.push_back({"publish", m, R"("setVersion":{"releaseType":"MANUAL","phased":false})"});
  }
  return out;
}

TEST(Wire, EveryFileRoundTripsThroughBinaryAndJson) {
  auto samples = Samples();
  ASSERT_EQ(samples.size(), SchemaFiles().size());
  std::set<std::string> files;
  for (const RoundTrip& rt : samples) {
    SCOPED_TRACE(rt.label);
    const pb::Message& m = *rt.message;
    files.insert(m.GetDescriptor()->file()->name());

    std::string wire;
    ASSERT_TRUE(m.SerializeToString(&wire));
    std::unique_ptr<pb::Message> back(m.New());
    ASSERT_TRUE(back->ParseFromString(wire));
    EXPECT_EQ(back->SerializeAsString(), wire);
    EXPECT_EQ(back->DebugString(), m.DebugString());

    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(m, &json).ok());
    EXPECT_NE(json.find(rt.json_fragment), std::string::npos) << json;
    std::unique_ptr<pb::Message> from_json(m.New());
    ASSERT_TRUE(pb::util::JsonStringToMessage(json, from_json.get()).ok()) << json;
    EXPECT_EQ(from_json->DebugString(), m.DebugString()) << json;

    // The schema's own field names work both ways too.
    pb::util::JsonPrintOptions keep;
    keep.preserve_proto_field_names = true;
    std::string snake;
    ASSERT_TRUE(pb::util::MessageToJsonString(m, &snake, keep).ok());
    std::unique_ptr<pb::Message> from_snake(m.New());
    ASSERT_TRUE(pb::util::JsonStringToMessage(snake, from_snake.get()).ok()) << snake;
    EXPECT_EQ(from_snake->DebugString(), m.DebugString()) << snake;
  }
  EXPECT_EQ(files.size(), SchemaFiles().size());
}

TEST(Wire, JsonMappingOfEnumsAndUnknownNames) {
  // Enum values convert to names and back, also by number.
  v1::PublishCredentialDelete del;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"provider":"PUBLISH_PROVIDER_GOOGLE"})", &del).ok());
  EXPECT_EQ(del.provider(), v1::PUBLISH_PROVIDER_GOOGLE);
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"provider":7})", &del).ok());
  EXPECT_EQ(static_cast<int>(del.provider()), 7);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(del, &json).ok());
  EXPECT_EQ(json, R"({"provider":7})");

  // A key that the message lacks is refused unless unknown keys are allowed.
  v1::PublishTestFlight tf;
  EXPECT_FALSE(pb::util::JsonStringToMessage(R"({"bundle_id":"a","no_such_field":1})", &tf).ok());
  pb::util::JsonParseOptions lax;
  lax.ignore_unknown_fields = true;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"bundle_id":"a","no_such_field":1})", &tf, lax).ok());
  EXPECT_EQ(tf.bundle_id(), "a");

  // A map field of the publish tool's requests.
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"bundle_id":"a","start_upload":{"option_values":{"FLAG":"on"},"cloud_build":true}})", &tf)
                  .ok());
  ASSERT_EQ(tf.op_case(), v1::PublishTestFlight::kStartUpload);
  EXPECT_EQ(tf.start_upload().option_values().at("FLAG"), "on");
  EXPECT_TRUE(tf.start_upload().cloud_build());
}

}  // namespace
}  // namespace quenlor::quenlorv1
