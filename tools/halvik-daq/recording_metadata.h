// The metadata file written beside a recording: the instrument, the session's settings when
// acquisition started (rate, unit, scaling, nameplate, tare), the start time in UTC, the SDK
// version, and how the recording ended. Tools read it with any JSON reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "halvik_daq.h"

namespace cli {

struct RecordingMetadata {
  std::string dataFile;             // the data file's name, without its folder
  HalvikDaqDeviceInfo info{};       // read after the rate, scaling and tare were set
  HalvikDaqSensorConfig sensor{};   // sensor.configured == 0: no nameplate
  bool tedsApplied = false;         // the nameplate was read from the sensor's TEDS (--teds)
  std::chrono::system_clock::time_point started{};  // acquisition start
  // Set when the recording has ended; until then the file says it is still running.
  bool finished = false;
  std::uint64_t samplesWritten = 0;
  bool haveStats = false;
  HalvikDaqStats stats{};
  std::string endedBy;  // "duration", "sample count", "SIGTERM", "failure", ...
};

// The metadata as an indented JSON object.
std::string metadataJson(const RecordingMetadata& m);

// "2025-03-01T12:34:56.789Z"
std::string utcTimestamp(std::chrono::system_clock::time_point t);

// The metadata file's path for a data file: the data file's path with ".json" appended, so it
// sits beside it and never replaces another file of the same stem.
std::string metadataPathFor(const std::string& dataPath);

// Replaces the file's contents with `text`. False when it cannot be written.
bool writeTextFile(const std::string& path, const std::string& text);

}  // namespace cli
