// The HDF5 objects the recorder's files are made of: attributes from the recording's Attribute
// records, and a group's sample datasets (time_s, value, raw, flags and the gaps table), created
// and appended to the same way in a plain recording and in a recording of captures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hdf5_handles.h"
#include "recording_attributes.h"
#include "recording_sink.h"

namespace cli::h5 {

// Creates a recording's file in the latest format (what single-writer/multiple-reader mode
// needs), replacing an existing one only when `replace` is set; turns HDF5's printing of errors
// off and checks that the compression filters are there. Throws Error.
Handle createFile(const std::string& path, bool replace);
// The access properties of such a file: the latest format, and file locking as asked.
Handle fileAccess(const std::string& what, bool locking);

void createAttribute(hid_t object, const Attribute& a);
void createAttributes(hid_t object, const std::vector<Attribute>& attributes);
// Rewrites an existing numeric attribute in place, which single-writer mode allows (creating
// one, or writing a text, it does not).
void rewriteAttribute(hid_t object, const Attribute& a);

// The gap table's row in memory.
struct GapRecord {
  std::uint64_t index;
  double time_s;
  std::uint64_t lost;
  std::uint8_t source;
};
// Its memory type (for writing rows).
Handle gapMemoryType();

// A group's sample datasets: extendable, chunked, compressed (shuffle + deflate) time_s, value,
// raw and flags, and the uncompressed gaps table, with their unit and meaning attributes.
struct SampleDatasets {
  Handle time;
  Handle value;
  Handle raw;
  Handle flags;
  Handle gaps;

  // Creates them in `group`: `chunk` samples per chunk, values in `unit`.
  static SampleDatasets create(hid_t group, const std::string& unit, std::uint64_t chunk);
  // Opens those of a group made by create().
  static SampleDatasets open(hid_t group);
  // Writes n samples at `offset` (the datasets grow to offset + n).
  void write(std::uint64_t offset, std::span<const double> times, std::span<const double> values,
             std::span<const std::int32_t> raw, std::span<const std::uint32_t> flags);
  // Writes gap rows at `offset` of the gaps table.
  void writeGaps(std::uint64_t offset, std::span<const GapRow> rows, hid_t memoryType);
  void close(const std::string& what);
};

}  // namespace cli::h5
