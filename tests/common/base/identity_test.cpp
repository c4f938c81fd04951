#include "common/base/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string_view>

#include "common/base/path.h"
#include "common/base/uuid.h"

namespace zendrels {
namespace {

TEST(IdentityTest, ProcessIdentityComesFromArgumentZero) {
  // The test runner never calls SetProcessArgs, so the list comes from the kernel.
  ASSERT_FALSE(ProcessArgs().empty());
  EXPECT_EQ(ProcessName(), "base_test");
  EXPECT_EQ(InvocationPath(), DirOf(ProcessArgs()[0]));
  char* fake[] = {const_cast<char*>("/elsewhere/other")};
  SetProcessArgs(1, fake);  // too late: the identity is fixed once used
  EXPECT_EQ(ProcessName(), "base_test");
}

TEST(IdentityTest, HostnameIsTheSystemsName) {
  // One byte more than the longest name, zeroed and withheld from the call, so the text stays
  // terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(Hostname("-"), buf);
}

// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx with V one of 8, 9, a, b.
bool IsVersionFourText(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    // Fails both for a dash out of place and for a group separator that is missing.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UuidTest, RandomVersionFourText) {
  // Here the version digit is 1, so the helper is shown to reject before it is trusted to accept.
  EXPECT_FALSE(IsVersionFourText("123e4567-e89b-12d3-a456-426614174000"));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(IsVersionFourText(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zendrels
