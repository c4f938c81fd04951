/*
 * Checks how services are gathered into a snapshot, from the listing program's text to the
 * finished records. Some tests run child processes from a folder of scripts, while others hand the
 * code ready output through a fake environment and a tree of unit files built in a scratch folder.
 * The smaller parts, such as the listing parsers, the unit file reader, the search path and the
 * JSON form, are also called directly. The memo tests keep one memo across calls and change the
 * tree in between, so the order of their steps matters.
 */
#include "events/service/inventory.h"

#include <gtest/gtest.h>

#include <tuple>

#include "common/json/json.h"
#include "events/service/unit_file.h"
#include "test_support.h"

namespace zendrels::events::service {
namespace {

using namespace testing;

// Members without a parameter here, such as the exit codes and IsNewService, keep their defaults.
// A whole-record comparison against the result therefore also checks that the inventory left them
// alone.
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

// Files of a unit tree under the scratch folder; a text "->target" makes a symbolic link
// with that target (an absolute target is read under the machine root).
void WriteTree(const ScratchDir& dir,
               const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, text] : files) {
    if (text.starts_with("->")) {
      // Making a link does not make the folders above it, and a link may be the first entry in its
      // folder, as with the one in default.target.wants.
      fs::create_directories(fs::path(dir.Path(path)).parent_path());
      // The first two characters are the arrow, so "->/dev/null" links to "/dev/null". The target
      // need not exist, which is how the cases with dangling links are built.
      fs::create_symlink(text.substr(2), dir.Path(path));
    } else {
      dir.Write(path, text);
    }
  }
}

// The folder of programs is the same one the upstart test uses. Only the root differs, and that is
// what decides which service manager is found.
Settings SystemdFixture() {
  return FixtureSettings(kTestdata + "/systemd_root", kTestdata + "/bin", "");
}

// The whole road on systemd: a real child process prints the listing, the unit trees are
// walked and the files complete what the listing names.
TEST(ServiceInventory, SystemdSnapshotFromListingAndUnitFiles) {
  Result<ServiceSnapshot> snap = getServiceSnapshot(SystemdFixture());
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);

  // The whole map is compared, so a service too many fails the test as surely as one missing. The
  // statuses show the mapping as well: a failed or activating state passes through under its own
  // name.
  const ServiceSnapshot want = {
      // the copy in /etc/systemd/system is the one systemd loads, not the packaged one
      {"cron.service", Svc("cron.service", "cron", "running", "/usr/sbin/cron-old", "forking")},
      // marker-character line; no unit file anywhere
      {"foo.service", Svc("foo.service", "foo", "stopped")},
      // neither the package helper's empty marker under /var/lib/systemd nor a file under
      // /snap is a unit file
      {"idle-job.service",
       Svc("idle-job.service", "idle-job", "running", "/usr/bin/idle-job", "idle", "nobody", true)},
      // a line splits at its first "="; the later User line wins
      {"plain.service",
       Svc("plain.service", "plain", "stopped", "/bin/sh -c x=1", "simple", "plainer")},
      // an instance without a file of its own reads its template, getty@.service
      {"getty@tty1.service",
       Svc("getty@tty1.service", "getty@tty1", "running",
           "/sbin/agetty -o -p -- \\u --noclear tty1 $TERM", "idle", "", true)},
      // an empty unit file masks the unit
      {"empty.service", Svc("empty.service", "empty", "failed")},
      {"snap.app.daemon.service", Svc("snap.app.daemon.service", "snap.app.daemon", "activating",
                                      "/usr/bin/snap run app.daemon", "simple")},
  };
  EXPECT_EQ(snap.value, want);
}

// A job listing carries no path, type or user, so those members stay empty here. A state that is
// neither running nor stopped is kept word for word, as "something/odd" shows.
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

// The same settings serve both calls while the tree under the root grows between them, so the
// manager has to be looked for on each call and not remembered from the first.
TEST(ServiceInventory, ServiceManagerChoice) {
  ScratchDir dir;
  Settings s = FixtureSettings(dir.Path(), kTestdata + "/bin", "");

  // The scratch root is still empty, so neither manager leaves a trace in it. The caller gets an
  // error together with an empty snapshot.
  Result<ServiceSnapshot> none = getServiceSnapshot(s);
  EXPECT_EQ(ErrorText(none.err), "Unsupported service manager");
  EXPECT_TRUE(none.value.empty());

  // systemd wins when both are there, and "/run/systemd/system" may be of any kind
  dir.Write("sbin/initctl", "x");
  dir.Write("run/systemd/system", "not a folder");
  Result<ServiceSnapshot> both = getServiceSnapshot(s);
  // The programs come from the shared test data, so cron.service can only stem from the systemctl
  // listing, and ssh would show that initctl had been asked.
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both.value.contains("cron.service"));
  EXPECT_FALSE(both.value.contains("ssh"));
}

// The root holds the marks of both managers, so getServiceSnapshot goes to systemd. The upstart
// side has to be reached by calling UpstartServices directly.
TEST(ServiceInventory, ListingProgramFailures) {
  ScratchDir dir;
  dir.Mkdir("run/systemd/system");
  dir.Write("sbin/initctl", "x");
  // The folder exists but holds no program, so the search for systemctl comes up empty before any
  // child process is started.
  const std::string empty_bin = dir.Mkdir("bin");

  // systemd: a listing that cannot run is an error, never an empty snapshot that would
  // read as every service removed
  Result<ServiceSnapshot> systemd = getServiceSnapshot(FixtureSettings(dir.Path(), empty_bin, ""));
  EXPECT_EQ(ErrorText(systemd.err), R"(exec: "systemctl": executable file not found in $PATH)");
  EXPECT_TRUE(systemd.value.empty());
  // The same failure is asked of the listing step alone, to show that getServiceSnapshot passes
  // its error text on unchanged.
  Result<std::map<std::string, std::string>> list =
      getSystemDList(FixtureSettings(dir.Path(), empty_bin, ""));
  EXPECT_EQ(ErrorText(list.err), R"(exec: "systemctl": executable file not found in $PATH)");

  // upstart: the error comes through with the empty snapshot
  Result<ServiceSnapshot> upstart = UpstartServices(FixtureSettings(dir.Path(), empty_bin, ""));
  EXPECT_FALSE(upstart.ok());
  EXPECT_TRUE(upstart.value.empty());

  // a listing program that exits non-zero: its output is not parsed
  dir.Write("bin2/systemctl", "#!/bin/sh\necho '  x.service loaded active running X'\nexit 3\n");
  // The script needs its execute permission. Without it the run would fail before the script
  // starts, and the exit status checked below would never arise.
  fs::permissions(dir.Path("bin2/systemctl"), fs::perms::owner_all);
  Result<std::map<std::string, std::string>> failed =
      getSystemDList(FixtureSettings(dir.Path(), dir.Path("bin2"), ""));
  // The script prints a well-formed unit line before it exits with 3, so an empty map shows that
  // the output was dropped and not merely missing.
  EXPECT_EQ(ErrorText(failed.err), "exit status 3");
  EXPECT_TRUE(failed.value.empty());
}

// Every way a systemd listing can fail makes the whole inventory fail.
TEST(ServiceInventory, FailedSystemdListingIsAnError) {
  // Each case is the body of a systemctl script and the error text that getServiceSnapshot must
  // return for it.
  struct Case {
    const char* name;
    const char* script;
    std::string want;
  };
  // The first script prints a usable line before it fails, so its exit status has to outweigh its
  // output. In the last one, exec makes the sleep itself the started process, so ending that
  // process on the timeout leaves no child of the shell behind that still holds the output open.
  const Case cases[] = {
      {"exits non-zero", "echo '  a.service loaded active running A'\nexit 1", "exit status 1"},
      {"prints nothing", "exit 0", "Could not get data from command"},
      {"never ends", "exec sleep 1000", "command timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // This folder makes systemd the chosen manager. Without it every case would end in
    // "Unsupported service manager" and never reach the script.
    dir.Mkdir("run/systemd/system");
    dir.Write("bin/systemctl", std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(dir.Path("bin/systemctl"), fs::perms::owner_all);
    Settings s = FixtureSettings(dir.Path(), dir.Path("bin"), "");
    // The limit has to be long enough for the first two scripts to finish and short enough that
    // the third does not hold up the tests.
    s.commandTimeout = 200ms;
    Result<ServiceSnapshot> snap = getServiceSnapshot(s);
    EXPECT_EQ(ErrorText(snap.err), c.want);
    EXPECT_TRUE(snap.value.empty());
  }
}

// The caller keeps its own pointer to the environment, so it can still read the recorded calls
// after the inventory has run. The root stays at its default, and tests that need unit files set
// it themselves.
Settings WithFakeEnv(std::shared_ptr<FakeEnv> env) {
  Settings s = DefaultSettings();
  s.env = std::move(env);
  return s;
}

// Only the listing parser is under test here. It takes the first piece of a line as the unit and
// the third as its state, and a leading marker moves both by one: "a.service loaded active running
// A" gives a.service and active, while the marked line for b.service gives b.service and inactive.
TEST(ServiceInventory, UnitListingLines) {
  struct Case {
    const char* name;
    std::string output;
    std::map<std::string, std::string> want;
    const char* err;
  };
  // A line that does not fit is passed over without an error. Only output with nothing in it at
  // all is an error, so a lone line break gives an empty map and success. Headings are not told
  // apart from units at this stage; they drop out later, when only names ending in ".service" are
  // kept.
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
    // The map is compared in the failing case too, so an error must come with an empty map.
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(ErrorText(got.err), c.err);
    // The size is asserted first because the next line reads the first call. One entry also shows
    // that the listing program is run once and not tried again.
    ASSERT_EQ(env->calls.size(), 1u);
    EXPECT_EQ(env->calls[0], (std::vector<std::string>{"systemctl", "--all"}));
  }
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "aa" with "a" turned into "ab" becomes "abab" and stops. The searched text
// must not be empty, since an empty text is found at every position and the loop would not end.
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
  // The sample has to hold at least this marked line. Otherwise the replacement below would change
  // nothing, and the second round would only repeat the first.
  ASSERT_NE(utf8.find("\xE2\x97\x8F auditd.service"), std::string::npos);
  const std::string c_locale = ReplaceAll(utf8, "\xE2\x97\x8F", "*");
  ServiceSnapshot first;
  // The UTF-8 text has to come first, because its snapshot is what the second round is compared
  // with. The loop runs over pointers, so the address tells which text is in use.
  for (const std::string* text : {&utf8, &c_locale}) {
    SCOPED_TRACE(text == &utf8 ? "UTF-8" : "C locale");
    auto env = std::make_shared<FakeEnv>();
    env->programs["systemctl"] = {*text, nullptr};
    Result<std::map<std::string, std::string>> list = getSystemDList(WithFakeEnv(env));
    ASSERT_TRUE(list.ok()) << ErrorText(list.err);
    // A "*" among the keys would mean that the marker had been taken for a unit's name and the
    // real name for its load state.
    EXPECT_FALSE(list.value.contains("*"));
    // This takes the records from the listing alone, without looking at unit files, so type, path
    // and user stay empty in what follows.
    const ServiceSnapshot snap = getSystemDServicesFromCommand(WithFakeEnv(env)).value;
    EXPECT_EQ(snap.size(), 69u);
    // marked as not found, inactive
    EXPECT_EQ(snap.at("auditd.service"), Svc("auditd.service", "auditd", "stopped"));
    EXPECT_EQ(snap.at("systemd-vconsole-setup.service").ServiceStatus, "stopped");
    EXPECT_EQ(snap.at("dbus.service").ServiceStatus, "running");
    // The display name is the unit name without its ".service" ending, and the instance after the
    // "@" stays part of it.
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
  // Each case is a tree of files, the one unit that the listing names, and the record expected for
  // it. The listing reports that unit as active every time, so the status is "running" even where
  // the unit is masked or its file cannot be read.
  struct Case {
    const char* name;
    // Paths are relative to the scratch root, which stands for the machine root. The order in
    // which files are written carries no meaning; which one wins depends on its folder and its
    // name.
    Files files;
    std::string unit;
    // Where the files set no type, the expected one is derived: dbus with a bus name, else simple
    // with an ExecStart, else oneshot. This is worked out after the drop-ins are applied, so a
    // drop-in that empties ExecStart turns the unit into oneshot. If no unit file could be read,
    // the type stays empty.
    Service want;
  };
  // The command is written into the file and expected back through the same text. Its own "="
  // signs make sure that only the first one on the line splits key from value.
  const std::string dbus_exec = "/usr/bin/dbus-daemon --system --address=systemd: --nofork";
  // Drop-ins from all folders are applied in the order of their file names. For the first
  // ztest.service case that is 10-type.conf from /run, then 50-type.conf from /lib, then
  // override.conf from /etc. The type therefore goes from simple to notify to forking although
  // /run comes before /lib, and override.conf sets the user and replaces the command. The copy of
  // override.conf in /lib never counts, since the one in /etc has the same name.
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
       Svc("z-reset.service", "z-reset", "running", "", "oneshot", "everyone")},
      {"an instance without a file reads its template, %i expanded, and the template's "
       "drop-ins",
       {{"lib/systemd/system/modprobe@.service",
         "[Service]\nType=oneshot\nExecStart=-/sbin/modprobe -abq %i\n"},
        {"lib/systemd/system/modprobe@.service.d/user.conf", "[Service]\nUser=%i-user\n"}},
       "modprobe@drm.service",
       Svc("modprobe@drm.service", "modprobe@drm", "running", "/sbin/modprobe -abq drm", "oneshot",
           "drm-user")},
      {"%I is the instance unescaped; %% is a percent sign",
       {{"lib/systemd/system/fsck@.service", "[Service]\nExecStart=/lib/fsck %I %%i\n"}},
       "fsck@dev-disk-by\\x2duuid-1.service",
       Svc("fsck@dev-disk-by\\x2duuid-1.service", "fsck@dev-disk-by\\x2duuid-1", "running",
           "/lib/fsck dev/disk/by-uuid/1 %i", "simple")},
      {"an instance's own file wins over its template",
       {{"lib/systemd/system/getty@.service", "[Service]\nExecStart=/sbin/agetty %I\n"},
        {"etc/systemd/system/getty@tty1.service", "[Service]\nExecStart=/sbin/own %i\n"}},
       "getty@tty1.service",
       Svc("getty@tty1.service", "getty@tty1", "running", "/sbin/own tty1", "simple")},
      {"drop-ins without a unit file leave the listing's members",
       {{"etc/systemd/system/lonely.service.d/x.conf", "[Service]\nUser=x\n"}},
       "lonely.service",
       Svc("lonely.service", "lonely", "running")},
      {"the package helper's marker files and enablement links are not the unit file",
       {{"lib/systemd/system/e2scrub_reap.service",
         "[Service]\nType=oneshot\nExecStart=/sbin/e2scrub_all -A -r\nUser=root\n"},
        {"var/lib/systemd/deb-systemd-helper-enabled/default.target.wants/e2scrub_reap.service",
         ""},
        {"etc/systemd/system/default.target.wants/e2scrub_reap.service",
         "->/lib/systemd/system/e2scrub_reap.service"}},
       "e2scrub_reap.service",
       Svc("e2scrub_reap.service", "e2scrub_reap", "running", "/sbin/e2scrub_all -A -r", "oneshot",
           "root")},
      {"an administrator's copy in /etc wins over the packaged file; drop-ins still apply",
       {{"lib/systemd/system/ztest.service", "[Service]\nExecStart=/usr/bin/pkg\nUser=pkg\n"},
        {"etc/systemd/system/ztest.service", "[Service]\nExecStart=/usr/bin/admin\nUser=admin\n"},
        {"lib/systemd/system/ztest.service.d/10-type.conf", "[Service]\nType=notify\n"}},
       "ztest.service",
       Svc("ztest.service", "ztest", "running", "/usr/bin/admin", "notify", "admin")},
      {"a unit only under /usr/local",
       {{"usr/local/lib/systemd/system/local.service", "[Service]\nExecStart=/usr/local/bin/l\n"}},
       "local.service",
       Svc("local.service", "local", "running", "/usr/local/bin/l", "simple")},
      {"/run/systemd/transient before /etc; /lib before a late generator's folder",
       {{"etc/systemd/system/run-x.service", "[Service]\nUser=etc\n"},
        {"run/systemd/transient/run-x.service", "[Service]\nUser=transient\n"},
        {"run/systemd/generator.late/run-x.service.d/x.conf", "[Service]\nType=forking\n"},
        {"run/systemd/generator.late/other.service", "[Service]\nUser=late\n"}},
       "run-x.service",
       Svc("run-x.service", "run-x", "running", "", "forking", "transient")},
      {"masked by a link to /dev/null: no type, path or user, drop-ins left out",
       {{"lib/systemd/system/masked.service", "[Service]\nExecStart=/usr/bin/m\nUser=m\n"},
        {"lib/systemd/system/masked.service.d/x.conf", "[Service]\nUser=x\n"},
        {"etc/systemd/system/masked.service", "->/dev/null"}},
       "masked.service",
       Svc("masked.service", "masked", "running")},
      {"masked by an empty file",
       {{"lib/systemd/system/emptied.service", "[Service]\nExecStart=/usr/bin/e\n"},
        {"run/systemd/system/emptied.service", ""}},
       "emptied.service",
       Svc("emptied.service", "emptied", "running")},
      {"BusName= without Type= is of type dbus",
       {{"lib/systemd/system/avahi-daemon.service",
         "[Service]\nBusName=org.freedesktop.Avahi\nExecStart=/usr/sbin/avahi-daemon -s\n"}},
       "avahi-daemon.service",
       Svc("avahi-daemon.service", "avahi-daemon", "running", "/usr/sbin/avahi-daemon -s", "dbus")},
      {"an empty BusName= in a drop-in takes the bus name back",
       {{"lib/systemd/system/bus.service", "[Service]\nBusName=a.b\nExecStart=/usr/bin/b\n"},
        {"etc/systemd/system/bus.service.d/x.conf", "[Service]\nBusName=\n"}},
       "bus.service",
       Svc("bus.service", "bus", "running", "/usr/bin/b", "simple")},
      {"neither Type= nor ExecStart= is oneshot",
       {{"lib/systemd/system/once.service",
         "[Service]\nRemainAfterExit=yes\nExecStop=/bin/true\n"}},
       "once.service",
       Svc("once.service", "once", "running", "", "oneshot")},
      {"an alias stands for its target's name, whose own override wins",
       {{"lib/systemd/system/ssh.service", "[Service]\nExecStart=/usr/sbin/sshd -D\n"},
        {"lib/systemd/system/sshd.service", "->ssh.service"},
        {"etc/systemd/system/ssh.service", "[Service]\nExecStart=/usr/sbin/sshd -D -o X\n"},
        {"etc/systemd/system/sshd.service.d/x.conf", "[Service]\nUser=by-alias\n"}},
       "sshd.service",
       Svc("sshd.service", "sshd", "running", "/usr/sbin/sshd -D -o X", "simple", "by-alias")},
      {"a link to a file of the same name outside the search path is the unit file",
       {{"opt/vendor/vendor.service", "[Service]\nExecStart=/opt/vendor/bin/v\nUser=vendor\n"},
        {"etc/systemd/system/vendor.service", "->/opt/vendor/vendor.service"},
        {"lib/systemd/system/vendor.service", "[Service]\nUser=packaged\n"}},
       "vendor.service",
       Svc("vendor.service", "vendor", "running", "/opt/vendor/bin/v", "simple", "vendor")},
      {"a link in /etc that leads nowhere hides the file in /lib: not found",
       {{"etc/systemd/system/dangling.service", "->/nowhere/dangling.service"},
        {"lib/systemd/system/dangling.service", "[Service]\nUser=lib\n"}},
       "dangling.service",
       Svc("dangling.service", "dangling", "running")},
      {"a dangling link of an instance's own name: not found, not its template's",
       {{"etc/systemd/system/getty@tty9.service", "->/nowhere"},
        {"lib/systemd/system/getty@.service", "[Service]\nExecStart=/sbin/agetty %I\n"}},
       "getty@tty9.service",
       Svc("getty@tty9.service", "getty@tty9", "running")},
      {"an oversized unit file counts as unreadable; an oversized drop-in is left out",
       {{"lib/systemd/system/huge.service",
         "[Service]\nExecStart=/usr/bin/h\n" + std::string(kMaxUnitFileBytes, '#')},
        {"lib/systemd/system/fine.service", "[Service]\nExecStart=/usr/bin/f\n"},
        {"lib/systemd/system/fine.service.d/big.conf",
         "[Service]\nUser=big\n" + std::string(kMaxUnitFileBytes, ';')}},
       "huge.service",
       Svc("huge.service", "huge", "running")},
      {"specifiers of a plain unit's name",
       {{"lib/systemd/system/foo-bar.service",
         "[Service]\nExecStart=/bin/run %n %N %p %P %j %J %f %H %y\nUser=%p\n"}},
       "foo-bar.service",
       Svc("foo-bar.service", "foo-bar", "running",
           "/bin/run foo-bar.service foo-bar foo-bar foo/bar bar bar /foo/bar %H %y", "simple",
           "foo-bar")},
      {"specifiers of a template instance",
       {{"lib/systemd/system/sys-fs@.service",
         "[Service]\nExecStart=/bin/run %n %N %p %P %i %I %j %f\n"}},
       "sys-fs@dev-sda1.service",
       Svc("sys-fs@dev-sda1.service", "sys-fs@dev-sda1", "running",
           "/bin/run sys-fs@dev-sda1.service sys-fs@dev-sda1 sys-fs sys/fs dev-sda1 dev/sda1 fs "
           "/dev/sda1",
           "simple")},
      {"a continued line is joined, its backslash a blank; a comment line inside it is "
       "skipped",
       {{"lib/systemd/system/cont.service",
         "[Service]\nExecStart=/bin/sh -c \\\n# note\n\"exec sleep 1035\"\nUser=u\n"}},
       "cont.service",
       Svc("cont.service", "cont", "running", "/bin/sh -c  \"exec sleep 1035\"", "simple", "u")},
      {"several ExecStart lines: the first runs first; after an empty one, the first after it",
       {{"lib/systemd/system/multi.service",
         "[Service]\nType=oneshot\nExecStart=/bin/a 1\nExecStart=-/bin/b 2\n"},
        {"lib/systemd/system/multi.service.d/x.conf",
         "[Service]\nExecStart=/bin/c\nExecStart=\nExecStart=@/bin/d d0 ; /bin/e\n"
         "ExecStart=/bin/f\n"}},
       "multi.service",
       Svc("multi.service", "multi", "running", "/bin/d d0", "oneshot")},
      {"several ExecStart lines without a reset keep the file's first",
       {{"lib/systemd/system/keep.service",
         "[Service]\nType=oneshot\nExecStart=/bin/a '1 2' \"x;y\" \\; z\n"},
        {"lib/systemd/system/keep.service.d/x.conf", "[Service]\nExecStart=/bin/b\n"}},
       "keep.service",
       Svc("keep.service", "keep", "running", "/bin/a '1 2' \"x;y\" \\; z", "oneshot")},
  };
  // In the multi.service case the file gives /bin/a and the drop-in adds /bin/c, then an empty
  // ExecStart clears both. The next line, "@/bin/d d0 ; /bin/e", becomes the first command: its
  // prefix is removed and it ends at the lone ";", leaving "/bin/d d0". The later /bin/f no longer
  // matters. In keep.service the quoted and the escaped semicolons do not end the command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so files from an earlier case cannot serve as drop-ins or
    // overrides for a later one.
    ScratchDir dir;
    WriteTree(dir, c.files);
    auto env = std::make_shared<FakeEnv>();
    env->programs["systemctl"] = {"  " + c.unit + " loaded active running X\n", nullptr};
    Settings s = WithFakeEnv(env);
    s.root = dir.Path();
    // SystemDServices is called directly, so the tree needs no /run/systemd/system folder to have
    // systemd chosen.
    Result<ServiceSnapshot> snap = SystemDServices(s);
    ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
    // Some trees also hold files of other units, such as fine.service beside huge.service. Without
    // a set of services seen before, a unit file alone adds nothing to the snapshot.
    ASSERT_EQ(snap.value.size(), 1u);
    const Service& got = snap.value.begin()->second;
    // Both records are compared in their JSON form, so a mismatch is reported as readable text.
    // Empty strings are left out of that form, so a member that should have stayed empty shows up
    // as an extra key.
    EXPECT_EQ(json::Marshal(got), json::Marshal(c.want));
  }
}

// systemd drops a stopped unit that nothing refers to from its listing: a service seen
// before stays, stopped, while a unit file for it is found, and only then.
TEST(ServiceInventory, UnlistedServiceWithUnitFileIsStopped) {
  ScratchDir dir;
  // The call below goes through getServiceSnapshot, which needs this folder to settle on systemd.
  dir.Mkdir("run/systemd/system");
  // The files cover the different outcomes for a unit missing from the listing: ztest and
  // getty@tty1 have a file of their own in a searched folder, modprobe@loop has only its template,
  // useronly lies in a folder for users' units, and run-u7 is transient.
  dir.Write("lib/systemd/system/ztest.service", "[Service]\nExecStart=/usr/bin/z\nUser=z\n");
  dir.Write("lib/systemd/system/modprobe@.service", "[Service]\nExecStart=/sbin/modprobe %i\n");
  dir.Write("lib/systemd/user/useronly.service", "[Service]\nExecStart=/usr/bin/u\n");
  dir.Write("etc/systemd/system/getty@tty1.service", "[Service]\nExecStart=/sbin/own\n");
  dir.Write("run/systemd/transient/run-u7.service", "[Service]\nExecStart=/bin/true\n");
  auto env = std::make_shared<FakeEnv>();
  // The listing names cron.service alone. That unit has no file in the tree, so its record rests
  // on the listing only.
  env->programs["systemctl"] = {"  cron.service loaded active running X\n", nullptr};
  Settings s = WithFakeEnv(env);
  s.root = dir.Path();
  // These are the services from an earlier snapshot, all of them running. gone.service has no file
  // anywhere in the tree, and x.socket is no service, so neither may come back as stopped.
  const ServiceSnapshot known = {
      {"cron.service", Svc("cron.service", "cron", "running")},
      {"ztest.service", Svc("ztest.service", "ztest", "running", "/usr/bin/z", "simple", "z")},
      {"modprobe@loop.service", Svc("modprobe@loop.service", "modprobe@loop", "running")},
      {"getty@tty1.service", Svc("getty@tty1.service", "getty@tty1", "running")},
      {"run-u7.service", Svc("run-u7.service", "run-u7", "running")},
      {"gone.service", Svc("gone.service", "gone", "running")},
      {"useronly.service", Svc("useronly.service", "useronly", "running")},
      {"x.socket", Svc("x.socket", "x", "running")},
  };
  Result<ServiceSnapshot> snap = getServiceSnapshot(s, known);
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
  // an instance without a file of its own and a transient unit leave with their listing
  const ServiceSnapshot want = {
      {"cron.service", Svc("cron.service", "cron", "running")},
      {"getty@tty1.service",
       Svc("getty@tty1.service", "getty@tty1", "stopped", "/sbin/own", "simple")},
      {"ztest.service", Svc("ztest.service", "ztest", "stopped", "/usr/bin/z", "simple", "z")},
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

// The process part is cut off first, then the last piece of what remains is the state and
// everything before it the name. From "ssh start/running,, process 812" that leaves "ssh
// start/running,,", which without its commas gives the name ssh and the state start/running.
TEST(ServiceInventory, JobListingLines) {
  struct Case {
    const char* name;
    std::string output;
    std::map<std::string, std::string> want;
    const char* err;
  };
  // Lines without both a name and a state are skipped silently, so "lonely" gives an empty map
  // without an error. Output that is empty altogether is an error, as with the systemd listing.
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

  // The table above stops at the raw states; this part checks what UpstartServices makes of them.
  // Job a has the state "process/x" once its process part is cut off, and job b has
  // "stop/waiting".
  auto env = std::make_shared<FakeEnv>();
  env->programs["initctl"] = {"a process/x, process 1\nb stop/waiting\n", nullptr};
  Result<ServiceSnapshot> snap = UpstartServices(WithFakeEnv(env));
  EXPECT_EQ(snap.value.at("a").ServiceStatus, "running");  // "process..." counts as running
  EXPECT_EQ(snap.value.at("b").ServiceStatus, "stopped");
}

TEST(ServiceInventory, UnitFileSettings) {
  ScratchDir dir;
  Settings s = DefaultSettings();
  // The settings of all sections end up in one map without the section names, so Description from
  // [Unit] stands beside Type. Blanks around the first "=" are dropped, and "Environment=A=1"
  // splits there into Environment and "A=1".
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
      // a comment is no setting, even when it holds "="
      {"Description", "A unit"},
      {"Environment", "A=1"},
      {"ExecStart", "/usr/sbin/cron -f"},
      // an empty value is kept: it resets what came before
      {"Restart", ""},
      {"Type", "notify"}};
  EXPECT_EQ(got.value, want);

  // A file without content is reported as an error and not as an empty map, so a caller can tell
  // it from a file that was read.
  EXPECT_EQ(ErrorText(GetSystemDServiceFileMap(s, dir.Write("e.service", "")).err),
            "Could not read service file");
  Result<std::map<std::string, std::string>> missing =
      GetSystemDServiceFileMap(s, dir.Path("missing.service"));
  // Only part of the message is compared, since the rest of its wording is not fixed here.
  EXPECT_NE(ErrorText(missing.err).find("no such file or directory"), std::string::npos);
  // a file beyond the bound is not read at all, however it starts
  const std::string big =
      dir.Write("big.service", "[Service]\nType=simple\n" + std::string(kMaxUnitFileBytes, '#'));
  // The text is kMaxUnitFileBytes characters long plus the two lines before them, so it is over
  // the bound although it starts with proper settings.
  EXPECT_NE(ErrorText(GetSystemDServiceFileMap(s, big).err).find("larger than"), std::string::npos);
}

// The memo of unit files and folders gives what reading everything gives, after every
// kind of change, and reads only what changed.
TEST(ServiceInventory, UnitFileMemoReadsOnlyWhatChanged) {
  ScratchDir dir;
  dir.Write("lib/systemd/system/a.service", "[Service]\nExecStart=/usr/bin/a\nUser=a\n");
  dir.Write("lib/systemd/system/b.service", "[Service]\nExecStart=/usr/bin/b\n");
  dir.Write("lib/systemd/system/c@.service", "[Service]\nExecStart=/usr/bin/c %i\n");
  dir.Write("lib/systemd/system/service.d/10-all.conf", "[Service]\nType=notify\n");
  auto env = std::make_shared<FakeEnv>();
  // This output stays the same through all the steps, so a change in the snapshot can only come
  // from the files.
  env->programs["systemctl"] = {
      "  a.service loaded active running A\n"
      "  b.service loaded active running B\n"
      "  c@x.service loaded active running C\n",
      nullptr};
  Settings s = WithFakeEnv(env);
  s.root = dir.Path();
  // A clock one minute ahead makes files written a moment ago look old enough to be remembered.
  // With the present time they would count as too fresh and be read again, and the counts below
  // would not hold.
  s.clock = std::make_shared<AheadClock>(std::chrono::minutes(1));
  // One memo lives through all the steps. Each step builds on the tree and the memo that the one
  // before it left behind, so steps cannot be reordered or removed without changing the counts.
  UnitFileMemo memo;
  std::uint64_t lookedAt = 0;  // files whose identity the last step looked at
  // Inventory with the memo, checked against one without it; the memo's reads in between.
  auto step = [&](const char* what) {
    SCOPED_TRACE(what);
    // The counters run on over the life of the memo, so the work of one call is the difference
    // between the values before and after it.
    const UnitFileMemo::Counts before = memo.ReadCounts();
    Result<ServiceSnapshot> got = SystemDServices(s, {}, &memo);
    // This inventory gets no memo and reads everything anew, so it serves as the yardstick and
    // leaves the memo's counters as they are.
    Result<ServiceSnapshot> fresh = SystemDServices(s);
    EXPECT_EQ(got.value, fresh.value);
    const UnitFileMemo::Counts after = memo.ReadCounts();
    // Every step overwrites this value, so it has to be checked right after the step it belongs
    // to.
    lookedAt = after.filesLookedAt - before.filesLookedAt;
    return std::make_tuple(got.value, after.filesRead - before.filesRead,
                           after.foldersListed - before.foldersListed);
  };

  auto [first, read1, listed1] = step("first call");
  EXPECT_EQ(read1, 4u);    // three units and the drop-in for all services, each once
  EXPECT_EQ(listed1, 2u);  // /lib/systemd/system and its service.d
  EXPECT_EQ(first.at("c@x.service").ExecutablePath, "/usr/bin/c x");

  auto [same, read2, listed2] = step("nothing changed");
  EXPECT_EQ(same, first);
  EXPECT_EQ(read2, 0u);
  EXPECT_EQ(listed2, 0u);
  // From the memo's second call the kernel notes changes in the folders: with none, no
  // file is looked at (but for every sixth call, which looks at all).
  EXPECT_EQ(std::get<0>(step("nothing changed, the folders watched")), first);
  EXPECT_EQ(lookedAt, 0u);

  // The new file hides the one in /lib. Only that file is read and only its folder is listed; what
  // the memo holds about /lib stays in use.
  dir.Write("etc/systemd/system/a.service", "[Service]\nExecStart=/usr/bin/a\nUser=admin\n");
  auto [overridden, read3, listed3] = step("a copy in /etc");
  EXPECT_EQ(overridden.at("a.service").LogOnAs, "admin");
  EXPECT_EQ(read3, 1u);
  EXPECT_EQ(listed3, 1u);

  dir.Write("lib/systemd/system/service.d/10-all.conf", "[Service]\nType=simple\n");
  auto [dropIn, read4, listed4] = step("a drop-in replaced");
  // b.service sets no type itself, so its type follows the drop-in for all services and goes from
  // notify to simple.
  EXPECT_EQ(dropIn.at("b.service").StartupType, "simple");
  EXPECT_EQ(read4, 1u);

  // The file has to go first, because a link cannot be made under a name that is still in use.
  fs::remove(dir.Path("etc/systemd/system/a.service"));
  fs::create_symlink("/dev/null", dir.Path("etc/systemd/system/a.service"));
  auto [masked, read5, listed5] = step("masked");
  EXPECT_EQ(masked.at("a.service").ExecutablePath, "");

  fs::remove(dir.Path("etc/systemd/system/a.service"));
  auto [back, read6, listed6] = step("the mask removed");
  // With nothing left in /etc under that name, the file in /lib counts again and its user comes
  // back.
  EXPECT_EQ(back.at("a.service").LogOnAs, "a");
  fs::remove_all(dir.Path("lib/systemd/system/service.d"));
  auto [noDropIn, read7, listed7] = step("the drop-in folder removed");
  // Without the drop-in the units name no type at all, so simple is now the type derived from
  // their having an ExecStart.
  EXPECT_EQ(noDropIn.at("b.service").StartupType, "simple");
  EXPECT_EQ(noDropIn.at("c@x.service").StartupType, "simple");

  // Changes that leave the search path's folders as they were.
  dir.Write("lib/systemd/system/b.service.d/10-user.conf", "[Service]\nUser=bee\n");
  EXPECT_EQ(std::get<0>(step("a drop-in folder added")).at("b.service").LogOnAs, "bee");
  // The name 20-user.conf sorts behind 10-user.conf, so its user wins. The older drop-in is taken
  // from the memo, which is why one read and one listed folder are enough.
  dir.Write("lib/systemd/system/b.service.d/20-user.conf", "[Service]\nUser=bumble\n");
  auto [added, read8, listed8] = step("a drop-in added to its folder");
  EXPECT_EQ(added.at("b.service").LogOnAs, "bumble");
  EXPECT_EQ(read8, 1u);
  EXPECT_EQ(listed8, 1u);
  // The link's target is relative to the folder that holds the link. Three steps up from
  // etc/systemd/system is the scratch root, so it leads to opt/b.d, which does not exist until the
  // next change.
  fs::create_symlink("../../../opt/b.d", dir.Path("etc/systemd/system/b.service.d"));
  EXPECT_EQ(std::get<0>(step("a link to a folder not there yet")).at("b.service").LogOnAs,
            "bumble");
  // The memo has to notice that the link's target has appeared although the link itself is
  // unchanged. 30-user.conf then sorts behind the two drop-ins in /lib, so the user becomes wasp.
  dir.Write("opt/b.d/30-user.conf", "[Service]\nUser=wasp\n");
  EXPECT_EQ(std::get<0>(step("the linked folder made")).at("b.service").LogOnAs, "wasp");
  // An alias that leads out of the folders, its end moved to another file.
  dir.Write("opt/a1.service", "[Service]\nExecStart=/usr/bin/a1\n");
  dir.Write("opt/a2.service", "[Service]\nExecStart=/usr/bin/a2\n");
  // This makes a chain of two links: a.service in /etc leads to /opt/a.service, and that one leads
  // to /opt/a1.service.
  fs::create_symlink("/opt/a1.service", dir.Path("opt/a.service"));
  fs::create_symlink("/opt/a.service", dir.Path("etc/systemd/system/a.service"));
  EXPECT_EQ(std::get<0>(step("a link out")).at("a.service").ExecutablePath, "/usr/bin/a1");
  // Only the middle link is replaced. The link in /etc and both target files stay as they were, so
  // the memo has to follow the whole chain to see the change.
  fs::remove(dir.Path("opt/a.service"));
  fs::create_symlink("/opt/a2.service", dir.Path("opt/a.service"));
  EXPECT_EQ(std::get<0>(step("its end moved")).at("a.service").ExecutablePath, "/usr/bin/a2");
}

// A file changed in place within the file system's clock tick keeps every member of its
// identity; what was read of a file that fresh is not trusted and is read again. Once the
// kernel notes changes in its folder (from the memo's second call) a file is looked at
// again only after a note: the note of the write is what makes it be read again, on a
// clock that has long trusted the file and its folder too.
TEST(ServiceInventory, UnitFileMemoReadsChangedFilesAgain) {
  // With the clock ahead, the file counts as settled when it is first read; with the system clock
  // it counts as fresh. Both ways must lead to the changed content.
  for (const bool ahead : {false, true}) {
    // After one call the folders are not yet watched when the write happens, and after three they
    // are. The two counts thus cover both ways of noticing the change.
    for (const int callsBefore : {1, 3}) {
      SCOPED_TRACE(std::string(ahead ? "settled" : "fresh") + ", calls before the write " +
                   std::to_string(callsBefore));
      // The folder, the environment and the memo are made anew for every combination, so nothing
      // remembered in one can help another.
      ScratchDir dir;
      const std::string path =
          dir.Write("lib/systemd/system/a.service", "[Service]\nExecStart=/usr/bin/a\nUser=aaaa\n");
      auto env = std::make_shared<FakeEnv>();
      env->programs["systemctl"] = {"  a.service loaded active running A\n", nullptr};
      Settings s = WithFakeEnv(env);
      s.root = dir.Path();
      // The two branches give pointers to different kinds of clock, so the first is converted to
      // the common Clock pointer to give the choice a single type.
      s.clock = ahead
                    ? std::shared_ptr<Clock>(std::make_shared<AheadClock>(std::chrono::minutes(1)))
                    : SystemClock();
      UnitFileMemo memo;
      for (int i = 0; i < callsBefore; ++i) {
        EXPECT_EQ(SystemDServices(s, {}, &memo).value.at("a.service").LogOnAs, "aaaa");
      }
      {
        // Opening for both reading and writing keeps the file's content and identity, where
        // opening for writing alone would empty it first. The inner block closes the stream, so
        // the bytes have reached the file before the next inventory reads it.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // The offset is the length of everything before the user's name: 10 characters for the
        // section line, 21 for the command line and 5 for "User=", which makes 36.
        f.seekp(static_cast<std::streamoff>(
            std::string("[Service]\nExecStart=/usr/bin/a\nUser=").size()));
        // Four characters replace four, so the file keeps its size and a comparison of sizes
        // cannot reveal the change.
        f.write("bbbb", 4);
      }
      // The call is made twice because the first has to pick up the new content, and the second
      // has to keep it and not fall back to what was remembered before.
      EXPECT_EQ(SystemDServices(s, {}, &memo).value.at("a.service").LogOnAs, "bbbb");
      EXPECT_EQ(SystemDServices(s, {}, &memo).value.at("a.service").LogOnAs, "bbbb");
    }
  }
}

TEST(ServiceInventory, UnitSearchPathFiles) {
  ScratchDir dir;
  // The file b is written before a, yet a is expected first: within a folder the order follows the
  // names and not the time of writing. The files are empty because only their paths are collected
  // here.
  dir.Write("etc/systemd/system/b.service", "");
  dir.Write("etc/systemd/system/a.service", "");
  dir.Write("lib/systemd/system/a.service", "");
  dir.Write("usr/local/lib/systemd/system/l.service", "");
  dir.Write("run/systemd/transient/t.service", "");
  dir.Write("etc/systemd/system/notes.txt", "");
  dir.Mkdir("run/systemd/system/folder.service");  // a folder is never a unit file
  // A link to /dev/null has to be listed like a unit file, since it is what tells a reader of the
  // list that the unit is masked.
  fs::create_symlink("/dev/null", dir.Path("run/systemd/system/masked.service"));
  // none of these folders is searched
  dir.Write("etc/systemd/Z.service", "");
  // This folder lies inside a searched one, so its absence from the result shows that the search
  // does not go down into subfolders.
  dir.Write("etc/systemd/system/multi-user.target.wants/z.service", "");
  dir.Write("lib/systemd/user/u.service", "");
  dir.Write("var/lib/systemd/deb-systemd-helper-enabled/x.target.wants/v.service", "");
  dir.Write("snap/app/current/meta/s.service", "");

  Settings s = DefaultSettings();
  s.root = dir.Path();
  const std::string r = dir.Path();
  // The order is part of the check. It goes folder by folder from the highest priority down:
  // transient, /etc, /run, /usr/local/lib, /lib. Both copies of a.service appear, so the list does
  // not itself decide which one wins.
  const std::vector<std::string> want = {
      r + "/run/systemd/transient/t.service",        r + "/etc/systemd/system/a.service",
      r + "/etc/systemd/system/b.service",           r + "/run/systemd/system/masked.service",
      r + "/usr/local/lib/systemd/system/l.service", r + "/lib/systemd/system/a.service",
  };
  EXPECT_EQ(getSystemDServiceFiles(s), want);
}

TEST(ServiceInventory, CommandPrefixesAreNotPartOfThePath) {
  // The leading run of "-", "@", ":", "+" and "!" is removed, in whatever order and number, up to
  // the first other character. From "-!!/usr/bin/bar --x=-1" that takes three characters and
  // leaves the later dashes alone. The extra name after an "@" command stays, as "mysh" shows, and
  // a text made only of prefixes becomes empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/sbin/foo -d", "/usr/sbin/foo -d"},
      {"-/usr/sbin/foo -d", "/usr/sbin/foo -d"},
      {"@/bin/sh mysh -c x", "/bin/sh mysh -c x"},
      {":/bin/echo $X", "/bin/echo $X"},
      {"+/usr/bin/priv", "/usr/bin/priv"},
      {"!/usr/bin/nopriv", "/usr/bin/nopriv"},
      {"!!/usr/bin/bar", "/usr/bin/bar"},
      {"-!!/usr/bin/bar --x=-1", "/usr/bin/bar --x=-1"},
      {"-@:/usr/bin/all", "/usr/bin/all"},
      {"-", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutCommandPrefixes(in), want) << in;
}

TEST(ServiceRecord, JsonForm) {
  Service s = Svc("cron.service", "cron", "running", "/bin/a<b>&c", "simple");
  EXPECT_EQ(json::Marshal(s),
            R"({"serviceName":"cron.service","displayName":"cron",)"
            R"("executablePath":"/bin/a\u003cb\u003e\u0026c","startupType":"simple",)"
            R"("isNewService":false,"serviceStatus":"running","stopEnableAction":false,)"
            R"("delayedAutoStart":false,"win32ExitCode":0,"serviceSpecificExitCode":0,)"
            R"("winServiceType":0})");
  // A default record shows the rule for what is left out: empty strings disappear, while false and
  // 0 are still written.
  EXPECT_EQ(json::Marshal(Service{}),
            R"({"isNewService":false,"stopEnableAction":false,"delayedAutoStart":false,)"
            R"("win32ExitCode":0,"serviceSpecificExitCode":0,"winServiceType":0})");

  Service back;
  // Keys are matched without regard to case, so "SERVICENAME" and "logonas" fill Name and LogOnAs.
  // The key "unknown" is passed over without an error.
  ASSERT_EQ(
      json::Unmarshal(R"({"SERVICENAME":"x","logonas":"u","unknown":1,"winServiceType":7})", back),
      nullptr);
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.LogOnAs, "u");
  EXPECT_EQ(back.WinServiceType, 7u);
}

TEST(ServiceRecord, EqualityCoversEveryMember) {
  // Every value here differs from the one its change below puts in. If one were the same, that
  // change would leave the record equal and the test would fail.
  const Service base = Svc("a", "a", "running", "x", "simple", "u");
  // Each change touches one member only, so an equality that skips a member fails at that member's
  // entry. A member added to Service needs an entry here to be covered too.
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
    // Each round starts from a new copy of the base, so changes do not pile up and one difference
    // cannot hide that another was ignored.
    Service other = base;
    changes[i](other);
    EXPECT_FALSE(other == base) << "member " << i;
  }
}

}  // namespace
}  // namespace zendrels::events::service
