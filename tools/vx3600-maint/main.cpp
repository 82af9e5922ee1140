// vx3600-maint: production and service operations on a VX3600 through the C++ core.
//   vx3600-maint <group> <action> --port PORT [arguments]      see `vx3600-maint help`
// Every write is verified by reading it back; a refusal prints the instrument's text and
// exits with status 1.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "arg_parser.h"
#include "core/units.h"
#include "files.h"
#include "vx3600/driver/maintenance.h"
#include "vx3600/driver/source.h"
#include "vx3600/driver/transport.h"
#include "vx3600/protocol/teds.h"
#include "vx3600/protocol/teds_encode.h"

namespace {

// The exit status codes listed at the end of kUsage.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "Usage: vx3600-maint <group> <action> --port PORT [arguments]\n"
    "       vx3600-maint --help | --version\n"
    "\n"
    "  serial show                      device serial and firmware\n"
    "  serial write SERIAL              give a connected instrument its serial\n"
    "  serial factory SERIAL            the same on a bare port, before any driver connection\n"
    "  teds show                        read the sensor's TEDS memory\n"
    "  teds burn SHEET                  build a bridge TEDS image from SHEET and burn it\n"
    "  calibration show                 the stored user calibration table\n"
    "  calibration write CSV [--direction 1|2|3]\n"
    "                                   store a user calibration (raw code,load per line)\n"
    "  portable show                    the stored portable calibration record\n"
    "  portable write CSV --scale-id ID [--direction D] [--unbound] [--serial S]\n"
    "                     [--unit CODE --sensitivity MV_PER_V --range R] [--wiring W]\n"
    "                                   store a portable record (bridge microvolts,load per line);\n"
    "                                   unless given, conditions are the instrument's present ones\n"
    "  electrical show                  the factory electrical table, in the file format of write\n"
    "  electrical write FILE            write the factory electrical table\n"
    "\n"
    "Exit status: 0 success, 1 the instrument or the driver refused (its text is printed), 2 bad command line.\n";

// Prints the message and then the full usage text to stderr; %.*s is used because a string_view
// need not end in a null. It returns 2, so callers can write "return usage(...)".
int usage(const std::string& message) {
  std::fprintf(stderr, "vx3600-maint: %s\n\n%.*s", message.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}

// The options each action takes. A word that looks like an option the action does not take is
// left over, and so is an option given a second time.
constexpr halvik::cmdline::Option kPort{"port", 0, halvik::cmdline::Takes::Value, "PORT", ""};
constexpr halvik::cmdline::Option kDirection{"direction", 0, halvik::cmdline::Takes::Value, "D", ""};
// The default option set for every action not listed in kActionOptions, including unknown groups
// and actions, so --port is still found before the group is checked.
constexpr halvik::cmdline::Option kPortOnly[] = {kPort};
constexpr halvik::cmdline::Option kCalibrationWrite[] = {kPort, kDirection};
constexpr halvik::cmdline::Option kPortableWrite[] = {
    kPort,
    kDirection,
    {"scale-id", 0, halvik::cmdline::Takes::Value, "ID", ""},
    {"serial", 0, halvik::cmdline::Takes::Value, "S", ""},
    {"unit", 0, halvik::cmdline::Takes::Value, "CODE", ""},
    {"sensitivity", 0, halvik::cmdline::Takes::Value, "MV_PER_V", ""},
    {"range", 0, halvik::cmdline::Takes::Value, "R", ""},
    {"wiring", 0, halvik::cmdline::Takes::Value, "W", ""},
    {"unbound", 0, halvik::cmdline::Takes::Nothing, "", ""},
};

struct ActionOptions {
  std::string_view group;
  std::string_view action;
  std::span<const halvik::cmdline::Option> options;
};
// Only these two actions take options besides --port.
constexpr ActionOptions kActionOptions[] = {
    {"calibration", "write", kCalibrationWrite},
    {"portable", "write", kPortableWrite},
};

// A linear search by group and action; an action not listed gets kPortOnly.
std::span<const halvik::cmdline::Option> optionsOf(std::string_view group, std::string_view action) {
  for (const ActionOptions& a : kActionOptions) {
    if (a.group == group && a.action == action) return a.options;
  }
  return kPortOnly;
}

// Options only as "--name value" or "--name", anywhere among the operands (any word not starting
// with "--"); a mistake is judged by the command, which takes what it asks for.
constexpr halvik::cmdline::ScanRules kRules{.attachedValues = false, .endOfOptions = false, .shortOptions = false,
                                            .strict = false};

// Holds the scanned words, each with a used mark. Every accessor marks the first unused word it
// matches and returns it, so a command takes what it needs and then calls leftover(), which
// reports the first unused word as a usage error. The order of calls matters only among words of
// the same kind.
class Args {
 public:
  Args(std::span<const halvik::cmdline::Option> options, std::span<const std::string> words) {
    halvik::cmdline::Scanner scanner(options, words, kRules);
    while (std::optional<halvik::cmdline::Word> word = scanner.next()) words_.push_back({std::move(*word), false});
  }

  // The first unused value of --name; an option given without its value is left over.
  std::optional<std::string> option(std::string_view name) {
    // Needs an unused occurrence that carries a value; "--port" given with no value is never taken
    // and is reported by leftover().
    Entry* e = take([&](const halvik::cmdline::Word& w) { return isOption(w, name) && w.value; });
    return e != nullptr ? e->word.value : std::nullopt;
  }
  bool flag(std::string_view name) {
    // Takes one occurrence whether or not it has a value, so a second "--unbound" stays over.
    return take([&](const halvik::cmdline::Word& w) { return isOption(w, name); }) != nullptr;
  }
  std::optional<std::string> positional() {
    // Operands come out in command-line order: the first call returns the first operand.
    Entry* e = take([](const halvik::cmdline::Word& w) { return w.operand; });
    return e != nullptr ? std::optional(e->word.spelled) : std::nullopt;
  }
  // The first word nobody asked for, if any.
  std::optional<std::string> leftover() const {
    for (const Entry& e : words_) {
      if (!e.used) return e.word.spelled;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    halvik::cmdline::Word word;
    bool used;
  };
  static bool isOption(const halvik::cmdline::Word& w, std::string_view name) {
    return w.option != nullptr && w.option->name == name;
  }
  template <typename Match>
  Entry* take(Match match) {
    for (Entry& e : words_) {
      if (!e.used && match(e.word)) {
        e.used = true;
        return &e;
      }
    }
    return nullptr;
  }

  std::vector<Entry> words_;
};

// std::stod throws when there is no number or it is out of range, and those errors become nullopt;
// the end check refuses trailing text, so "2.5" gives 2.5 but "3x" gives nullopt.
std::optional<double> toNumber(const std::string& text) {
  try {
    std::size_t end = 0;
    const double v = std::stod(text, &end);
    if (end == text.size()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A calibration's loading direction: 1, 2 or 3.
std::optional<std::uint8_t> toDirection(const std::string& text) {
  const auto d = toNumber(text);
  // The value is compared as a number, so "2.0" is taken as 2, while "2.5" and "4" are refused.
  if (!d || (*d != 1 && *d != 2 && *d != 3)) return std::nullopt;
  return static_cast<std::uint8_t>(*d);
}

// Most commands check their arguments and read their input files before calling this; the
// nameplate and --wiring number checks of portable write come only after connecting.
std::unique_ptr<halvik::vx3600::Source> connect(const std::string& port) {
  halvik::vx3600::SerialEndpoint endpoint{port, ""};
  return std::make_unique<halvik::vx3600::Source>(halvik::vx3600::openSerialDevice(endpoint), endpoint, false);
}

const char* unitSymbol(std::uint8_t code) {
  const halvik::SensorUnit* unit = halvik::sensorUnit(code);
  // Prints "?" for a unit code that sensorUnit does not know.
  return unit ? unit->symbol.data() : "?";
}

void printVersion(const halvik::vx3600::Version& v) {
  std::printf("model: %s\nvendor: %s\nfirmware: %u.%u.%u\nserial: %s\n", v.model.c_str(), v.vendor.c_str(), v.major,
              v.minor, v.patch, v.deviceSerial.c_str());
}

void printTeds(const halvik::TedsReadout& r) {
  // A sensor that did not respond, or any non-zero status, prints as "none" along with the status.
  if (!r.responded || r.status != 0) {
    std::printf("TEDS: none (result %u)\n", r.status);
    return;
  }
  std::printf("TEDS: %zu bytes, template %u (%s)\n", r.image.size(), r.templateId, r.templateName.c_str());
  std::printf("manufacturer id: %u (%s)\nmodel number: %u\nversion: %c%u\nserial number: %" PRIu32 "\n",
              r.manufacturerId, std::string(halvik::vx3600::tedsManufacturerName(r.manufacturerId)).c_str(),
              r.modelNumber, r.versionLetter ? r.versionLetter : '-', r.versionNumber, r.serialNumber);
  // Only a decoded bridge template prints its details; any other template stops after the basic
  // identity fields.
  if (!r.bridge || !r.bridge->decoded) {
    std::printf("bridge template: none\n");
    return;
  }
  const halvik::TedsBridgeTemplate& b = *r.bridge;
  std::printf("unit: %u (%s)\ncapacity: %.9g\nsensitivity: %.9g mV/V\nbridge: %s\nimpedance: %.6g ohm\n"
              "excitation: %.3g V (%.3g to %.3g V)\ncalibration date: %s\n",
              b.unit, unitSymbol(b.unit), b.fullScale, b.sensitivity,
              std::string(halvik::vx3600::tedsBridgeTypeName(b.bridgeType)).c_str(), b.impedance,
              b.excitationNominal, b.excitationMin, b.excitationMax, b.calibrationDate.c_str());
  std::printf("maker: %s\nmodel: %s\ntype: %s\n", b.manufacturerText.c_str(), b.modelText.c_str(), b.typeText.c_str());
}

void printPortable(const std::optional<halvik::PortableLoadingCalibration>& record) {
  if (!record) {
    std::printf("portable calibration: none stored\n");
    return;
  }
  const auto& r = *record;
  std::printf("portable calibration: %s\nsensor serial: %s\nnameplate: %.9g mV/V, %.9g %s (unit %u)\n"
              "direction: %u\nwiring: %u\ngain: %u\nratiometric: %s\nelectrical table: %" PRIu32
              "\nbound to instrument: %s\npoints (bridge uV, load):\n",
              r.scaleId.c_str(), r.sensorSerial.c_str(), r.sensor.sensitivity, r.sensor.range,
              unitSymbol(r.sensor.unit), r.sensor.unit, r.direction, r.wiring, r.gain, r.ratiometric ? "yes" : "no",
              r.electricalTableId, r.boundToInstrument ? "yes" : "no");
  for (const auto& p : r.points) std::printf("  %.9g,%.9g\n", p.input, p.value);
}

// "show" takes no operand. "write" changes the serial over a driver connection, while "factory"
// uses the raw transport with no Source at all.
int serialCommand(const std::string& action, Args& args, const std::string& port) {
  if (action == "show") {
    if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
    const auto source = connect(port);
    printVersion(source->identity());
    return kExitOk;
  }
  const auto serial = args.positional();
  if (!serial) return usage("serial " + action + " needs the SERIAL");
  // Checked after taking SERIAL, so the serial itself is not reported as extra.
  if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
  if (action == "write") {
    const auto source = connect(port);
    // Copied before the write, because the second identity() call shows the new serial.
    const std::string before = source->identity().deviceSerial;
    source->writeDeviceSerial(*serial);
    std::printf("device serial written: %s -> %s (read back)\n", before.c_str(),
                source->identity().deviceSerial.c_str());
    std::printf("channel ids take the new serial at the next connection\n");
    return kExitOk;
  }
  if (action == "factory") {
    const auto transport = halvik::vx3600::openSerialDevice({port, ""});
    // The Version it returns is printed as the read-back result.
    const halvik::vx3600::Version v = halvik::vx3600::writeFactoryDeviceSerial(*transport, *serial);
    std::printf("device serial written (read back):\n");
    printVersion(v);
    return kExitOk;
  }
  return usage("unknown action \"serial " + action + "\"");
}

int tedsCommand(const std::string& action, Args& args, const std::string& port) {
  if (action == "show") {
    if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
    const auto source = connect(port);
    printTeds(source->readTeds());
    return kExitOk;
  }
  if (action == "burn") {
    const auto sheet = args.positional();
    if (!sheet) return usage("teds burn needs the SHEET file");
    if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
    // The sheet is read and encoded before connecting. A bad sheet throws std::invalid_argument,
    // which main reports with exit status 1, not 2.
    const halvik::vx3600::TedsImage image = halvik::vx3600::encodeTedsBridgeImage(maint::readTedsSheet(*sheet));
    const auto source = connect(port);
    // The readout returned by writeTeds is printed as the verification.
    const halvik::TedsReadout readout = source->writeTeds(image);
    std::printf("TEDS burnt: %zu bytes, verified by reading back\n", image.size());
    printTeds(readout);
    return kExitOk;
  }
  return usage("unknown action \"teds " + action + "\"");
}

int calibrationCommand(const std::string& action, Args& args, const std::string& port) {
  if (action == "show") {
    if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
    const auto source = connect(port);
    const halvik::DeviceCalibrationTable t = source->readStoredCalibration();
    if (!t.valid) {
      std::printf("user calibration: none stored\n");
      return kExitOk;
    }
    // The table's code field is shown as the direction, and its option field as the ratiometric
    // setting.
    std::printf("user calibration: direction %u, gain %u, %.9g Hz, %s, %zu points (raw code, load):\n", t.code,
                t.gain, t.sampleRate.hertz(), t.option ? "ratiometric" : "not ratiometric", t.points.size());
    // Stored values are printed divided by 1000; the write path below prints recalled values
    // unscaled.
    for (const auto& p : t.points) std::printf("  %.0f,%.9g\n", p.input, p.value / 1000.0);
    return kExitOk;
  }
  if (action == "write") {
    // With no --direction, direction 1 is used; the option and the operand match different words,
    // so their order does not matter.
    const auto direction = args.option("direction").value_or("1");
    const auto csv = args.positional();
    if (!csv) return usage("calibration write needs the CSV file");
    if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
    const auto d = toDirection(direction);
    if (!d) return usage("--direction must be 1, 2 or 3");
    const auto points = maint::readPointsCsv(*csv);
    const auto source = connect(port);
    // The confirmation lists what recallCalibration returns after the save, not the points read
    // from the CSV.
    source->saveCalibration(points, *d);
    const auto stored = source->recallCalibration();
    std::printf("user calibration written: %zu points, direction %u, verified by reading back:\n", stored.size(),
                static_cast<unsigned>(*d));
    for (const auto& p : stored) std::printf("  %.0f,%.9g\n", p.input, p.value);
    return kExitOk;
  }
  return usage("unknown action \"calibration " + action + "\"");
}

int portableCommand(const std::string& action, Args& args, const std::string& port) {
  if (action == "show") {
    if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
    const auto source = connect(port);
    if (!source->supportsPortableCalibration()) {
      std::printf("portable calibration: not supported by this firmware\n");
      return kExitOk;
    }
    // A stored record that cannot be used is reported with its fault text and exit status 0.
    if (const auto& fault = source->portableRecordFault()) {
      // The stored record cannot be used; "portable write" replaces it.
      std::printf("portable calibration: unusable (%s)\n", fault->c_str());
      return kExitOk;
    }
    printPortable(source->portableCalibration());
    return kExitOk;
  }
  if (action != "write") return usage("unknown action \"portable " + action + "\"");

  // Every option is taken before leftover() runs, so none of them is reported as extra.
  const auto scaleId = args.option("scale-id");
  const auto direction = args.option("direction").value_or("1");
  const auto serial = args.option("serial");
  const auto unit = args.option("unit");
  const auto sensitivity = args.option("sensitivity");
  const auto range = args.option("range");
  const auto wiring = args.option("wiring");
  const bool unbound = args.flag("unbound");
  const auto csv = args.positional();
  if (!csv) return usage("portable write needs the CSV file");
  if (!scaleId) return usage("portable write needs --scale-id");
  if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
  const bool anyNameplate = unit || sensitivity || range;
  // The nameplate is all or nothing: for example, --unit 3 on its own is a usage error.
  if (anyNameplate && !(unit && sensitivity && range)) {
    return usage("give --unit, --sensitivity and --range together");
  }
  const auto d = toDirection(direction);
  if (!d) return usage("--direction must be 1, 2 or 3");

  halvik::PortableLoadingCalibration record;
  record.points = maint::readPointsCsv(*csv);
  record.scaleId = *scaleId;
  record.direction = *d;
  record.boundToInstrument = !unbound;

  const auto source = connect(port);
  // Unless told otherwise, the record is taken under the instrument's present conditions.
  const halvik::ChannelDescriptor adc = source->channels().front();
  record.sensorSerial = serial.value_or(adc.sensor.serialNumber);
  record.gain = adc.settings.gain;
  record.ratiometric = adc.settings.ratiometric;
  record.wiring = static_cast<std::uint8_t>(adc.sensor.sensorType);
  // Records bank 0's table sequence, so the record names the electrical table in use when it was
  // written.
  record.electricalTableId = source->electricalTable()[0].tableSequence;
  if (anyNameplate) {
    const auto u = toNumber(*unit);
    const auto s = toNumber(*sensitivity);
    const auto r = toNumber(*range);
    // The unit must lie between 0 and 255; a fractional unit is cut off by the cast, so 3.7 is
    // stored as 3.
    if (!u || !s || !r || *u < 0 || *u > 255) return usage("bad nameplate values");
    record.sensor = {static_cast<std::uint8_t>(*u), *s, *r, true};
  } else if (adc.sensor.bridge) {
    record.sensor = *adc.sensor.bridge;
  }
  // --wiring replaces the value taken from the channel's sensor type, after the same 0 to 255
  // check.
  if (wiring) {
    const auto w = toNumber(*wiring);
    if (!w || *w < 0 || *w > 255) return usage("bad --wiring");
    record.wiring = static_cast<std::uint8_t>(*w);
  }
  source->savePortableCalibration(record);
  std::printf("portable calibration written, verified by reading back:\n");
  // Prints the record read back from the instrument, not the one that was built here.
  printPortable(source->portableCalibration());
  return kExitOk;
}

int electricalCommand(const std::string& action, Args& args, const std::string& port) {
  if (action == "show") {
    if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
    const auto source = connect(port);
    std::fputs(maint::electricalTableText(source->electricalTable()).c_str(), stdout);
    return kExitOk;
  }
  if (action == "write") {
    const auto file = args.positional();
    if (!file) return usage("electrical write needs the FILE");
    if (auto extra = args.leftover()) return usage("unexpected \"" + *extra + "\"");
    const auto banks = maint::readElectricalTable(*file);
    const auto source = connect(port);
    // The sequence numbers before and after the write are printed, so the change can be seen.
    const std::uint32_t before = source->electricalTable()[0].tableSequence;
    source->writeElectricalBanks(banks);
    std::printf("electrical table written: sequence %" PRIu32 " -> %" PRIu32 ", verified by reading back\n", before,
                source->electricalTable()[0].tableSequence);
    return kExitOk;
  }
  return usage("unknown action \"electrical " + action + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // With no words, the usage goes to stderr with status 2; an explicit help request goes to stdout
  // with status 0.
  if (words.empty() || words[0] == "help" || words[0] == "--help" || words[0] == "-h") {
    std::fputs(std::string(kUsage).c_str(), words.empty() ? stderr : stdout);
    return words.empty() ? kExitUsage : kExitOk;
  }
  if (words[0] == "--version") {
    // --version must stand alone.
    if (words.size() > 1) return usage("--version takes no arguments");
    std::printf("SDK version: %s\n", HALVIK_SDK_VERSION_TEXT);
    return kExitOk;
  }
  if (words.size() < 2) return usage("missing action after \"" + words[0] + "\"");
  const std::string group = words[0];
  const std::string action = words[1];
  // The words after group and action are scanned with that action's options. --port is taken here,
  // before dispatch, so even an unknown group first needs --port and only then reaches the
  // unknown-group message below.
  Args args(optionsOf(group, action), std::span(words).subspan(2));
  const auto port = args.option("port");
  if (!port) return usage("--port PORT is required");

  // Exceptions from the file readers and the driver end as status 1 with their text. Command-line
  // errors are returned directly from usage() and never reach the catch.
  try {
    if (group == "serial") return serialCommand(action, args, *port);
    if (group == "teds") return tedsCommand(action, args, *port);
    if (group == "calibration") return calibrationCommand(action, args, *port);
    if (group == "portable") return portableCommand(action, args, *port);
    if (group == "electrical") return electricalCommand(action, args, *port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vx3600-maint: %s %s failed: %s\n", group.c_str(), action.c_str(), e.what());
    return kExitFailure;
  }
  return usage("unknown group \"" + group + "\"");
}
