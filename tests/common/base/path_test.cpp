/*
 * Checks the path helpers on plain strings, including empty, root, relative and dotted paths.
 * BaseOf and DirOf are expected to give cleaned results, so "bin//sub/./plugin" has the directory
 * "bin/sub".
 */
#include "common/base/path.h"

#include <gtest/gtest.h>

namespace zendrels {
namespace {

TEST(PathTest, BaseAndDirectoryOfProgramPaths) {
  struct {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"/opt/agent/bin/plugin", "plugin", "/opt/agent/bin"},
      {"./plugin", "plugin", "."},
      {"plugin", "plugin", "."},
      {"/plugin", "plugin", "/"},
      {"bin//sub/./plugin", "plugin", "bin/sub"},
      {"a/b/../plugin", "plugin", "a"},
      {"../../plugin", "plugin", "../.."},
      {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseOf(c.path), c.base) << c.path;
    EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
  }
}

// A ".." at the root is dropped, while one that climbs out of a relative path is kept: "a/../.."
// becomes "..".
TEST(PathTest, CleanAndJoin) {
  struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"}, {"/../a", "/a"},
      {"a/../..", ".."}, {"./a/./b/.", "a/b"}, {"a/..", "."},       {"../a/../b", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  EXPECT_EQ(JoinPath("/etc/agent/", "../plugin/x.json"), "/etc/plugin/x.json");
  // An absolute second path replaces the base, and an empty one leaves it unchanged.
  EXPECT_EQ(JoinPath("/", "/abs"), "/abs");
  EXPECT_EQ(JoinPath("rel", ""), "rel");
}

}  // namespace
}  // namespace zendrels
