// What one open page is sent: the instruments' state at every tick of the server's clock and the
// replies to its requests, by a sender thread of its own. The sender always builds the newest
// state: while a write to a slow page is under way, ticks pass unsent (the plot columns the page
// missed come with the next state, which asks for every column since the last one sent), so a
// slow page never makes anything queue up, and nothing else waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve_instrument.h"

namespace cli {

class PageFeed {
 public:
  // Sends one message to the page; false when the page is gone (the sender then ends).
  using Write = std::function<bool(std::string_view)>;

  // The instruments must outlive the feed.
  PageFeed(std::vector<ServedInstrument*> instruments, std::string recordingDir, Write write);
  // Ends the sender (as close()) and waits for it.
  ~PageFeed();
  PageFeed(const PageFeed&) = delete;
  PageFeed& operator=(const PageFeed&) = delete;

  // A new state is due.
  void tick();
  // A reply for the page (replyFrame); dropped beyond a few dozen unsent.
  void reply(std::string frame);
  // No more writes: the sender ends after the write under way, if any.
  void close();
  // Waits for the sender to end.
  void join();
  // States written so far.
  std::uint64_t statesSent() const;

 private:
  void run() noexcept;

  const std::vector<ServedInstrument*> instruments_;
  const std::string recordingDir_;
  const Write write_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> replies_;  // mutex_
  std::uint64_t ticks_ = 0;          // mutex_
  std::uint64_t sent_ = 0;           // mutex_
  bool closing_ = false;             // mutex_
  std::thread sender_;
};

}  // namespace cli
