// Where a recording goes: the writer thread hands every batch, gap and statistic to a sink. The
// HDF5 file is the sink of `halvik-daq record`; the recorder itself knows nothing of the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_queue.h"

namespace cli {

// What is known about an instrument's samples, live and at the end.
struct InstrumentStats {
  // The session's counters (HalvikDaqStats).
  std::uint64_t samplesReceived = 0;
  std::uint64_t samplesDropped = 0;  // overwritten in the SDK's buffer before they were read
  std::uint64_t samplesInvalid = 0;
  // The recorder's.
  std::uint64_t samplesWritten = 0;
  std::uint64_t samplesLostByRecorder = 0;  // read, but the writer's queue was full
  std::uint64_t samplesAfterEnd = 0;        // read after --seconds/--samples was reached
  std::uint64_t gaps = 0;                   // rows of the gap table
  double timeOffsetSeconds = 0.0;           // added to the session's times to give the common time
  double startCallSeconds = 0.0;            // how long halvik_daq_start took: the offset's uncertainty
  // The HalvikDaqStatus that ended this instrument's recording early; 0 when none did.
  std::int32_t failureStatus = 0;
};

// Who lost the samples before a gap.
enum class GapSource : std::uint8_t {
  kAcquisition = 1,  // flagged by the SDK: its buffer overflowed, or the instrument lost data
  kRecorder = 2,     // the recorder's queue was full because the writer fell behind
};

// A place in an instrument's datasets just after lost samples.
struct GapRow {
  std::uint64_t index = 0;   // index of the first sample after the gap
  double timeSeconds = 0.0;  // its time
  std::uint64_t lost = 0;    // samples lost: counted by the recorder, estimated from the time step for the SDK's
  GapSource source = GapSource::kAcquisition;
};

class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  // Each of these may throw std::runtime_error; the recording then ends with that text.
  virtual void append(const SampleBatch& batch) = 0;
  // The gaps inside the batch that is appended next (they come first, so that a sink that acts
  // on each batch at once has them).
  virtual void addGaps(std::size_t instrument, std::span<const GapRow> gaps) = 0;
  // The latest statistics, stored with the next flush.
  virtual void writeStats(std::size_t instrument, const InstrumentStats& stats) = 0;
  // Makes what was handed over readable and durable; the sink may keep back a short tail of
  // each instrument's samples (well under a second) for its next flush.
  virtual void flush() = 0;
  // The recording ended as intended (marks it complete) and is flushed.
  virtual void finish() = 0;
};

}  // namespace cli
