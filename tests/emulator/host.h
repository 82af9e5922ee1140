// A minimal host for emulator tests: encodes requests with the protocol
// layer, feeds the replies to the real frame decoder and keeps the frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "vx3600/emulator/emulator.h"
#include "vx3600/protocol/frame.h"

namespace halvik::vx3600::emu::testing {

class Host {
 public:
  explicit Host(EmulatorConfig config = quietConfig()) : emulator(std::make_shared<Emulator>(std::move(config))) {}

  // Default instrument without noise, so codes are exactly predictable.
  static EmulatorConfig quietConfig() {
    EmulatorConfig config;
    config.converter.noiseCodes = 0.0;
    return config;
  }

  // Sends one request and returns every frame the instrument sent in answer.
  std::vector<Frame> exchange(std::uint8_t opcode, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                              std::uint32_t p3 = 0) {
    lastSequence = ++sequence;
    const RequestBlock block = command(opcode, lastSequence, p1, p2, p3);
    emulator->hostWrite(block);
    return drain();
  }

  // The single reply of a request; fails the test when there is not exactly one.
  Frame reply(std::uint8_t opcode, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0) {
    std::vector<Frame> frames = exchange(opcode, p1, p2, p3);
    EXPECT_EQ(frames.size(), 1u) << "opcode " << int(opcode);
    return frames.empty() ? Frame{} : std::move(frames.front());
  }

  // The acknowledgement of a command, checked to belong to it.
  Acknowledgement ack(std::uint8_t opcode, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0) {
    const Frame frame = reply(opcode, p1, p2, p3);
    if (frame.bytes.empty()) return {};
    const Acknowledgement a = decodeAcknowledgement(frame);
    EXPECT_EQ(a.opcode, opcode);
    EXPECT_EQ(a.sequence, lastSequence);
    return a;
  }

  void accepted(std::uint8_t opcode, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0) {
    const Acknowledgement a = ack(opcode, p1, p2, p3);
    EXPECT_FALSE(a.refused()) << "opcode " << int(opcode) << " refused with " << int(a.errorCode);
  }

  std::uint8_t refused(std::uint8_t opcode, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0) {
    const Acknowledgement a = ack(opcode, p1, p2, p3);
    EXPECT_EQ(a.kind, kKindRefusal) << "opcode " << int(opcode);
    EXPECT_NE(a.errorCode, 0) << "opcode " << int(opcode);
    return a.errorCode;
  }

  std::vector<Frame> drain() { return decoder.feed(emulator->hostRead()); }

  std::shared_ptr<Emulator> emulator;
  FrameDecoder decoder;
  std::uint16_t sequence = 0;
  std::uint16_t lastSequence = 0;
};

}  // namespace halvik::vx3600::emu::testing
