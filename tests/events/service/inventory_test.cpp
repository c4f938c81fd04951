#include "events/service/inventory.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "test_support.h"

namespace zendrels::events::service {
namespace {

using namespace testing;

Service Svc(std::string name, std::string display, std::string status, std::string exec = "",
            std::string type = "", std::string user = "", bool delayed = false) {
  Service s;
  s.Name = std::move(name);
  s.DisplayName = std::move(display);
  s.ServiceStatus = std::move(status);
  s.ExecutablePath = std::move(exec);
  s.StartupType = std::move(type);
  s.LogOnAs = std::move(user);
  s.DelayedAutoStart = delayed;
  return s;
}

Settings SystemdFixture() {
  return FixtureSettings(kTestdata + "/systemd_root", kTestdata + "/bin", "");
}

// The whole road on systemd: a real child process prints the listing, the unit trees are
// walked and the files complete what the listing names.
TEST(ServiceInventory, SystemdSnapshotFromListingAndUnitFiles) {
  Result<ServiceSnapshot> snap = getServiceSnapshot(SystemdFixture());
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);

  const ServiceSnapshot want = {
      // /lib/systemd is applied after /etc/systemd: its file, without a Type line, wins.
      {"cron.service",
       Svc("cron.service", "cron", "running", "/usr/sbin/cron -f $EXTRA_OPTS", "simple")},
      // marker-character line; no unit file anywhere
      {"foo.service", Svc("foo.service", "foo", "stopped")},
      {"idle-job.service",
       Svc("idle-job.service", "idle-job", "running", "/usr/bin/idle-job", "idle", "nobody", true)},
      // a line splits at its first "="; the later User line wins
      {"plain.service",
       Svc("plain.service", "plain", "stopped", "/bin/sh -c x=1", "simple", "plainer")},
      // an instance without a file of its own reads its template, getty@.service
      {"getty@tty1.service",
       Svc("getty@tty1.service", "getty@tty1", "running",
           "/sbin/agetty -o -p -- \\u --noclear tty1 $TERM", "idle", "", true)},
      // an empty unit file cannot be read
      {"empty.service", Svc("empty.service", "empty", "failed")},
      {"snap.app.daemon.service", Svc("snap.app.daemon.service", "snap.app.daemon", "activating",
                                      "/usr/bin/snap run app.daemon", "simple")},
  };
  EXPECT_EQ(snap.value, want);
}

TEST(ServiceInventory, UpstartSnapshotFromJobListing) {
  Result<ServiceSnapshot> snap =
      getServiceSnapshot(FixtureSettings(kTestdata + "/upstart_root", kTestdata + "/bin", ""));
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
  const ServiceSnapshot want = {
      {"ssh", Svc("ssh", "ssh", "running")},
      {"tty1", Svc("tty1", "tty1", "stopped")},
      {"network-interface (lo)",
       Svc("network-interface (lo)", "network-interface (lo)", "running")},
      {"rsyslog", Svc("rsyslog", "rsyslog", "running")},
      {"mountall-net", Svc("mountall-net", "mountall-net", "stopped")},
      {"plymouth-log", Svc("plymouth-log", "plymouth-log", "something/odd")},
  };
  EXPECT_EQ(snap.value, want);
}

TEST(ServiceInventory, ServiceManagerChoice) {
  ScratchDir dir;
  Settings s = FixtureSettings(dir.Path(), kTestdata + "/bin", "");

  Result<ServiceSnapshot> none = getServiceSnapshot(s);
  EXPECT_EQ(ErrorText(none.err), "Unsupported service manager");
  EXPECT_TRUE(none.value.empty());

  // systemd wins when both are there, and "/run/systemd/system" may be of any kind
  dir.Write("sbin/initctl", "x");
  dir.Write("run/systemd/system", "not a folder");
  Result<ServiceSnapshot> both = getServiceSnapshot(s);
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both.value.contains("cron.service"));
  EXPECT_FALSE(both.value.contains("ssh"));
}

TEST(ServiceInventory, ListingProgramFailures) {
  ScratchDir dir;
  dir.Mkdir("run/systemd/system");
  dir.Write("sbin/initctl", "x");
  const std::string empty_bin = dir.Mkdir("bin");

  // systemd: a listing that cannot run is an error, never an empty snapshot that would
  // read as every service removed
  Result<ServiceSnapshot> systemd = getServiceSnapshot(FixtureSettings(dir.Path(), empty_bin, ""));
  EXPECT_EQ(ErrorText(systemd.err), R"(exec: "systemctl": executable file not found in $PATH)");
  EXPECT_TRUE(systemd.value.empty());
  Result<std::map<std::string, std::string>> list =
      getSystemDList(FixtureSettings(dir.Path(), empty_bin, ""));
  EXPECT_EQ(ErrorText(list.err), R"(exec: "systemctl": executable file not found in $PATH)");

  // upstart: the error comes through with the empty snapshot
  Result<ServiceSnapshot> upstart = UpstartServices(FixtureSettings(dir.Path(), empty_bin, ""));
  EXPECT_FALSE(upstart.ok());
  EXPECT_TRUE(upstart.value.empty());

  // a listing program that exits non-zero: its output is not parsed
  dir.Write("bin2/systemctl", "#!/bin/sh\necho '  x.service loaded active running X'\nexit 3\n");
  fs::permissions(dir.Path("bin2/systemctl"), fs::perms::owner_all);
  Result<std::map<std::string, std::string>> failed =
      getSystemDList(FixtureSettings(dir.Path(), dir.Path("bin2"), ""));
  EXPECT_EQ(ErrorText(failed.err), "exit status 3");
  EXPECT_TRUE(failed.value.empty());
}

// Every way a systemd listing can fail makes the whole inventory fail.
TEST(ServiceInventory, FailedSystemdListingIsAnError) {
  struct Case {
    const char* name;
    const char* script;
    std::string want;
  };
  const Case cases[] = {
      {"exits non-zero", "echo '  a.service loaded active running A'\nexit 1", "exit status 1"},
      {"prints nothing", "exit 0", "Could not get data from command"},
      {"never ends", "exec sleep 1000", "command timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.Mkdir("run/systemd/system");
    dir.Write("bin/systemctl", std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(dir.Path("bin/systemctl"), fs::perms::owner_all);
    Settings s = FixtureSettings(dir.Path(), dir.Path("bin"), "");
    s.commandTimeout = 200ms;
    Result<ServiceSnapshot> snap = getServiceSnapshot(s);
    EXPECT_EQ(ErrorText(snap.err), c.want);
    EXPECT_TRUE(snap.value.empty());
  }
}

Settings WithFakeEnv(std::shared_ptr<FakeEnv> env) {
  Settings s = DefaultSettings();
  s.env = std::move(env);
  return s;
}

TEST(ServiceInventory, UnitListingLines) {
  struct Case {
    const char* name;
    std::string output;
    std::map<std::string, std::string> want;
    const char* err;
  };
  const Case cases[] = {
      {"plain and marker lines",
       "  a.service loaded active running A\n"
       "\xE2\x97\x8F b.service not-found inactive dead b.service\n",
       {{"a.service", "active"}, {"b.service", "inactive"}},
       ""},
      {"lines of fewer than four pieces, and other leading symbols, are skipped",
       "a.service loaded active\n"
       "\xE2\x97\x8F b.service loaded\n"
       "\xC3\x97 c.service loaded failed failed C\n",
       {},
       ""},
      {"a later line for the same unit wins",
       "a.service loaded active running\na.service loaded inactive dead\n",
       {{"a.service", "inactive"}},
       ""},
      {"headings are stored like units",
       "UNIT LOAD ACTIVE SUB DESCRIPTION\n",
       {{"UNIT", "ACTIVE"}},
       ""},
      {"runs of blanks and tabs",
       "  a.service \t  loaded   active  running\n",
       {{"a.service", "active"}},
       ""},
      {"no output at all", "", {}, "Could not get data from command"},
      {"a single empty line is still a line", "\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<FakeEnv>();
    env->programs["systemctl"] = {c.output, nullptr};
    Result<std::map<std::string, std::string>> got = getSystemDList(WithFakeEnv(env));
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(ErrorText(got.err), c.err);
    ASSERT_EQ(env->calls.size(), 1u);
    EXPECT_EQ(env->calls[0], (std::vector<std::string>{"systemctl", "--all"}));
  }
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Output of a real systemd 252, and the same in the C locale, where "*" stands for the
// black circle: both give the same services.
TEST(ServiceInventory, RealListingInEitherLocale) {
  const std::string utf8 = Slurp(kTestdata + "/systemctl-all.txt");
  ASSERT_NE(utf8.find("\xE2\x97\x8F auditd.service"), std::string::npos);
  const std::string c_locale = ReplaceAll(utf8, "\xE2\x97\x8F", "*");
  ServiceSnapshot first;
  for (const std::string* text : {&utf8, &c_locale}) {
    SCOPED_TRACE(text == &utf8 ? "UTF-8" : "C locale");
    auto env = std::make_shared<FakeEnv>();
    env->programs["systemctl"] = {*text, nullptr};
    Result<std::map<std::string, std::string>> list = getSystemDList(WithFakeEnv(env));
    ASSERT_TRUE(list.ok()) << ErrorText(list.err);
    EXPECT_FALSE(list.value.contains("*"));
    const ServiceSnapshot snap = getSystemDServicesFromCommand(WithFakeEnv(env)).value;
    EXPECT_EQ(snap.size(), 69u);
    // marked as not found, inactive
    EXPECT_EQ(snap.at("auditd.service"), Svc("auditd.service", "auditd", "stopped"));
    EXPECT_EQ(snap.at("systemd-vconsole-setup.service").ServiceStatus, "stopped");
    EXPECT_EQ(snap.at("dbus.service").ServiceStatus, "running");
    EXPECT_EQ(snap.at("modprobe@drm.service").DisplayName, "modprobe@drm");
    if (text == &utf8) {
      first = snap;
    } else {
      EXPECT_EQ(snap, first);
    }
  }
}

// How a unit's record is read from the unit folders: the unit file, its drop-ins, the
// template of an instance, and what is left out.
TEST(ServiceInventory, UnitFileCompletion) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Files files;
    std::string unit;
    Service want;
  };
  const std::string dbus_exec = "/usr/bin/dbus-daemon --system --address=systemd: --nofork";
  const Case cases[] = {
      {"users' unit folders do not replace a system unit of the same name",
       {{"lib/systemd/system/dbus.service", "[Service]\nExecStart=" + dbus_exec + "\n"},
        {"lib/systemd/user/dbus.service", "[Service]\nExecStart=/usr/bin/dbus-daemon --session\n"},
        {"run/systemd/user/dbus.service", "[Service]\nUser=someone\n"},
        {"etc/systemd/user/dbus.service.d/x.conf", "[Service]\nUser=someone\n"}},
       "dbus.service",
       Svc("dbus.service", "dbus", "running", dbus_exec, "simple")},
      {"a value keeps its own equals signs",
       {{"lib/systemd/system/kmod-static-nodes.service",
         "[Service]\nType=oneshot\nExecStart = /bin/kmod static-nodes --format=tmpfiles "
         "--output=/run/static-nodes.d/kmod.conf\n"}},
       "kmod-static-nodes.service",
       Svc("kmod-static-nodes.service", "kmod-static-nodes", "running",
           "/bin/kmod static-nodes --format=tmpfiles --output=/run/static-nodes.d/kmod.conf",
           "oneshot")},
      {"drop-ins by file name; an empty ExecStart resets, the next value counts; /etc masks "
       "a drop-in of the same name under /lib",
       {{"lib/systemd/system/ztest.service",
         "[Service]\nExecStart=/usr/bin/old\nUser=olduser\nType=simple\n"},
        {"etc/systemd/system/ztest.service.d/override.conf",
         "[Service]\nUser=ztest\nExecStart=\nExecStart=/usr/bin/new --mode=x\n"},
        {"lib/systemd/system/ztest.service.d/override.conf", "[Service]\nUser=masked\n"},
        {"lib/systemd/system/ztest.service.d/50-type.conf", "[Service]\nType=forking\n"},
        {"run/systemd/system/ztest.service.d/10-type.conf", "[Service]\nType=notify\n"},
        {"lib/systemd/system/ztest.service.d/notes.txt", "User=ignored\n"},
        {"etc/systemd/system/other.service.d/override.conf", "[Service]\nUser=other\n"}},
       "ztest.service",
       Svc("ztest.service", "ztest", "running", "/usr/bin/new --mode=x", "forking", "ztest")},
      {"a reset with nothing after it, and drop-ins for all services and for a prefix",
       {{"lib/systemd/system/z-reset.service", "[Service]\nExecStart=/usr/bin/x\nType=idle\n"},
        {"lib/systemd/system/service.d/10-all.conf", "[Service]\nUser=everyone\n"},
        {"etc/systemd/system/z-.service.d/20-prefix.conf", "[Service]\nExecStart=\nType=\n"}},
       "z-reset.service",
       Svc("z-reset.service", "z-reset", "running", "", "simple", "everyone")},
      {"an instance without a file reads its template, %i expanded, and the template's "
       "drop-ins",
       {{"lib/systemd/system/modprobe@.service",
         "[Service]\nType=oneshot\nExecStart=-/sbin/modprobe -abq %i\n"},
        {"lib/systemd/system/modprobe@.service.d/user.conf", "[Service]\nUser=%i-user\n"}},
       "modprobe@drm.service",
       Svc("modprobe@drm.service", "modprobe@drm", "running", "-/sbin/modprobe -abq drm", "oneshot",
           "drm-user")},
      {"%I is the instance unescaped; %% is a percent sign",
       {{"lib/systemd/system/fsck@.service", "[Service]\nExecStart=/lib/fsck %I %%i %n\n"}},
       "fsck@dev-disk-by\\x2duuid-1.service",
       Svc("fsck@dev-disk-by\\x2duuid-1.service", "fsck@dev-disk-by\\x2duuid-1", "running",
           "/lib/fsck dev/disk/by-uuid/1 %i %n", "simple")},
      {"an instance's own file wins over its template",
       {{"lib/systemd/system/getty@.service", "[Service]\nExecStart=/sbin/agetty %I\n"},
        {"etc/systemd/system/getty@tty1.service", "[Service]\nExecStart=/sbin/own %i\n"}},
       "getty@tty1.service",
       Svc("getty@tty1.service", "getty@tty1", "running", "/sbin/own tty1", "simple")},
      {"drop-ins without a unit file leave the listing's members",
       {{"etc/systemd/system/lonely.service.d/x.conf", "[Service]\nUser=x\n"}},
       "lonely.service",
       Svc("lonely.service", "lonely", "running")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [path, text] : c.files) dir.Write(path, text);
    auto env = std::make_shared<FakeEnv>();
    env->programs["systemctl"] = {"  " + c.unit + " loaded active running X\n", nullptr};
    Settings s = WithFakeEnv(env);
    s.root = dir.Path();
    Result<ServiceSnapshot> snap = SystemDServices(s);
    ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
    ASSERT_EQ(snap.value.size(), 1u);
    const Service& got = snap.value.begin()->second;
    EXPECT_EQ(json::Marshal(got), json::Marshal(c.want));
  }
}

// systemd drops a stopped unit that nothing refers to from its listing: a service seen
// before stays, stopped, while a unit file for it is found, and only then.
TEST(ServiceInventory, UnlistedServiceWithUnitFileIsStopped) {
  ScratchDir dir;
  dir.Mkdir("run/systemd/system");
  dir.Write("lib/systemd/system/ztest.service", "[Service]\nExecStart=/usr/bin/z\nUser=z\n");
  dir.Write("lib/systemd/system/modprobe@.service", "[Service]\nExecStart=/sbin/modprobe %i\n");
  dir.Write("lib/systemd/user/useronly.service", "[Service]\nExecStart=/usr/bin/u\n");
  auto env = std::make_shared<FakeEnv>();
  env->programs["systemctl"] = {"  cron.service loaded active running X\n", nullptr};
  Settings s = WithFakeEnv(env);
  s.root = dir.Path();
  const ServiceSnapshot known = {
      {"cron.service", Svc("cron.service", "cron", "running")},
      {"ztest.service", Svc("ztest.service", "ztest", "running", "/usr/bin/z", "simple", "z")},
      {"modprobe@loop.service", Svc("modprobe@loop.service", "modprobe@loop", "running")},
      {"gone.service", Svc("gone.service", "gone", "running")},
      {"useronly.service", Svc("useronly.service", "useronly", "running")},
      {"x.socket", Svc("x.socket", "x", "running")},
  };
  Result<ServiceSnapshot> snap = getServiceSnapshot(s, known);
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
  const ServiceSnapshot want = {
      {"cron.service", Svc("cron.service", "cron", "running")},
      {"ztest.service", Svc("ztest.service", "ztest", "stopped", "/usr/bin/z", "simple", "z")},
      {"modprobe@loop.service",
       Svc("modprobe@loop.service", "modprobe@loop", "stopped", "/sbin/modprobe loop", "simple")},
  };
  EXPECT_EQ(snap.value, want);
  // without what was seen before, the listing alone names the services
  EXPECT_EQ(SystemDServices(s).value.size(), 1u);
}

TEST(ServiceInventory, ListingStatesAndKinds) {
  auto env = std::make_shared<FakeEnv>();
  env->programs["systemctl"] = {
      "a.service loaded active running\n"
      "b.service loaded inactive dead\n"
      "c.service loaded deactivating stop\n"
      "d.socket loaded active listening\n"
      "e.service.d loaded active running\n"
      "service loaded active running\n",
      nullptr};
  const ServiceSnapshot got = getSystemDServicesFromCommand(WithFakeEnv(env)).value;
  const ServiceSnapshot want = {
      {"a.service", Svc("a.service", "a", "running")},
      {"b.service", Svc("b.service", "b", "stopped")},
      {"c.service", Svc("c.service", "c", "deactivating")},
  };
  EXPECT_EQ(got, want);
}

TEST(ServiceInventory, JobListingLines) {
  struct Case {
    const char* name;
    std::string output;
    std::map<std::string, std::string> want;
    const char* err;
  };
  const Case cases[] = {
      {"state before the process part, commas trimmed",
       "ssh start/running,, process 812\n",
       {{"ssh", "start/running"}},
       ""},
      {"process with only two pieces is skipped", "job process\n", {}, ""},
      {"names with blanks",
       "network-interface (lo) start/running\n",
       {{"network-interface (lo)", "start/running"}},
       ""},
      {"single pieces are skipped", "lonely\n", {}, ""},
      {"nothing printed", "", {}, "Could not get data from command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<FakeEnv>();
    env->programs["initctl"] = {c.output, nullptr};
    Result<std::map<std::string, std::string>> got = getInitctlListMap(WithFakeEnv(env));
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(ErrorText(got.err), c.err);
    ASSERT_EQ(env->calls.size(), 1u);
    EXPECT_EQ(env->calls[0], (std::vector<std::string>{"initctl", "list"}));
  }

  auto env = std::make_shared<FakeEnv>();
  env->programs["initctl"] = {"a process/x, process 1\nb stop/waiting\n", nullptr};
  Result<ServiceSnapshot> snap = UpstartServices(WithFakeEnv(env));
  EXPECT_EQ(snap.value.at("a").ServiceStatus, "running");  // "process..." counts as running
  EXPECT_EQ(snap.value.at("b").ServiceStatus, "stopped");
}

TEST(ServiceInventory, UnitFileSettings) {
  ScratchDir dir;
  Settings s = DefaultSettings();
  const std::string unit = dir.Write("u.service",
                                     "[Unit]\n"
                                     "Description=A unit\n"
                                     "# Type=commented\n"
                                     "ExecStart = /usr/sbin/cron -f\n"
                                     "Environment=A=1\n"
                                     "Restart=\n"
                                     "Type=forking\n"
                                     "Type=notify\n");
  Result<std::map<std::string, std::string>> got = GetSystemDServiceFileMap(s, unit);
  ASSERT_TRUE(got.ok()) << ErrorText(got.err);
  const std::map<std::string, std::string> want = {
      // a comment that holds "=" is read like a setting, under its own key
      {"# Type", "commented"},
      {"Description", "A unit"},
      {"Environment", "A=1"},
      {"ExecStart", "/usr/sbin/cron -f"},
      // an empty value is kept: it resets what came before
      {"Restart", ""},
      {"Type", "notify"}};
  EXPECT_EQ(got.value, want);

  EXPECT_EQ(ErrorText(GetSystemDServiceFileMap(s, dir.Write("e.service", "")).err),
            "Could not read service file");
  Result<std::map<std::string, std::string>> missing =
      GetSystemDServiceFileMap(s, dir.Path("missing.service"));
  EXPECT_NE(ErrorText(missing.err).find("no such file or directory"), std::string::npos);
}

TEST(ServiceInventory, UnitTreeWalk) {
  ScratchDir dir;
  dir.Write("etc/systemd/system/b.service", "");
  dir.Write("etc/systemd/system/a.service", "");
  dir.Write("etc/systemd/system/multi-user.target.wants/z.service", "");
  dir.Write("etc/systemd/Z.service", "");  // upper case sorts first
  dir.Write("etc/systemd/system/notes.txt", "");
  dir.Write("lib/systemd/system/a.service", "");
  dir.Write("var/lib/systemd/v.service", "");
  // users' unit folders are not walked, wherever they are
  dir.Write("lib/systemd/user/a.service", "");
  dir.Write("etc/systemd/user/default.target.wants/u.service", "");
  dir.Write("snap/app/usr/lib/systemd/user/s.service", "");
  dir.Write("snap/deep/er/s.service", "");
  dir.Write("elsewhere/target/hidden.service", "");
  dir.Mkdir("run/systemd/folder.service");  // a folder is walked, never collected
  dir.Write("run/systemd/folder.service/inner.service", "");
  // a link to a unit file counts; a link to a folder is not walked into
  fs::create_symlink(dir.Path("lib/systemd/system/a.service"),
                     dir.Path("run/systemd/linked.service"));
  fs::create_directory_symlink(dir.Path("elsewhere/target"), dir.Path("run/systemd/dirlink"));

  Settings s = DefaultSettings();
  s.root = dir.Path();
  std::vector<std::string> got = getSystemDServiceFiles(s);
  const std::string r = dir.Path();
  const std::vector<std::string> want = {
      r + "/etc/systemd/Z.service",
      r + "/etc/systemd/system/a.service",
      r + "/etc/systemd/system/b.service",
      r + "/etc/systemd/system/multi-user.target.wants/z.service",
      r + "/lib/systemd/system/a.service",
      r + "/run/systemd/folder.service/inner.service",
      r + "/run/systemd/linked.service",
      r + "/var/lib/systemd/v.service",
      r + "/snap/deep/er/s.service",
  };
  EXPECT_EQ(got, want);
}

TEST(ServiceRecord, JsonForm) {
  Service s = Svc("cron.service", "cron", "running", "/bin/a<b>&c", "simple");
  EXPECT_EQ(json::Marshal(s),
            R"({"serviceName":"cron.service","displayName":"cron",)"
            R"("executablePath":"/bin/a\u003cb\u003e\u0026c","startupType":"simple",)"
            R"("isNewService":false,"serviceStatus":"running","stopEnableAction":false,)"
            R"("delayedAutoStart":false,"win32ExitCode":0,"serviceSpecificExitCode":0,)"
            R"("winServiceType":0})");
  EXPECT_EQ(json::Marshal(Service{}),
            R"({"isNewService":false,"stopEnableAction":false,"delayedAutoStart":false,)"
            R"("win32ExitCode":0,"serviceSpecificExitCode":0,"winServiceType":0})");

  Service back;
  ASSERT_EQ(
      json::Unmarshal(R"({"SERVICENAME":"x","logonas":"u","unknown":1,"winServiceType":7})", back),
      nullptr);
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.LogOnAs, "u");
  EXPECT_EQ(back.WinServiceType, 7u);
}

TEST(ServiceRecord, EqualityCoversEveryMember) {
  const Service base = Svc("a", "a", "running", "x", "simple", "u");
  std::vector<std::function<void(Service&)>> changes = {
      [](Service& s) { s.Name = "b"; },
      [](Service& s) { s.DisplayName = "b"; },
      [](Service& s) { s.ExecutablePath = "y"; },
      [](Service& s) { s.StartupType = "idle"; },
      [](Service& s) { s.IsNewService = true; },
      [](Service& s) { s.ServiceStatus = "x"; },
      [](Service& s) { s.LogOnAs = "v"; },
      [](Service& s) { s.StopEnableAction = true; },
      [](Service& s) { s.DelayedAutoStart = true; },
      [](Service& s) { s.Win32ExitCode = 1; },
      [](Service& s) { s.ServiceSpecificExitCode = 1; },
      [](Service& s) { s.WinServiceType = 1; },
  };
  EXPECT_EQ(base, base);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Service other = base;
    changes[i](other);
    EXPECT_FALSE(other == base) << "member " << i;
  }
}

}  // namespace
}  // namespace zendrels::events::service
