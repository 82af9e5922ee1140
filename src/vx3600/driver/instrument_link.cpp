// Request engine: one command out, its acknowledgement or reply back, on the caller's thread.
#include "vx3600/driver/instrument_link.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace halvik::vx3600 {
namespace {

bool isAcknowledgement(std::uint8_t kind) { return kind == kKindAck || kind == kKindRefusal; }
bool isSamplePacket(std::uint8_t kind) { return kind == kKindSamples || kind == kKindElectricalSamples; }

// The owning constructor dereferences the pointer, so an empty one is refused here, before
// transport is set.
Transport& required(const std::unique_ptr<Transport>& transport) {
  if (!transport) throw std::invalid_argument("VX3600 transport is required");
  return *transport;
}

}  // namespace

// owned is declared before transport, so it is initialised first and required sees the moved-in
// pointer.
InstrumentLink::InstrumentLink(std::unique_ptr<Transport> transportIn, SourceClock clockIn)
    : owned(std::move(transportIn)), transport(&required(owned)), clock(std::move(clockIn)) {}

InstrumentLink::InstrumentLink(Transport& transportIn, SourceClock clockIn, LinkFailureTexts textsIn)
    : transport(&transportIn), clock(std::move(clockIn)), texts(std::move(textsIn)) {}

Frame InstrumentLink::request(std::uint8_t opcode, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3) {
  const OpcodeInfo* info = findOpcode(opcode);
  if (info == nullptr) throw std::logic_error("VX3600 opcode " + std::to_string(opcode) + " is not in the table");
  return exchange(opcode, info->replyKind, p1, p2, p3, info->timeoutMs);
}

Frame InstrumentLink::exchange(std::uint8_t opcode, std::uint8_t replyKind, std::uint32_t p1, std::uint32_t p2,
                               std::uint32_t p3, std::uint32_t timeoutMs) {
  // The sequence is 16 bits and wraps; acknowledgements are matched on it below.
  ++requestSequence;
  const RequestBlock block = command(opcode, requestSequence, p1, p2, p3);
  transport->write(block);

  // A deadline not later than now, as with a zero time-out, fails after the write without any
  // read.
  const auto deadline = now() + std::chrono::milliseconds(timeoutMs);
  if (!(deadline > now())) timedOut();

  for (;;) {
    // Each pass scans the whole queue, oldest first, before the transport is read again.
    for (auto it = frames.begin(); it != frames.end();) {
      const std::uint8_t kind = it->bytes.front();
      // Acknowledgements first, so that a request expecting 0x81 is answered only by its own.
      if (isAcknowledgement(kind)) {
        const Acknowledgement ack = decodeAcknowledgement(*it);
        if (ack.opcode != opcode || ack.sequence != requestSequence) {
          it = frames.erase(it);  // a late answer to another command
          continue;
        }
        Frame frame = std::move(*it);
        it = frames.erase(it);
        if (ack.refused()) refused(opcode, ack.errorCode);
        // An ack-only request returns the ack frame; a data request keeps scanning for its reply,
        // which may already be queued behind it.
        if (replyKind == kKindAck) return frame;
        continue;  // the data reply is still to come
      }
      if (kind == replyKind) {
        Frame frame = std::move(*it);
        frames.erase(it);
        return frame;
      }
      if (streaming && isSamplePacket(kind)) {
        ++it;  // kept in place for the reader
        continue;
      }
      // Any other frame, and sample packets when not streaming, is dropped.
      it = frames.erase(it);
    }
    // Checked only after a scan, so a reply already queued is returned even past the deadline.
    if (!(now() < deadline)) timedOut();
    receive();
  }
}

void InstrumentLink::receive() {
  const std::vector<std::uint8_t> bytes = transport->read();
  if (bytes.empty()) return;
  for (Frame& frame : decoder.feed(bytes)) {
    // The limit is checked per frame: frames of this read before it stay queued, those after it
    // are not queued.
    if (frames.size() >= kMaxQueuedFrames) throw std::runtime_error("VX3600 接收队列溢出");
    frames.push_back(std::move(frame));
  }
}

std::optional<Frame> InstrumentLink::popFrame() {
  if (frames.empty()) return std::nullopt;
  std::optional<Frame> frame(std::move(frames.front()));
  frames.pop_front();
  return frame;
}

void InstrumentLink::dropQueued() {
  frames.clear();
  // The decoder's pending bytes are cleared too, so a half frame cannot join bytes read later.
  decoder.pending.clear();
}

void InstrumentLink::drain(int maxReads) noexcept {
  for (int i = 0; i < maxReads; ++i) {
    try {
      // An empty read or any transport error ends the draining early; either way the queue and
      // partial frame are dropped.
      if (transport->read().empty()) break;
    } catch (...) {
      break;
    }
  }
  dropQueued();
}

void InstrumentLink::refused(std::uint8_t opcode, std::uint8_t errorCode) const {
  // A configured text replaces the detail; otherwise the message names the opcode and the
  // instrument's error code.
  if (!texts.refused.empty()) throw std::runtime_error(texts.refused);
  throw std::runtime_error("VX3600 拒绝命令 " + std::to_string(opcode) + "，错误码 " + std::to_string(errorCode));
}

void InstrumentLink::timedOut() const {
  if (!texts.timedOut.empty()) throw std::runtime_error(texts.timedOut);
  throw std::runtime_error("VX3600 应答超时，请检查 USB 连接或设备是否被占用");
}

SourceClock::TimePoint InstrumentLink::now() const {
  return clock.now ? clock.now() : std::chrono::steady_clock::now();
}

}  // namespace halvik::vx3600
