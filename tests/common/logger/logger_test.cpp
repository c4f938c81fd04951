/*
 * Checks the logger from the text of a line up to the registry that hands loggers out. Most tests
 * create a logger under a fresh name, swap its writer for one that records each write, log through
 * it and compare what arrived. Tests of destinations use real files in a scratch folder instead.
 * Loggers stay registered under their names while the program runs, so tests must not share a
 * name. Several checks compare the source field with __LINE__, so a log call and the line that
 * computes its number have to stay next to each other.
 */
#include "common/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/identity.h"
#include "support/files.h"

namespace zendrels {

// A value whose formatting is observable, to tell whether a call formatted at all.
struct Probe {
  // May be empty; the formatter then only adds its text.
  std::function<void()> on_format;
};
template <>
struct Formatter<Probe> {
  // The hook runs before the text is added, so a hook that logs has finished its own line by then,
  // and one that throws adds nothing here.
  static void Format(std::string& out, const Probe& p, const FormatSpec&) {
    if (p.on_format) p.on_format();
    out += "probe";
  }
};

namespace logger {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using ::testing::HasSubstr;

// Keeps each Write call as an entry of its own, so a count of entries also shows that a line
// arrived in one piece. The mutex covers writes and reads from different threads.
class CaptureWriter : public Writer {
 public:
  Err Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    // Stored as a string, since the view need not outlive the call.
    writes_.emplace_back(data);
    return nullptr;
  }
  // Returns a copy made under the lock, so the caller can walk it while more lines come in.
  std::vector<std::string> writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Drops the data and counts the closes, to show who closes a writer and who leaves it alone.
class ClosableCapture : public WriteCloser {
 public:
  Err Write(std::string_view) override { return nullptr; }
  Err Close() override {
    ++closes;
    return nullptr;
  }
  int closes = 0;
};

// Creating a logger under a name already taken is an error, so each one needs a new name. One
// counter serves all stems: "capture-1" may be followed by "lost-2".
std::string UniqueName(std::string_view stem) {
  static std::atomic<int> n{0};
  return std::string(stem) + "-" + std::to_string(++n);
}

struct Captured {
  LogPtr log;
  std::shared_ptr<CaptureWriter> out;
};

// A fresh registered logger at `level` whose lines land in a capture.
Captured NewCaptured(const LogLevel& level) {
  Config c;
  c.Name = UniqueName("capture");
  c.ServiceName = "SVC";
  c.LogLevel = level;
  // Discarding until SetWriter puts the capture in place keeps this logger away from files.
  c.Destination = DestinationDiscard();
  auto r = Create(c);
  // ASSERT_TRUE returns without a value and so would not compile in a function that returns one.
  EXPECT_TRUE(r.ok()) << ErrorText(r.err);
  auto out = std::make_shared<CaptureWriter>();
  r.value->SetWriter(out);
  return {r.value, out};
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's inside the string's own buffer, so tmpl holds the final name
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zr-logger-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

using zendrels::testing::Slurp;

// ---------------------------------------------------------------------------------------
// Line layout

TEST(LoggerLine, LayoutThroughGet) {
  LogPtr log = Get();
  ASSERT_NE(log, nullptr);
  auto out = std::make_shared<CaptureWriter>();
  log->SetWriter(out);

  // The line's stamp is cut to microseconds, so the lower bound has to be cut as well. A call in
  // the same microsecond as an uncut bound, say at .1234567, prints .123456 and would look earlier
  // than the bound.
  const auto before = chr::floor<chr::microseconds>(chr::system_clock::now());
  // The log call has to stay on the very next line; anything put between the two makes the
  // expected number wrong.
  const int line = __LINE__ + 1;
  log->Info("zendrel-plugin", "hello %s %d", "world", 42);
  const auto after = chr::system_clock::now();

  const auto writes = out->writes();
  ASSERT_EQ(writes.size(), 1u);
  // Date, time with six decimals, host, service name, tag, source and level come in this order,
  // followed by the message and one line feed.
  const std::regex re(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}) (\S+) (\S+) zendrel-plugin )"
      R"(logger_test\.cpp:([1-9]\d*): INFO   hello world 42\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(writes[0], m, re)) << writes[0];
  EXPECT_EQ(m[8], Hostname("-"));
  EXPECT_EQ(m[9], ProcessName());
  EXPECT_EQ(std::stoi(m[10]), line);

  // The stamp is UTC with the microseconds truncated.
  const chr::year_month_day ymd{chr::year(std::stoi(m[1])), chr::month(std::stoul(m[2])),
                                chr::day(std::stoul(m[3]))};
  // Rebuilt as UTC and compared with the clock readings around the call; a stamp in local time
  // would fall outside them wherever the zone differs from UTC.
  const auto stamp = chr::sys_days(ymd) + chr::hours(std::stoi(m[4])) +
                     chr::minutes(std::stoi(m[5])) + chr::seconds(std::stoi(m[6])) +
                     chr::microseconds(std::stoi(m[7]));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(LoggerLine, LevelWordsMessagesAndLineEnds) {
  struct Case {
    const char* what;
    std::function<void(Log&)> call;
    // The level word is padded to seven characters: TRACE is followed by two blanks, INFO by
    // three.
    std::string tail;  // everything after the source field's blank
  };
  // Category and message are joined by a blank into one format that uses up the arguments in
  // order: "cat %d" and "x %s" with 7 and "y" give "cat 7 x y". A message that already ends in a
  // line feed gets no second one, and an empty message still makes a line.
  const std::vector<Case> cases = {
      {"trace", [](Log& l) { l.Trace("t", "m %d", 1); }, "TRACE  m 1\n"},
      {"debug", [](Log& l) { l.Debug("t", "m %d", 1); }, "DEBUG  m 1\n"},
      {"info", [](Log& l) { l.Info("t", "m %d", 1); }, "INFO   m 1\n"},
      {"warn", [](Log& l) { l.Warn("t", "m %d", 1); }, "WARN   m 1\n"},
      {"error joins category",
       [](Log& l) {
         l.Error("t", "Unable to fetch Data", "WMI query %s failed. Err : %v", "select *",
                 MakeError("boom"));
       },
       "ERROR  Unable to fetch Data WMI query select * failed. Err : boom\n"},
      {"category is part of the format", [](Log& l) { l.Fatal("t", "cat %d", "x %s", 7, "y"); },
       "FATAL  cat 7 x y\n"},
      {"with-level variants", [](Log& l) { l.WarnWithLevel("t", 3, "m"); }, "WARN   m\n"},
      {"error with depth", [](Log& l) { l.ErrorWithLevel("t", -2, "Pipe Error", "m"); },
       "ERROR  Pipe Error m\n"},
      {"trailing line feed kept single", [](Log& l) { l.Info("t", "ends\n"); }, "INFO   ends\n"},
      {"empty message", [](Log& l) { l.Info("t", ""); }, "INFO   \n"},
      {"only a line feed", [](Log& l) { l.Debug("t", "\n"); }, "DEBUG  \n"},
      {"inner line feeds stay", [](Log& l) { l.Info("t", "a\nb"); }, "INFO   a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new logger for each row, so its capture holds nothing but that row's line.
    auto [log, out] = NewCaptured(LevelTrace());
    const int line = __LINE__ + 1;
    c.call(*log);
    const auto writes = out->writes();
    ASSERT_EQ(writes.size(), 1u);
    // Case lambdas are defined above; the source field names the line of the log call.
    const std::regex re(R"(^\S+ \S+ \S+ SVC t logger_test\.cpp:(\d+): )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(writes[0], m, re)) << writes[0];
    // The calls stand in the table above the loop, so their line numbers are smaller than this
    // one's.
    EXPECT_LT(std::stoi(m[1]), line);
    // Cutting off the matched prefix leaves the level word, its padding and the message.
    EXPECT_EQ(writes[0].substr(static_cast<std::size_t>(m.length(0))), c.tail);
  }
}

TEST(LoggerLine, SourceFieldIsTheCallSite) {
  auto [log, out] = NewCaptured(LevelTrace());
  // Keep this directly above the call whose line number it computes.
  const int line = __LINE__ + 1;
  log->InfoWithLevel("t", 5, "m");
  log->Info("t", FmtLoc("m", std::source_location{}));
  log->Info("", "m");
  const auto w = out->writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_THAT(w[0], HasSubstr(" t logger_test.cpp:" + std::to_string(line) + ": INFO   m\n"));
  EXPECT_THAT(w[1], HasSubstr(" t ????:0: INFO   m\n"));
  EXPECT_THAT(w[2], HasSubstr(" SVC  logger_test.cpp:"));  // an empty tag leaves two blanks
}

// ---------------------------------------------------------------------------------------
// Levels

TEST(LoggerLevel, ThresholdLetsThroughOnlyLowerOrders) {
  // The last entry is a level that was not set at all; it has to behave as INFO.
  const std::vector<LogLevel> levels = {LevelOff(),  LevelFatal(), LevelError(), LevelWarn(),
                                        LevelInfo(), LevelDebug(), LevelTrace(), LogLevel{}};
  for (const auto& level : levels) {
    SCOPED_TRACE(level.value.empty() ? std::string("unset") : level.value);
    auto [log, out] = NewCaptured(level);
    // A line passes when its order is not above this number, so a larger threshold lets more
    // through.
    const int effective = level.name.empty() ? Log::kInfo : level.order;
    EXPECT_EQ(log->LogLevel(), level.name.empty() ? LevelInfo() : level);

    log->Fatal("t", "c", "m");
    log->FatalWithLevel("t", 1, "c", "m");
    log->Error("t", "c", "m");
    log->Warn("t", "m");
    log->Info("t", "m");
    log->Debug("t", "m");
    log->Trace("t", "m");
    log->TraceWithLevel("t", 1, "m");

    // Built from the same sequence as the calls above. At WARN this gives FATAL, FATAL, ERROR,
    // WARN; at OFF it stays empty, so even FATAL is held back.
    std::vector<std::string> want;
    for (const auto& [order, word] :
         std::vector<std::pair<int, std::string>>{{Log::kFatal, "FATAL"},
                                                  {Log::kFatal, "FATAL"},
                                                  {Log::kError, "ERROR"},
                                                  {Log::kWarn, "WARN"},
                                                  {Log::kInfo, "INFO"},
                                                  {Log::kDebug, "DEBUG"},
                                                  {Log::kTrace, "TRACE"},
                                                  {Log::kTrace, "TRACE"}}) {
      if (order <= effective) want.push_back(word);
    }
    std::vector<std::string> got;
    for (const auto& w : out->writes()) {
      std::smatch m;
      // The blank after the second colon picks the source field: in a time such as 10:20:30 a
      // digit follows there.
      ASSERT_TRUE(std::regex_search(w, m, std::regex(R"(:\d+: (\w+) +)"))) << w;
      got.push_back(m[1]);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(LoggerLevel, ArgumentsAreFormattedOnlyAboveTheThreshold) {
  auto [log, out] = NewCaptured(LevelInfo());
  int formatted = 0;
  // The hook counts how often the argument is formatted, which makes work on a dropped line
  // visible.
  Probe p{[&] { ++formatted; }};
  log->Debug("t", "%v", p);
  log->Trace("t", "%v", p);
  EXPECT_EQ(formatted, 0);
  log->Info("t", "%v", p);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(out->writes().size(), 1u);
}

TEST(LoggerLevel, ParseLogLevel) {
  // The token has to be a word in double quotes. Blanks around the quotes and the case of the
  // letters do not matter, but blanks inside the quotes do. Whatever is not a known quoted word,
  // such as warn without quotes, 40 or null, gives INFO.
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {"\"WARN\"", LevelWarn()},    {" \"wArN\" ", LevelWarn()}, {"\n\t\"warn\"\r\n", LevelWarn()},
      {"\" warn\"", LevelInfo()},   {"\"warn \"", LevelInfo()},  {"warn", LevelInfo()},
      {"\"verbose\"", LevelInfo()}, {"", LevelInfo()},           {"40", LevelInfo()},
      {"null", LevelInfo()},        {"\"off\"", LevelOff()},     {"\"Fatal\"", LevelFatal()},
      {"\"error\"", LevelError()},  {"\"DEBUG\"", LevelDebug()}, {"\"trace\"", LevelTrace()},
  };
  for (const auto& [token, want] : cases) {
    EXPECT_EQ(ParseLogLevel(token), want) << "token: [" << token << "]";
  }
  EXPECT_EQ(ParseDestination(" \"stdout\" "), DestinationStdout());
  EXPECT_EQ(ParseDestination("\"Discard\""), DestinationDiscard());
  EXPECT_EQ(ParseDestination("\"STDERR\""), DestinationStderr());
  // An unknown word or a number falls back to the file, as an unknown level falls back to INFO.
  EXPECT_EQ(ParseDestination("\"nowhere\""), DestinationFile());
  EXPECT_EQ(ParseDestination("3"), DestinationFile());
}

TEST(LoggerLevel, FormatsAsTheBareWord) {
  // %q puts the word in quotes, and a level that was not set prints as nothing, so the text ends
  // at the last bar.
  EXPECT_EQ(Sprintf("%v|%s|%q|%v", LevelWarn(), DestinationStdout(), LevelInfo(), LogLevel{}),
            "WARN|STDOUT|\"INFO\"|");
}

// ---------------------------------------------------------------------------------------
// Robustness

TEST(LoggerRobustness, FormattingThatLogsOrThrows) {
  auto [log, out] = NewCaptured(LevelInfo());
  Log& l = *log;
  // An argument whose formatting logs through the same logger neither deadlocks nor
  // disturbs the outer line.
  Probe nested{[&l] { l.Info("inner", "nested %d", 1); }};
  l.Info("outer", "x %v y", nested);
  // The exception comes out of the formatting itself; the logger has to swallow it and drop the
  // line.
  Probe throwing{[] { throw std::bad_alloc(); }};
  EXPECT_NO_THROW(l.Warn("t", "%v", throwing));
  l.Info("t", "after");

  const auto w = out->writes();
  // Four log calls leave three writes, since the throwing one is lost. The inner line comes first,
  // because the outer one is written only after its arguments have been formatted.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_THAT(w[0], HasSubstr(" inner logger_test.cpp:"));
  EXPECT_THAT(w[0], ::testing::EndsWith("INFO   nested 1\n"));
  EXPECT_THAT(w[1], ::testing::EndsWith("INFO   x probe y\n"));
  EXPECT_THAT(w[2], ::testing::EndsWith("INFO   after\n"));
}

TEST(LoggerRobustness, SetWriterNeverClosesTheGivenWriter) {
  auto [log, out] = NewCaptured(LevelInfo());
  auto first = std::make_shared<ClosableCapture>();
  auto second = std::make_shared<ClosableCapture>();
  log->SetWriter(first);
  log->SetWriter(second);
  // Closing through the logger's own writer reports success but is not passed on to second:
  // whoever gave a writer to SetWriter stays in charge of closing it.
  EXPECT_EQ(log->GetWriter()->Close(), nullptr);
  log->SetWriter(nullptr);  // falls back to discarding
  log->Info("t", "m");
  EXPECT_EQ(first->closes, 0);
  EXPECT_EQ(second->closes, 0);
}

class FailingWriter : public Writer {
 public:
  Err Write(std::string_view) override { return MakeError("disk on fire"); }
};

// Sends the reports about lost lines, which are shared by the whole program, into a capture and
// puts their clock under the test's control.
class LostLines : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // The clock reads now_, so a test moves time by adding to it and never has to sleep.
    SetLostLineReport(report_, [this] { return now_; });
  }
  void TearDown() override {
    // The clock given in SetUp holds a pointer to this fixture, so the report is reset while the
    // fixture still exists.
    SetLostLineReport(nullptr);
    TempDir::TearDown();
  }
  // The counts of the reports so far, in order.
  std::vector<int> Reported() const {
    std::vector<int> counts;
    const std::regex line(
        R"(^zendrels logger: (\d+) line\(s\) could not be written since the last report \(.+\)\n$)");
    for (const auto& w : report_->writes()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(w, m, line)) << w;
      // After a failed match there is no group to convert, and stoi would throw on the empty text.
      if (!m.empty()) counts.push_back(std::stoi(m[1].str()));
    }
    return counts;
  }

  std::shared_ptr<CaptureWriter> report_ = std::make_shared<CaptureWriter>();
  chr::steady_clock::time_point now_ = chr::steady_clock::time_point(chr::hours(1));
};

// Whatever the reason a line is lost, it is counted, the caller never sees it, and the
// count reaches standard error at most once a second.
TEST_F(LostLines, EveryKindIsCountedAndReportedOncePerSecond) {
  Config c;
  c.Name = UniqueName("lost");
  c.MaxSize = 1;
  c.FileName = Path("app.log");
  auto file = Create(c);
  ASSERT_TRUE(file.ok());
  // A plain file where the path needs a folder makes the open fail. Create still succeeds, because
  // the log file is opened by the first line and not before.
  std::ofstream(Path("plain")) << "a file, not a folder";
  c.Name = UniqueName("lost");
  c.FileName = Path("plain/app.log");
  auto unopenable = Create(c);
  ASSERT_TRUE(unopenable.ok());
  auto [failing, unused] = NewCaptured(LevelInfo());
  failing->SetWriter(std::make_shared<FailingWriter>());

  // The total runs on for the whole program, so only the difference counts. The name is qualified
  // because inside the fixture the bare word means the class.
  const std::uint64_t before = logger::LostLines();
  // 2 << 20 is 2,097,152 characters, more than the file may hold with MaxSize at 1.
  const std::string overLong(2 << 20, 'x');
  EXPECT_NO_THROW(file.value->Info("t", "%s", overLong));  // longer than the file's limit
  EXPECT_NO_THROW(unopenable.value->Info("t", "cannot be opened"));
  for (int i = 0; i < 10; ++i) EXPECT_NO_THROW(failing->Error("t", "Cat", "write fails %d", i));
  // One line that is too long, one whose file cannot be opened and ten failed writes make 12.
  EXPECT_EQ(logger::LostLines() - before, 12u);
  // The first loss is told at once; the rest wait for their second.
  EXPECT_EQ(Reported(), std::vector<int>{1});

  // The first report took 1 of the 12 and left 11 waiting. At 999 ms the next loss is still held
  // back, which makes 12, and one millisecond later the second is full.
  now_ += chr::milliseconds(999);
  failing->Info("t", "still failing");
  EXPECT_EQ(Reported(), std::vector<int>{1});
  now_ += chr::milliseconds(1);
  file.value->Info("t", "a line that is written");  // carries the held count out
  EXPECT_EQ(Reported(), (std::vector<int>{1, 12}));
  EXPECT_THAT(Slurp(Path("app.log")), ::testing::EndsWith("a line that is written\n"));
  EXPECT_THAT(report_->writes().back(), HasSubstr("disk on fire"));
}

// ---------------------------------------------------------------------------------------
// Configuration defaults

TEST(LoggerConfig, DefaultsReplaceUnsetAndNonPositiveValues) {
  // Zero and negative numbers both count as not set, so there is no way to ask for a limit of 0.
  for (std::int64_t unset : {0, -1}) {
    Config c;
    c.MaxSize = c.MaxAge = c.MaxBackups = unset;
    c.CallDepth = static_cast<int>(unset);
    EXPECT_EQ(c.name(), ProcessName());
    EXPECT_EQ(c.maxSize(), 20);
    EXPECT_EQ(c.maxAge(), 30);
    EXPECT_EQ(c.maxBackups(), 5);
    EXPECT_EQ(c.serviceName(), ProcessName());
    EXPECT_EQ(c.filler(), "-");
    EXPECT_EQ(c.logLevel(), LevelInfo());
    EXPECT_EQ(c.calldepth(), 4);
  }
  // The values go by position, so the order of Config's members matters. 1, 2 and 3 differ so that
  // two accessors mixed up with each other would show.
  Config c{"n", "/x/y.log", 1, 2, 3, "S", "F", LevelDebug(), DestinationStdout(), 1};
  EXPECT_EQ(c.name(), "n");
  EXPECT_EQ(c.fileName(), "/x/y.log");
  EXPECT_EQ(c.maxSize(), 1);
  EXPECT_EQ(c.maxAge(), 2);
  EXPECT_EQ(c.maxBackups(), 3);
  EXPECT_EQ(c.serviceName(), "S");
  EXPECT_EQ(c.filler(), "F");
  EXPECT_EQ(c.logLevel(), LevelDebug());
  EXPECT_EQ(c.calldepth(), 1);
}

TEST(LoggerConfig, DefaultFileName) {
  struct Case {
    std::string process, dir, name, want;
  };
  // The name is the process, a dash and the logger's name without its blanks: "my service" for
  // agent gives agent-myservice.log. A logger named like the process gets no suffix, the folder
  // "/" does not lead to a double slash, and "." adds no folder at all.
  for (const auto& c : std::vector<Case>{
           {"agent", "/opt/agent", "my service", "/opt/agent/agent-myservice.log"},
           {"agent", "/opt/agent", "agent", "/opt/agent/agent.log"},
           {"agent", "/", "a b c", "/agent-abc.log"},
           {"agent", ".", "agent", "agent.log"},
           {"agent", "bin", " x ", "bin/agent-x.log"},
       }) {
    EXPECT_EQ(DefaultFileName(c.process, c.dir, c.name), c.want) << c.name;
  }

  // The accessor applies the rule with this process's identity.
  const std::string dir = InvocationPath() == "." ? "" : InvocationPath() + "/";
  Config named;
  named.Name = "my service";
  EXPECT_EQ(named.fileName(), dir + ProcessName() + "-myservice.log");
  // With no name set, the logger's name defaults to the process name, so the suffix falls away.
  EXPECT_EQ(Config{}.fileName(), dir + ProcessName() + ".log");
}

// ---------------------------------------------------------------------------------------
// Registry

class LoggerRegistry : public TempDir {};

TEST_F(LoggerRegistry, CreateTwiceKeepsTheFirst) {
  Config first;
  first.Name = UniqueName("dup");
  first.FileName = Path("first.log");
  first.LogLevel = LevelWarn();
  auto r1 = Create(first);
  ASSERT_TRUE(r1.ok()) << ErrorText(r1.err);

  Config second = first;
  second.FileName = Path("second.log");
  second.LogLevel = LevelDebug();
  auto r2 = Create(second);
  // The second Create reports an error and still returns the logger that holds the name, untouched
  // by the new settings.
  EXPECT_EQ(r2.value, r1.value);
  EXPECT_EQ(ErrorText(r2.err), "LoggerAlreadyInitialized for name :: " + first.Name +
                                   " and File :: " + second.FileName);

  EXPECT_EQ(r1.value->LogLevel(), LevelWarn());
  r1.value->Debug("t", "dropped");
  r1.value->Warn("t", "kept");
  EXPECT_THAT(Slurp(first.FileName), ::testing::EndsWith("WARN   kept\n"));
  // The refused configuration leaves no trace on disk either.
  EXPECT_FALSE(fs::exists(second.FileName));
  EXPECT_EQ(GetViaName(first.Name), r1.value);
}

TEST_F(LoggerRegistry, UpdateCreatesOrReconfigures) {
  Config c;
  c.Name = UniqueName("upd");
  c.FileName = Path("a.log");
  // The name is new, so Update acts as Create here.
  auto created = Update(c);
  ASSERT_TRUE(created.ok()) << ErrorText(created.err);
  EXPECT_EQ(GetViaName(c.Name), created.value);
  created.value->Debug("t", "dropped");
  created.value->Info("t", "one");

  c.FileName = Path("b.log");
  c.LogLevel = LevelDebug();
  auto updated = Update(c);
  ASSERT_TRUE(updated.ok()) << ErrorText(updated.err);
  // The same object is reconfigured, so pointers handed out earlier follow the new file and level.
  EXPECT_EQ(updated.value, created.value);
  EXPECT_EQ(updated.value->LogLevel(), LevelDebug());
  updated.value->Debug("t", "two");

  const std::string a = Slurp(Path("a.log")), b = Slurp(Path("b.log"));
  // One line in each file: the first Debug was dropped at the default INFO, and nothing after the
  // update went to the old file.
  EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 1);
  EXPECT_THAT(a, ::testing::EndsWith("INFO   one\n"));
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 1);
  EXPECT_THAT(b, ::testing::EndsWith("DEBUG  two\n"));

  // OFF silences everything, FATAL included.
  c.LogLevel = LevelOff();
  ASSERT_TRUE(Update(c).ok());
  updated.value->Fatal("t", "c", "never");
  // The file still holds exactly what it held before the FATAL line.
  EXPECT_EQ(Slurp(Path("b.log")), b);
}

TEST_F(LoggerRegistry, UnknownDestinationWritesToTheFile) {
  Config c;
  c.Name = UniqueName("dest");
  // The folder logs does not exist yet; the first line has to create it together with the file.
  c.FileName = Path("logs/d.log");
  c.Destination = Destination{9, "\"X\""};
  auto r = Create(c);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::exists(c.FileName));  // opened by the first line, not before
  r.value->Info("t", "to file");
  EXPECT_THAT(Slurp(c.FileName), ::testing::EndsWith("INFO   to file\n"));
  // This is mode 0644: the owner may write, everybody may read.
  EXPECT_EQ(fs::status(c.FileName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST(LoggerRegistryLookup, StandardOutputDestination) {
  Config c;
  c.Name = UniqueName("stdout");
  c.Destination = DestinationStdout();
  auto r = Create(c);
  ASSERT_TRUE(r.ok());
  ::testing::internal::CaptureStdout();
  r.value->Warn("t", "on stdout");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::EndsWith("WARN   on stdout\n"));
}

TEST(LoggerRegistryLookup, NamesAndFailures) {
  // Nothing here creates this logger; looking it up by name is enough, and a second lookup returns
  // the same one.
  LogPtr discard = GetViaName("Discard-Logger");
  ASSERT_NE(discard, nullptr);
  EXPECT_EQ(GetViaName("Discard-Logger"), discard);
  EXPECT_EQ(discard->GetWriter()->Write("x\n"), nullptr);
  discard->Fatal("t", "c", "goes nowhere");

  // An empty name and the process name both lead to the default logger.
  EXPECT_EQ(GetViaName(""), Get());
  EXPECT_EQ(GetViaName(ProcessName()), Get());

  try {
    // An unknown name throws instead of returning null, so FAIL is reached only if the lookup
    // comes back.
    GetViaName("no-such-logger");
    FAIL() << "expected a failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "logger with Name: no-such-logger does not exist");
  }
}

TEST_F(LoggerRegistry, ConcurrentLinesWhileReconfiguring) {
  Config c;
  c.Name = UniqueName("race");
  c.FileName = Path("race.log");
  auto r = Create(c);
  ASSERT_TRUE(r.ok());
  LogPtr log = r.value;

  std::atomic<bool> done{false};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      // Each worker logs at least 200 lines and goes on until the reconfiguring is over, so that
      // the two overlap.
      for (int i = 0; !done.load() || i < 200; ++i) log->Info("t", "worker %d line %d", w, i);
    });
  }
  // The level changes every round and each third round discards, so the pairs repeat every six
  // rounds. Round 0 discards, round 1 writes to the file at WARN and drops the workers' INFO
  // lines, and round 2 writes them.
  for (int i = 0; i < 40; ++i) {
    c.LogLevel = i % 2 ? LevelWarn() : LevelDebug();
    c.Destination = i % 3 ? DestinationFile() : DestinationDiscard();
    ASSERT_TRUE(Update(c).ok());
  }
  // Ends on a setting that writes INFO lines to the file, so the last line below is sure to get
  // there.
  c.LogLevel = LevelInfo();
  c.Destination = DestinationFile();
  ASSERT_TRUE(Update(c).ok());
  // Has to be set before the workers are cleared: clearing joins them, and they run until they see
  // it.
  done = true;
  workers.clear();
  // Has the form of a worker's line, so it fits the pattern and the count is above zero even if no
  // worker's line reached the file.
  log->Info("t", "worker 0 line 0");
  log->GetWriter()->Close();

  std::istringstream lines(Slurp(c.FileName));
  // Covers the whole line, so a torn line or two that ran into each other would not match.
  const std::regex re(R"(^\S+ \S+ \S+ \S+ t logger_test\.cpp:\d+: INFO   worker [01] line \d+$)");
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, re)) << line;
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace logger
}  // namespace zendrels
