// halvik-daq: command-line access to the VX3600 through the SDK's C interface.
//   halvik-daq <command> [options]      see `halvik-daq --help`
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

using GroupFn = std::span<const cli::Command> (*)();

// Command groups in the order the help lists them.
constexpr GroupFn kCommandGroups[] = {
    cli::infoCommands,
    cli::listCommands,
    cli::streamCommands,
    cli::recordCommands,
    cli::monitorCommands,
    cli::serveCommands,
    cli::sensorCommands,
    cli::tedsCommands,
};

// Searches the groups in kCommandGroups order and returns the first command whose name matches
// exactly, or null. Each group function is called again on every search.
const cli::Command* findCommand(std::string_view name) {
  for (const GroupFn group : kCommandGroups) {
    for (const cli::Command& c : group()) {
      if (c.syntax.command == name) return &c;
    }
  }
  return nullptr;
}

void printHelp(std::FILE* out) {
  std::fprintf(out,
               "Usage: halvik-daq <command> [options]\n"
               "       halvik-daq <command> --help\n"
               "       halvik-daq --version\n\n"
               "Acquisition from a HALVIK VX3600 (or the built-in simulator) on the command line.\n\n"
               "Commands:\n");
  // The name column is as wide as the longest command name, and never narrower than "help", which
  // is printed after the groups.
  std::size_t width = 4;  // "help"
  for (const GroupFn group : kCommandGroups)
    for (const cli::Command& c : group()) width = std::max(width, c.syntax.command.size());
  for (const GroupFn group : kCommandGroups) {
    for (const cli::Command& c : group()) {
      // The precision fields limit each string_view to its size, because its data need not end in
      // a null character.
      std::fprintf(out, "  %-*.*s  %.*s\n", static_cast<int>(width), static_cast<int>(c.syntax.command.size()),
                   c.syntax.command.data(), static_cast<int>(c.syntax.summary.size()), c.syntax.summary.data());
    }
  }
  std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), "help", "show this text, or a command's help (help CMD)");
  std::fprintf(out,
               "\nThe commands that open a session take --port NAME|USB-SERIAL or --simulator; with\n"
               "neither they open the first instrument found on USB, else the simulator.\n\n%.*s",
               static_cast<int>(cli::kExitStatusNotes.size()), cli::kExitStatusNotes.data());
}

int printCommandHelp(const cli::Command& c) {
  std::fputs(halvik::cmdline::helpText(c.syntax).c_str(), stdout);
  return cli::kExitOk;
}

// `help` describes itself like every command does.
constexpr std::string_view kHelpUsage =
    "Usage: halvik-daq help [COMMAND]\n\n"
    "Show the list of commands, or COMMAND's options (the same as halvik-daq COMMAND --help).\n";

// words are the arguments after "help". None prints the full list to stdout, and one names a
// command whose help is printed. Help's own flags or its own name print kHelpUsage instead.
int runHelp(std::span<const std::string> words) {
  if (words.empty()) {
    printHelp(stdout);
    return cli::kExitOk;
  }
  if (words.size() > 1) return cli::usageFailure("help", "takes at most one command name");
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    std::fwrite(kHelpUsage.data(), 1, kHelpUsage.size(), stdout);
    return cli::kExitOk;
  }
  const cli::Command* c = findCommand(words[0]);
  if (c == nullptr) return cli::usageFailure("help", "unknown command \"" + words[0] + "\"");
  return printCommandHelp(*c);
}

// Parsing errors thrown as UsageError become the usage exit status, reported under the command's
// name. A help request is checked before the command runs, so --help never reaches run.
int runCommand(const cli::Command& command, std::span<const std::string> words) {
  try {
    const cli::Arguments args = halvik::cmdline::parse(command.syntax, words);
    if (args.helpRequested()) return printCommandHelp(command);
    return command.run(cli::Invocation{command.syntax.command, args});
  } catch (const cli::UsageError& e) {
    return cli::usageFailure(command.syntax.command, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Without a command, the list goes to stderr and the exit status is kExitUsage, unlike `help`,
  // which prints to stdout and succeeds.
  if (argc < 2) {
    printHelp(stderr);
    return cli::kExitUsage;
  }
  const std::string_view name = argv[1];
  const std::vector<std::string> words(argv + 2, argv + argc);
  if (name == "help" || name == "--help" || name == "-h") return runHelp(words);
  if (name == "--version") {
    if (!words.empty()) return cli::usageFailure("", "--version takes no arguments");
    // --version runs the command named "version" with no arguments. findCommand's result is
    // dereferenced, so that command must exist in one of the groups.
    return runCommand(*findCommand("version"), words);
  }
  // Any other leading dash is refused here, because options are only read after the command name.
  if (name.starts_with("-")) return cli::usageFailure("", std::string("unknown option ").append(name) + ", options follow the command");

  const cli::Command* command = findCommand(name);
  if (command == nullptr) return cli::usageFailure("", std::string("unknown command \"").append(name) + "\"");
  return runCommand(*command, words);
}
