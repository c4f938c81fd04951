/*
 * Checks how commands are run, files read and directories counted through envImpl, Child and the
 * free functions beside them. The fixture puts a scratch directory first on PATH, so fake programs
 * written by Script are found by name. Commands are ended in several ways (own exit, signal,
 * time-out, stop token, destroyed handle), and the checks then look at the output, the error and
 * whether a process was left behind. Process and thread state is read from /proc, and changes that
 * happen in other processes or threads are polled with Eventually.
 */
#include "common/env/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/base/exception.h"
#include "common/base/io.h"
#include "support/eventually.h"
#include "support/qemu.h"

namespace zendrels {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

// A read error marks the test as failed but does not end it; the value that came with the error is
// still returned for the caller's comparison.
std::string ReadText(ReadCloser& r) {
  auto all = ReadAll(r);
  EXPECT_TRUE(all.ok()) << ErrorText(all.err);
  return all.value;
}

// True once no process of that id exists any more, not even as a zombie of ours.
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and only probes the id. A zombie still answers with success, so
  // ESRCH proves that the process was reaped as well as ended.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A process that is dead or a zombie waiting for some other parent.
bool EndedOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means that the process is gone altogether.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold blanks or a ')', so the last ')' is
  // the one that ends it. In "12 (sleep) S 1" it is at index 9 and the state letter two further
  // on, at 11. A line too short to hold a state counts as ended.
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z';
}

// A scratch directory with fake programs, put first on PATH for the test's children.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zr-env-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes an executable bash script that commands can call by its bare name, since dir_ leads
  // PATH. The unnamed stream closes at the end of its statement, so the script is complete and no
  // longer open for writing when it is run.
  void Script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path dir_;
  std::string old_path_;
  envImpl env_;
};

TEST_F(EnvTest, ExecuteBash) {
  struct Case {
    const char* name;
    std::string command;
    std::string want;
    std::string want_err;
    bool exit_status;  // ended by a non-zero exit status of its own
  };
  // A failing row expects no output even where the command printed some: "echo partial; exit 3"
  // yields an empty value and the error. The pipeline fails with 1 because that is the status of
  // grep, its last command. An end by signal is an error too, but not an exit status.
  const Case cases[] = {
      {"trims trailing line feed", "echo word", "word", "", false},
      {"trims white space both ends", "printf ' \\t a  b \\r\\n\\n'", "a  b", "", false},
      {"standard error is not output", "echo out; echo noise >&2", "out", "", false},
      {"standard input is empty", "cat; echo done", "done", "", false},
      {"pipeline without a match drops its output", "echo 0; printf 'x\\n' | grep nomatch", "",
       "exit status 1", true},
      {"non-zero exit", "echo partial; exit 3", "", "exit status 3", true},
      {"killed by a signal", "kill -TERM $$", "", "signal: terminated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env_.ExecuteBash(c.command);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(ErrorText(r.err), c.want_err);
    EXPECT_EQ(IsExitStatus(r.err), c.exit_status);
  }
}

TEST_F(EnvTest, GetCommandReaderPassesArgumentsUnchanged) {
  // Brackets around each argument make empty ones and inner blanks visible: the empty argument
  // prints as <>.
  Script("argdump", R"(for a in "$@"; do printf '<%s>' "$a"; done)");
  const std::vector<std::string> args = {
      "-W", "-f='${Package}\t${Version}\t${Maintainer}\n'", "two words", "", "$HOME", "*"};
  // The tabs and the line feed are single characters here, and the quotes belong to the argument:
  // 4 for -f=', 10 for ${Package}, 1, 10 for ${Version}, 1, 13 for ${Maintainer}, 1 and the
  // closing quote make 41.
  ASSERT_EQ(args[1].size(), 41u);
  auto r = env_.GetCommandReader("argdump", args);
  ASSERT_TRUE(r.ok()) << ErrorText(r.err);
  ASSERT_NE(r.value, nullptr);
  // $HOME and * come back as written, so no shell expanded them on the way.
  EXPECT_EQ(ReadText(*r.value),
            "<-W><-f='${Package}\t${Version}\t${Maintainer}\n'><two words><><$HOME><*>");
  EXPECT_EQ(r.value->Close(), nullptr);
}

TEST_F(EnvTest, GetCommandReaderFailures) {
  Script("partial", "printf 'some output\\n'; exit 4");
  auto failed = env_.GetCommandReader("partial", {});
  EXPECT_EQ(ErrorText(failed.err), "exit status 4");
  EXPECT_TRUE(IsExitStatus(failed.err));
  // Unlike ExecuteBash, a failing command still hands over a reader with what it printed before
  // the exit.
  ASSERT_NE(failed.value, nullptr);
  EXPECT_EQ(ReadText(*failed.value), "some output\n");

  // Stands after the exit status checks so that those still run under qemu; the skip leaves the
  // test at this point.
  if (zendrels::testing::UnderQemu()) {
    GTEST_SKIP() << "qemu-user runs posix_spawn's vfork as a fork, so a failed exec comes back "
                    "as exit status 127, not as the spawn's error";
  }
  auto missing = env_.GetCommandReader("zr-no-such-program", {"-qa"});
  EXPECT_EQ(ErrorText(missing.err),
            "exec: \"zr-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(IsExitStatus(missing.err)) << "it never ran";
  // Even a program that could not be started gives a reader, an empty one, so callers need no null
  // check on this path.
  ASSERT_NE(missing.value, nullptr);
  EXPECT_EQ(ReadText(*missing.value), "");
}

// The child sees /dev/null on 0 and 2 and none of the plugin's other descriptors, even
// one opened without close-on-exec.
TEST_F(EnvTest, ChildInheritsOnlyItsOutput) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately no O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // Both commands have to be started while leaky is open; closing it earlier would leave nothing
  // to inherit.
  auto std_fds = env_.GetCommandReader("readlink", {"/proc/self/fd/0", "/proc/self/fd/2"});
  // ls holds one descriptor of its own (3) for the listing; anything more was inherited.
  auto all_fds = env_.GetCommandReader("ls", {"/proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(std_fds.ok()) << ErrorText(std_fds.err);
  EXPECT_EQ(ReadText(*std_fds.value), "/dev/null\n/dev/null\n");
  ASSERT_TRUE(all_fds.ok()) << ErrorText(all_fds.err);
  // If leaky came through to the child, the listing would have a fifth line.
  EXPECT_EQ(ReadText(*all_fds.value), "0\n1\n2\n3\n");
}

TEST_F(EnvTest, CommandsRunConcurrently) {
  // Sized before the threads start: each thread writes its own element and the vector does not
  // move, so no lock is needed.
  std::vector<std::string> outputs(4);
  {
    // The end of this block joins the threads, which must happen before the outputs are read.
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // i is captured by copy, because the loop changes it while the threads run.
      tasks.emplace_back(
          [&, i] { outputs[i] = env_.ExecuteBash("echo " + std::to_string(i)).value; });
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i));
}

TEST_F(EnvTest, ChildTimeOutKillsWholeGroupAndReaps) {
  // The shell's background job keeps the output pipe open: only killing the group ends it.
  auto started = Child::Start("bash", {"-c", "sleep 1000 & echo $!; wait"});
  ASSERT_TRUE(started.ok()) << ErrorText(started.err);
  auto& child = *started.value;
  const pid_t pid = child.Pid();

  auto r = child.WaitFor(300ms);
  EXPECT_EQ(r.err, CommandTimedOutError());
  ASSERT_FALSE(r.value.empty()) << "output before the time-out is kept";
  // The shell's "echo $!" printed the id of its background job; stol stops at the line feed after
  // the digits.
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.value));
  EXPECT_TRUE(Gone(pid)) << "the child is reaped";
  // -1 means that there are no children at all. A living child would give 0, and an unreaped one
  // its own id.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours is left";
  // The job is a child of the shell, so this process cannot reap it. It may linger as a zombie for
  // whoever adopts it, and it dies in its own time, hence the polling.
  EXPECT_TRUE(Eventually([&] { return EndedOrZombie(grandchild); }));

  auto again = child.Wait();
  EXPECT_EQ(again.err, CommandTimedOutError()) << "a second wait repeats the result";
}

TEST_F(EnvTest, ChildStopAndKill) {
  {
    auto started = Child::Start("sleep", {"1000"});
    ASSERT_TRUE(started.ok());
    std::stop_source stop;
    // The stop may land before or during the wait; both have to end in the same error.
    std::jthread stopper([&] { stop.request_stop(); });
    auto r = started.value->Wait(stop.get_token());
    EXPECT_EQ(r.err, CommandStoppedError());
    EXPECT_TRUE(Gone(started.value->Pid()));
  }
  {
    auto started = Child::Start("sleep", {"1000"});
    ASSERT_TRUE(started.ok());
    // Kill comes from another thread while this one waits. The result is the plain signal error,
    // which tells it apart from a stop or a time-out.
    std::jthread killer([&] { started.value->Kill(); });
    auto r = started.value->Wait();
    EXPECT_EQ(ErrorText(r.err), "signal: killed");
    EXPECT_TRUE(Gone(started.value->Pid()));
  }
  {
    auto started = Child::Start("sleep", {"1000"});
    ASSERT_TRUE(started.ok());
    // Kept aside, because the handle is gone after the reset.
    const pid_t pid = started.value->Pid();
    started.value.reset();
    EXPECT_TRUE(Gone(pid)) << "destroying the handle kills and reaps";
  }
}

// Both command operations end at the caller's token or at their time-out, killing the
// whole group of the command (here a shell and the job it started) and reaping it.
TEST_F(EnvTest, CommandsEndAtTokenOrTimeOut) {
  struct Case {
    const char* name;
    bool bash;
    bool stop;  // else time out
  };
  const Case cases[] = {{"bash, stopped", true, true},
                        {"bash, timed out", true, false},
                        {"reader, stopped", false, true},
                        {"reader, timed out", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = (dir_ / "grandchild").string();
    // A file left by the previous round would make the stopper fire before the new shell has
    // started its job, and would offer an old id to the check at the end.
    fs::remove(pid_file);
    // The shell stores the id of its job and then waits, so a filled file shows that both
    // processes of the group exist.
    Script("hang", "sleep 1000 & echo $! > '" + pid_file + "'; wait");
    std::stop_source stop;
    std::jthread stopper;
    if (c.stop) {
      stopper = std::jthread([&] {
        // Stopping only after the file is filled makes sure that there is a grandchild to kill.
        Eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; });
        stop.request_stop();
      });
    }
    // Stopped ones have no time-out at all: only the token ends them.
    const auto timeout = c.stop ? kNoCommandTimeout : std::chrono::steady_clock::duration(300ms);
    Err err = c.bash ? env_.ExecuteBash("hang", stop.get_token(), timeout).err
                     : env_.GetCommandReader("hang", {}, stop.get_token(), timeout).err;
    EXPECT_EQ(err, c.stop ? CommandStoppedError() : CommandTimedOutError()) << ErrorText(err);
    EXPECT_FALSE(IsExitStatus(err));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours is left";
    ASSERT_TRUE(Eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    EXPECT_TRUE(Eventually([&] { return EndedOrZombie(grandchild); }));
  }
}

// Each entry in /proc/self/task is one thread of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A read that blocks (a FIFO nobody writes) is given up at the token; later reads wait
// behind it, each ending at its own token, so one thread at most stays behind; a writer
// finally releases it and reads work again.
TEST_F(EnvTest, StoppableReadOfABlockingFile) {
  // Opening a FIFO for reading blocks until some writer opens it, which gives a read that cannot
  // finish by itself.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sanitizer run-time starts a helper thread of its own with the first thread; let it
  // do so before counting.
  std::jthread([] {}).join();
  const int before = ThreadCount();
  for (int i = 0; i < 3; ++i) {
    std::stop_source stop;
    std::jthread stopper([&, i] {
      // The first read starts the reader thread; later ones wait behind it.
      if (i == 0) Eventually([&] { return ThreadCount() > before; });
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = ReadFileStoppable(fifo, stop.get_token());
    EXPECT_EQ(r.err, ReadStoppedError());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // The stoppers were joined at the end of their rounds, so what is left above the first count is
  // the reader thread stuck on the FIFO. Three given-up reads may add one thread, not three.
  EXPECT_LE(ThreadCount(), before + 1);

  // The abandoned read takes what a writer gives it and the reader is free again.
  {
    int w = -1;
    ASSERT_TRUE(Eventually([&] {
      w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader holds it
      return w >= 0;
    }));
    ASSERT_EQ(::write(w, "late", 4), 4);
    ::close(w);
  }
  const std::string plain = (dir_ / "plain").string();
  std::ofstream(plain) << "content";
  // An empty token can never fire, so this read returns only if the reader thread really is free
  // again.
  auto ok = ReadFileStoppable(plain, {});
  ASSERT_TRUE(ok.ok()) << ErrorText(ok.err);
  EXPECT_EQ(ok.value, "content");
  auto missing = ReadFileStoppable((dir_ / "none").string(), {});
  EXPECT_FALSE(missing.ok());
}

TEST_F(EnvTest, ChildFinishesBeforeDeadline) {
  auto started = Child::Start("bash", {"-c", "printf done; exit 2"});
  ASSERT_TRUE(started.ok());
  // The hour is far beyond what the command needs: the wait ends with the child. The output is
  // kept beside the non-zero status here, where ExecuteBash drops it.
  auto r = started.value->WaitFor(1h);
  EXPECT_EQ(r.value, "done");
  EXPECT_EQ(ErrorText(r.err), "exit status 2");
}

TEST_F(EnvTest, GetDirectoryFileCount) {
  // a holds sub, file and link, so it counts 3, and deep below sub is left out. a/sub counts 1 for
  // deep, b counts 1 for only, and b/sub does not exist.
  const fs::path base = dir_ / "tree";
  fs::create_directories(base / "a" / "sub" / "deep");
  std::ofstream(base / "a" / "file");
  fs::create_symlink("file", base / "a" / "link");
  fs::create_directories(base / "b");
  std::ofstream(base / "b" / "only");
  std::ofstream(base / "plain");
  const std::string b = base.string();

  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::vector<std::string>> lists;
    std::string want;
  };
  // With lists, line i takes element i of every list, for the path and again as words after it:
  // {a, b} and {sub, sub} give "a/sub a sub 1" and "b/sub b sub 0", not all four combinations. The
  // last row's {{}} is one empty list, which gives no lines, whereas no lists at all gives one
  // line for the pattern itself.
  const Case cases[] = {
      {"no lists counts every kind, not recursively", b + "/a", {}, b + "/a 3\n"},
      {"missing directory counts 0", b + "/missing", {}, b + "/missing 0\n"},
      {"a file counts 0", b + "/plain", {}, b + "/plain 0\n"},
      {"no lists leaves placeholders alone", b + "/%s", {}, b + "/%s 0\n"},
      {"one list",
       b + "/%s",
       {{"a", "b", "missing"}},
       b + "/a a 3\n" + b + "/b b 1\n" + b + "/missing missing 0\n"},
      {"two lists in list order",
       b + "/%s/%s",
       {{"a", "b"}, {"sub", "sub"}},
       b + "/a/sub a sub 1\n" + b + "/b/sub b sub 0\n"},
      {"empty lists give no lines", b + "/%s", {{}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env_.GetDirectoryFileCount(c.pattern, c.lists);
    // A missing directory or a plain file shows up as a count of 0, not as an error.
    EXPECT_EQ(r.err, nullptr);
    ASSERT_NE(r.value, nullptr);
    EXPECT_EQ(ReadText(*r.value), c.want);
    EXPECT_EQ(r.value->Close(), nullptr);
  }
}

TEST_F(EnvTest, GetFileReader) {
  const fs::path file = dir_ / "unit.service";
  std::ofstream(file) << "[Unit]\nDescription=x\n";
  auto r = env_.GetFileReader(file.string());
  ASSERT_TRUE(r.ok()) << ErrorText(r.err);
  EXPECT_EQ(ReadText(*r.value), "[Unit]\nDescription=x\n");
  EXPECT_EQ(r.value->Close(), nullptr);

  auto missing = env_.GetFileReader((dir_ / "missing").string());
  EXPECT_FALSE(missing.ok());
}

TEST(ExeDirTest, AbsoluteCleanedDirectory) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string arg0;
    std::string want;
  };
  // A relative argument is taken from the working directory, then cleaned, and its last part
  // dropped: in "bin/../lib/./x//zendrels" the bin and .. cancel out, the dot and the double slash
  // vanish, and lib/x remains. A program directly in the root keeps "/" rather than an empty
  // string.
  const Case cases[] = {
      {"./bin/zendrels", cwd + "/bin"},
      {"bin/../lib/./x//zendrels", cwd + "/lib/x"},
      {"zendrels", cwd},
      {"/opt/plugin/../zendrels/bin/zendrels", "/opt/zendrels/bin"},
      {"/zendrels", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg0);
    auto r = ExeDirFor(c.arg0);
    EXPECT_TRUE(r.ok()) << ErrorText(r.err);
    EXPECT_EQ(r.value, c.want);
  }

  // Without an argument there is nothing to derive a directory from: the value is empty, and the
  // error is an Exception with a code and an inner cause.
  auto none = ExeDirFor("");
  EXPECT_EQ(none.value, "");
  auto ex = std::dynamic_pointer_cast<const Exception>(none.err);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->GetErrorCode(), "EnvUnableToGetExeDirectory");
  EXPECT_NE(ex->GetInnerError(), nullptr);
}

TEST(ExeDirTest, GetExeDirHoldsThisProgram) {
  auto r = NewEnv()->GetExeDir();
  ASSERT_TRUE(r.ok()) << ErrorText(r.err);
  ASSERT_FALSE(r.value.empty());
  EXPECT_EQ(r.value.front(), '/');
  // Both sides are resolved because /proc/self/exe names the real file, while GetExeDir may have
  // come through a symbolic link.
  EXPECT_EQ(fs::canonical(r.value), fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace zendrels
