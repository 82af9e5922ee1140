// Requests on what the instrument stores: the user calibration, the electrical table, the
// portable record, the sensor's TEDS memory and the device serial.
#include <algorithm>
#include <stdexcept>

#include "vx3600/emulator/emulator.h"
#include "vx3600/emulator/firmware_features.h"
#include "vx3600/emulator/sequence_numbers.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/teds.h"

namespace halvik::vx3600::emu {
namespace {

// Each kOpPortableWords request carries 8 bytes (p2 and p3), so the image splits into chunks of 8
// bytes. For example, a 16-byte image would need 2 chunks.
constexpr std::size_t kPortableChunks = kPortableImageBytes / 8;
// One bit per chunk. Continuing the 16-byte example, the mask would be 0b11. The shift requires
// fewer than 64 chunks.
constexpr std::uint64_t kPortableAllChunks = (std::uint64_t{1} << kPortableChunks) - 1;
// Upper limit on the length of a fully assembled device serial.
constexpr std::size_t kMaxDeviceSerial = 24;

}  // namespace

// An injected Pending or Failed fault overrides the stored state. With no fault, the stored state
// is reported; portableWrite sets it to Done on a successful commit.
std::uint8_t Emulator::portableCommitState() const {
  switch (portableFault_) {
    case PortableCommitFault::Pending: return kPortableCommitPending;
    case PortableCommitFault::Failed: return kPortableCommitFailed;
    case PortableCommitFault::None: break;
  }
  return portableCommitState_;
}

// Abort is accepted at any time, even while acquiring or with no draft open. Every other
// calibration step is refused during acquisition.
Emulator::Reply Emulator::calibrationWrite(const Request& r) {
  if (r.opcode == kOpAbortCalibration) {
    calibrationDraft_.reset();
    return accept(r, "");
  }
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  const std::size_t maxPoints =
      firmwareHas(config_.firmware.number(), FirmwareFeature::ExtendedCalibration) ? kCalibrationExtendedMaxPoints : kCalibrationMaxPoints;
  switch (r.opcode) {
    case kOpBeginCalibration: {
      // p1 is the point count, from 2 to the firmware's maximum, and p2 is a code from 1 to 3. A
      // bad begin also discards any draft already open.
      if (r.p1 < 2 || r.p1 > maxPoints || r.p2 < 1 || r.p2 > 3) {
        calibrationDraft_.reset();
        return refuse(r, kErrBadParameter, "point count or direction");
      }
      StoredTable draft;
      draft.code = static_cast<std::uint8_t>(r.p2);
      // Points start at zero and the seen mask is cleared, so a commit succeeds only after each
      // index has been written in this session.
      draft.points.assign(r.p1, {0, 0});
      calibrationDraft_ = std::move(draft);
      calibrationSeen_ = 0;
      return accept(r, std::to_string(r.p1) + " points");
    }
    case kOpCalibrationPoint:
      if (!calibrationDraft_) return refuse(r, kErrOutOfOrder, "no table open");
      // Rewriting an index overwrites that point and leaves its seen bit set.
      if (r.p1 >= calibrationDraft_->points.size()) return refuse(r, kErrBadParameter, "index");
      calibrationDraft_->points[r.p1] = {static_cast<std::int32_t>(r.p2), static_cast<std::int32_t>(r.p3)};
      calibrationSeen_ = static_cast<std::uint16_t>(calibrationSeen_ | (1u << r.p1));
      return accept(r, "");
    default: {  // commit
      if (!calibrationDraft_) return refuse(r, kErrOutOfOrder, "no table open");
      // A table of 4 points needs all == 0b1111. A missing point leaves the draft open, unlike a
      // bad begin, so the host can still send it and commit again.
      const auto all = static_cast<std::uint16_t>((1u << calibrationDraft_->points.size()) - 1);
      if (calibrationSeen_ != all) return refuse(r, kErrOutOfOrder, "points missing");
      StoredTable table = std::move(*calibrationDraft_);
      calibrationDraft_.reset();
      // state 1 marks a stored table. Gain, ratiometric mode and rate are taken from the settings
      // at commit time, not at begin.
      table.state = 1;
      table.gain = gain_;
      table.option = ratiometric_;
      table.rateMillihertz = rateMillihertz_;
      config_.userCalibration = std::move(table);
      return accept(r, "table stored");
    }
  }
}

// A table with state 0 counts as absent and is replaced by an empty default before encoding. The
// legacy reply can hold at most kCalibrationMaxPoints points, so a larger stored table is refused
// on that opcode.
Emulator::Reply Emulator::calibrationRead(const Request& r, bool extended) {
  StoredTable table = config_.userCalibration;
  if (table.state == 0) table = StoredTable{};
  if (!extended && table.points.size() > kCalibrationMaxPoints) {
    return refuse(r, kErrBadParameter, "table does not fit the 10-point reply");
  }
  return data(r, encodeCalibration(table, extended),
              "state " + std::to_string(table.state) + ", " + std::to_string(table.points.size()) + " points");
}

// Begin needs p1 == 1 and is refused while an earlier commit is still completing. It replaces any
// existing draft with two empty bank writes.
Emulator::Reply Emulator::electricalWrite(const Request& r) {
  if (r.opcode == kOpAbortElectricalTable) {
    electricalDraft_.reset();
    return accept(r, "");
  }
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  switch (r.opcode) {
    case kOpBeginElectricalTable:
      if (r.p1 != 1) return refuse(r, kErrBadParameter, "");
      if (electricalCommit_) return refuse(r, kErrBusy, "commit in progress");
      electricalDraft_.emplace();
      return accept(r, "");
    case kOpElectricalBankHeader: return electricalBankHeader(r);
    case kOpElectricalBankPoint: return electricalBankPoint(r);
    default: return electricalCommit(r);
  }
}

// p1 holds the bank in its low byte and the point count in the byte at kElectricalBankShift. All
// bits from 16 up must be clear, the bank must be 0 or 1, and the count must lie between
// kBankMinPoints and kBankMaxPoints.
Emulator::Reply Emulator::electricalBankHeader(const Request& r) {
  if (!electricalDraft_) return refuse(r, kErrOutOfOrder, "no table open");
  const std::uint32_t bank = r.p1 & 0xFF;
  const std::uint32_t count = (r.p1 >> kElectricalBankShift) & 0xFF;
  if ((r.p1 >> 16) != 0 || bank > 1 || count < kBankMinPoints || count > kBankMaxPoints) {
    return refuse(r, kErrBadParameter, "bank header");
  }
  BankWrite& w = (*electricalDraft_)[bank];
  // Resending a header resets that bank's points and seen mask, so all of its points must then be
  // sent again.
  w = BankWrite{};
  w.headerSeen = true;
  w.count = static_cast<std::uint8_t>(count);
  w.rateMillihertz = r.p2;
  w.conditionWord = r.p3;
  return accept(r, "bank " + std::to_string(bank));
}

// p1 holds the bank in the byte at kElectricalBankShift and the index in the low byte, the reverse
// of the header layout. The header must come first, and the index must be below its count.
Emulator::Reply Emulator::electricalBankPoint(const Request& r) {
  if (!electricalDraft_) return refuse(r, kErrOutOfOrder, "no table open");
  const std::uint32_t bank = (r.p1 >> kElectricalBankShift) & 0xFF;
  const std::uint32_t index = r.p1 & 0xFF;
  if ((r.p1 >> 16) != 0 || bank > 1) return refuse(r, kErrBadParameter, "point address");
  BankWrite& w = (*electricalDraft_)[bank];
  if (!w.headerSeen) return refuse(r, kErrOutOfOrder, "bank header missing");
  if (index >= w.count) return refuse(r, kErrBadParameter, "point index");
  w.points[index] = {static_cast<std::int32_t>(r.p2), static_cast<std::int32_t>(r.p3)};
  w.seen = static_cast<std::uint16_t>(w.seen | (1u << index));
  return accept(r, "");
}

// Both banks must have a header and every point. One incomplete bank discards the whole draft.
// Bank 0 gets mode 1 and bank 1 mode 0. Variant 2 marks a stored bank; electricalRead reports
// variant 1 while a commit is pending.
Emulator::Reply Emulator::electricalCommit(const Request& r) {
  if (!electricalDraft_) return refuse(r, kErrOutOfOrder, "no table open");
  if (electricalCommit_) return refuse(r, kErrBusy, "commit in progress");
  std::array<ElectricalBank, 2> banks{};
  for (std::uint8_t b = 0; b < 2; ++b) {
    const BankWrite& w = (*electricalDraft_)[b];
    if (!w.headerSeen || w.seen != (1u << w.count) - 1) {
      electricalDraft_.reset();
      return refuse(r, kErrOutOfOrder, "bank incomplete");
    }
    ElectricalBank& bank = banks[b];
    bank.present = true;
    bank.bank = b;
    bank.variant = 2;
    bank.mode = b == 0 ? 1 : 0;
    bank.gain = kBankGain;
    bank.rateMillihertz = w.rateMillihertz;
    bank.conditionWord = w.conditionWord;
    bank.points.assign(w.points.begin(), w.points.begin() + w.count);
  }
  // The draft is dropped before validation, so a rejected table must also be written again from
  // begin.
  electricalDraft_.reset();
  try {
    validateElectricalBanks(banks);
  } catch (const std::invalid_argument& e) {
    return refuse(r, kErrBadParameter, e.what());
  }
  electricalCommit_ = std::move(banks);
  // Completion waits for this many reads of bank 0. With zero polls it completes at once, unless
  // the NeverCompletes fault is set.
  electricalPollsLeft_ = config_.electricalCommitPolls;
  if (electricalPollsLeft_ == 0 && electricalFault_ != ElectricalCommitFault::NeverCompletes) {
    completeElectricalCommit();
  }
  return accept(r, "commit started");
}

// Both banks receive one shared sequence, taken from bank 0's old value. Normally 7 becomes 8, and
// 0xFFFFFFFF wraps to 1 because nextSequence skips 0. With KeepsSequence, a non-zero old value is
// reused; an old value of 0 still advances, because 0 means nothing stored.
void Emulator::completeElectricalCommit() {
  const std::uint32_t old = config_.electricalBanks[0].tableSequence;
  const std::uint32_t sequence =
      electricalFault_ == ElectricalCommitFault::KeepsSequence && old != 0 ? old : nextSequence(old);
  for (ElectricalBank& bank : *electricalCommit_) bank.tableSequence = sequence;
  config_.electricalBanks = std::move(*electricalCommit_);
  electricalCommit_.reset();
}

// Only reads of bank 0 count as polls. With 2 polls, the first bank-0 read leaves 1 and reports
// committing, and the second completes the commit and shows the new sequence. Reads of bank 1
// never advance the count.
Emulator::Reply Emulator::electricalRead(const Request& r) {
  if (r.p1 > 1) return refuse(r, kErrBadParameter, "bank index");
  if (electricalCommit_) {
    if (r.p1 == 0 && electricalFault_ != ElectricalCommitFault::NeverCompletes) {
      if (electricalPollsLeft_ > 0) --electricalPollsLeft_;
      if (electricalPollsLeft_ == 0) completeElectricalCommit();
    }
  }
  ElectricalBank bank = config_.electricalBanks[r.p1];
  bank.bank = static_cast<std::uint8_t>(r.p1);
  if (electricalCommit_) bank.variant = 1;  // commit in progress
  return data(r, encodeElectricalBank(bank),
              "bank " + std::to_string(r.p1) + ", sequence " + std::to_string(bank.tableSequence) +
                  (electricalCommit_ ? ", committing" : ""));
}

// Begin needs p1 == 1. It opens a zeroed image, clears the chunk mask and records p2 as the CRC
// the commit must match.
Emulator::Reply Emulator::portableWrite(const Request& r) {
  if (r.opcode == kOpAbortPortable) {
    portableDraft_.reset();
    return accept(r, "");
  }
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  switch (r.opcode) {
    case kOpBeginPortable:
      if (r.p1 != 1) return refuse(r, kErrBadParameter, "");
      portableDraft_.emplace();
      portableDraft_->fill(0);
      portableChunks_ = 0;
      portableDraftCrc_ = r.p2;
      return accept(r, "");
    case kOpPortableWords:
      if (!portableDraft_) return refuse(r, kErrOutOfOrder, "no record open");
      if (r.p1 >= kPortableChunks) return refuse(r, kErrBadParameter, "chunk index");
      // Chunk i fills bytes 8i to 8i+7: p2 goes into the first four bytes and p3 into the next
      // four.
      writeU32(*portableDraft_, 8 * r.p1, r.p2);
      writeU32(*portableDraft_, 8 * r.p1 + 4, r.p3);
      portableChunks_ |= std::uint64_t{1} << r.p1;
      return accept(r, "");
    default: {  // commit
      if (!portableDraft_) return refuse(r, kErrOutOfOrder, "no record open");
      // A commit with missing chunks discards the draft. A CRC mismatch also loses the draft,
      // because it is reset before the check.
      if (portableChunks_ != kPortableAllChunks) {
        portableDraft_.reset();
        return refuse(r, kErrOutOfOrder, "chunks missing");
      }
      const PortableImage image = *portableDraft_;
      portableDraft_.reset();
      if (portableCrc(image) != portableDraftCrc_) return refuse(r, kErrChecksum, "image CRC");
      // The Pending fault stores the image in portablePending_ and leaves the record untouched.
      // The Failed fault accepts but stores nothing. portableCommitState then reports either
      // state.
      switch (portableFault_) {
        case PortableCommitFault::Pending:
          portablePending_ = image;
          return accept(r, "commit pending (fault)");
        case PortableCommitFault::Failed: return accept(r, "commit will fail (fault)");
        case PortableCommitFault::None: break;
      }
      // The first stored record gets sequence 1. Each later record advances it, for example from 5
      // to 6.
      config_.portableSequence = config_.portableImage ? nextSequence(config_.portableSequence) : 1;
      config_.portableImage = image;
      portableCommitState_ = kPortableCommitDone;
      return accept(r, "record stored, sequence " + std::to_string(config_.portableSequence));
    }
  }
}

// Pages 0 to 2 each cover 96 bytes starting at 96 × page. The commit state is reported even with
// no record, in which case present stays false and the data stays zero.
Emulator::Reply Emulator::portableRead(const Request& r) {
  if (r.p1 >= kPortablePages) return refuse(r, kErrBadParameter, "page index");
  PortablePage page;
  page.page = static_cast<std::uint8_t>(r.p1);
  page.commitState = portableCommitState();
  if (config_.portableImage) {
    page.present = true;
    page.sequence = config_.portableSequence;
    page.imageCrc = portableCrc(*config_.portableImage);
    std::copy_n(config_.portableImage->begin() + kPortablePageDataBytes * r.p1, kPortablePageDataBytes,
                page.data.begin());
  }
  return data(r, encodePortablePage(page),
              "page " + std::to_string(r.p1) + (page.present ? ", sequence " + std::to_string(page.sequence)
                                                             : ", no record"));
}

Emulator::Reply Emulator::tedsRead(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  TedsReadoutReply reply;
  // Absent memory gives a non-zero status. Per the reply encoder, that produces a short error
  // frame instead of a readout.
  if (!config_.tedsMemory) {
    reply.status = kTedsStatusAbsent;
    return data(r, encodeTedsReadout(reply), "no TEDS memory");
  }
  const std::vector<std::uint8_t>& memory = *config_.tedsMemory;
  reply.family = config_.tedsFamily;
  reply.templateId = extractTedsTemplateId(memory);
  // Template id 0 gets no name lookup, so templateName stays empty.
  if (reply.templateId != 0) reply.templateName = std::string(tedsTemplateName(reply.templateId));
  reply.basic = decodeBasicTeds(memory);
  reply.romId = config_.tedsRomId;
  // Only the first kTedsMaxPayload bytes go into the readout; the summary still reports the full
  // memory size.
  reply.image.assign(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(memory.size(), kTedsMaxPayload)));
  return data(r, encodeTedsReadout(reply), std::to_string(memory.size()) + " bytes");
}

// Pages 0 and 1 are served from at most kTedsMaxImageBytes of memory. from and to are clamped to
// that total, so a page lying past the data yields an empty span with status 0, not a refusal.
Emulator::Reply Emulator::tedsPage(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (r.p1 > 1) return refuse(r, kErrBadParameter, "page index");
  const auto page = static_cast<std::uint8_t>(r.p1);
  if (!config_.tedsMemory) return data(r, encodeTedsPage(kTedsStatusAbsent, r.sequence, page, {}, 0), "no TEDS memory");
  const std::vector<std::uint8_t>& memory = *config_.tedsMemory;
  const std::size_t total = std::min(memory.size(), kTedsMaxImageBytes);
  const std::size_t from = std::min(total, kTedsPageDataBytes * page);
  const std::size_t to = std::min(total, from + kTedsPageDataBytes);
  const std::span<const std::uint8_t> bytes(memory.data() + from, to - from);
  return data(r, encodeTedsPage(0, r.sequence, page, bytes, static_cast<std::uint16_t>(total)),
              "page " + std::to_string(page) + ", " + std::to_string(bytes.size()) + " bytes");
}

// Word requests place 8 bytes at offset p1, which must be a multiple of 8, and set bit p1/8. The
// commit takes the length in p1 and the CRC in p2.
Emulator::Reply Emulator::tedsBurn(const Request& r) {
  if (acquiring_) return refuse(r, kErrBusy, "acquiring");
  if (!config_.tedsMemory) {
    tedsChunks_ = 0;
    return refuse(r, kErrNoDevice, "no TEDS memory");
  }
  if (r.opcode == kOpTedsImageWords) {
    if (r.p1 % 8 != 0 || r.p1 > kTedsImageBytes - 8) return refuse(r, kErrBadParameter, "offset");
    writeU32(tedsDraft_, r.p1, r.p2);
    writeU32(tedsDraft_, r.p1 + 4, r.p3);
    tedsChunks_ = static_cast<std::uint16_t>(tedsChunks_ | (1u << (r.p1 / 8)));
    return accept(r, "");
  }
  const std::uint32_t length = r.p1;
  const std::uint16_t chunks = tedsChunks_;
  // The chunk mask is cleared on every commit attempt, whatever its outcome, so after a refusal
  // all words must be sent again.
  tedsChunks_ = 0;
  if (length < 32 || length > kTedsImageBytes || length % 32 != 0) return refuse(r, kErrBadParameter, "length");
  // One bit per 8-byte chunk: a 64-byte image needs 8 chunks, so needed == 0xFF.
  const auto needed = static_cast<std::uint16_t>((1u << (length / 8)) - 1);
  if ((chunks & needed) != needed) return refuse(r, kErrOutOfOrder, "chunks missing");
  const std::span<const std::uint8_t> image(tedsDraft_.data(), length);
  if (portableCrc(image) != r.p2) return refuse(r, kErrChecksum, "image CRC");
  std::vector<std::uint8_t>& memory = *config_.tedsMemory;
  // Memory grows to fit the image but never shrinks. Bytes past length keep their old contents.
  if (memory.size() < length) memory.resize(length, 0);
  std::copy(image.begin(), image.end(), memory.begin());
  return accept(r, std::to_string(length) + " bytes burnt");
}

// Builds the serial from chunks. p1 carries the chunk length and a more flag, and p2 and p3 carry
// the text bytes. Any refusal clears the assembled text, so the host must restart from the first
// chunk.
Emulator::Reply Emulator::deviceSerial(const Request& r) {
  if (acquiring_ || excitationOn_) {
    serialDraft_.clear();
    return refuse(r, kErrBusy, "stop acquisition and excitation first");
  }
  const std::uint32_t length = r.p1 & kSerialChunkLengthMask;
  if (length < 1 || length > kSerialChunkBytes) {
    serialDraft_.clear();
    return refuse(r, kErrBadParameter, "chunk length");
  }
  std::array<std::uint8_t, 8> chunk{};
  writeU32(chunk, 0, r.p2);
  writeU32(chunk, 4, r.p3);
  for (std::uint32_t i = 0; i < length; ++i) {
    // Only printable ASCII from 0x20 to 0x7E is accepted, and the whole serial may hold at most
    // kMaxDeviceSerial characters.
    if (chunk[i] < 0x20 || chunk[i] > 0x7E || serialDraft_.size() >= kMaxDeviceSerial) {
      serialDraft_.clear();
      return refuse(r, kErrBadParameter, "serial text");
    }
    serialDraft_.push_back(static_cast<char>(chunk[i]));
  }
  // A chunk without the more flag ends the serial and replaces the stored one.
  if ((r.p1 & kSerialChunkMore) != 0) return accept(r, "");
  config_.deviceSerial = std::move(serialDraft_);
  serialDraft_.clear();
  return accept(r, "serial " + config_.deviceSerial);
}

}  // namespace halvik::vx3600::emu
