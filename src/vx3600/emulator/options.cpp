/*
 * Turns the emulator tool's command line into a ToolOptions. parseToolOptions reads the arguments
 * once, left to right, and fills an EmulatorConfig plus the tool's own fields. Only after the loop
 * does it check the power-on settings and the nameplate against the chosen firmware, and build the
 * user calibration table, so those options may come in any order. Each --fault goes through
 * parseFault, which yields one or two ScheduledFault entries whose apply closure acts on the
 * Emulator when its time comes. Every error throws std::invalid_argument, with a message that
 * starts with the option's name.
 */
#include "vx3600/emulator/options.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/converter_codes.h"
#include "vx3600/protocol/portable_image.h"

namespace halvik::vx3600::emu {
namespace {

// The text that toolUsage returns; the option and fault names it lists are the strings that
// parseToolOptions and parseFault compare against.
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
TEDS:         --teds FILE (memory image, at most 128 bytes)  --no-teds
Stored data:  --calibration CODE:LOAD,CODE:LOAD,...  --calibration-direction 1..3
              --portable FILE (288-byte portable calibration image)
Stream:       --clock-offset MS  --first-sequence N  --ack-before-data
Program:      --seconds S  --verbose  --link PATH  --help
Faults:       --fault NAME[:ARG...][@SECONDS]  (repeatable; @ delays the fault)
  refuse:OP:CODE[:TIMES]   silent:OP   drop:EVERY   duplicate:EVERY   reorder:EVERY
  unknown-kind[:KIND]   corrupt[:OFFSET[:KIND]]   stall:MS   clock-repeat   clock-back:MS
  disappear[:MS]   portable-pending   portable-failed   electrical-stuck
  electrical-same-sequence   identity:MODEL:VENDOR   adc-not-ready
  clear   (ends every fault above except a disappearance; a pending portable commit completes)
)";

// A configured nameplate may carry a unit code from 0 to this value, or kNoDescriptorUnit;
// anything else is rejected once all options are read.
constexpr std::uint8_t kMaxDescriptorUnit = 50;
constexpr std::uint8_t kNoDescriptorUnit = 0xFF;  // -1 in the descriptor's signed byte

// Every parse error has the form "option: why", for example "--gain: out of range".
[[noreturn]] void fail(std::string_view option, std::string_view why) {
  throw std::invalid_argument(std::string(option) + ": " + std::string(why));
}

// Reads decimal, or hexadecimal after a 0x or 0X prefix, and the whole text must be consumed:
// "0x10" gives 16, while "12a", "-1" and an empty text give "not a number". The bound is
// inclusive, so callers that cast to a narrower type after passing its maximum never wrap. A bare
// "0x" keeps base 10; the parse then stops after the 0 and fails.
std::uint64_t parseUnsigned(std::string_view option, std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) fail(option, "not a number");
  if (value > max) fail(option, "out of range");
  return value;
}

// std::stod reports bad or overflowing text with invalid_argument or out_of_range, both
// logic_errors, and the catch turns them into one message. It also catches the fail thrown inside
// the try, whose message is the same. Trailing characters ("1.5x" uses 3 of 4), infinity and NaN
// are all rejected.
double parseDouble(std::string_view option, std::string_view text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(std::string(text), &used);
    if (used != text.size() || !std::isfinite(value)) fail(option, "not a number");
    return value;
  } catch (const std::logic_error&) {
    fail(option, "not a number");
  }
}

// Always returns at least one part: an empty text gives one empty part, and "a::b" gives "a", "",
// "b". The parts are views into text, so text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// Reads the whole file as raw bytes and checks the length only afterwards. An empty file is
// accepted and comes back empty.
std::vector<std::uint8_t> readFile(std::string_view option, const std::string& path, std::size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(option, "cannot read " + path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > maxBytes) fail(option, "file longer than " + std::to_string(maxBytes) + " bytes");
  return bytes;
}

FirmwareVersion parseFirmware(std::string_view option, std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 3) fail(option, "expected X.Y.Z");
  FirmwareVersion fw;
  fw.major = static_cast<std::uint8_t>(parseUnsigned(option, parts[0], 255));
  fw.minor = static_cast<std::uint8_t>(parseUnsigned(option, parts[1], 255));
  fw.patch = static_cast<std::uint8_t>(parseUnsigned(option, parts[2], 255));
  return fw;
}

// Accepts rates above 0 Hz and up to 100000 Hz, then rounds to the nearest millihertz: "7.5" gives
// 7500 and "0.0012" gives 1. The largest result, 100000000, fits in 32 bits. Whether the
// instrument offers the rate is checked later, by acceptsRate.
std::uint32_t rateMillihertz(std::string_view option, std::string_view text) {
  const double hz = parseDouble(option, text);
  if (hz <= 0 || hz > 100000) fail(option, "out of range");
  return static_cast<std::uint32_t>(hz * 1000.0 + 0.5);
}

}  // namespace

std::string_view toolUsage() { return kUsage; }

std::vector<ScheduledFault> parseFault(std::string_view faultText) {
  constexpr std::string_view option = "--fault";
  ScheduledFault fault;
  fault.text = std::string(faultText);
  std::string_view body = faultText;
  if (const std::size_t at = faultText.rfind('@'); at != std::string_view::npos) {
    fault.atSeconds = parseDouble(option, faultText.substr(at + 1));
    if (fault.atSeconds < 0) fail(option, "negative time");
    body = faultText.substr(0, at);
  }
  const auto parts = split(body, ':');
  const std::string_view name = parts[0];
  // arg fails rather than reading past the parts. argCount counts the arguments after the name,
  // with both bounds inclusive; split always yields at least one part, so parts.size() - 1 cannot
  // wrap.
  const auto arg = [&](std::size_t i) -> std::string_view {
    if (i >= parts.size()) fail(option, std::string(name) + " needs more arguments");
    return parts[i];
  };
  const auto argCount = [&](std::size_t lo, std::size_t hi) {
    if (parts.size() - 1 < lo || parts.size() - 1 > hi) fail(option, std::string(name) + ": wrong number of arguments");
  };

  if (name == "refuse") {
    argCount(2, 3);
    const auto op = static_cast<std::uint8_t>(parseUnsigned(option, arg(1), 255));
    const auto code = static_cast<std::uint8_t>(parseUnsigned(option, arg(2), 255));
    if (code == 0) fail(option, "a refusal needs a non-zero error code");
    // An omitted TIMES is passed on as 0.
    const auto times = parts.size() > 3 ? static_cast<std::uint32_t>(parseUnsigned(option, arg(3), 0xFFFFFFFF)) : 0;
    fault.apply = [op, code, times](Emulator& e) { e.refuseOpcode(op, code, times); };
  } else if (name == "silent") {
    argCount(1, 1);
    const auto op = static_cast<std::uint8_t>(parseUnsigned(option, arg(1), 255));
    fault.apply = [op](Emulator& e) { e.ignoreOpcode(op); };
  } else if (name == "drop" || name == "duplicate" || name == "reorder") {
    argCount(1, 1);
    FrameFault frame;
    // The three frame faults share one shape and differ only in kind; EVERY must be at least 1.
    frame.kind = name == "drop" ? FrameFaultKind::Drop
                 : name == "duplicate" ? FrameFaultKind::Duplicate
                                       : FrameFaultKind::Reorder;
    frame.every = static_cast<std::uint32_t>(parseUnsigned(option, arg(1), 0xFFFFFFFF));
    if (frame.every == 0) fail(option, "EVERY must be positive");
    frame.count = 0;
    fault.apply = [frame](Emulator& e) { e.injectFrameFault(frame); };
  } else if (name == "unknown-kind") {
    argCount(0, 1);
    // Without an argument, the kind defaults to 0x8A.
    const auto kind = parts.size() > 1 ? static_cast<std::uint8_t>(parseUnsigned(option, arg(1), 255)) : 0x8A;
    fault.apply = [kind](Emulator& e) { e.sendUnknownKind(kind); };
  } else if (name == "corrupt") {
    argCount(0, 2);
    // The offset defaults to 12 and may be at most 1024. The kind stays empty unless a second
    // argument gives it.
    const std::size_t offset = parts.size() > 1 ? parseUnsigned(option, arg(1), 1024) : 12;
    std::optional<std::uint8_t> kind;
    if (parts.size() > 2) kind = static_cast<std::uint8_t>(parseUnsigned(option, arg(2), 255));
    fault.apply = [offset, kind](Emulator& e) { e.corruptNextFrame(kind, offset); };
  } else if (name == "stall") {
    argCount(1, 1);
    // The pause may last up to 86400000 ms, one day.
    const auto ms = static_cast<std::int64_t>(parseUnsigned(option, arg(1), 86400000));
    fault.apply = [ms](Emulator& e) { e.stallStreaming(std::chrono::milliseconds(ms)); };
  } else if (name == "clock-repeat") {
    argCount(0, 0);
    fault.apply = [](Emulator& e) { e.repeatDeviceClock(); };
  } else if (name == "clock-back") {
    argCount(1, 1);
    const auto ms = static_cast<std::uint32_t>(parseUnsigned(option, arg(1), 0xFFFFFFFF));
    fault.apply = [ms](Emulator& e) { e.jumpDeviceClockBack(ms); };
  } else if (name == "disappear") {
    argCount(0, 1);
    fault.apply = [](Emulator& e) { e.disconnect(); };
    // With a delay in milliseconds, a second entry reconnects at the disappearance time plus that
    // delay: "disappear:1500@2" disconnects at 2 s and reconnects at 3.5 s. Without one, the
    // instrument stays gone.
    if (parts.size() > 1) {
      ScheduledFault back;
      back.atSeconds = fault.atSeconds + static_cast<double>(parseUnsigned(option, arg(1), 86400000)) / 1000.0;
      back.text = "reappear";
      back.apply = [](Emulator& e) { e.reconnect(); };
      return {fault, back};
    }
  } else if (name == "portable-pending" || name == "portable-failed") {
    argCount(0, 0);
    const auto kind = name == "portable-pending" ? PortableCommitFault::Pending : PortableCommitFault::Failed;
    fault.apply = [kind](Emulator& e) { e.setPortableCommitFault(kind); };
  } else if (name == "electrical-stuck" || name == "electrical-same-sequence") {
    argCount(0, 0);
    const auto kind =
        name == "electrical-stuck" ? ElectricalCommitFault::NeverCompletes : ElectricalCommitFault::KeepsSequence;
    fault.apply = [kind](Emulator& e) { e.setElectricalCommitFault(kind); };
  } else if (name == "identity") {
    argCount(2, 2);
    // The names are copied into strings because parts are views into faultText, which the closure
    // would outlive.
    std::pair<std::string, std::string> id{std::string(arg(1)), std::string(arg(2))};
    fault.apply = [id](Emulator& e) { e.setWrongIdentity(id); };
  } else if (name == "adc-not-ready") {
    argCount(0, 0);
    fault.apply = [](Emulator& e) { e.setAdcReady(false); };
  } else if (name == "clear") {
    argCount(0, 0);
    fault.apply = [](Emulator& e) { e.clearFaults(); };
  } else {
    fail(option, "unknown fault " + std::string(name));
  }
  return {fault};
}

// A repeated option overrides the earlier one, except --fault, which adds to the list in
// command-line order. The calibration text and its direction are only stored during the loop and
// are turned into a table at the end.
ToolOptions parseToolOptions(std::span<const std::string> args) {
  ToolOptions out;
  EmulatorConfig& c = out.config;
  std::optional<std::string> calibration;
  std::uint8_t direction = 1;
  bool loadGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // value consumes the next argument by advancing i, so the loop does not treat that value as an
    // option. An option that comes last without its value fails.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) fail(option, "needs a value");
      return args[++i];
    };
    if (option == "--help" || option == "-h") {
      out.help = true;
    } else if (option == "--firmware") {
      c.firmware = parseFirmware(option, value());
    } else if (option == "--model") {
      c.model = value();
    } else if (option == "--vendor") {
      c.vendor = value();
    } else if (option == "--device-serial") {
      c.deviceSerial = value();
      if (c.deviceSerial.size() > 24) fail(option, "at most 24 characters");
    } else if (option == "--version-text") {
      c.versionText = value();
    } else if (option == "--measurement-protocol") {
      c.measurementProtocol = static_cast<std::uint8_t>(parseUnsigned(option, value(), 255));
    } else if (option == "--measurement-mask") {
      c.measurementMask = static_cast<std::uint16_t>(parseUnsigned(option, value(), 0xFFFF));
    } else if (option == "--rate") {
      c.rateMillihertz = rateMillihertz(option, value());
    } else if (option == "--gain") {
      // This only bounds the gain at 32. Whether this firmware accepts the gain is checked after
      // the loop, so --firmware may come later.
      c.gain = static_cast<std::uint16_t>(parseUnsigned(option, value(), 32));
    } else if (option == "--ratiometric") {
      // Only 0 or 1 parse; 1 means ratiometric.
      c.ratiometric = parseUnsigned(option, value(), 1) == 1;
    } else if (option == "--excitation-on") {
      c.excitationOn = true;
    } else if (option == "--sensor-serial") {
      c.nameplate.serialNumber = static_cast<std::uint32_t>(parseUnsigned(option, value(), 0xFFFFFFFF));
    } else if (option == "--sensor-unit") {
      c.nameplate.unit = static_cast<std::uint8_t>(parseUnsigned(option, value(), 255));
    } else if (option == "--sensor-type") {
      c.nameplate.sensorType = static_cast<std::uint8_t>(parseUnsigned(option, value(), 1));
    } else if (option == "--sensitivity") {
      // Stored in millionths: 2.0 mV/V becomes 2000000, and the rounded value must fit a signed
      // 32-bit integer. Giving a sensitivity or a range marks the nameplate configured.
      const double e6 = std::round(parseDouble(option, value()) * 1e6);
      if (std::abs(e6) > 2147483647.0) fail(option, "out of range");
      c.nameplate.sensitivityE6 = static_cast<std::int32_t>(e6);
      c.nameplate.configured = true;
    } else if (option == "--range") {
      const double range = parseDouble(option, value());
      // Stored in thousandths: a range of 5.5 becomes 5500. The bound is compared in those same
      // thousandths, before rounding.
      if (range <= 0 || range * 1000 > kSensorRangeMax) fail(option, "out of range");
      c.nameplate.rangeE3 = static_cast<std::uint32_t>(std::lround(range * 1000));
      c.nameplate.configured = true;
    } else if (option == "--no-nameplate") {
      // Wipes every nameplate field given before it. A later --sensitivity or --range configures
      // the nameplate again, with only the fields given after this option set.
      c.nameplate = StoredNameplate{false, 0, 0, 0, 0, 0};
    } else if (option == "--capacity") {
      c.sensor.capacity = parseDouble(option, value());
      if (c.sensor.capacity <= 0) fail(option, "must be positive");
    } else if (option == "--rated-output") {
      c.sensor.ratedOutput = parseDouble(option, value());
    } else if (option == "--zero-offset") {
      c.sensor.zeroOffset = parseDouble(option, value());
    } else if (option == "--load") {
      // Whichever of --load and --sine comes first zeroes the other's part of the signal, so
      // giving either replaces the whole default shape. After that they combine: "--load 5 --sine
      // 2:10" gives offset 5 plus amplitude 2 at 10 Hz, while "--sine 2:10" alone gives offset 0.
      c.load.offset = parseDouble(option, value());
      if (!loadGiven) c.load.amplitude = 0.0;
      loadGiven = true;
    } else if (option == "--sine") {
      const auto parts = split(value(), ':');
      if (parts.size() != 2) fail(option, "expected AMPLITUDE:HZ");
      c.load.amplitude = parseDouble(option, parts[0]);
      c.load.frequencyHz = parseDouble(option, parts[1]);
      if (!loadGiven) c.load.offset = 0.0;
      loadGiven = true;
    } else if (option == "--noise") {
      c.converter.noiseCodes = parseDouble(option, value());
      if (c.converter.noiseCodes < 0) fail(option, "must not be negative");
    } else if (option == "--seed") {
      c.converter.noiseSeed = parseUnsigned(option, value(), UINT64_MAX);
    } else if (option == "--teds") {
      // The image holds at most 128 bytes. --no-teds empties it, and whichever of the two comes
      // last wins.
      c.tedsMemory = readFile(option, value(), 128);
    } else if (option == "--no-teds") {
      c.tedsMemory.reset();
    } else if (option == "--calibration") {
      // Kept as text, because the table takes its gain, ratiometric option, rate and point limit
      // from options that may still follow.
      calibration = value();
    } else if (option == "--calibration-direction") {
      direction = static_cast<std::uint8_t>(parseUnsigned(option, value(), 3));
      if (direction == 0) fail(option, "1 to 3");
    } else if (option == "--portable") {
      // readFile caps the read at the image size, and this check also rejects a shorter file.
      const auto bytes = readFile(option, value(), kPortableImageBytes);
      if (bytes.size() != kPortableImageBytes) fail(option, "the image has exactly 288 bytes");
      PortableImage image{};
      std::copy(bytes.begin(), bytes.end(), image.begin());
      c.portableImage = image;
    } else if (option == "--clock-offset") {
      c.clockOffsetMs = static_cast<std::uint32_t>(parseUnsigned(option, value(), 0xFFFFFFFF));
    } else if (option == "--first-sequence") {
      c.firstFrameSequence = static_cast<std::uint16_t>(parseUnsigned(option, value(), 0xFFFF));
    } else if (option == "--ack-before-data") {
      c.ackBeforeData = true;
    } else if (option == "--seconds") {
      out.seconds = parseDouble(option, value());
      if (*out.seconds <= 0) fail(option, "must be positive");
    } else if (option == "--verbose" || option == "-v") {
      out.verbose = true;
    } else if (option == "--link") {
      out.linkPath = value();
    } else if (option == "--fault") {
      for (ScheduledFault& f : parseFault(value())) out.faults.push_back(std::move(f));
    } else {
      fail(option, "unknown option (see --help)");
    }
  }
  // Power-on settings and a stored nameplate are what the instrument could report: the
  // settings it accepts, and unit codes its sensor descriptor carries (-1, 0 to 50).
  if (!acceptsRate(c.rateMillihertz)) fail("--rate", "not one of the instrument's rates");
  // These run after the loop, so they judge the final firmware, rate, gain and ratiometric values,
  // whatever order the options came in.
  if (!acceptsGain(c.firmware, c.gain)) fail("--gain", "not a gain of this firmware");
  if (!acceptsRatiometric(c.firmware, c.ratiometric ? 1 : 0)) {
    fail("--ratiometric", "this firmware always measures ratiometrically");
  }
  // Checked only for a configured nameplate: codes 0 to 50 pass, and 0xFF, which reads as -1,
  // means no unit.
  if (c.nameplate.configured && c.nameplate.unit > kMaxDescriptorUnit && c.nameplate.unit != kNoDescriptorUnit) {
    fail("--sensor-unit", "not a unit code of the sensor descriptor");
  }
  if (calibration) {
    StoredTable table;
    table.state = 1;
    // The calibration direction (1 to 3) becomes the table's code, and the table records the
    // settings in force when it applies.
    table.code = direction;
    table.gain = c.gain;
    table.option = c.ratiometric;
    table.rateMillihertz = c.rateMillihertz;
    for (const std::string_view point : split(*calibration, ',')) {
      const auto pair = split(point, ':');
      if (pair.size() != 2) fail("--calibration", "expected CODE:LOAD pairs");
      const double code = parseDouble("--calibration", pair[0]);
      const double load = parseDouble("--calibration", pair[1]);
      // Codes are bounded by the converter's full scale and rounded. Loads are stored in
      // thousandths: "100000:2.5" becomes the point (100000, 2500).
      if (std::abs(code) > kConverterFullScaleCode || std::abs(load * 1000) > 2147483647.0) fail("--calibration", "value out of range");
      table.points.emplace_back(static_cast<std::int32_t>(std::lround(code)),
                                static_cast<std::int32_t>(std::lround(load * 1000)));
    }
    // From firmware 0.17.8 on, the version the ExtendedCalibration row names, a table holds up to
    // 11 points; before that it holds 10. Every table needs at least 2.
    const std::size_t maxPoints = c.firmware.number() >= firmwareNumber(0, 17, 8) ? 11 : 10;
    if (table.points.size() < 2 || table.points.size() > maxPoints) {
      fail("--calibration", "2 to " + std::to_string(maxPoints) + " points for this firmware");
    }
    c.userCalibration = std::move(table);
  }
  return out;
}

}  // namespace halvik::vx3600::emu
