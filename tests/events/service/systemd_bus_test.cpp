// The executable path of a service as the bus gives it: ExecStart's argv as one text.

#include "events/service/systemd_bus.h"

#include <gtest/gtest.h>

namespace zendrels::events::service {
namespace {

TEST(RenderArgvTest, JoinsByBlanksQuotingWhatHoldsOne) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  for (const Case& c : {
           Case{{}, ""},
           Case{{"/usr/sbin/cron", "-f"}, "/usr/sbin/cron -f"},
           Case{{"/bin/sh", "-c", "x=1 exec y"}, R"(/bin/sh -c "x=1 exec y")"},
           Case{{"/usr/bin/a", ""}, R"(/usr/bin/a "")"},
           Case{{"/usr/bin/a", "--opt=v"}, "/usr/bin/a --opt=v"},
       }) {
    EXPECT_EQ(renderArgv(c.argv), c.want);
  }
}

}  // namespace
}  // namespace zendrels::events::service
