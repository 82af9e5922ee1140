/*
 * Bounded FIFO of sample batches, with one mutex guarding every field and one condition variable
 * for all waiters. tryPush and push check room with fits() and then call add, which does the
 * counting under the lock already held. Because pushers wait for room and poppers wait for batches
 * on the same condition variable, every change (add, pop, close) wakes all of them. After close,
 * pushes fail while pop still hands out the remaining batches.
 */
#include "batch_queue.h"

#include <utility>

namespace cli {

BatchQueue::BatchQueue(std::size_t capacitySamples, std::size_t instruments)
    : capacity_(capacitySamples), perInstrument_(instruments, 0) {}

// Caller holds mutex_; the totals grow before the batch is stored.
void BatchQueue::add(SampleBatch&& batch) {
  const std::size_t n = batch.size();
  queued_ += n;
  perInstrument_.at(batch.instrument) += n;
  batches_.push_back(std::move(batch));
  changed_.notify_all();
}

bool BatchQueue::tryPush(SampleBatch&& batch) {
  std::lock_guard lock(mutex_);
  if (closed_ || !fits(batch.size())) return false;
  add(std::move(batch));
  return true;
}

bool BatchQueue::push(SampleBatch&& batch) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || fits(batch.size()); });
  if (closed_) return false;
  add(std::move(batch));
  return true;
}

std::optional<SampleBatch> BatchQueue::pop(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return closed_ || !batches_.empty(); });
  // Empty here means the deadline passed, or the queue is closed and empty.
  if (batches_.empty()) return std::nullopt;
  SampleBatch batch = std::move(batches_.front());
  batches_.pop_front();
  queued_ -= batch.size();
  perInstrument_[batch.instrument] -= batch.size();
  // Room has grown, so a push waiting in push() rechecks fits().
  changed_.notify_all();
  return batch;
}

void BatchQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool BatchQueue::drained() const {
  std::lock_guard lock(mutex_);
  return closed_ && batches_.empty();
}

std::size_t BatchQueue::backlog(std::size_t instrument) const {
  std::lock_guard lock(mutex_);
  return perInstrument_.at(instrument);
}

std::size_t BatchQueue::backlog() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

}  // namespace cli
