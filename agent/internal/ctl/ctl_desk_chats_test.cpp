#include "agent/internal/ctl/ctl_desk_chats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

using testsupport::TempDir;

TEST(DeskChats, TheWindowTitleIsTrimmedDefaultedAndCutAtACharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  My chat \n", "My chat"},
      {"   ", "Quenlor chat"},
      {"", "Quenlor chat"},
      {std::string(100, 'a'), std::string(80, 'a')},
      // A two-byte character at bytes 80 and 81 goes whole; one ending at byte 80 stays.
      {std::string(79, 'a') + "\xc3\xa9z", std::string(79, 'a')},
      {std::string(78, 'a') + "\xc3\xa9z", std::string(78, 'a') + "\xc3\xa9"},
      // A four-byte character across the cut.
      {std::string(77, 'a') + "\xf0\x9f\x98\x80z", std::string(77, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(deskTitle(c.in), c.want) << c.in;
}

TEST(DeskChats, RecentLinesSkipBlanksAndABrokenFirstLine) {
  TempDir tmp;
  EXPECT_TRUE(deskLines(tmp.Join("missing")).empty());
  const std::string f = tmp.Write("a.jsonl", "not json\n\n  {\"a\":1}  \r\n\n{\"b\":2}");
  EXPECT_EQ(deskLines(f), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  const std::string g = tmp.Write("b.jsonl", "{\"first\":1}\nsecond\n");
  EXPECT_EQ(deskLines(g), (std::vector<std::string>{"{\"first\":1}", "second"}));
}

TEST(DeskChats, ALargeFramesFileIsReadFromItsLastMebibyte) {
  TempDir tmp;
  // 3 MiB of old requests, then a line that the 1 MiB window cuts in two,
  // then the recent request.
  const std::string old = "{\"t\":\"ask\",\"id\":\"old\"}\n";
  std::string text;
  while (text.size() < 3 * kDeskLinesWindow) text += old;
  const std::string recent = "{\"t\":\"ask\",\"id\":\"new\"}\n";
  // The window begins inside this line's padding.
  text += "{\"t\":\"ask\",\"id\":\"cut\",\"pad\":\"" + std::string(kDeskLinesWindow, 'p') + "\"}\n";
  text += recent;
  const std::string frames = tmp.Write("c.frames.jsonl", text);
  auto lines = deskLines(frames);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"t\":\"ask\",\"id\":\"new\"}");
  EXPECT_EQ(deskRequests(frames, tmp.Join("none")), lines);
}

TEST(DeskChats, ARequestIsPendingUntilItsIdIsAnswered) {
  TempDir tmp;
  const std::string frames = tmp.Write("f.jsonl",
                                       "{\"t\":\"ask\",\"id\":\"1\"}\n"
                                       "{\"id\":\"2\"}\n"
                                       "{\"t\":\"\",\"id\":\"3\"}\n"
                                       "{\"t\":\"ask\",\"id\":4}\n"
                                       "[1]\n"
                                       "{broken\n"
                                       "{\"t\":\"tool\",\"id\":\"5\",\"z\":1,\"a\":[true]}\n"
                                       "{\"t\":\"ask\",\"id\":\"6\"}\n");
  const std::string answers = tmp.Join("a.jsonl");
  EXPECT_EQ(deskRequests(frames, answers),
            (std::vector<std::string>{"{\"t\":\"ask\",\"id\":\"1\"}",
                                      "{\"t\":\"tool\",\"id\":\"5\",\"z\":1,\"a\":[true]}",
                                      "{\"t\":\"ask\",\"id\":\"6\"}"}));
  ASSERT_TRUE(base::WriteFileAtomic(answers, "{\"id\":\"1\",\"t\":\"ok\"}\n{nope\n{\"id\":\"\",\"t\":\"ok\"}\n"
                                             "{\"id\":\"6\",\"t\":\"no\"}\n"));
  EXPECT_EQ(deskRequests(frames, answers),
            (std::vector<std::string>{"{\"t\":\"tool\",\"id\":\"5\",\"z\":1,\"a\":[true]}"}));
}

}  // namespace
}  // namespace quenlor::ctl
