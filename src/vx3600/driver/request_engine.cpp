// Request engine: one command out, its acknowledgement or reply back, on the caller's thread.
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "vx3600/driver/source.h"

namespace halvik::vx3600 {
namespace {

bool isAcknowledgement(std::uint8_t kind) { return kind == kKindAck || kind == kKindRefusal; }
bool isSamplePacket(std::uint8_t kind) { return kind == kKindSamples || kind == kKindElectricalSamples; }

[[noreturn]] void timedOut() { throw std::runtime_error("VX3600 应答超时，请检查 USB 连接或设备是否被占用"); }

}  // namespace

Frame Source::request(std::uint8_t opcode, std::uint8_t replyKind, std::uint32_t p1, std::uint32_t p2,
                      std::uint32_t p3, std::uint32_t timeoutMs) {
  ++requestSequence;
  const RequestBlock block = command(opcode, requestSequence, p1, p2, p3);
  transport->write(block);

  const auto deadline = now() + std::chrono::milliseconds(timeoutMs);
  if (!(deadline > now())) timedOut();

  for (;;) {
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
        if (ack.refused()) {
          throw std::runtime_error("VX3600 拒绝命令 " + std::to_string(opcode) + "，错误码 " +
                                   std::to_string(ack.errorCode));
        }
        if (replyKind == kKindAck) return frame;
        continue;  // the data reply is still to come
      }
      if (kind == replyKind) {
        Frame frame = std::move(*it);
        frames.erase(it);
        return frame;
      }
      if (streaming && isSamplePacket(kind)) {
        ++it;  // kept in place for read()
        continue;
      }
      it = frames.erase(it);
    }
    if (!(now() < deadline)) timedOut();
    receive();
  }
}

void Source::receive() {
  const std::vector<std::uint8_t> bytes = transport->read();
  if (bytes.empty()) return;
  for (Frame& frame : decoder.feed(bytes)) {
    if (frames.size() >= kMaxQueuedFrames) throw std::runtime_error("VX3600 接收队列溢出");
    frames.push_back(std::move(frame));
  }
}

void Source::dropQueued() {
  frames.clear();
  decoder.pending.clear();
}

}  // namespace halvik::vx3600
