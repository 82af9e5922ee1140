// Byte helpers, CRC-32, request blocks, the stream decoder and the status reply.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_fixtures.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/opcodes.h"

namespace halvik::vx3600 {
namespace {

// A frame of the given kind and total length; the other bytes count up so
// that a misplaced cut shows.
Bytes frameOf(std::uint8_t kind, std::size_t length) {
  // Byte i holds i for i ≥ 1 (all test lengths are at most 140, so no wraparound). A frame cut at
  // the wrong place would then compare unequal.
  Bytes bytes(length);
  bytes[0] = kind;
  for (std::size_t i = 1; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// A TEDS readout with byte 1 zero and the payload length at offset 42.
Bytes tedsFrame(std::uint16_t payload) {
  // Payload bytes are 0x5A. Byte 1 being zero is what makes 0x84 a readout rather than the 4-byte
  // error frame. The length is little-endian at 42..43, so the total is 44 + payload, for example
  // 44 + 20 = 64 bytes.
  Bytes bytes(44 + payload, 0x5A);
  bytes[0] = 0x84;
  bytes[1] = 0x00;
  bytes[42] = static_cast<std::uint8_t>(payload);
  bytes[43] = static_cast<std::uint8_t>(payload >> 8);
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  // Joins the parts in order. Tests use it to put several frames, or the tail of one, into a
  // single chunk.
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ByteReaders, ReadLittleEndianAtAnyOffsetUpToTheEnd) {
  const Bytes bytes{0x11, 0x22, 0x33, 0x44, 0x55};
  // Offset 3 reads bytes 3 and 4 of five, the last position a u16 fits. This shows reads may end
  // exactly at the buffer's end.
  EXPECT_EQ(readU16(bytes, 0), 0x2211);
  EXPECT_EQ(readU16(bytes, 3), 0x5544);
  EXPECT_EQ(readU32(bytes, 0), 0x44332211u);
  EXPECT_EQ(readU32(bytes, 1), 0x55443322u);
  EXPECT_EQ(readI32(Bytes{0xFE, 0xFF, 0xFF, 0xFF}, 0), -2);
}

TEST(ByteReaders, ReadPastTheEndThrowsTruncated) {
  const Bytes bytes{1, 2, 3, 4, 5};
  // Adding 2 to this offset wraps to 0 in 64-bit unsigned arithmetic. The case requires truncation
  // to be reported even where offset plus width overflows.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 1;
  for (const std::uint64_t offset : {std::uint64_t{4}, std::uint64_t{5}, std::uint64_t{6}, huge}) {
    SCOPED_TRACE(offset);
    expectThrowWithText<std::out_of_range>([&] { (void)readU16(bytes, offset); }, "Truncated u16");
  }
  for (const std::uint64_t offset : {std::uint64_t{2}, std::uint64_t{5}, huge}) {
    SCOPED_TRACE(offset);
    // Offset 2 needs bytes 2..5, one past the five-byte buffer, so this is the first failing u32
    // offset.
    expectThrowWithText<std::out_of_range>([&] { (void)readU32(bytes, offset); }, "Truncated u32");
  }
  // An empty buffer fails even at offset 0.
  expectThrowWithText<std::out_of_range>([] { (void)readU16(Bytes{}, 0); }, "Truncated u16");
}

TEST(ByteWriters, WriteLittleEndianAndRefuseToWritePastTheEnd) {
  std::array<std::uint8_t, 6> block{};
  writeU16(block, 0, 0xBEEF);
  writeU32(block, 2, 0x01020304);
  EXPECT_EQ(block, (std::array<std::uint8_t, 6>{0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01}));
  // Bytes 3..6 do not fit a 6-byte block. The writer refuses with the same text a reader uses, and
  // the test does not check what was written.
  expectThrowWithText<std::out_of_range>([&] { writeU32(block, 3, 0); }, "Truncated u32");
  Bytes grown;
  appendU16(grown, 0x0102);
  // The append helpers grow the vector in little-endian order with no offset to check, so they
  // cannot fail on length.
  appendU32(grown, 0xA0B0C0D0);
  EXPECT_EQ(grown, (Bytes{0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0}));
}

TEST(PortableCrc, MatchesTheStandardCrc32) {
  const std::string check = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for the nine ASCII digits, so portableCrc must
  // be plain CRC-32.
  EXPECT_EQ(portableCrc(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);
  EXPECT_EQ(portableCrc({}), 0u);
  EXPECT_EQ(portableCrc(Bytes{'a'}), 0xE8B7BE43u);
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(portableCrc(all), 0x29058C73u);
  // 112 zero bytes is the size of the region an electrical table's CRC covers.
  EXPECT_EQ(portableCrc(Bytes(112, 0)), 0x1BBEADBDu);
}

TEST(Command, EncodesTheSixteenByteRequestBlock) {
  // Layout: opcode at 0, zero at 1, u16 sequence at 2, u32 parameter at 4. Two more u32 words go
  // at 8 and 12 and are zero when omitted. For example 0x1234 becomes 34 12 and 10000 becomes 10
  // 27 00 00.
  EXPECT_EQ(command(0x03, 0x1234, 10000),
            (RequestBlock{0x03, 0x00, 0x34, 0x12, 0x10, 0x27, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(command(0x29, 0xFFFF, 0x00000301, 0x11223344, 0xA1B2C3D4),
            (RequestBlock{0x29, 0x00, 0xFF, 0xFF, 0x01, 0x03, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2,
                          0xA1}));
}

TEST(OpcodeTable, KnowsReplyKindsAndLongerTimeouts) {
  // findOpcode returns a pointer into its table, or nullptr for an opcode not listed, such as
  // 0x08. ASSERT_NE stops the test before a null dereference.
  ASSERT_NE(findOpcode(0x05), nullptr);
  EXPECT_EQ(findOpcode(0x05)->replyKind, 0x84);
  EXPECT_EQ(findOpcode(0x05)->timeoutMs, 4000u);
  ASSERT_NE(findOpcode(0x38), nullptr);
  EXPECT_EQ(findOpcode(0x38)->timeoutMs, 8000u);
  ASSERT_NE(findOpcode(0xF0), nullptr);
  EXPECT_EQ(findOpcode(0xF0)->replyKind, 0x86);
  ASSERT_NE(findOpcode(0x26), nullptr);
  EXPECT_EQ(findOpcode(0x26)->replyKind, 0x8B);
  EXPECT_EQ(findOpcode(0x08), nullptr);
}

struct KindCase {
  std::uint8_t kind;
  std::size_t length;
};

// Written out here rather than taken from the decoder's own table.
constexpr KindCase kKindCases[] = {
    {0x81, 8},  {0x82, 140}, {0x83, 32}, {0x85, 8},   {0x86, 96},  {0x87, 96},  {0x88, 16},
    {0x89, 16}, {0x8B, 104}, {0x8D, 140}, {0x8E, 116}, {0x8F, 116}, {0x90, 16}, {0x91, 76},
};

class FrameKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(FrameKinds, FrameSplitAtAnyByteIsReturnedOnceWhenComplete) {
  const Bytes frame = frameOf(GetParam().kind, GetParam().length);
  // Splits run from 1 to length − 1, so both pieces are non-empty. The first piece must yield
  // nothing and sit whole in pending.
  for (std::size_t split = 1; split < frame.size(); ++split) {
    SCOPED_TRACE(split);
    FrameDecoder decoder;
    EXPECT_TRUE(decoder.feed(std::span(frame).first(split)).empty());
    EXPECT_EQ(decoder.pending.size(), split);
    // The second piece completes exactly one frame and leaves pending empty, so no byte is
    // duplicated or dropped at the join.
    const auto frames = decoder.feed(std::span(frame).subspan(split));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, frame);
    EXPECT_TRUE(decoder.pending.empty());
  }
}

TEST_P(FrameKinds, ByteByByteFeedingYieldsTheFrameOnItsLastByte) {
  const Bytes frame = frameOf(GetParam().kind, GetParam().length);
  FrameDecoder decoder;
  // Every byte before the last returns no frame. The frame appears only when its final byte
  // arrives.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    ASSERT_TRUE(decoder.feed(std::span(frame).subspan(i, 1)).empty()) << i;
  }
  const auto frames = decoder.feed(std::span(frame).last(1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, frame);
}

// The kind prints in decimal, for example Kind129 for 0x81.
INSTANTIATE_TEST_SUITE_P(AllFixedKinds, FrameKinds, ::testing::ValuesIn(kKindCases),
                         [](const auto& param) { return "Kind" + std::to_string(param.param.kind); });

TEST(FrameDecoder, ChunkWithSeveralFramesKeepsTheStartOfTheNext) {
  const Bytes ack{0x81, 0x03, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00};
  const Bytes status = frameOf(0x83, 32);
  const Bytes samples = frameOf(0x82, 140);
  // 8 + 32 + 50 = 90 bytes: two whole frames plus the first 50 of a 140-byte frame.
  const Bytes chunk = concat({ack, status, Bytes(samples.begin(), samples.begin() + 50)});
  FrameDecoder decoder;
  const auto frames = decoder.feed(chunk);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, ack);
  EXPECT_EQ(frames[1].bytes, status);
  // The partial frame is kept in pending unchanged, so the next chunk continues it.
  EXPECT_EQ(decoder.pending, Bytes(samples.begin(), samples.begin() + 50));

  const auto rest = decoder.feed(Bytes(samples.begin() + 50, samples.end()));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].bytes, samples);
}

TEST(FrameDecoder, TedsErrorFrameIsFourBytesWhateverFollows) {
  const Bytes error{0x84, 0x02, 0xAA, 0xBB};
  const Bytes ack{0x81, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  FrameDecoder decoder;
  // Only the kind byte: wait for byte 1.
  EXPECT_TRUE(decoder.feed(Bytes{0x84}).empty());
  // Byte 1 = 0x02 (nonzero) makes this a 4-byte error frame, and the ack that follows is decoded
  // separately. A lone 0x84 cannot be sized, so the decoder waits for byte 1.
  const auto frames = decoder.feed(concat({Bytes(error.begin() + 1, error.end()), ack}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, error);
  EXPECT_EQ(frames[1].bytes, ack);
}

TEST(FrameDecoder, TedsReadoutWaitsForItsLengthField) {
  const Bytes frame = tedsFrame(0);
  FrameDecoder decoder;
  // 43 bytes end just before the high byte of the length field at 43, so the length is not yet
  // known and nothing is returned.
  EXPECT_TRUE(decoder.feed(std::span(frame).first(43)).empty());
  EXPECT_EQ(decoder.pending.size(), 43u);
  const auto frames = decoder.feed(std::span(frame).last(1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.size(), 44u);
}

TEST(FrameDecoder, TedsReadoutOfSixtyFourBytesIsTheLargest) {
  const Bytes frame = tedsFrame(64);
  FrameDecoder decoder;
  // 64 payload bytes make 44 + 64 = 108. The extra 0x81 is left pending as the start of the next
  // frame.
  const auto frames = decoder.feed(concat({frame, Bytes{0x81}}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.size(), 108u);
  EXPECT_EQ(frames[0].bytes, frame);
  EXPECT_EQ(decoder.pending, Bytes{0x81});
}

TEST(FrameDecoder, TedsReadoutSplitAtAnyByteIsReturnedOnce) {
  const Bytes frame = tedsFrame(20);
  for (std::size_t split = 1; split < frame.size(); ++split) {
    SCOPED_TRACE(split);
    FrameDecoder decoder;
    EXPECT_TRUE(decoder.feed(std::span(frame).first(split)).empty());
    const auto frames = decoder.feed(std::span(frame).subspan(split));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, frame);
    EXPECT_TRUE(decoder.pending.empty());
  }
}

TEST(FrameDecoder, TedsLengthAboveTheLimitFailsAndEmptiesTheBuffer) {
  const Bytes ack{0x81, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  const Bytes full = tedsFrame(65);
  const Bytes header(full.begin(), full.begin() + 44);
  FrameDecoder decoder;
  // The ack precedes the bad header in the same chunk, yet no frames are returned because the call
  // throws. Pending is also cleared.
  expectThrowWithText<std::runtime_error>([&] { (void)decoder.feed(concat({ack, header})); },
                                          "TEDS length exceeds firmware limit");
  EXPECT_TRUE(decoder.pending.empty());
  // The length field is 16 bits wide: 0x0140 must not be read as 0x40.
  Bytes wide = tedsFrame(0);
  // Bytes 40 01 read as 0x0140 = 320, above 64. A decoder reading only byte 42 would see 64 and
  // accept it.
  wide[42] = 0x40;
  wide[43] = 0x01;
  expectThrowWithText<std::runtime_error>([&] { (void)decoder.feed(wide); }, "TEDS length exceeds firmware limit");
}

TEST(FrameDecoder, EmptyChunkLeavesPendingAsItWas) {
  FrameDecoder decoder;
  // An empty chunk returns no frames and leaves pending as it was, both when empty and when
  // holding a partial frame.
  EXPECT_TRUE(decoder.feed(Bytes{}).empty());
  EXPECT_TRUE(decoder.pending.empty());
  (void)decoder.feed(Bytes{0x83, 0x01, 0x02});
  EXPECT_TRUE(decoder.feed(Bytes{}).empty());
  EXPECT_EQ(decoder.pending, (Bytes{0x83, 0x01, 0x02}));
}

TEST(FrameDecoder, ChunkBoundIsOneMebibyte) {
  // 131072 acknowledgements fill the bound exactly.
  Bytes chunk(kMaxChunkBytes);
  // A kind byte every 8 bytes and zeros in between: 1048576 / 8 = 131072 acknowledgements.
  for (std::size_t i = 0; i < chunk.size(); i += 8) chunk[i] = 0x81;
  ASSERT_EQ(chunk.size(), 1048576u);
  FrameDecoder decoder;
  EXPECT_EQ(decoder.feed(chunk).size(), 131072u);

  (void)decoder.feed(Bytes{0x86, 0x00, 0x11});
  chunk.push_back(0x81);
  // One byte over the bound is refused as invalid_argument before anything is consumed, so pending
  // keeps the earlier partial frame.
  expectThrowWithText<std::invalid_argument>([&] { (void)decoder.feed(chunk); }, "Input chunk exceeds decoder bound");
  EXPECT_EQ(decoder.pending, (Bytes{0x86, 0x00, 0x11}));
}

class UnknownKinds : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(UnknownKinds, FailAtOnceAndTheNextChunkStartsAfresh) {
  const Bytes ack{0x81, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
  FrameDecoder decoder;
  // A lone unknown byte fails without waiting for more.
  expectThrowWithText<std::runtime_error>([&] { (void)decoder.feed(Bytes{GetParam()}); },
                                          "Unknown VX3600 frame; stream alignment lost");
  EXPECT_TRUE(decoder.pending.empty());
  // Frames cut earlier in the failing call are lost with it.
  (void)decoder.feed(Bytes{0x81, 0x01});
  expectThrowWithText<std::runtime_error>(
      [&] { (void)decoder.feed(concat({Bytes(ack.begin() + 2, ack.end()), ack, Bytes{GetParam(), 0x81}})); },
      "Unknown VX3600 frame; stream alignment lost");
  // Both acks completed in the failing call are discarded with it, and pending is empty, so the
  // decoder restarts at the next chunk's first byte.
  EXPECT_TRUE(decoder.pending.empty());
  const auto frames = decoder.feed(ack);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, ack);
}

INSTANTIATE_TEST_SUITE_P(OutsideTheKindTable, UnknownKinds,
                         ::testing::Values(0x00, 0x41, 0x7F, 0x80, 0x8A, 0x8C, 0x92, 0xFF));

TEST(DecodeStatus, ReadsEveryFieldAtItsOffset) {
  // Offsets: 2 acquiring, 3 adcReady, 4 TEDS, 7 excitation, 8 reserved byte, u16 gain at 9, 11
  // ratiometric, u32 rate at 12. Bytes 1, 5, 6 and 16..31 are filled with 0xEE to show they are
  // not read.
  const Frame frame{{
      0x83, 0xEE, 0x01, 0x01, 0x01, 0xEE, 0xEE, 0x01,  // kind, -, acquiring, adcReady, teds, -, -, excitation
      0x5C, 0x80, 0x00, 0x07, 0x88, 0x13, 0x00, 0x00,  // reserved, gain 0x0080 at 9, ratiometric, rate 5000
      0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,  // not interpreted
      0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
  }};
  const DeviceStatus status = decodeStatus(frame);
  EXPECT_TRUE(status.acquiring);
  EXPECT_TRUE(status.adcReady);
  EXPECT_TRUE(status.tedsPresent);
  EXPECT_TRUE(status.excitationOn);
  // Byte 11 is 0x07, not 1, and still reads as ratiometric.
  EXPECT_TRUE(status.ratiometric);
  EXPECT_EQ(status.reservedByte, 0x5C);
  EXPECT_EQ(status.gain, 128);
  EXPECT_EQ(status.rateMillihertz, 5000u);

  // Gain bytes 01 00 give 1. Rate bytes C4 09 give 2500 mHz. The 0xFF filler at 1, 5 and 6 sets no
  // flag.
  const Frame idle{{0x83, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x01, 0x00, 0, 0xC4, 0x09, 0, 0,
                    0,    0,    0, 0, 0, 0,    0,    0, 0, 0,    0,    0, 0,    0,    0, 0}};
  const DeviceStatus off = decodeStatus(idle);
  EXPECT_FALSE(off.acquiring || off.adcReady || off.tedsPresent || off.excitationOn || off.ratiometric);
  EXPECT_EQ(off.gain, 1);
  EXPECT_EQ(off.rateMillihertz, 2500u);
}

TEST(DecodeStatus, WrongLengthOrKindIsAShapeError) {
  // Lengths 33 and 31, kind 0x86 at 32 bytes, and an empty frame each give the shape error.
  for (const Bytes& bytes : {frameOf(0x83, 33), frameOf(0x83, 31), frameOf(0x86, 32), Bytes{}}) {
    SCOPED_TRACE(bytes.size());
    expectThrowWithText<std::invalid_argument>([&] { (void)decodeStatus(Frame{bytes}); },
                                               "Unexpected response shape");
  }
}

TEST(DecodeAcknowledgement, ReadsOpcodeErrorAndSequence) {
  // Opcode at 1, error code at 2, u16 sequence at 4. Bytes 3, 6 and 7 are not read.
  const Acknowledgement accepted = decodeAcknowledgement(Frame{{0x81, 0x35, 0x00, 0x99, 0x34, 0x12, 0x77, 0x77}});
  EXPECT_EQ(accepted.opcode, 0x35);
  EXPECT_EQ(accepted.sequence, 0x1234);
  EXPECT_FALSE(accepted.refused());
  // A nonzero error byte makes a 0x81 reply refused. A 0x85 reply is refused even when its error
  // byte is 0.
  EXPECT_TRUE(decodeAcknowledgement(Frame{{0x81, 0x35, 0x02, 0, 0, 0, 0, 0}}).refused());
  const Acknowledgement refusal = decodeAcknowledgement(Frame{{0x85, 0x35, 0x00, 0, 0x01, 0x00, 0, 0}});
  EXPECT_TRUE(refusal.refused());
  EXPECT_EQ(refusal.sequence, 1);
  // Only kinds 0x81 and 0x85 are acknowledgements. An 8-byte 0x83 frame is a shape error.
  expectThrowWithText<std::invalid_argument>([] { (void)decodeAcknowledgement(Frame{frameOf(0x83, 8)}); },
                                             "Unexpected response shape");
}

}  // namespace
}  // namespace halvik::vx3600
