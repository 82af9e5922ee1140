// The one link to an instrument: its byte transport, the frame decoder, the queue of decoded
// frames, the sequence numbers and the request engine. Source and the maintenance operations
// that run before any Source exists talk to the instrument through it.
//
// Not safe for concurrent calls: the owner serialises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vx3600/driver/transport.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600 {

// Time as the driver sees it, for reply time-outs, the stall watchdog, sample
// timing and the settling pause. Empty members fall back to the steady clock
// and a real sleep; tests substitute a scripted clock.
struct SourceClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Most frames the receive queue holds; one more is an overflow, not a silent drop.
inline constexpr std::size_t kMaxQueuedFrames = 4096;

// What the link's failures say. Empty texts: the link's own, which name the opcode and the
// instrument's error code.
struct LinkFailureTexts {
  std::string refused;
  std::string timedOut;
};

class InstrumentLink {
 public:
  // Owns the transport; throws std::invalid_argument when there is none.
  InstrumentLink(std::unique_ptr<Transport> transport, SourceClock clock);
  // Uses a transport the caller keeps alive for the link's lifetime.
  InstrumentLink(Transport& transport, SourceClock clock, LinkFailureTexts texts = {});

  InstrumentLink(const InstrumentLink&) = delete;
  InstrumentLink& operator=(const InstrumentLink&) = delete;

  // Sends one operation and waits for what the opcode table says answers it, as long as the
  // table says. Throws std::logic_error for an opcode missing from the table.
  Frame request(std::uint8_t opcode, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0);
  // The engine itself, with the reply kind and time-out given: sends one command and waits for
  // its acknowledgement (matched by opcode and sequence) or, for a data request, its reply.
  // Throws std::runtime_error on a refusal, a time-out or a queue overflow.
  Frame exchange(std::uint8_t opcode, std::uint8_t replyKind, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                 std::uint32_t p3 = 0, std::uint32_t timeoutMs = kDefaultTimeoutMs);
  // The sequence number the latest command carried.
  std::uint16_t lastSequence() const { return requestSequence; }

  // While streaming, sample packets met by the engine stay queued for the reader.
  void setStreaming(bool on) { streaming = on; }

  // Reads the transport once and queues the decoded frames.
  void receive();
  std::size_t queuedFrames() const { return frames.size(); }
  // The oldest queued frame, taken off the queue; none when the queue is empty.
  std::optional<Frame> popFrame();
  void dropQueuedFrames() { frames.clear(); }
  // Queued frames and the decoder's partial frame.
  void dropQueued();
  // Reads and discards what the instrument still sends, at most `maxReads` reads, then drops
  // everything queued. Never throws.
  void drain(int maxReads) noexcept;

  // Sample packet sequence: frames lost before this one (see SequenceTracker::observe), and
  // forgetting the last one at the start of an acquisition.
  std::uint32_t observeSamplePacket(std::uint16_t sequence) { return sampleSequence.observe(sequence); }
  void resetSamplePackets() { sampleSequence.seen = false; }

 private:
  SourceClock::TimePoint now() const;
  [[noreturn]] void refused(std::uint8_t opcode, std::uint8_t errorCode) const;
  [[noreturn]] void timedOut() const;

  std::unique_ptr<Transport> owned;
  Transport* transport;
  SourceClock clock;
  LinkFailureTexts texts;
  FrameDecoder decoder;
  std::deque<Frame> frames;
  std::uint16_t requestSequence = 0;
  SequenceTracker sampleSequence;
  bool streaming = false;
};

}  // namespace halvik::vx3600
