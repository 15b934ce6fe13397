#include "agent/internal/notify/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlor::notify {
namespace {

TEST(PipeName, HashesThePathBytes) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "\\\\.\\pipe\\quenlor-agent-811c9dc5"},
      {"a", "\\\\.\\pipe\\quenlor-agent-e40c292c"},
      {"foobar", "\\\\.\\pipe\\quenlor-agent-bf9cf968"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pipeName(c.path), c.want);
  }
  // Byte for byte: letter case and separators change the name.
  EXPECT_NE(pipeName("C:\\Users\\a\\agent.sock"), pipeName("c:\\users\\a\\agent.sock"));
  EXPECT_NE(pipeName("C:\\Users\\a\\agent.sock"), pipeName("C:/Users/a/agent.sock"));
}

TEST(Request, RoundTripsEveryMemberAndLeavesEmptyOnesOut) {
  EXPECT_EQ(EncodeRequest(Request{}), "{}");

  Request r;
  r.Type = "wake";
  r.Title = "t";
  r.Body = "b <&>";
  r.Seq = 18446744073709551615ull;
  r.Depth = -3;
  r.AllowedTools = {"Read", "Edit"};
  r.HostingAutoApprove = true;
  r.Pi = R"({"a":[1,2]})";
  r.Args = "[true,null]";
  r.JSON = R"("{\"x\":1}")";
  r.Seen = "/tmp/seen";
  r.EventID = "e1";
  r.DedupeKey = "k";
  r.AutomationID = "au";
  r.Need = 42;
  std::string line = EncodeRequest(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"("type":"wake","title":"t")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("allowedTools":["Read","Edit"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("eventId":"e1")"), std::string::npos) << line;
  EXPECT_EQ(line.find("\"cwd\""), std::string::npos) << line;

  auto back = DecodeRequest(line);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Type, "wake");
  EXPECT_EQ(back->Body, "b <&>");
  EXPECT_EQ(back->Seq, r.Seq);
  EXPECT_EQ(back->Depth, -3);
  EXPECT_EQ(back->AllowedTools, r.AllowedTools);
  EXPECT_TRUE(back->HostingAutoApprove);
  EXPECT_EQ(back->Pi, r.Pi);
  EXPECT_EQ(back->Args, r.Args);
  EXPECT_EQ(back->JSON, r.JSON);
  EXPECT_EQ(back->Seen, "/tmp/seen");
  EXPECT_EQ(back->AutomationID, "au");
  EXPECT_EQ(back->Need, 42u);
}

TEST(Request, DecodeRefusesWhatIsNotARequest) {
  const char* bad[] = {
      "",
      "   ",
      "not json",
      "[]",
      "\"text\"",
      R"({"title":"a"} {"title":"b"})",
      R"({"title":5})",
      R"({"seq":-1})",
      R"({"seq":1.5})",
      R"({"seq":18446744073709551616})",
      R"({"depth":9223372036854775808})",
      R"({"autonomous":"yes"})",
      R"({"allowedTools":["a",1]})",
      R"({"need":"2GB"})",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    auto r = DecodeRequest(line);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  // Unknown keys and nulls are not errors.
  auto ok = DecodeRequest(R"({"title":null,"body":"x","whatever":{"deep":[1]}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Body, "x");
  EXPECT_TRUE(ok->Title.empty());
}

TEST(Response, AlwaysHasOkAndEmbedsRawValues) {
  auto empty = EncodeResponse(Response{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"ok":false})");

  Response r;
  r.OK = true;
  r.Status = "conflicts";
  r.Conflicts = {"a.txt"};
  r.BaseBranch = "main";
  r.Result = R"({"n": 1})";
  r.Final = true;
  auto text = EncodeResponse(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"ok":true,"status":"conflicts","conflicts":["a.txt"],"base_branch":"main","result":{"n": 1},"final":true})");

  r.Result = "{broken";
  EXPECT_FALSE(EncodeResponse(r).has_value());

  auto back = DecodeResponse(R"({"ok":true,"detail":"Freed 1.0 GB","extra":1})");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->OK);
  EXPECT_EQ(back->Detail, "Freed 1.0 GB");
}

// Raw members are passed on as the client wrote them: key order, number
// forms, spacing and escapes inside the value are the client's.
const char* const kRawValues[] = {
    R"({"b":2,"a":1})",
    "1e3",
    "1.50",
    "-0.0",
    "123456789012345678901234567890",
    "18446744073709551616",
    R"([ 1 ,	{"z" : "y", "a":[true,false]} ])",
    R"("caf\u00e9 \/ <&>")",
    R"({"nested":{"deep":[{"x":1.0e+2}]},"s":"a,b}c]"})",
    R"({"\"quoted\"":"}"})",
};

TEST(Request, RawMembersKeepTheClientsBytes) {
  for (const char* raw : kRawValues) {
    SCOPED_TRACE(raw);
    const std::string line = std::string(R"({"type":"tool", "args" :  )") + raw + R"(  ,"pi":)" + raw +
                             R"(,"json":)" + raw + "}";
    auto r = DecodeRequest(line);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Args, raw);
    EXPECT_EQ(r->Pi, raw);
    EXPECT_EQ(r->JSON, raw);
    EXPECT_EQ(r->Type, "tool");

    // The client writes them out as given, too.
    Request out;
    out.Args = raw;
    EXPECT_EQ(EncodeRequest(out), std::string(R"({"args":)") + raw + "}");
  }
  // An escaped key names the member as well; a later duplicate wins, as it
  // does for every other member; null is absent.
  auto r = DecodeRequest(R"({"\u0061rgs":{"k": 1},"pi":[1],"pi":{"b":1,"a":2},"json":null})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Args, R"({"k": 1})");
  EXPECT_EQ(r->Pi, R"({"b":1,"a":2})");
  EXPECT_EQ(r->JSON, "");

  // Even bytes that are not UTF-8 reach the handler unchanged.
  auto bad = DecodeRequest("{\"args\":\"bad \xff\"}");
  ASSERT_TRUE(bad.has_value()) << bad.error().message();
  EXPECT_EQ(bad->Args, "\"bad \xff\"");
}

TEST(Response, RawValuesGoOutAsGiven) {
  for (const char* raw : kRawValues) {
    SCOPED_TRACE(raw);
    Response r;
    r.OK = true;
    r.Result = raw;
    r.JSON = raw;
    auto text = EncodeResponse(r);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, std::string(R"({"ok":true,"result":)") + raw + R"(,"json":)" + raw + "}");
    auto back = DecodeResponse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->Result, back->JSON);
  }
  // A value written over several lines stays on the answer's one line.
  Response multi;
  multi.Result = "{\n  \"a\": [1,\r\n 2]\n}";
  auto text = EncodeResponse(multi);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"ok":false,"result":{   "a": [1,   2] }})");

  // What the agent writes is UTF-8: bytes that are not become U+FFFD.
  Response bad;
  bad.Result = "\"bad \xff\"";
  EXPECT_EQ(EncodeResponse(bad).value_or(""), "{\"ok\":false,\"result\":\"bad \xef\xbf\xbd\"}");
}

TEST(DecodeOpJSON, UnwrapsAStringHoldingJSONText) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"({"a":1})", R"({"a":1})"},
      {R"("broken)", R"("broken)"},
      {"", ""},
      {"42", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(decodeOpJSON(c.raw), c.want);
  }
}

TEST(RequestNotification, MapsFieldsKindAndLevel) {
  Request r;
  EXPECT_FALSE(requestNotification(r).has_value());
  r.Type = "alert";
  EXPECT_FALSE(requestNotification(r).has_value()) << "an alert needs a title or a body too";

  r.Body = "b";
  r.Kind = "other";
  r.Session = "chat1";
  r.Resume = "res";
  r.Seq = 7;
  r.Autonomous = true;
  auto n = requestNotification(r);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Kind, "alert");
  EXPECT_EQ(n->ChatSession, "chat1");
  EXPECT_EQ(n->ChatResume, "res");
  EXPECT_EQ(n->Seq, 7u);
  EXPECT_TRUE(n->Autonomous);
  EXPECT_TRUE(n->TerminalSessionID.empty());

  r.Type = "notify";
  EXPECT_EQ(requestNotification(r)->Kind, "other");

  struct Level {
    std::string in, want;
  } levels[] = {{"", ""}, {"info", "info"}, {"high", "high"}, {"critical", "critical"},
                {"warning", "info"}, {"CRITICAL", "info"}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.in);
    r.Level = l.in;
    EXPECT_EQ(requestNotification(r)->Level, l.want);
  }
}

}  // namespace
}  // namespace quenlor::notify
