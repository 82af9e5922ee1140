/*
 * Chooses and opens a command's session, then configures it and describes its scaling.
 * sessionChoice reads the options, openSession opens the simulator, a named port or the first
 * instrument found, and configureSession reads the device information, matches a requested rate
 * through sessionRates and matchingRate, sets rate and scaling, then reads the information again.
 * scaleSource, scaleSourceText and scalingName feed the text of scalingAccount. The functions that
 * talk to the session return kExitOk or the status from reportFailure or usageFailure, so a caller
 * stops at the first other result.
 */
#include "instrument.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace cli {

SessionChoice sessionChoice(const Arguments& args) {
  SessionChoice choice{args.text("port"), args.has("simulator")};
  if (choice.port && choice.simulator) throw UsageError("--port and --simulator exclude each other");
  // An empty --port is refused before any library call is made.
  if (choice.port && choice.port->empty()) throw UsageError("--port needs a port name or a USB serial");
  return choice;
}

int openSession(const Invocation& call, const SessionChoice& choice, Session& session) {
  if (choice.simulator) {
    const HalvikDaqStatus st = halvik_daq_open_simulator(session.out());
    return st == HALVIK_DAQ_OK ? kExitOk : reportFailure(call.command, "opening the simulator", st);
  }
  if (!choice.port) {
    // Without --port: the first instrument found, else the simulator, saying so.
    std::uint32_t attached = 0;
    // Called with no buffer, discovery only counts the attached instruments; when it finds at
    // least one, the code falls through and opens the first one below.
    const HalvikDaqStatus found = halvik_daq_discover(nullptr, 0, &attached);
    if (found != HALVIK_DAQ_OK) return reportFailure(call.command, "looking for instruments on USB", found);
    if (attached == 0) {
      std::fprintf(stderr, "halvik-daq: no instrument found on USB; using the simulator\n");
      const HalvikDaqStatus st = halvik_daq_open_simulator(session.out());
      return st == HALVIK_DAQ_OK ? kExitOk : reportFailure(call.command, "opening the simulator", st);
    }
  }
  // "auto" also opens the first instrument found, but it skips the discovery above, so with none
  // attached it ends in a reported failure rather than the simulator.
  const bool first = !choice.port || *choice.port == "auto";
  const HalvikDaqStatus st = halvik_daq_open(first ? "" : choice.port->c_str(), session.out());
  if (st == HALVIK_DAQ_OK) return kExitOk;
  return reportFailure(call.command, first ? std::string("opening the first instrument found") : "opening " + *choice.port,
                       st);
}

std::optional<unsigned> parseUnit(const std::string& text) {
  unsigned code = 0;
  // Numeric text must be used up whole: "4" gives 4, and "300" gives none without trying the
  // symbols. "4x" stops early, so it is looked up as a symbol instead.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) {
    if (code <= 255) return code;
    return std::nullopt;
  }
  // Every code from 0 to 255 is asked for its symbol, and the lowest code whose non-empty symbol
  // equals the text wins.
  for (unsigned c = 0; c <= 255; ++c) {
    const char* symbol = halvik_daq_unit_symbol(static_cast<std::uint8_t>(c));
    if (symbol != nullptr && symbol[0] != '\0' && text == symbol) return c;
  }
  return std::nullopt;
}

std::vector<double> sessionRates(HalvikDaqHandle handle, HalvikDaqStatus& status) {
  std::uint32_t count = 0;
  // The first call, with no buffer, only gives the count; the second fills a vector of that size
  // and may report fewer, which trims it. Either failure returns an empty list with status set.
  status = halvik_daq_get_supported_rates(handle, nullptr, 0, &count);
  if (status != HALVIK_DAQ_OK) return {};
  std::vector<double> rates(count);
  status = halvik_daq_get_supported_rates(handle, rates.data(), count, &count);
  if (status != HALVIK_DAQ_OK) return {};
  if (count < rates.size()) rates.resize(count);
  return rates;
}

std::optional<double> matchingRate(const std::vector<double>& rates, double wanted) {
  // The library matches a requested rate to a supported one within this distance.
  constexpr double kRateMatchHz = 0.05;
  for (const double r : rates) {
    // Together the two one-sided tests mean |r - wanted| <= 0.05, and the first such rate in list
    // order wins: 2400.04 matches 2400, while 2400.1 matches nothing.
    if (r - wanted <= kRateMatchHz && wanted - r <= kRateMatchHz) return r;
  }
  return std::nullopt;
}

int configureSession(const Invocation& call, HalvikDaqHandle h, std::optional<double> rate,
                     std::optional<HalvikDaqScalingMode> scaling, HalvikDaqDeviceInfo& info) {
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  // This read comes before the rate is set, so a rejected --rate can name either the simulator or
  // the instrument.
  if ((st = halvik_daq_get_info(h, &info)) != HALVIK_DAQ_OK) {
    return reportFailure(call.command, "reading the device information", st);
  }
  if (rate) {
    const std::vector<double> rates = sessionRates(h, st);
    if (st != HALVIK_DAQ_OK) return reportFailure(call.command, "listing the session's rates", st);
    const std::optional<double> matched = matchingRate(rates, *rate);
    if (!matched) {
      char wanted[32];
      // %g keeps six significant digits: 2400.5 prints as "2400.5" and 12345.67 as "12345.7".
      std::snprintf(wanted, sizeof wanted, "%g", *rate);
      return usageFailure(call.command, std::string("--rate ").append(wanted) + " is not a rate of " +
                                            (info.simulated ? "the simulator" : "this instrument") + "; it takes " +
                                            rateList(rates) + " Hz");
    }
    if ((st = halvik_daq_set_sample_rate(h, *matched)) != HALVIK_DAQ_OK) {
      return reportFailure(call.command, "setting the sample rate", st);
    }
  }
  if (scaling && (st = halvik_daq_set_scaling_mode(h, *scaling)) != HALVIK_DAQ_OK) {
    return reportFailure(call.command, "choosing the scaling", st);
  }
  // Again: the rate and the scaling change what it says.
  if ((st = halvik_daq_get_info(h, &info)) != HALVIK_DAQ_OK) {
    return reportFailure(call.command, "reading the device information", st);
  }
  return kExitOk;
}

int applyTeds(const Invocation& call, HalvikDaqHandle h) {
  const HalvikDaqStatus st = halvik_daq_apply_teds(h);
  return st == HALVIK_DAQ_OK ? kExitOk : reportFailure(call.command, "applying the TEDS nameplate", st);
}

const char* scalingName(unsigned activeScaling) {
  switch (activeScaling) {
    case HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE: return "nameplate";
    case HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION: return "portable calibration";
    case HALVIK_DAQ_ACTIVE_SCALING_RAW: return "raw";
    default: return "unknown";
  }
}

ScaleSource scaleSource(const HalvikDaqDeviceInfo& info, const HalvikDaqSensorConfig& sensor, bool tedsApplied) {
  switch (info.active_scaling) {
    case HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE:
      // With nameplate scaling, a configured sensor's scale comes from TEDS or the stored
      // nameplate, as tedsApplied says. Without one it is the simulator's built-in scale, or else
      // unknown.
      if (sensor.configured) return tedsApplied ? ScaleSource::TedsNameplate : ScaleSource::SensorNameplate;
      return info.simulated ? ScaleSource::SimulatorScale : ScaleSource::Unknown;
    case HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION: return ScaleSource::PortableCalibration;
    case HALVIK_DAQ_ACTIVE_SCALING_RAW: return ScaleSource::ConverterCodes;
    default: return ScaleSource::Unknown;
  }
}

const char* scaleSourceText(ScaleSource source) {
  switch (source) {
    case ScaleSource::SensorNameplate: return "the sensor nameplate";
    case ScaleSource::TedsNameplate: return "the sensor's TEDS nameplate";
    case ScaleSource::SimulatorScale: return "the simulator's built-in scale";
    case ScaleSource::PortableCalibration: return "the instrument's portable calibration";
    case ScaleSource::ConverterCodes: return "converter codes";
    // Unknown, and any value outside the enumerators, falls through to "unknown" after the switch.
    case ScaleSource::Unknown: break;
  }
  return "unknown";
}

std::string scalingAccount(const HalvikDaqDeviceInfo& info, const HalvikDaqSensorConfig& sensor, bool tedsApplied) {
  // For example, raw scaling gives "raw (converter codes, values in " followed by info.unit and
  // ")".
  return std::string(scalingName(info.active_scaling)) + " (" +
         scaleSourceText(scaleSource(info, sensor, tedsApplied)) +
         ", values in " + info.unit + ")";
}

std::string rateList(const std::vector<double>& rates) {
  std::string list;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%g", rates[i]);
    // The first number gets no separator, the last gets " and " and the others ", ". So {1200,
    // 2400, 4800} gives "1200, 2400 and 4800", and a single rate gives just "1200".
    list += (i == 0 ? "" : i + 1 == rates.size() ? " and " : ", ") + std::string(number);
  }
  return list;
}

}  // namespace cli
