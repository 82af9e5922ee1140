// Where a recording started from the live page goes: always a new file in the directory given
// to `halvik-daq serve` at start, named by the tool; the page never names a path.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hdf5_recording.h"
#include "recording_attributes.h"
#include "serve_recording.h"

namespace cli {

// "<dir>/<group>_<YYYYMMDD>T<HHMMSS>Z.h5" at `utc`, with "_2", "_3" ... before ".h5" while
// `taken` says the name is in use. `group` is a group name (letters, digits, '-', '_' only).
std::filesystem::path recordingPath(const std::filesystem::path& dir, const std::string& group,
                                    std::chrono::system_clock::time_point utc,
                                    const std::function<bool(const std::filesystem::path&)>& taken);

// The recording's file: `record`'s HDF5 layout with one group, created (never replacing a
// file) when the writer calls the factory.
LiveRecording::SinkFactory hdf5SinkFactory(std::filesystem::path path, std::vector<Attribute> fileAttributes,
                                           RecordingGroup group);

}  // namespace cli
