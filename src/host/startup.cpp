#include "host/startup.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/app/app.h"
#include "common/app/service_init.h"
#include "common/base/identity.h"
#include "common/base/unique_fd.h"
#include "common/logger/logger.h"
#include "common/pipes/pipes.h"
#include "common/sync/sync.h"
#include "common/sync/timer_service.h"
#include "events/fso/fso.h"
#include "events/reg/reg.h"
#include "host/check_config.h"
#include "host/kernel_fallbacks.h"
#include "host/logger_setup.h"
#include "host/privileges.h"
#include "host/reinit.h"
#include "host/server/server.h"
#include "model/config/config.h"

namespace zendrels::host {
namespace {

constexpr std::string_view kTag = kStartupTag;
constexpr std::chrono::seconds kLoggerDialTimeout{60};

// Paths the argument table fills; written once before any task starts.
struct StartupPaths {
  std::string config = "zendrels_agent_plugin_cfg.json";
  std::string log;
  std::string agent_to_plugin = "\\\\.\\pipe\\CoreToZendrels";
  std::string plugin_to_agent = "\\\\.\\pipe\\ZendrelsToCore";
  std::string logger = "\\\\.\\pipe\\logger";
};

[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

// True when both paths lead to one existing file (through links, relative paths or a
// second name). Identity, not spelling, is what protects the file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
    return false;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void createLogger() {
  const auto& args = ProcessArgs();
  const std::string arg0 = args.empty() ? std::string() : args[0];
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(InvocationPath());
  const std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) {
    logger::Get()->Fatal(kTag, "",
                         "SetupUtilsFilePathError: Retrieval of absolute file path failed for %s; "
                         "Error: %v",
                         arg0, ec.message());
    ExitNow(1);
  }
  RememberLogFilePath(
      args.size() >= 3 ? args[2] : (abs.lexically_normal() / "zendrels_agent_plugin.log").string());

  logger::Config cfg;
  cfg.FileName = LogFilePath();
  cfg.MaxSize = 50;
  cfg.MaxBackups = 1;
  // The configuration, read next, says how many backups to keep; until then none goes.
  cfg.KeepBackups = true;
  cfg.ServiceName = std::string(kServiceName);
  cfg.LogLevel = logger::LevelInfo();
  cfg.Destination = logger::DestinationFile();
  auto created = logger::Create(cfg);
  if (!created) {
    std::printf("error while initializing a logger: %s", created.err->Error().c_str());
    ExitNow(1);
  }
}

void updateLogger(const config::Config& loaded) {
  if (Err err = UpdateLoggerFrom(loaded)) {
    std::printf("error while initializing a logger: %s", err->Error().c_str());
    ExitNow(1);
  }
}

// Routes SIGINT into a queue of capacity 1. SIGINT is blocked in every thread and read
// from a signalfd, so no work happens inside a signal handler.
class SignalRouter {
 public:
  explicit SignalRouter(Channel<int>& queue) : queue_(queue) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigfd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::jthread([this] { Run(); });
  }
  ~SignalRouter() { Stop(); }

  // No more routing; SIGINT gets its default effect back, so that an interrupt during a
  // stop that hangs still ends the process.
  void Stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

  static void BlockInAllThreads() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  void Run() {
    for (;;) {
      pollfd p[2] = {{sigfd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (p[0].revents & POLLIN) {
        signalfd_siginfo info;
        while (::read(sigfd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          queue_.TryPut(static_cast<int>(info.ssi_signo));  // a full queue already holds one
        }
      }
    }
  }

  Channel<int>& queue_;
  UniqueFd sigfd_;
  UniqueFd wake_;
  std::jthread thread_;
};

Err MainAction() {
  // The clean-ups run in the reverse order of their registering before MainAction returns
  // (a start that fails with an exit status of its own ends the process at once). This
  // first one thus runs last: it fires the main token (again, on a normal stop) and waits
  // for every task counted on GlobalWait, so that none outlives what it refers to here.
  WaitGroup global_wait;
  WaitGroup local_wait;
  std::stop_source main_source;
  std::vector<std::function<void()>> cleanups;
  cleanups.push_back([&] {
    main_source.request_stop();
    global_wait.Wait();
  });
  auto run_cleanups = [&] {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
    cleanups.clear();
  };

  // An interrupt becomes a stop of the main token, read by a task of its own so that no
  // work happens in a signal handler.
  Channel<int> signal_queue(1);
  SignalRouter router(signal_queue);
  cleanups.push_back([&] { router.Stop(); });
  std::jthread signal_task([&signal_queue, &main_source](std::stop_token) {
    if (signal_queue.Take(main_source.get_token()).status == ChanStatus::kOk) {
      main_source.request_stop();
    }
  });

  // The agent passes all five paths or none of them; with fewer arguments the defaults
  // stand, and the log keeps the file the logger was created with.
  const auto& args = ProcessArgs();
  StartupPaths paths;
  paths.log = LogFilePath();
  if (args.size() >= 6) {
    // An empty first argument leaves the default configuration name, as with fewer.
    if (!args[1].empty()) paths.config = args[1];
    paths.log = args[2];
    paths.agent_to_plugin = args[3];
    paths.plugin_to_agent = args[4];
    paths.logger = args[5];
  }
  auto& init = app::GetServiceInit();
  init.SetupOsArgs(paths.config, paths.log, args, 1, 2);

  // The log is appended to and rotated away: with the configuration as its file, one
  // mistyped command line would spoil the configuration. Nothing has been written yet.
  if (SameFile(init.GetConfigPath(), LogFilePath())) {
    std::printf("zendrels-plugin : the log file %s is the configuration file %s; not starting\n",
                LogFilePath().c_str(), init.GetConfigPath().c_str());
    ExitNow(1);
  }

  // Without a configuration there is nothing to watch and no log level to log with: the
  // start ends here, on standard output.
  auto loaded = config::LoadConfig(init.GetConfigPath(), kTag);
  if (!loaded) {
    std::fputs(ConfigErrorLine(init.GetConfigPath(), loaded.err->Error()).c_str(), stdout);
    ExitNow(1);
  }
  const config::ConfigPtr cfg = loaded.value;
  updateLogger(*cfg);
  auto log = logger::Get();

  // The agent's logger socket only tells that the agent is there: an agent that does not
  // listen on it has nowhere to take events either. No data passes; the connection is held
  // until the end.
  auto logger_conn = pipes::DialPipe(paths.logger, kLoggerDialTimeout, main_source.get_token());
  if (!logger_conn) {
    std::printf("%s\n", logger_conn.err->Error().c_str());
    std::fflush(stdout);
    // The default of that argument is a Windows pipe name; without this line a user who
    // started the plugin by hand cannot tell which path was meant or who makes it.
    std::fprintf(stderr,
                 "zendrels-plugin : the agent's logger socket %s (LOGGER, the fifth argument) "
                 "cannot be reached; the agent must be running and listening there\n",
                 paths.logger.c_str());
    run_cleanups();
    return logger_conn.err;
  }
  cleanups.push_back([&] {
    if (Err err = logger_conn.value->Close()) {
      log->Error(kTag, "Pipe Error", "error occurred while closing pipe: %s", err);
    }
  });

  log->Info(kTag, "Loaded config: %v", *cfg);
  ReportKernelGaps(log, kTag);
  WarnWhatWatchersMiss(*cfg, init.GetConfigPath(), *log, kTag);

  // The spool is the process's: a reload neither opens nor closes it.
  std::shared_ptr<spool::EventSpool> event_spool;
  if (!cfg->EventSpoolDir.empty()) {
    auto opened = spool::EventSpool::Open(
        cfg->EventSpoolDir, cfg->EventSpoolMaxMB.value_or(config::kEventSpoolMaxMBDefault),
        [pipe = paths.plugin_to_agent](const spool::SpooledEvent& ev, std::stop_token stop) {
          return DeliverToAgent(pipe, ev, std::move(stop));
        },
        log, std::string(kTag));
    if (opened) {
      event_spool = std::move(opened.value);
    } else {
      log->Error(kTag, "Unable to fetch Data",
                 "Event spool unavailable, undeliverable events will be dropped: %v", opened.err);
    }
  }

  // The registry and file-system maps register their hourly re-initialisation before the
  // task that runs it starts. The server then serves on this thread until the main token
  // fires.
  ReloadQueue reload_queue(1);
  events::reg::InitProcessWide(RegisterReinitStep);
  events::fso::InitProcessWide(RegisterReinitStep);
  ReinitTask reinit(log);
  Err fatal;
  {
    ZendrelsServer server(
        cfg, log, [&main_source] { main_source.request_stop(); }, global_wait, local_wait,
        paths.plugin_to_agent, paths.agent_to_plugin, reload_queue, event_spool);
    fatal = server.Process(main_source.get_token(), nullptr, std::string(kTag));
    // The clean-ups run while the server still stands: the last one waits on GlobalWait for
    // the server's client task, which works on the server.
    run_cleanups();
    // Whatever still waits stays on disk for the next start.
    if (event_spool) event_spool->Stop();
  }
  if (fatal) {
    // The listening socket could not be made: the agent has been told; end with status 2.
    TimerService::Process().Stop();
    std::fprintf(stderr, "%s\n", fatal->Error().c_str());
    std::fflush(stderr);
    ExitNow(2);
  }
  return nullptr;
}

}  // namespace

int RunPlugin(int argc, char** argv) {
  SetProcessArgs(argc, argv);
  SignalRouter::BlockInAllThreads();
  createLogger();

  int status = 0;
  const std::vector<std::string>& args = ProcessArgs();
  const std::vector<app::Command> commands = {
      {"CheckConfig", "Checks a configuration file and its includes and prints the result", "FILE",
       "the configuration file", CheckConfig, "--strict",
       "a warning fails the check (status 1) as an error does"}};
  Err err = app::Create([](const std::vector<std::string>&) { return MainAction(); }, args, &status,
                        commands);
  if (err) {
    logger::Get()->Error(kTag, "Response Failure", "Unable to process Request %+v", err);
    // A failed run must not look like success to whoever started us.
    if (status == 0) status = 1;
  }
  // Cold-start timers may still be pending; none may run while the process winds down.
  TimerService::Process().Stop();
  // The log file's background compression is stopped cleanly (it removes its temporary
  // file) rather than cut off by the exit.
  if (auto writer = logger::Get()->GetWriter()) writer->Close();
  std::fflush(stdout);
  return status;
}

}  // namespace zendrels::host
