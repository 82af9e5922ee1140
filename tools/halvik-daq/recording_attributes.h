// What an HDF5 recording says about itself and its instruments, as named attributes: gathered
// through the C interface before acquisition starts, and the statistics that follow. The file
// writer stores them as they are; the names are chosen here, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "halvik_daq.h"
#include "recording_sink.h"

namespace cli {

// bool is stored as a 0/1 byte, a list of texts as an array of strings.
using AttributeValue = std::variant<std::string, double, std::int64_t, std::uint64_t, bool, std::vector<std::string>>;

struct Attribute {
  std::string name;
  AttributeValue value;
};

// One instrument of a recording, as it was when acquisition began.
struct InstrumentDescription {
  std::string serial;  // the instrument's serial, for naming its group
  std::string unit;    // unit of the values
  double sampleRateHz = 0.0;
  std::vector<Attribute> attributes;
};

// Reads the identity, configuration, nameplate, tare and (when a TEDS memory is attached) the
// TEDS summary of an open session that is not acquiring: the TEDS read is refused while it is.
// On failure returns the status with what it was doing in `action` ("reading the TEDS"); the
// caller reports it right away (halvik_daq_last_error() still holds the text).
HalvikDaqStatus describeInstrument(HalvikDaqHandle handle, InstrumentDescription& out, std::string& action);

// Attributes of the whole recording: start time (UTC text and Unix seconds), SDK version, tool,
// and the instruments' group names in order.
std::vector<Attribute> recordingAttributes(std::chrono::system_clock::time_point start,
                                           const std::vector<std::string>& groups);

// Attributes shared by the whole run that each instrument group repeats.
std::vector<Attribute> startAttributes(std::chrono::system_clock::time_point start);

// The statistics as attributes: created with zeros before the file becomes readable while written,
// rewritten as the recording goes and at its end.
std::vector<Attribute> statsAttributes(const InstrumentStats& stats);

// Group names for the instruments, in order: the serial with anything but letters, digits, '-'
// and '_' replaced by '_' ("instrument" when empty), and "_2", "_3" ... after repeats.
std::vector<std::string> groupNames(std::span<const std::string> serials);

// Samples per chunk of the datasets: about a quarter of a second of data (a power of two from
// 64 to 16384), so a flush twice a second rewrites few partial chunks.
std::uint64_t chunkSamples(double sampleRateHz);

}  // namespace cli
