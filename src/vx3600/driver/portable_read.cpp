// Reading the portable calibration record: three checked pages of one 288-byte image.
#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>

#include "vx3600/driver/source.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"

namespace halvik::vx3600 {
namespace {

// Portable calibration page (kind 0x8F).
constexpr std::size_t kPageIndexOffset = 1;
// Page layout: byte 0 is the kind and byte 1 the page index. Byte 2 is the present flag (0 or 1)
// and byte 3 the commit state (at most 3). Then come the sequence, 96 data bytes, the image CRC, a
// reserved word that must be 0, and the page CRC over every byte before it.
constexpr std::size_t kPagePresentOffset = 2;
constexpr std::size_t kPageCommitOffset = 3;
constexpr std::size_t kPageSequenceOffset = 4;
constexpr std::size_t kPageDataOffset = 8;
constexpr std::size_t kPageDataBytes = 96;
constexpr std::size_t kPageImageCrcOffset = 104;
constexpr std::size_t kPageReservedOffset = 108;
constexpr std::size_t kPageCrcOffset = 112;
constexpr std::uint8_t kPageCount = 3;
constexpr std::uint8_t kCommitPending = 1;
constexpr std::uint8_t kCommitFailed = 3;
// Three 96-byte pages form the whole image.
static_assert(kPageDataBytes * kPageCount == kPortableImageBytes);

// data is a view into a Frame's bytes, so that Frame must outlive it. readPortablePayload keeps
// each frame alive while it copies from the page.
struct PortablePage {
  bool present = false;
  std::uint32_t sequence = 0;
  std::uint32_t imageCrc = 0;
  std::span<const std::uint8_t> data;
};

// A malformed page throws std::runtime_error, which readStoredPortableRecord lets through. A
// failed or pending commit throws PortableRecordFault, which it keeps as the fault.
PortablePage checkedPage(const Frame& frame, std::uint8_t page) {
  const std::span<const std::uint8_t> bytes(frame.bytes);
  const auto invalid = [] { return std::runtime_error("Invalid portable calibration response"); };
  if (bytes.size() != kPortablePageLength || bytes[0] != kKindPortablePage) throw invalid();
  if (bytes[kPageIndexOffset] != page || bytes[kPagePresentOffset] > 1 || bytes[kPageCommitOffset] > kCommitFailed ||
      readU32(bytes, kPageReservedOffset) != 0 ||
      readU32(bytes, kPageCrcOffset) != portableCrc(bytes.first(kPageCrcOffset))) {
    throw invalid();
  }
  if (bytes[kPageCommitOffset] == kCommitFailed) throw PortableRecordFault("Portable calibration device commit failed");
  if (bytes[kPageCommitOffset] == kCommitPending) throw PortableRecordFault("Portable calibration commit is pending");
  PortablePage out;
  out.present = bytes[kPagePresentOffset] == 1;
  out.sequence = readU32(bytes, kPageSequenceOffset);
  out.imageCrc = readU32(bytes, kPageImageCrcOffset);
  out.data = bytes.subspan(kPageDataOffset, kPageDataBytes);
  return out;
}

}  // namespace

Frame Source::readPortablePage(std::uint8_t page) {
  return request(kOpReadPortablePage, page);
}

// Page 0 decides whether a record exists. Pages 1 and 2 must carry the same sequence and image
// CRC, and the assembled image must match that CRC.
std::optional<PortableImage> Source::readPortablePayload() {
  PortableImage image{};
  const Frame first = readPortablePage(0);
  const PortablePage head = checkedPage(first, 0);
  if (!head.present) return std::nullopt;
  // A present record with sequence 0 counts as a fault, not as an absent record.
  if (head.sequence == 0) throw PortableRecordFault("Missing portable calibration sequence");
  std::copy(head.data.begin(), head.data.end(), image.begin());

  for (std::uint8_t page = 1; page < kPageCount; ++page) {
    const Frame frame = readPortablePage(page);
    const PortablePage next = checkedPage(frame, page);
    if (!next.present || next.sequence != head.sequence || next.imageCrc != head.imageCrc) {
      throw PortableRecordFault("Portable calibration changed during readback");
    }
    // Page 1 lands at offset 96 and page 2 at offset 192.
    std::copy(next.data.begin(), next.data.end(), image.begin() + static_cast<std::ptrdiff_t>(kPageDataBytes * page));
  }
  if (portableCrc(image) != head.imageCrc) throw PortableRecordFault("Portable calibration CRC mismatch");
  return image;
}

void Source::readStoredPortableRecord() {
  // One bad record must not make the instrument useless for every measurement, nor keep a new
  // record from being written over it: the connection goes on without it and keeps the reason.
  // Failures to talk to the instrument (time-outs, refusals, malformed pages) still end it.
  std::optional<PortableImage> image;
  try {
    image = readPortablePayload();
  } catch (const PortableRecordFault& e) {
    portableFault = e.what();
    return;
  }
  // No stored record: nothing is cached and no fault is kept.
  if (!image) return;
  try {
    // A decode failure keeps its message as the fault and leaves portableCache unchanged.
    portableCache = decodePortableCalibration(*image);
  } catch (const std::invalid_argument& e) {
    portableFault = e.what();
  }
}

std::optional<PortableLoadingCalibration> Source::portableCalibration() const { return portableCache; }

}  // namespace halvik::vx3600
