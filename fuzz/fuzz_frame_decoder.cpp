// Feeds arbitrary bytes in arbitrary chunkings to FrameDecoder and runs every
// frame decoder on every frame it cuts.
//
// Input layout: byte 0 gives the number of chunk-size bytes that follow
// (1 to 16); those sizes are used in turn (255 means "the rest"), and the
// remaining bytes are the stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/electrical_bank.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/identity.h"
#include "vx3600/protocol/samples.h"
#include "vx3600/protocol/teds.h"

namespace {

using namespace halvik::vx3600;

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kLongestFrame = kSampleFrameLength;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Runs a decoder; only the documented exception types may escape it.
template <typename Fn>
bool attempt(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }
  return false;
}

// A copy whose heap block is exactly the frame, so any overread hits a redzone.
Frame exactCopy(std::span<const std::uint8_t> bytes) {
  Frame frame;
  frame.bytes.reserve(bytes.size());
  frame.bytes.assign(bytes.begin(), bytes.end());
  check(frame.bytes.capacity() == bytes.size());
  return frame;
}

std::size_t expectedLength(const Frame& frame) {
  const std::uint8_t kind = frame.bytes[0];
  if (kind != kKindTeds) return fixedFrameLength(kind);
  if (frame.bytes.size() > 1 && frame.bytes[1] != 0) return kTedsErrorLength;
  return kTedsHeaderLength + readU16(frame.bytes, kTedsPayloadLengthOffset);
}

struct Session {
  SequenceTracker tracker;
  std::array<ElectricalBank, kBankCount> banks{};
  std::array<bool, kBankCount> haveBank{};
};

void decodeElectrical(Session& session, const Frame& frame) {
  ElectricalBank bank;
  if (!attempt([&] { bank = decodeElectricalBank(frame); })) return;
  check(bank.bank < kBankCount && bank.points.size() <= kBankMaxPoints);
  session.banks[bank.bank] = bank;
  session.haveBank[bank.bank] = true;
  if (session.haveBank[0] && session.haveBank[1]) attempt([&] { validateElectricalBanks(session.banks); });
}

void decodeEverything(Session& session, const Frame& frame) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  // Sequence-like fields taken from the frame itself let the content checks run.
  const std::uint16_t echoedSequence = bytes.size() >= 4 ? readU16(bytes, 2) : 0;
  const std::uint8_t echoedPage = bytes.size() >= 5 ? bytes[4] : 0;

  attempt([&] { (void)decodeAcknowledgement(frame); });
  attempt([&] { (void)decodeStatus(frame); });
  attempt([&] { (void)decodeVersion(frame); });
  attempt([&] { (void)decodeMeasurementTypes(frame, echoedSequence, 0); });
  attempt([&] { (void)decodeSensor(frame); });
  attempt([&] {
    const StoredCalibration table = decodeCalibration(frame);
    check(table.points.size() <= kCalibrationExtendedMaxPoints);
  });
  attempt([&] {
    const SampleFrame samples = decodeSamples(frame);
    check(samples.count >= 1 && samples.count <= kSampleMaxCodes);
    check(!samples.electrical || samples.count <= kElectricalMaxCodes);
    const std::uint32_t lost = session.tracker.observe(samples.sequence);
    check(lost <= 32767);
  });

  decodeElectrical(session, frame);
  if (bytes.size() == kElectricalBankLength && bytes[0] == kKindElectricalBank) {
    // Reseal the CRC so that the checks behind it are reached too.
    Frame sealed = exactCopy(bytes);
    writeU32(sealed.bytes, kBankCrcOffset, portableCrc(std::span(sealed.bytes).first(kBankCrcOffset)));
    decodeElectrical(session, sealed);
  }

  attempt([&] {
    const halvik::TedsReadout readout = decodeTeds(frame);
    (void)extractTedsTemplateId(readout.image);
    (void)decodeTedsBridgeTemplate(readout.image);
  });
  attempt([&] {
    const TedsPage page = decodeTedsPage(frame, echoedSequence, echoedPage);
    check(page.data.size() <= kTedsPageDataBytes);
  });
  attempt([&] { (void)decodeTedsPage(frame, 0, 0); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  const std::size_t sizeCount = 1 + data[0] % 16;
  if (size < 1 + sizeCount) return 0;
  const std::span<const std::uint8_t> sizes(data + 1, sizeCount);
  const std::span<const std::uint8_t> stream(data + 1 + sizeCount, size - 1 - sizeCount);

  FrameDecoder decoder;
  Session session;
  std::size_t sinceReset = 0;  // bytes fed since the decoder last started afresh
  std::size_t cut = 0;         // bytes returned as frames since then
  std::size_t position = 0;
  std::size_t turn = 0;
  std::size_t emptyTurns = 0;
  while (position < stream.size()) {
    std::size_t wanted = sizes[turn++ % sizes.size()];
    // Size 0 feeds an empty chunk; a list of only zeros still has to move on.
    emptyTurns = wanted == 0 ? emptyTurns + 1 : 0;
    if (emptyTurns > sizes.size()) wanted = 1;
    const std::size_t rest = stream.size() - position;
    const std::size_t length = wanted == 255 ? rest : std::min(wanted, rest);
    // Exact-size buffer so that reading past the chunk is caught.
    std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(chunk.get(), stream.data() + position, length);
    position += length;

    std::vector<Frame> frames;
    try {
      frames = decoder.feed(std::span<const std::uint8_t>(chunk.get(), length));
    } catch (const std::runtime_error&) {
      check(decoder.pending.empty());
      sinceReset = 0;
      cut = 0;
      continue;
    }
    sinceReset += length;
    for (const Frame& frame : frames) {
      check(!frame.bytes.empty() && isKnownKind(frame.bytes[0]));
      check(frame.bytes.size() == expectedLength(frame));
      cut += frame.bytes.size();
      decodeEverything(session, exactCopy(frame.bytes));
    }
    // Nothing lost, nothing invented, and no complete frame left behind.
    check(cut + decoder.pending.size() == sinceReset);
    check(decoder.pending.size() < kLongestFrame);
    check(decoder.feed({}).empty());
  }
  return 0;
}
