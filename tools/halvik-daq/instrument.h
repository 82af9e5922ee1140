// Opening the session a command works on: the instrument named by --port, the simulator
// (--simulator), or the first instrument found, else the simulator.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

// The session options, listed by every command that opens a session.
inline constexpr Option kPortOption{"port", 0, Takes::Value, "NAME|USB-SERIAL",
                                    "the instrument: a port name (/dev/ttyACM0, COM7) or a USB serial"};
inline constexpr Option kSimulatorOption{"simulator", 0, Takes::Nothing, "", "use the built-in simulated instrument"};

// --teds of the commands that acquire.
inline constexpr Option kTedsOption{"teds", 0, Takes::Nothing, "",
                                    "scale by the sensor's TEDS nameplate (for this run; not stored in the instrument)"};

struct SessionChoice {
  std::optional<std::string> port;  // "auto": the first instrument found, never the simulator
  bool simulator = false;
};

// Reads --port and --simulator; throws UsageError when both are given.
SessionChoice sessionChoice(const Arguments& args);

// Opens the chosen session. Without --port and --simulator: the first instrument found, or the
// simulator (with a note on stderr) when none is attached. Returns kExitOk, or the exit
// status after reporting the failure.
int openSession(const Invocation& call, const SessionChoice& choice, Session& session);

// Unit code from a number ("4") or a catalogue symbol ("N", "kN"); none when neither.
std::optional<unsigned> parseUnit(const std::string& text);

// The rates the session accepts, in hertz (empty after reporting a failure, with `status` set).
std::vector<double> sessionRates(HalvikDaqHandle handle, HalvikDaqStatus& status);

// The --scaling option's words and the modes they choose.
inline constexpr std::string_view kScalingNames[] = {"auto", "nameplate", "portable", "raw"};
inline constexpr HalvikDaqScalingMode kScalingModes[] = {HALVIK_DAQ_SCALING_AUTO, HALVIK_DAQ_SCALING_NAMEPLATE,
                                                         HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION,
                                                         HALVIK_DAQ_SCALING_RAW};

// The session's rate within the library's matching distance of `wanted`, if any.
std::optional<double> matchingRate(const std::vector<double>& rates, double wanted);

// Sets the requested rate (a usage failure naming the session's rates when it has no such
// rate) and scaling, then reads the session's information into `info`. Returns kExitOk, or the
// exit status after reporting.
int configureSession(const Invocation& call, HalvikDaqHandle h, std::optional<double> rate,
                     std::optional<HalvikDaqScalingMode> scaling, HalvikDaqDeviceInfo& info);

// Makes the sensor's TEDS nameplate the session's, before configureSession. Returns kExitOk, or
// the exit status after reporting.
int applyTeds(const Invocation& call, HalvikDaqHandle h);

// "nameplate", "portable calibration" or "raw" for HalvikDaqDeviceInfo::active_scaling.
const char* scalingName(unsigned activeScaling);

// Where the scale in force comes from, so that info, sensor and the metadata tell one story. The
// simulator's nameplate scaling without a nameplate set is its own built-in scale (0.001 N per
// converter code), which the library reports as nameplate scaling.
// tedsApplied: the session's nameplate was read from the sensor's TEDS (halvik_daq_apply_teds).
enum class ScaleSource { SensorNameplate, TedsNameplate, SimulatorScale, PortableCalibration, ConverterCodes, Unknown };
ScaleSource scaleSource(const HalvikDaqDeviceInfo& info, const HalvikDaqSensorConfig& sensor,
                        bool tedsApplied = false);
// "the sensor nameplate", "the simulator's built-in scale", ...
const char* scaleSourceText(ScaleSource source);
// "nameplate (the simulator's built-in scale, values in N)": the scaling line of info and sensor.
std::string scalingAccount(const HalvikDaqDeviceInfo& info, const HalvikDaqSensorConfig& sensor,
                           bool tedsApplied = false);

// "1200, 2400, 4800 and 7200" for messages.
std::string rateList(const std::vector<double>& rates);

}  // namespace cli
