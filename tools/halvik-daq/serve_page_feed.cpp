#include "serve_page_feed.h"

#include <utility>

#include "serve_frames.h"

namespace cli {
namespace {

// Replies waiting beyond this are dropped: a page that sends requests faster than it reads the
// answers gets no more of them.
constexpr std::size_t kMaxQueuedReplies = 64;

}  // namespace

PageFeed::PageFeed(std::vector<ServedInstrument*> instruments, std::string recordingDir, Write write)
    : instruments_(std::move(instruments)), recordingDir_(std::move(recordingDir)), write_(std::move(write)) {
  sender_ = std::thread([this] { run(); });
}

PageFeed::~PageFeed() {
  close();
  join();
}

void PageFeed::tick() {
  {
    std::lock_guard lock(mutex_);
    ++ticks_;
  }
  changed_.notify_all();
}

void PageFeed::reply(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    if (closing_ || replies_.size() >= kMaxQueuedReplies) return;
    replies_.push_back(std::move(frame));
  }
  changed_.notify_all();
}

void PageFeed::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
}

void PageFeed::join() {
  if (sender_.joinable()) sender_.join();
}

std::uint64_t PageFeed::statesSent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void PageFeed::run() noexcept {
  const std::size_t n = instruments_.size();
  std::vector<std::uint64_t> fromColumn(n, 0);
  std::vector<std::uint64_t> run(n, 0);
  std::vector<InstrumentView> views(n);
  std::uint64_t ticksSeen = 0;
  try {
    for (;;) {
      std::deque<std::string> replies;
      bool stateDue = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !replies_.empty() || ticks_ != ticksSeen; });
        if (closing_) return;
        replies.swap(replies_);
        // Ticks that passed during the last write are one state now.
        stateDue = ticks_ != ticksSeen;
        ticksSeen = ticks_;
      }
      for (const std::string& r : replies) {
        if (!write_(r)) return;
      }
      if (!stateDue) continue;
      for (std::size_t i = 0; i < n; ++i) {
        views[i] = instruments_[i]->view(fromColumn[i]);
        if (views[i].run != run[i]) {
          // A new acquisition run: its columns start again; send them all.
          run[i] = views[i].run;
          views[i] = instruments_[i]->view(0);
        }
        // The open column comes again next time, grown.
        if (!views[i].columns.empty()) fromColumn[i] = views[i].columns.back().sequence;
      }
      if (!write_(stateFrame(views, recordingDir_))) return;
      std::lock_guard lock(mutex_);
      ++sent_;
    }
  } catch (const std::exception&) {
    // Out of memory building a state: this page gets no more; the others go on.
  }
}

}  // namespace cli
