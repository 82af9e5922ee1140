// When a serial read may look at the port: the decision behind gathering a stream into fewer,
// larger reads. Platform-free; the transports only sleep and move the bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace halvik::vx3600 {

// A full-speed USB instrument hands its stream to the host in a write every millisecond, and a
// read that returns as soon as any byte is there wakes its thread for each of them. After a read
// that returned bytes, the next read therefore first lets the stream gather for `window` counted
// from that read's return, and then takes everything at once: the thread wakes once per window,
// and no byte waits in the port's queue for longer than the window. A read that found nothing, a
// read that filled its whole buffer (more is already waiting) and a write (a request whose answer
// is awaited) leave the next read free to look at once.
class ReadPacing {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadPacing(Clock::duration window) : window_(window) {}

  // The moment before which a read starting at `now` should not look at the port, if any.
  std::optional<Clock::time_point> gatherUntil(Clock::time_point now) const;

  // A read returned `bytes` bytes at `at`; `filled` when they filled its whole buffer.
  void returned(std::size_t bytes, bool filled, Clock::time_point at);

  // Bytes went out: their answer should be taken as soon as it arrives.
  void wrote() { lastBytesAt_.reset(); }

 private:
  Clock::duration window_;
  std::optional<Clock::time_point> lastBytesAt_;  // return of the last read that should be followed by a pause
};

// Whether a platform timer can hold a pause of `window`: true when the best of the trial waits
// (each asked for `window`) took at most twice as long. A timer that rounds a pause up to a coarse
// tick would hold every read of a stream for that tick, so such a platform reads without pacing.
bool timerKeepsWindow(std::span<const ReadPacing::Clock::duration> trialWaits, ReadPacing::Clock::duration window);

}  // namespace halvik::vx3600
