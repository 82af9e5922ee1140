// The vx3600-emu program's options: one row per option, with what it sets in the emulator's
// configuration; the whole configuration is checked once every option is read.
#include "options.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "arg_parser.h"
#include "option_values.h"
#include "core/converter_codes.h"
#include "vx3600/emulator/firmware_features.h"
#include "vx3600/protocol/portable_image.h"

namespace halvik::vx3600::emu {
namespace {

// Printed by --help ahead of instrumentationUsage's text; only the wording lives here, while the
// rows in kToolOptions do the parsing.
constexpr std::string_view kUsage =
    R"(vx3600-emu: a VX3600 on a pseudo-terminal. Prints the port path first, then serves
requests until SIGINT/SIGTERM or --seconds.

Identity:     --firmware X.Y.Z  --model TEXT  --vendor TEXT  --device-serial TEXT
              --version-text TEXT  --measurement-protocol N  --measurement-mask N
Settings:     --rate HZ  --gain G  --ratiometric 0|1  --excitation-on
Nameplate:    --sensor-serial N  --sensor-unit CODE  --sensor-type 0|1
              --sensitivity MV_PER_V  --range VALUE  --no-nameplate
Sensor:       --capacity VALUE  --rated-output MV_PER_V  --zero-offset MV_PER_V
Signal:       --load VALUE  --sine AMPLITUDE:HZ  --noise CODES  --seed N
              --step LOAD@SECONDS  --ramp LOAD@SECONDS  (repeatable: a load profile from
              --load at the start of each acquisition; SECONDS of acquisition = sample index / rate)
TEDS:         --teds FILE (memory image, at most 128 bytes)  --no-teds
Stored data:  --calibration CODE:LOAD,CODE:LOAD,...  --calibration-direction 1..3
              --portable FILE (288-byte portable calibration image)
Stream:       --clock-offset MS  --first-sequence N  --ack-before-data
Program:      --seconds S  --verbose  --link PATH  --help  --version
Faults:       --fault NAME[:ARG...][@SECONDS]  (repeatable; @ delays the fault)
  refuse:OP:CODE[:TIMES]   silent:OP   drop:EVERY   duplicate:EVERY   reorder:EVERY
  unknown-kind[:KIND]   corrupt[:OFFSET[:KIND]]   stall:MS   clock-repeat   clock-back:MS
  disappear[:MS]   portable-pending   portable-failed   electrical-stuck
  electrical-same-sequence   identity:MODEL:VENDOR   adc-not-ready
  clear   (ends every fault above except a disappearance; a pending portable commit completes)
)";

// Unit codes 0 to 50 and 0xFF pass the nameplate check in checkWhatTheInstrumentCouldReport; 51 to
// 254 are refused.
constexpr std::uint8_t kMaxDescriptorUnit = 50;
constexpr std::uint8_t kNoDescriptorUnit = 0xFF;  // -1 in the descriptor's signed byte

// Options are read in the order given and a later one overrides an earlier one; the word after
// an option is its value whatever it looks like. Unknown words and missing values are judged here.
constexpr cmdline::ScanRules kRules{.attachedValues = false, .endOfOptions = false, .shortOptions = true,
                                    .strict = false};

// What the options collect before the configuration can be checked as a whole.
struct Collected {
  ToolOptions out;
  // Kept as raw text because the table takes the final gain, rate and ratiometric setting, so
  // --calibration may come before or after --rate.
  std::optional<std::string> calibration;
  // Used only when --calibration is given; it stays 1 unless --calibration-direction sets a value
  // from 1 to 3.
  std::uint8_t direction = 1;
  bool loadGiven = false;  // the first of --load and --sine replaces the default signal
};

using Set = void (*)(Collected& c, std::string_view option, const std::string& value);

// --step / --ramp LOAD@SECONDS: the next corner of the load profile, which replaces the default
// signal like --load does.
void addLoadPoint(Collected& c, std::string_view option, const std::string& value, bool ramp) {
  const auto parts = splitText(value, '@');
  if (parts.size() != 2) failOption(option, "expected LOAD@SECONDS");
  LoadPoint p;
  p.load = parseDouble(option, parts[0]);
  p.seconds = parseDouble(option, parts[1]);
  p.ramp = ramp;
  // parseDouble already refuses non-finite numbers, so what this adds is the refusal of negative
  // seconds such as "500@-1".
  if (!std::isfinite(p.load) || !std::isfinite(p.seconds) || p.seconds < 0) failOption(option, "out of range");
  LoadSignal& load = c.out.config.load;
  // Equal times pass and only an earlier time is refused, so "500@2" followed by "0@1" fails.
  if (!load.profile.empty() && p.seconds < load.profile.back().seconds) {
    failOption(option, "the profile's corners must come in time order");
  }
  // Only the first signal option zeroes the default offset and amplitude, so after --load 100 a
  // --step keeps the offset and the load stays 100 until the first corner.
  if (!c.loadGiven) {
    load.amplitude = 0.0;
    load.offset = 0.0;
  }
  c.loadGiven = true;
  load.profile.push_back(p);
}

// One row per option; set receives the option as spelled, so that its refusal names it.
struct ToolOption {
  std::string_view name;
  char letter;
  bool takesValue;
  Set set;
};

// Exactly three dot-separated parts, each 0 to 255: "1.0" and "1.0.300" are refused.
FirmwareVersion parseFirmware(std::string_view option, std::string_view text) {
  const auto parts = splitText(text, '.');
  if (parts.size() != 3) failOption(option, "expected X.Y.Z");
  FirmwareVersion fw;
  fw.major = static_cast<std::uint8_t>(parseUnsigned(option, parts[0], 255));
  fw.minor = static_cast<std::uint8_t>(parseUnsigned(option, parts[1], 255));
  fw.patch = static_cast<std::uint8_t>(parseUnsigned(option, parts[2], 255));
  return fw;
}

std::uint32_t rateMillihertz(std::string_view option, std::string_view text) {
  const double hz = parseDouble(option, text);
  if (hz <= 0 || hz > 100000) failOption(option, "out of range");
  // Rounded to the nearest millihertz, so 2.5 Hz gives 2500; whether the instrument has that rate
  // is judged later by acceptsRate, which refuses 16.6 Hz (16600).
  return static_cast<std::uint32_t>(hz * 1000.0 + 0.5);
}

// Rows sit at the same index as in kScannerOptions, which parseToolOptions relies on to find a
// row; only help and verbose have short letters, and 0 means none.
constexpr ToolOption kToolOptions[] = {
    {"help", 'h', false, [](Collected& c, std::string_view, const std::string&) { c.out.help = true; }},
    {"version", 0, false, [](Collected& c, std::string_view, const std::string&) { c.out.version = true; }},
    // Identity.
    {"firmware", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) { c.out.config.firmware = parseFirmware(o, v); }},
    {"model", 0, true, [](Collected& c, std::string_view, const std::string& v) { c.out.config.model = v; }},
    {"vendor", 0, true, [](Collected& c, std::string_view, const std::string& v) { c.out.config.vendor = v; }},
    {"device-serial", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       // The serial is stored before its length is checked, but a refusal throws and discards the
       // whole result; the limit counts bytes.
       c.out.config.deviceSerial = v;
       if (v.size() > 24) failOption(o, "at most 24 characters");
     }},
    {"version-text", 0, true,
     [](Collected& c, std::string_view, const std::string& v) { c.out.config.versionText = v; }},
    {"measurement-protocol", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       // Each unsigned value is bounded by parseUnsigned before the narrowing cast, so the cast
       // never truncates.
       c.out.config.measurementProtocol = static_cast<std::uint8_t>(parseUnsigned(o, v, 255));
     }},
    {"measurement-mask", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.config.measurementMask = static_cast<std::uint16_t>(parseUnsigned(o, v, 0xFFFF));
     }},
    // Settings.
    {"rate", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) { c.out.config.rateMillihertz = rateMillihertz(o, v); }},
    {"gain", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       // Only 0 to 32 pass here; whether the firmware accepts the gain is judged after all
       // options, so 64 fails here while 16 fails later under the default firmware but passes with
       // --firmware 0.13.2.
       c.out.config.gain = static_cast<std::uint16_t>(parseUnsigned(o, v, 32));
     }},
    {"ratiometric", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) { c.out.config.ratiometric = parseUnsigned(o, v, 1) == 1; }},
    {"excitation-on", 0, false,
     [](Collected& c, std::string_view, const std::string&) { c.out.config.excitationOn = true; }},
    // Nameplate.
    {"sensor-serial", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.config.nameplate.serialNumber = static_cast<std::uint32_t>(parseUnsigned(o, v, 0xFFFFFFFF));
     }},
    {"sensor-unit", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.config.nameplate.unit = static_cast<std::uint8_t>(parseUnsigned(o, v, 255));
     }},
    {"sensor-type", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.config.nameplate.sensorType = static_cast<std::uint8_t>(parseUnsigned(o, v, 1));
     }},
    {"sensitivity", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       // mV/V is kept in millionths: 1.5 gives 1500000 and -2147.483647 gives -2147483647, while
       // 5000 would need 5e9 and is refused.
       const double e6 = std::round(parseDouble(o, v) * 1e6);
       if (std::abs(e6) > 2147483647.0) failOption(o, "out of range");
       c.out.config.nameplate.sensitivityE6 = static_cast<std::int32_t>(e6);
       // Marks the nameplate as present, which the unit check in checkWhatTheInstrumentCouldReport
       // requires.
       c.out.config.nameplate.configured = true;
     }},
    {"range", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       const double range = parseDouble(o, v);
       // The range is kept in thousandths, 5 becoming 5000, and must be positive and at most
       // kSensorRangeMax once scaled.
       if (range <= 0 || range * 1000 > kSensorRangeMax) failOption(o, "out of range");
       c.out.config.nameplate.rangeE3 = static_cast<std::uint32_t>(std::lround(range * 1000));
       c.out.config.nameplate.configured = true;
     }},
    {"no-nameplate", 0, false,
     [](Collected& c, std::string_view, const std::string&) {
       // Replaces the whole nameplate; a later --sensitivity or --range marks it configured again,
       // with the other fields left as this sets them.
       c.out.config.nameplate = StoredNameplate{false, 0, 0, 0, 0, 0};
     }},
    // Sensor.
    {"capacity", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.config.sensor.capacity = parseDouble(o, v);
       if (c.out.config.sensor.capacity <= 0) failOption(o, "must be positive");
     }},
    {"rated-output", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) { c.out.config.sensor.ratedOutput = parseDouble(o, v); }},
    {"zero-offset", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) { c.out.config.sensor.zeroOffset = parseDouble(o, v); }},
    // Signal.
    {"load", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       // The first signal option zeroes the amplitude, so --load alone gives a constant load,
       // while a --sine given earlier keeps its amplitude.
       c.out.config.load.offset = parseDouble(o, v);
       if (!c.loadGiven) c.out.config.load.amplitude = 0.0;
       c.loadGiven = true;
     }},
    {"sine", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       // "5:50" gives amplitude 5 at 50 Hz, and "5" alone is refused; the offset is zeroed only
       // when no signal option came first.
       const auto parts = splitText(v, ':');
       if (parts.size() != 2) failOption(o, "expected AMPLITUDE:HZ");
       c.out.config.load.amplitude = parseDouble(o, parts[0]);
       c.out.config.load.frequencyHz = parseDouble(o, parts[1]);
       if (!c.loadGiven) c.out.config.load.offset = 0.0;
       c.loadGiven = true;
     }},
    {"step", 0, true, [](Collected& c, std::string_view o, const std::string& v) { addLoadPoint(c, o, v, false); }},
    {"ramp", 0, true, [](Collected& c, std::string_view o, const std::string& v) { addLoadPoint(c, o, v, true); }},
    {"noise", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.config.converter.noiseCodes = parseDouble(o, v);
       if (c.out.config.converter.noiseCodes < 0) failOption(o, "must not be negative");
     }},
    {"seed", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       // Any 64-bit value, in decimal or in 0x hexadecimal.
       c.out.config.converter.noiseSeed = parseUnsigned(o, v, UINT64_MAX);
     }},
    // TEDS and stored data.
    {"teds", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) { c.out.config.tedsMemory = readOptionFile(o, v, 128); }},
    {"no-teds", 0, false, [](Collected& c, std::string_view, const std::string&) { c.out.config.tedsMemory.reset(); }},
    {"calibration", 0, true, [](Collected& c, std::string_view, const std::string& v) { c.calibration = v; }},
    {"calibration-direction", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       // parseUnsigned bounds it to 0..3, and 0 is refused here.
       c.direction = static_cast<std::uint8_t>(parseUnsigned(o, v, 3));
       if (c.direction == 0) failOption(o, "1 to 3");
     }},
    {"portable", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       const auto bytes = readOptionFile(o, v, kPortableImageBytes);
       // readOptionFile already refuses longer files, so this refuses shorter ones and leaves
       // exactly kPortableImageBytes for the copy.
       if (bytes.size() != kPortableImageBytes) failOption(o, "the image has exactly 288 bytes");
       PortableImage image{};
       std::copy(bytes.begin(), bytes.end(), image.begin());
       c.out.config.portableImage = image;
     }},
    // Stream.
    {"clock-offset", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.config.clockOffsetMs = static_cast<std::uint32_t>(parseUnsigned(o, v, 0xFFFFFFFF));
     }},
    {"first-sequence", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.config.firstFrameSequence = static_cast<std::uint16_t>(parseUnsigned(o, v, 0xFFFF));
     }},
    {"ack-before-data", 0, false,
     [](Collected& c, std::string_view, const std::string&) { c.out.config.ackBeforeData = true; }},
    // Program.
    {"seconds", 0, true,
     [](Collected& c, std::string_view o, const std::string& v) {
       c.out.seconds = parseDouble(o, v);
       // main stops serving once this many seconds have passed.
       if (*c.out.seconds <= 0) failOption(o, "must be positive");
     }},
    {"verbose", 'v', false, [](Collected& c, std::string_view, const std::string&) { c.out.verbose = true; }},
    {"link", 0, true, [](Collected& c, std::string_view, const std::string& v) { c.out.linkPath = v; }},
    {"fault", 0, true,
     [](Collected& c, std::string_view, const std::string& v) {
       // A disappearance with a duration yields two entries, the second being its return; both are
       // appended in order.
       for (ScheduledFault& f : parseFault(v)) c.out.faults.push_back(std::move(f));
     }},
};

// The same rows as the scanner reads them.
constexpr auto kScannerOptions = [] {
  // Built at compile time from kToolOptions, index for index, so a scanner option's position maps
  // back to its row.
  std::array<cmdline::Option, std::size(kToolOptions)> options{};
  for (std::size_t i = 0; i < options.size(); ++i) {
    options[i].name = kToolOptions[i].name;
    options[i].letter = kToolOptions[i].letter;
    options[i].takes = kToolOptions[i].takesValue ? cmdline::Takes::Value : cmdline::Takes::Nothing;
  }
  return options;
}();

// Power-on settings and a stored nameplate are what the instrument could report: the settings
// it accepts, and unit codes its sensor descriptor carries (-1, 0 to 50).
void checkWhatTheInstrumentCouldReport(const EmulatorConfig& c) {
  // Runs after every option, so settings are judged against the final firmware whatever the order:
  // --gain 16 before --firmware 0.13.2 passes.
  if (!acceptsRate(c.rateMillihertz)) failOption("--rate", "not one of the instrument's rates");
  if (!acceptsGain(c.firmware, c.gain)) failOption("--gain", "not a gain of this firmware");
  if (!acceptsRatiometric(c.firmware, c.ratiometric ? 1 : 0)) {
    failOption("--ratiometric", "this firmware always measures ratiometrically");
  }
  // Checked only when a nameplate is configured: 47 and 255 pass, and 51 is refused.
  if (c.nameplate.configured && c.nameplate.unit > kMaxDescriptorUnit && c.nameplate.unit != kNoDescriptorUnit) {
    failOption("--sensor-unit", "not a unit code of the sensor descriptor");
  }
}

// --calibration CODE:LOAD,... under the configured conditions; loads are stored in thousandths.
StoredTable calibrationTable(const EmulatorConfig& c, std::string_view points, std::uint8_t direction) {
  // The table takes the final gain, rate and ratiometric setting, with the direction as its code.
  StoredTable table;
  table.state = 1;
  table.code = direction;
  table.gain = c.gain;
  table.option = c.ratiometric;
  table.rateMillihertz = c.rateMillihertz;
  // Each comma piece must be CODE:LOAD; an empty piece, as from a trailing comma, has one part and
  // is refused.
  for (const std::string_view point : splitText(points, ',')) {
    const auto pair = splitText(point, ':');
    if (pair.size() != 2) failOption("--calibration", "expected CODE:LOAD pairs");
    const double code = parseDouble("--calibration", pair[0]);
    const double load = parseDouble("--calibration", pair[1]);
    // Codes are bounded by the converter's full scale, and loads are bounded so that their
    // thousandths fit an int32.
    if (std::abs(code) > kConverterFullScaleCode || std::abs(load * 1000) > 2147483647.0) failOption("--calibration", "value out of range");
    // Both are rounded to the nearest integer: "100000:250.5" stores code 100000 and load 250500.
    table.points.emplace_back(static_cast<std::int32_t>(std::lround(code)),
                              static_cast<std::int32_t>(std::lround(load * 1000)));
  }
  const std::size_t maxPoints = firmwareHas(c.firmware.number(), FirmwareFeature::ExtendedCalibration)
                                    ? kCalibrationExtendedMaxPoints
                                    : kCalibrationMaxPoints;
  // A single pair such as "1:2" is refused; the upper bound follows the firmware's
  // ExtendedCalibration feature.
  if (table.points.size() < 2 || table.points.size() > maxPoints) {
    failOption("--calibration", "2 to " + std::to_string(maxPoints) + " points for this firmware");
  }
  return table;
}

}  // namespace

std::string_view toolUsage() { return kUsage; }

// Each word is checked and handed to its row in order, so a later option overrides an earlier one;
// the configuration is checked once, and the calibration table is then built from it.
ToolOptions parseToolOptions(std::span<const std::string> args) {
  Collected collected;
  cmdline::Scanner scanner(kScannerOptions, args, kRules);
  while (const std::optional<cmdline::Word> word = scanner.next()) {
    // A null option means the scanner matched no row; the message names the word as spelled, such
    // as "--what".
    if (word->option == nullptr) failOption(word->spelled, "unknown option (see --help)");
    // A value-taking option at the end of the arguments has no value, as in a lone "--rate".
    if (word->option->takes == cmdline::Takes::Value && !word->value) failOption(word->spelled, "needs a value");
    // Subtracting the scanner table's start recovers the row index, which is valid because
    // kScannerOptions mirrors kToolOptions.
    const ToolOption& row = kToolOptions[static_cast<std::size_t>(word->option - kScannerOptions.data())];
    // Options without a value get an empty string, which their rows ignore.
    row.set(collected, word->spelled, word->value.value_or(""));
  }
  EmulatorConfig& c = collected.out.config;
  checkWhatTheInstrumentCouldReport(c);
  // Built only after the check, from the configuration every option has finished setting.
  if (collected.calibration) c.userCalibration = calibrationTable(c, *collected.calibration, collected.direction);
  return std::move(collected.out);
}

}  // namespace halvik::vx3600::emu
