// halvik-daq: command-line access to the VX3600 through the SDK's C interface.
//   halvik-daq <command> [arguments]      see `halvik-daq help`
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

using GroupFn = std::span<const cli::Command> (*)();

// Command groups in the order `help` lists them.
constexpr GroupFn kCommandGroups[] = {
    cli::infoCommands,
    cli::listCommands,
    cli::streamCommands,
    cli::recordCommands,
    cli::monitorCommands,
    cli::sensorCommands,
    cli::tedsCommands,
};

const cli::Command* findCommand(std::string_view name) {
  for (const GroupFn group : kCommandGroups) {
    for (const cli::Command& c : group()) {
      if (c.name == name) return &c;
    }
  }
  return nullptr;
}

void printUsageLine(std::FILE* out, const cli::Command& c) {
  std::fprintf(out, "  halvik-daq %.*s%s%.*s\n", static_cast<int>(c.name.size()), c.name.data(),
               c.usage.empty() ? "" : " ", static_cast<int>(c.usage.size()), c.usage.data());
}

void printHelp(std::FILE* out) {
  std::fprintf(out, "Usage: halvik-daq <command> [arguments]\n\nCommands:\n");
  std::size_t width = 4;  // "help"
  for (const GroupFn group : kCommandGroups)
    for (const cli::Command& c : group()) width = c.name.size() > width ? c.name.size() : width;
  for (const GroupFn group : kCommandGroups) {
    for (const cli::Command& c : group()) {
      std::fprintf(out, "  %-*.*s  %.*s\n", static_cast<int>(width), static_cast<int>(c.name.size()), c.name.data(),
                   static_cast<int>(c.summary.size()), c.summary.data());
    }
  }
  std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), "help", "show this text, or one command's usage");
  std::fprintf(out,
               "\nExit status: 0 success, 1 the library reported a failure (its status and text are "
               "printed), 2 bad command line.\n");
}

int runHelp(const std::vector<std::string>& words) {
  if (words.empty()) {
    printHelp(stdout);
    return cli::kExitOk;
  }
  if (words.size() > 1) return cli::usageFailure("help", "takes at most one command name");
  const cli::Command* c = findCommand(words[0]);
  if (c == nullptr) return cli::usageFailure("help", "unknown command \"" + words[0] + "\"");
  std::printf("Usage:\n");
  printUsageLine(stdout, *c);
  std::printf("\n%.*s\n", static_cast<int>(c->summary.size()), c->summary.data());
  return cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    printHelp(stderr);
    return cli::kExitUsage;
  }
  const std::string_view name = argv[1];
  std::vector<std::string> words(argv + 2, argv + argc);
  if (name == "help" || name == "--help" || name == "-h") return runHelp(words);

  const cli::Command* command = findCommand(name);
  if (command == nullptr) {
    std::fprintf(stderr, "halvik-daq: unknown command \"%s\"; see `halvik-daq help`\n", argv[1]);
    return cli::kExitUsage;
  }
  cli::Args args(command->name, std::move(words));
  return command->run(args);
}
