/*
 * Checks how logger settings pass through JSON in both directions. Reading is lenient: keys and
 * words match without regard to case, and a level or destination that is not recognised takes its
 * default instead of failing. Writing gives the quoted word, or null for a level that was not set.
 */
#include "common/logger/logger_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zendrels::logger {
namespace {

TEST(LoggerJson, ReadsLevelsAndDestinationsLeniently) {
  // Blanks inside the quotes are not trimmed, so " warn" is unknown and becomes INFO, as do a
  // number and null.
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {R"({"logLevel":"wArN"})", LevelWarn()},  {R"({"LOGLEVEL":"debug"})", LevelDebug()},
      {R"({"logLevel":" warn"})", LevelInfo()}, {R"({"logLevel":"verbose"})", LevelInfo()},
      {R"({"logLevel":30})", LevelInfo()},      {R"({"logLevel":null})", LevelInfo()},
      {R"({"logLevel":"OFF"})", LevelOff()},
  };
  for (const auto& [text, want] : cases) {
    Config c;
    EXPECT_EQ(json::Unmarshal(text, c), nullptr) << text;
    EXPECT_EQ(c.LogLevel, want) << text;
  }

  Config c;
  ASSERT_EQ(json::Unmarshal(R"({"name":"n","FileName":"/l/x.log","maxsize":7,"maxage":2,)"
                            R"("maxbackups":3,"servicename":"S","filler":"?",)"
                            R"("destination":"Stdout","calldepth":6,"extra":true})",
                            c),
            nullptr);
  const Config want{"n", "/l/x.log", 7, 2, 3, "S", "?", LogLevel{}, DestinationStdout(), 6};
  // Comparing the written text covers the members in one step. The input has no logLevel, so want
  // holds an unset one.
  EXPECT_EQ(json::Marshal(c), json::Marshal(want));
  EXPECT_EQ(c.Destination, DestinationStdout());
  EXPECT_EQ(c.CallDepth, 6);

  Destination d;
  // An unknown word is no error; it selects the file destination.
  EXPECT_EQ(json::Unmarshal(R"("nowhere")", d), nullptr);
  EXPECT_EQ(d, DestinationFile());
}

TEST(LoggerJson, WritesTheQuotedWord) {
  const Config c{"n", "f", 1, 2, 3, "S", "-", LevelError(), DestinationDiscard(), 4};
  EXPECT_EQ(json::Marshal(c),
            R"({"name":"n","filename":"f","maxsize":1,"maxage":2,"maxbackups":3,)"
            R"("servicename":"S","filler":"-","logLevel":"ERROR","destination":"DISCARD",)"
            R"("CallDepth":4})");
  // An unset record has no word; null reads back as the default.
  EXPECT_EQ(json::Marshal(LogLevel{}), "null");
  LogLevel back;
  ASSERT_EQ(json::Unmarshal(json::Marshal(LevelTrace()), back), nullptr);
  EXPECT_EQ(back, LevelTrace());
}

}  // namespace
}  // namespace zendrels::logger
