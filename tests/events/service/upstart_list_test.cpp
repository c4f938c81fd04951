#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "events/service/inventory.h"
#include "events/service/unit_listing.h"
#include "test_support.h"

namespace zendrels::events::service {
namespace {

using Jobs = std::map<std::string, std::string>;

std::string Fixture(const std::string& name) {
  std::ostringstream s;
  s << std::ifstream(std::string(ZR_TESTDATA_DIR) + "/" + name).rdbuf();
  return s.str();
}

// upstart 1.12.1 (Ubuntu 14.04): jobs caught in a pre-start or post-start script, one of
// them with its main process running too and the script's process on a line of its own,
// and instances whose names hold slashes.
TEST(InitctlList, Upstart1_12_1) {
  const Jobs jobs = ParseInitctlListing(Fixture("initctl_list_1.12.1.txt"));
  EXPECT_EQ(jobs.size(), 22u);
  EXPECT_FALSE(jobs.contains("post-start")) << "a further process is no job";
  const Jobs want = {
      {"hooked", "start/post-start"},
      {"mysql", "start/post-start"},
      {"prestarted", "start/pre-start"},
      {"rsyslog", "start/running"},
      {"tty6", "stop/waiting"},
      {"network-interface-security (network-interface/eth0)", "start/running"},
      {"network-interface (lo)", "start/running"},
      {"plymouth-ready (startup)", "stop/waiting"},
  };
  for (const auto& [job, state] : want) {
    ASSERT_TRUE(jobs.contains(job)) << job;
    EXPECT_EQ(jobs.at(job), state) << job;
  }
}

// upstart 0.6.5 (RHEL and CentOS 6): the consoles are instances of one job, each running
// with a process; every one is a service of its own, and one of them stopping is seen.
TEST(InitctlList, Upstart0_6_5InstancesThroughTheInventory) {
  const std::string listing = Fixture("initctl_list_0.6.5.txt");
  auto env = std::make_shared<FakeEnv>();
  env->programs["initctl"] = {listing, nullptr};
  Settings s = DefaultSettings();
  s.env = env;
  Result<ServiceSnapshot> before = UpstartServices(s);
  ASSERT_TRUE(before.ok()) << ErrorText(before.err);
  EXPECT_EQ(before.value.size(), 19u);
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "tty (/dev/tty" + std::to_string(i) + ")";
    ASSERT_TRUE(before.value.contains(name)) << name;
    EXPECT_EQ(before.value.at(name).DisplayName, name);
    EXPECT_EQ(before.value.at(name).ServiceStatus, "running");
  }
  EXPECT_FALSE(before.value.contains("tty"));
  EXPECT_EQ(before.value.at("serial (ttyS0)").ServiceStatus, "running");
  EXPECT_EQ(before.value.at("rcS").ServiceStatus, "stopped");

  // tty6 stopped: its instance is gone from the listing, and from the snapshot.
  std::string without = listing;
  const std::string line = "tty (/dev/tty6) start/running, process 1750\n";
  without.erase(without.find(line), line.size());
  env->programs["initctl"] = {without, nullptr};
  Result<ServiceSnapshot> after = UpstartServices(s);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value.size(), before.value.size() - 1);
  EXPECT_FALSE(after.value.contains("tty (/dev/tty6)"));
}

TEST(InitctlList, LineForms) {
  struct Case {
    const char* name;
    const char* output;
    Jobs want;
  };
  const Case cases[] = {
      {"further process lines, tab- or blank-led",
       "a start/running, process 1\n\tpost-start process 2\n  pre-stop process 3\n",
       {{"a", "start/running"}}},
      {"the state is the first goal/state word; the rest is ignored",
       "a start/killed, process 1 stop/waiting\n",
       {{"a", "start/killed"}}},
      {"an instance with blanks and slashes",
       "wait (a b/c d) start/running\n",
       {{"wait (a b/c d)", "start/running"}}},
      {"a job in a subfolder keeps its slash; runs of blanks are one",
       "net/ifup   stop/waiting\n",
       {{"net/ifup", "stop/waiting"}}},
      {"no goal/state word, or nothing before it", "lonely\njob process\nstart/running\n", {}},
      {"a later line of the same job wins",
       "a stop/waiting\na start/running\n",
       {{"a", "start/running"}}},
      {"CRLF line ends and no final line end",
       "a stop/waiting\r\nb start/running",
       {{"a", "stop/waiting"}, {"b", "start/running"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInitctlListing(c.output), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zendrels::events::service
