// --fault NAME[:ARG...][@SECONDS]: one row per fault name, with its argument count and what it
// does to the emulator.
#include <chrono>
#include <span>

#include "option_values.h"
#include "options.h"

namespace halvik::vx3600::emu {
namespace {

// The option name placed in every error this file reports.
constexpr std::string_view kOption = "--fault";

// The words of one fault description after its name.
struct FaultArguments {
  std::string_view name;
  std::span<const std::string_view> words;

  bool has(std::size_t i) const { return i < words.size(); }
  std::string_view at(std::size_t i) const {
    if (!has(i)) failOption(kOption, std::string(name) + " needs more arguments");
    return words[i];
  }
  std::uint64_t number(std::size_t i, std::uint64_t max) const { return parseUnsigned(kOption, at(i), max); }
  // The bound of 255 keeps the narrowing cast from dropping bits.
  std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(number(i, 255)); }
};

using Apply = std::function<void(Emulator&)>;

// Extra entries are scheduled after the fault itself (a disappearance's return).
struct FaultBuild {
  Apply apply;
  std::optional<ScheduledFault> then;
};

// build gets the fault's time in seconds so that a follow-up can be scheduled relative to it.
struct FaultRow {
  std::string_view name;
  std::size_t minArguments;
  std::size_t maxArguments;
  FaultBuild (*build)(const FaultArguments& a, double atSeconds);
};

// Shared by drop, duplicate and reorder. EVERY must be between 1 and 0xFFFFFFFF, and count always
// starts at 0.
FaultBuild frameFault(const FaultArguments& a, FrameFaultKind kind) {
  FrameFault frame;
  frame.kind = kind;
  frame.every = static_cast<std::uint32_t>(a.number(0, 0xFFFFFFFF));
  if (frame.every == 0) failOption(kOption, "EVERY must be positive");
  frame.count = 0;
  return {[frame](Emulator& e) { e.injectFrameFault(frame); }, {}};
}

// parseFault scans the rows in order and uses the first whose name equals the fault name exactly.
// Arguments that are left out take the defaults set in the lambdas below.
constexpr FaultRow kFaults[] = {
    {"refuse", 2, 3,
     [](const FaultArguments& a, double) -> FaultBuild {
       const std::uint8_t op = a.byte(0);
       const std::uint8_t code = a.byte(1);
       if (code == 0) failOption(kOption, "a refusal needs a non-zero error code");
       // With no third argument, 0 is passed as the count.
       const auto times = a.has(2) ? static_cast<std::uint32_t>(a.number(2, 0xFFFFFFFF)) : 0;
       return {[op, code, times](Emulator& e) { e.refuseOpcode(op, code, times); }, {}};
     }},
    {"silent", 1, 1,
     [](const FaultArguments& a, double) -> FaultBuild {
       const std::uint8_t op = a.byte(0);
       return {[op](Emulator& e) { e.ignoreOpcode(op); }, {}};
     }},
    {"drop", 1, 1, [](const FaultArguments& a, double) { return frameFault(a, FrameFaultKind::Drop); }},
    {"duplicate", 1, 1, [](const FaultArguments& a, double) { return frameFault(a, FrameFaultKind::Duplicate); }},
    {"reorder", 1, 1, [](const FaultArguments& a, double) { return frameFault(a, FrameFaultKind::Reorder); }},
    {"unknown-kind", 0, 1,
     [](const FaultArguments& a, double) -> FaultBuild {
       const std::uint8_t kind = a.has(0) ? a.byte(0) : 0x8A;
       return {[kind](Emulator& e) { e.sendUnknownKind(kind); }, {}};
     }},
    {"corrupt", 0, 2,
     [](const FaultArguments& a, double) -> FaultBuild {
       // The offset is at most 1024 and defaults to 12. The frame kind is passed only when a
       // second argument is given.
       const std::size_t offset = a.has(0) ? a.number(0, 1024) : 12;
       std::optional<std::uint8_t> kind;
       if (a.has(1)) kind = a.byte(1);
       return {[offset, kind](Emulator& e) { e.corruptNextFrame(kind, offset); }, {}};
     }},
    {"stall", 1, 1,
     [](const FaultArguments& a, double) -> FaultBuild {
       // The stall length in milliseconds is at most 86400000, one day.
       const auto ms = static_cast<std::int64_t>(a.number(0, 86400000));
       return {[ms](Emulator& e) { e.stallStreaming(std::chrono::milliseconds(ms)); }, {}};
     }},
    {"clock-repeat", 0, 0,
     [](const FaultArguments&, double) -> FaultBuild { return {[](Emulator& e) { e.repeatDeviceClock(); }, {}}; }},
    {"clock-back", 1, 1,
     [](const FaultArguments& a, double) -> FaultBuild {
       const auto ms = static_cast<std::uint32_t>(a.number(0, 0xFFFFFFFF));
       return {[ms](Emulator& e) { e.jumpDeviceClockBack(ms); }, {}};
     }},
    {"disappear", 0, 1,
     [](const FaultArguments& a, double atSeconds) -> FaultBuild {
       // With an argument in milliseconds, a "reappear" fault follows. For example,
       // "disappear:2000@5" reconnects at 5 + 2000 / 1000 = 7.0 s.
       FaultBuild build{[](Emulator& e) { e.disconnect(); }, {}};
       if (a.has(0)) {
         ScheduledFault back;
         back.atSeconds = atSeconds + static_cast<double>(a.number(0, 86400000)) / 1000.0;
         back.text = "reappear";
         back.apply = [](Emulator& e) { e.reconnect(); };
         build.then = std::move(back);
       }
       return build;
     }},
    {"portable-pending", 0, 0,
     [](const FaultArguments&, double) -> FaultBuild {
       return {[](Emulator& e) { e.setPortableCommitFault(PortableCommitFault::Pending); }, {}};
     }},
    {"portable-failed", 0, 0,
     [](const FaultArguments&, double) -> FaultBuild {
       return {[](Emulator& e) { e.setPortableCommitFault(PortableCommitFault::Failed); }, {}};
     }},
    {"electrical-stuck", 0, 0,
     [](const FaultArguments&, double) -> FaultBuild {
       return {[](Emulator& e) { e.setElectricalCommitFault(ElectricalCommitFault::NeverCompletes); }, {}};
     }},
    {"electrical-same-sequence", 0, 0,
     [](const FaultArguments&, double) -> FaultBuild {
       return {[](Emulator& e) { e.setElectricalCommitFault(ElectricalCommitFault::KeepsSequence); }, {}};
     }},
    {"identity", 2, 2,
     [](const FaultArguments& a, double) -> FaultBuild {
       std::pair<std::string, std::string> id{std::string(a.at(0)), std::string(a.at(1))};
       return {[id](Emulator& e) { e.setWrongIdentity(id); }, {}};
     }},
    {"adc-not-ready", 0, 0,
     [](const FaultArguments&, double) -> FaultBuild { return {[](Emulator& e) { e.setAdcReady(false); }, {}}; }},
    {"clear", 0, 0,
     [](const FaultArguments&, double) -> FaultBuild { return {[](Emulator& e) { e.clearFaults(); }, {}}; }},
};

}  // namespace

std::vector<ScheduledFault> parseFault(std::string_view faultText) {
  ScheduledFault fault;
  fault.text = std::string(faultText);
  std::string_view body = faultText;
  if (const std::size_t at = faultText.rfind('@'); at != std::string_view::npos) {
    fault.atSeconds = parseDouble(kOption, faultText.substr(at + 1));
    if (fault.atSeconds < 0) failOption(kOption, "negative time");
    body = faultText.substr(0, at);
  }
  const std::vector<std::string_view> parts = splitText(body, ':');
  const std::string_view name = parts[0];
  const FaultArguments arguments{name, std::span(parts).subspan(1)};
  for (const FaultRow& row : kFaults) {
    if (row.name != name) continue;
    if (arguments.words.size() < row.minArguments || arguments.words.size() > row.maxArguments) {
      failOption(kOption, std::string(name) + ": wrong number of arguments");
    }
    // The time is read before building, so the follow-up of disappear is scheduled from it.
    FaultBuild build = row.build(arguments, fault.atSeconds);
    fault.apply = std::move(build.apply);
    if (build.then) return {std::move(fault), std::move(*build.then)};
    return {std::move(fault)};
  }
  // Reached only when no row has this name.
  failOption(kOption, "unknown fault " + std::string(name));
}

}  // namespace halvik::vx3600::emu
