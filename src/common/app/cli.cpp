#include "common/app/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <utility>

namespace zendrels::app::cli {
namespace {

// Shows the application's own usage text, which names the program as it was started.
class UsageFormatter : public CLI::Formatter {
 public:
  explicit UsageFormatter(std::string usage) : usage_(std::move(usage)) {}
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_parent() != nullptr) return CLI::Formatter::make_usage(app, std::move(name));
    return "\n" + usage_;
  }

 private:
  std::string usage_;
};

}  // namespace

Outcome Run(const Spec& spec, const std::vector<std::string>& args) {
  CLI::App app(spec.description, spec.name);
  app.set_version_flag("-v,--version", spec.versionFlag);
  app.formatter(std::make_shared<UsageFormatter>(spec.usage));
  app.footer(spec.footer);
  // Everything from the first positional on belongs to the main action, untouched.
  app.prefix_command(true);
  app.require_subcommand(0, 1);

  Outcome out;
  // Command words match in any case: a miscased word would otherwise be taken for the
  // configuration path and the file after it for the log file, which the plugin then
  // appends to.
  auto* version = app.add_subcommand("Version", "Binary Version Information");
  version->ignore_case();
  version->group(spec.group);
  version->callback([&] {
    out.ranSubcommand = true;
    spec.version();
  });
  // One argument slot per command; the callbacks below refer to them.
  std::vector<std::string> commandArgs(spec.commands.size());
  std::vector<char> commandFlags(spec.commands.size(), 0);
  for (std::size_t i = 0; i < spec.commands.size(); ++i) {
    const Subcommand& c = spec.commands[i];
    auto* sub = app.add_subcommand(c.name, c.usage);
    sub->ignore_case();
    sub->group(spec.group);
    // The parent hands everything after a positional to the main action; a command
    // checks its own arguments instead.
    sub->prefix_command(false);
    sub->allow_extras(false);
    sub->add_option(c.argName, commandArgs[i], c.argUsage)->required();
    if (!c.flag.empty()) {
      sub->add_flag_callback(
          c.flag, [&commandFlags, i] { commandFlags[i] = 1; }, c.flagUsage);
    }
    sub->callback([&, i] {
      out.ranSubcommand = true;
      spec.commands[i].run(commandArgs[i], commandFlags[i] != 0);
    });
  }
  auto* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  help->ignore_case();
  help->callback([&] {
    out.ranSubcommand = true;
    // The application's own help: app.help() would show that of the selected "help".
    const std::string text =
        app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    std::fputs(text.c_str(), stdout);
  });

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // program path
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    out.parseFailed = true;
    out.exitCode = app.exit(e);
    out.error = e.what();
    return out;
  }
  if (!out.ranSubcommand) {
    out.remaining = app.remaining();
    // The main action takes its arguments as paths; one that looks like an option is a
    // mistyped flag or command, and running with it would create or append to a file
    // named after the next argument.
    if (!out.remaining.empty() && out.remaining[0].size() > 1 && out.remaining[0][0] == '-') {
      out.parseFailed = true;
      out.exitCode = 2;
      out.error = "unknown option " + out.remaining[0];
      const std::string text =
          app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      std::fprintf(stderr, "%s\n%s", out.error.c_str(), text.c_str());
      out.remaining.clear();
    }
  }
  return out;
}

}  // namespace zendrels::app::cli
