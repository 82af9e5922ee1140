// Production and service writes: device serial, TEDS image, factory electrical table, and
// the bridge excitation around a calibration capture. Each write is confirmed by reading back.
#include "vx3600/driver/maintenance.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "vx3600/driver/firmware_gates.h"
#include "vx3600/protocol/bytes.h"
#include "vx3600/protocol/crc32.h"
#include "vx3600/protocol/instrument.h"
#include "vx3600/protocol/teds.h"

namespace halvik::vx3600 {
namespace {

// A TEDS image must be a whole number of these blocks, from one block up to kTedsMaxImageBytes.
constexpr std::size_t kTedsBurnBlock = 32;
// Each image request carries two 32-bit words, read at the offset and at the offset plus 4, so a
// 96-byte image takes 12 requests.
constexpr std::size_t kTedsChunkBytes = 8;
// Bank 0 is re-read every 30 ms after a table commit, for at most 4 s in all.
constexpr auto kCommitPollInterval = std::chrono::milliseconds(30);
constexpr auto kCommitPollLimit = std::chrono::seconds(4);
constexpr std::uint8_t kBankCommitting = 1;
constexpr std::uint8_t kBankCommitted = 2;

// Used for the channel names as soon as a new serial has been read back.
std::string channelDeviceName(const std::string& port, const std::string& serial) {
  return "VX3600 · " + port + " · SN " + serial;
}

// Requires the read-back bank to be present. Only the rate and the points are compared, not the
// condition word or the variant.
bool sameBankContent(const ElectricalBank& written, const ElectricalBank& readBack) {
  return readBack.present && readBack.rateMillihertz == written.rateMillihertz && readBack.points == written.points;
}

}  // namespace

// std::all_of is true for an empty view, so the empty case needs its own test.
void checkDeviceSerial(std::string_view serial) {
  const bool printable =
      std::all_of(serial.begin(), serial.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (serial.empty() || serial.size() > kDeviceSerialMaxChars || !printable) {
    throw std::invalid_argument("序列号须为1至24个可打印ASCII字符");
  }
}

// A 20-character serial gives chunks at 0, 8 and 16 with lengths 8, 8 and 4. Only the first two
// carry kSerialChunkMore, and the last has bytes 4 to 7 zero. An empty serial gives no chunks.
std::vector<SerialChunk> serialChunks(std::string_view serial) {
  std::vector<SerialChunk> chunks;
  for (std::size_t at = 0; at < serial.size(); at += kSerialChunkBytes) {
    const std::size_t length = std::min(kSerialChunkBytes, serial.size() - at);
    std::array<std::uint8_t, kSerialChunkBytes> bytes{};
    std::copy_n(serial.begin() + static_cast<std::ptrdiff_t>(at), length, bytes.begin());
    SerialChunk chunk;
    // The more flag is set only when bytes remain after this chunk. A 16-character serial's second
    // chunk has 8 + 8 = 16, which is not less than 16, so it gets no flag.
    chunk.lengthWord = static_cast<std::uint32_t>(length) | (at + length < serial.size() ? kSerialChunkMore : 0u);
    chunk.low = readU32(bytes, 0);
    chunk.high = readU32(bytes, 4);
    chunks.push_back(chunk);
  }
  return chunks;
}

// The serial is validated before anything is sent. Model, vendor and firmware are checked on the
// version read before the writes, and the acquisition and excitation state is checked next. Only
// then are the chunks sent in order, and the version read back must show the new serial with an
// unchanged model and vendor.
Version writeFactoryDeviceSerial(Transport& transport, const std::string& serial, SourceClock clock) {
  checkDeviceSerial(serial);
  // After a refusal or a silence the caller reconnects to see what the instrument holds.
  InstrumentLink link(transport, std::move(clock),
                      LinkFailureTexts{"设备拒绝序列号操作，请重新连接检查实际值", "序列号操作应答超时，请重新连接检查实际值"});

  const Version before = decodeVersion(link.request(kOpReadVersion));
  if (before.model != kModel || before.vendor != kVendor || !firmware::supportsSerialWrite(firmwareNumber(before))) {
    throw std::runtime_error("序列号写入仅支持已核实的HALVIK VX3600固件0.17.9至0.17.19及1.0.x");
  }
  const DeviceStatus state = decodeStatus(link.request(kOpReadStatus));
  if (state.acquiring || state.excitationOn) throw std::logic_error("请先停止采集并关闭激励再写入序列号");

  for (const SerialChunk& chunk : serialChunks(serial)) {
    link.request(kOpWriteDeviceSerial, chunk.lengthWord, chunk.low, chunk.high);
  }

  Version after = decodeVersion(link.request(kOpReadVersion));
  if (after.deviceSerial != serial || after.model != before.model || after.vendor != before.vendor) {
    throw std::runtime_error("序列号读回不一致，请重新连接检查实际值");
  }
  return after;
}

// Takes the same steps through this Source's own requests. No model or firmware gate is applied
// here, and the cached status and version are replaced by fresh reads.
void Source::writeDeviceSerial(const std::string& serial) {
  checkDeviceSerial(serial);
  if (streaming) throw std::logic_error("请先停止采集再写入序列号");
  // The state is read anew rather than taken from the cached status.
  status = decodeStatus(request(kOpReadStatus));
  if (status.acquiring || status.excitationOn) throw std::logic_error("请先停止采集并关闭激励再写入序列号");

  for (const SerialChunk& chunk : serialChunks(serial)) {
    request(kOpWriteDeviceSerial, chunk.lengthWord, chunk.low, chunk.high);
  }
  version = decodeVersion(request(kOpReadVersion));
  if (version.deviceSerial != serial) throw std::runtime_error("序列号写入后读回不一致，请重新连接检查设备实际值");

  // Ids keep the identity of this connection; the serial shows in the name at once.
  adcChannel.deviceName = channelDeviceName(endpoint.port, serial);
  // The voltage channel is renamed only when the electrical table is supported. The descriptor is
  // then rebuilt either way.
  if (electricalSupported) voltageChannel.deviceName = adcChannel.deviceName;
  updateVoltageDescriptor();
}

// Sends the words by byte offset, commits with the image length and its CRC, then reads the TEDS
// back. Only the first image.size() bytes of the read-back are compared, so a longer read-back can
// still pass.
TedsReadout Source::writeTeds(std::span<const std::uint8_t> image) {
  if (streaming) throw std::logic_error("请先停止采集再烧写 TEDS");
  if (!firmware::supportsTedsWrite(firmwareNumber(version))) {
    throw std::logic_error("烧写 TEDS 需要 VX3600 固件 0.17.18 及以上版本");
  }
  // For example, 64 bytes pass, while 48 bytes fail because they are not a multiple of 32.
  if (image.size() < kTedsBurnBlock || image.size() > kTedsMaxImageBytes || image.size() % kTedsBurnBlock != 0) {
    throw std::invalid_argument("TEDS 烧写数据长度须为 32 至 128 字节且为 32 字节整数倍");
  }

  for (std::size_t at = 0; at < image.size(); at += kTedsChunkBytes) {
    request(kOpTedsImageWords, static_cast<std::uint32_t>(at), readU32(image, at), readU32(image, at + 4));
  }
  request(kOpCommitTedsImage, static_cast<std::uint32_t>(image.size()), portableCrc(image));

  TedsReadout readout = readTeds();
  const bool answered = readout.responded && readout.status == 0;
  if (!answered || readout.image.size() < image.size() ||
      !std::equal(image.begin(), image.end(), readout.image.begin())) {
    throw std::runtime_error("TEDS 烧写后回读校验不一致");
  }
  // Set locally; the status is not re-read.
  status.tedsPresent = true;
  return readout;
}

void Source::setCalibrationExcitation(bool on) {
  if (streaming) throw std::logic_error("请先停止采集再单独控制激励");
  // The status read back is the confirmation: a device that ignores the switch ends in
  // runtime_error.
  request(kOpSetExcitation, on ? 1 : 0);
  status = decodeStatus(request(kOpReadStatus));
  if (status.excitationOn != on) throw std::runtime_error("激励开关读回不一致，请检查设备状态");
}

void Source::writeElectricalBanks(const std::array<ElectricalBank, kBankCount>& banks) {
  if (!electricalSupported || streaming) {
    throw std::logic_error("写入电气表需要停止采样并使用固件0.17.11或0.17.12");
  }
  validateElectricalBanks(banks);
  // Read before the table is begun. A commit that leaves the sequence unchanged then counts as
  // unconfirmed.
  const std::uint32_t oldSequence = readElectricalBank(0).tableSequence;

  try {
    request(kOpBeginElectricalTable, 1);
    for (std::uint32_t b = 0; b < kBankCount; ++b) {
      const ElectricalBank& bank = banks[b];
      const auto count = static_cast<std::uint32_t>(bank.points.size());
      // The header packs the point count above kElectricalBankShift and the bank index below it.
      // Each point word packs the bank index above the shift and the point index below it.
      request(kOpElectricalBankHeader, (count << kElectricalBankShift) | b, bank.rateMillihertz,
              bank.conditionWord);
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto [code, nanovolts] = bank.points[i];
        request(kOpElectricalBankPoint, (b << kElectricalBankShift) | i, static_cast<std::uint32_t>(code),
                static_cast<std::uint32_t>(nanovolts));
      }
    }
    request(kOpCommitElectricalTable);

    // The instrument writes its flash after the commit; bank 0 reports variant 1 until done.
    const auto committedAt = now();
    ElectricalBank bank0 = readElectricalBank(0);
    // The loop stops as soon as the variant leaves kBankCommitting or 4 s have passed. The variant
    // is judged afterwards, so a timeout falls through to an unconfirmed commit.
    while (bank0.variant == kBankCommitting && now() - committedAt < kCommitPollLimit) {
      sleepFor(kCommitPollInterval);
      bank0 = readElectricalBank(0);
    }
    const ElectricalBank bank1 = readElectricalBank(1);
    // Both banks must report committed with the same non-zero sequence, and that sequence must
    // differ from the one read before the write.
    const bool confirmed = bank0.variant == kBankCommitted && bank1.variant == kBankCommitted &&
                           bank0.tableSequence != 0 && bank0.tableSequence != oldSequence &&
                           bank0.tableSequence == bank1.tableSequence;
    if (!confirmed) throw std::runtime_error("设备电气表提交未确认，请重新读回检查");

    const std::array<ElectricalBank, kBankCount> readBack{bank0, bank1};
    bool same = sameBankContent(banks[0], bank0) && sameBankContent(banks[1], bank1);
    // A read-back the validator rejects counts as a content mismatch. Other exceptions from the
    // validator propagate.
    try {
      validateElectricalBanks(readBack);
    } catch (const std::invalid_argument&) {
      same = false;
    }
    if (!same) throw std::runtime_error("电气表写入后读回内容不一致");

    // Cached only after every check. A table sequence of 7, for example, gives the scale id
    // "firmware-electrical-v1/7".
    electricalBanks = readBack;
    voltageChannel.scale.id = "firmware-electrical-v1/" + std::to_string(bank0.tableSequence);
    updateVoltageDescriptor();
  } catch (...) {
    try {
      request(kOpAbortElectricalTable);
    } catch (...) {
    }
    throw;
  }
}

// Returns true only when acquisition stopped with the excitation kept on. Otherwise it stops
// normally, switches the excitation off and returns false.
bool Source::stopCalibrationCapture(bool keepExcitation) {
  if (keepExcitation && electricalSupported) {
    request(kOpStopKeepExcitation);
    readSettings();
    if (status.acquiring || !status.excitationOn) throw std::runtime_error("保留激励停采后的状态读回不一致");
    streaming = false;
    // stop() is not called on this path, so the streaming flag, the link's streaming mode and its
    // queue are cleared here.
    instrumentLink.setStreaming(false);
    instrumentLink.dropQueued();
    return true;
  }
  stop();
  setCalibrationExcitation(false);
  return false;
}

}  // namespace halvik::vx3600
