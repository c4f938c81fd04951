#include "events/fso/watcher/watcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zendrels::events::fso::watcher {
namespace {

TEST(OpTest, NameTable) {
  const struct {
    std::uint32_t value;
    const char* name;
  } cases[] = {{0, "CREATE"}, {1, "WRITE"},
               {2, "REMOVE"}, {3, "RENAME"},
               {4, "CHMOD"},  {5, "MOVE"},
               {6, "???"},    {std::numeric_limits<std::uint32_t>::max(), "???"}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<Op>(c.value)), c.name) << c.value;
}

TEST(ChangeRecordTest, TextForm) {
  auto file = [](std::string name, bool dir) {
    FileInfo info;
    info.name = std::move(name);
    info.isDir = dir;
    return info;
  };
  const struct {
    Event event;
    const char* want;
  } cases[] = {
      {{Op::Write, "/tmp/a.txt", file("a.txt", false)}, R"(FILE "a.txt" WRITE [/tmp/a.txt])"},
      {{Op::Move, "/srv/d", file("d", true)}, R"(DIRECTORY "d" MOVE [/srv/d])"},
      {{static_cast<Op>(42), "/x", file("x", false)}, R"(FILE "x" ??? [/x])"},
      {{Op::Create, "/q", file("say \"hi\"\n", false)}, R"(FILE "say \"hi\"\n" CREATE [/q])"},
      {{Op::Remove, "/gone", std::nullopt}, "???"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.String(), c.want);
}

TEST(ChangeRecordTest, AccessorsForwardToFileInfo) {
  FileInfo info{"a", 12, 0644, Time{1700000000, 5}, true, 7};
  const Event with{Op::Chmod, "/a", info};
  EXPECT_TRUE(with.IsDir());
  EXPECT_EQ(with.Name(), "a");
  EXPECT_EQ(with.Size(), 12);
  EXPECT_EQ(with.Mode(), 0644u);
  EXPECT_EQ(with.ModTime(), (Time{1700000000, 5}));
  EXPECT_EQ(std::any_cast<int>(with.Sys()), 7);

  const Event without{Op::Chmod, "/a", std::nullopt};
  EXPECT_FALSE(without.IsDir());
  EXPECT_EQ(without.Size(), 0);
  EXPECT_TRUE(without.ModTime().IsZero());
  EXPECT_FALSE(without.Sys().has_value());
}

TEST(WatcherTest, InertOperationsSucceedAndReportNothing) {
  auto w = New();
  EXPECT_EQ(w->Init(), nullptr);
  EXPECT_EQ(w->Start(std::chrono::milliseconds(10), "zendrel-plugin"), nullptr);
  EXPECT_EQ(w->AddRecursive("/var/log"), nullptr);
  w->SetMaxEvents(5);
  w->FilterOps({Op::Create, Op::Write});
  w->Close();
  // Unbuffered queues that nothing feeds.
  EXPECT_EQ(w->Event.Capacity(), 0u);
  EXPECT_EQ(w->Error.Capacity(), 0u);
  EXPECT_FALSE(w->Event.TryTake().has_value());
  EXPECT_FALSE(w->Error.TryTake().has_value());
  EXPECT_FALSE(w->Event.Closed());
}

}  // namespace
}  // namespace zendrels::events::fso::watcher
