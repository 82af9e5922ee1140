// The bounded queue between the instruments' reader threads and the file's writer thread.
// A reader never waits on it while acquisition runs: when the writer falls behind and the queue
// is full, the reader keeps the batch out, counts it as lost and marks the gap (see
// InstrumentReader), so acquisition itself is never held back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace cli {

// Samples of one instrument from one read, in the recording's common time.
struct SampleBatch {
  std::size_t instrument = 0;
  // Samples of this instrument the recorder could not queue just before this batch; the
  // batch's first sample then carries HALVIK_DAQ_FLAG_DISCONTINUITY.
  std::uint64_t lostBefore = 0;
  std::vector<double> times;
  std::vector<double> values;
  std::vector<std::int32_t> raw;
  std::vector<std::uint32_t> flags;

  std::size_t size() const { return times.size(); }
  void resize(std::size_t n) {
    times.resize(n);
    values.resize(n);
    raw.resize(n);
    flags.resize(n);
  }
};

class BatchQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // capacitySamples bounds the samples waiting, over all instruments.
  BatchQueue(std::size_t capacitySamples, std::size_t instruments);

  // Queues the batch unless that would pass the capacity (an empty queue takes any batch) or
  // the queue is closed. Never waits. False: the batch was not taken.
  bool tryPush(SampleBatch&& batch);
  // Waits for room; for the samples left once acquisition has stopped, which can no longer be
  // overwritten. False when the queue was closed.
  bool push(SampleBatch&& batch);
  // The oldest batch, waiting until `until` for one; none at the time-out or once the queue is
  // closed and empty.
  std::optional<SampleBatch> pop(Clock::time_point until);
  // Closed, and every batch taken.
  bool drained() const;
  // No more batches: wakes every waiter; pushes fail from now on, pops drain what is left.
  void close();

  // Samples waiting, for one instrument and in all.
  std::size_t backlog(std::size_t instrument) const;
  std::size_t backlog() const;
  std::size_t capacity() const { return capacity_; }

 private:
  bool fits(std::size_t n) const { return queued_ == 0 || queued_ + n <= capacity_; }
  void add(SampleBatch&& batch);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SampleBatch> batches_;         // guarded by mutex_
  std::vector<std::size_t> perInstrument_;  // guarded by mutex_
  std::size_t queued_ = 0;                  // guarded by mutex_
  bool closed_ = false;                     // guarded by mutex_
};

}  // namespace cli
