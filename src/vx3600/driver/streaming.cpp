// Acquisition: start, sample packets to timed blocks, stop with its drain.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "vx3600/driver/firmware_gates.h"
#include "vx3600/driver/source.h"
#include "vx3600/protocol/instrument.h"

namespace halvik::vx3600 {
namespace {

constexpr std::uint32_t kLegacyPacketPoints = 32;
constexpr auto kStallLimit = std::chrono::seconds(5);
constexpr auto kExcitationSettling = std::chrono::milliseconds(20);
constexpr int kDrainReads = 8;

// Codes at or beyond these are the converter's saturation values.
constexpr std::int32_t kLowestLiveCode = kConverterCodeMin + 1;
constexpr std::int32_t kHighestLiveCode = kConverterCodeMax - 1;

constexpr std::uint32_t kStatusAlarm = kBlockAlarm;
constexpr std::uint32_t kStatusLost = kBlockSamplesLost;
constexpr std::uint32_t kVoltageSupplied = 0;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double extrapolate(const CalibrationPoint& a, const CalibrationPoint& b, double code) {
  return (a.value + (b.value - a.value) * (code - a.input) / (b.input - a.input)) * 1000.0;
}

// Fills a pooled block's samples in place, keeping the vector's capacity.
template <typename T, typename Iterator>
void assignSamples(std::variant<std::vector<std::int32_t>, std::vector<double>>& samples, Iterator first,
                   Iterator last) {
  if (auto* values = std::get_if<std::vector<T>>(&samples)) {
    values->assign(first, last);
  } else {
    samples.emplace<std::vector<T>>(first, last);
  }
}

}  // namespace

void Source::start() {
  if (streaming) throw std::logic_error("VX3600 已在采集");
  dropQueued();
  readSettings();
  if (electricalSupported) request(kOpPrepareAcquisition, kKindAck, 1);
  if (!status.adcReady || status.acquiring) throw std::runtime_error("ADC 未就绪或设备已被其他会话启动");

  frames.clear();
  sequenceTracker.seen = false;
  sampleIndex = 0;
  packetClock.reset();
  streaming = true;
  try {
    if (!status.excitationOn) {
      request(kOpSetExcitation, kKindAck, 1);
      status.excitationOn = true;
      if (firmware::needsExcitationSettling(firmwareNumber(version))) sleepFor(kExcitationSettling);
    }
    request(kOpStartAcquisition, kKindAck);
    status.acquiring = true;
  } catch (...) {
    stop();
    throw;
  }
  startedAt = now();
  lastValidSampleAt = startedAt;
}

std::vector<SampleBlockPtr> Source::read() {
  std::vector<SampleBlockPtr> out;
  if (!streaming) return out;
  receive();
  // One code block per packet, and its voltage block when the instrument sends electrical values.
  out.reserve(frames.size() * (electricalSupported ? 2 : 1));
  packetClock.beginRead(seconds(now() - startedAt));

  while (!frames.empty()) {
    const Frame frame = std::move(frames.front());
    frames.pop_front();
    const std::uint8_t kind = frame.bytes.front();
    if (kind != kKindSamples && kind != kKindElectricalSamples) continue;
    const SampleFrame packet = decodeSamples(frame);

    if (packet.electrical != electricalSupported) throw std::runtime_error("VX3600采样格式与协商不一致");
    const double rateHz = adcChannel.settings.sampleRate.hertz();
    if (packet.electrical) {
      const bool fastBank = frame.bytes[kElectricalBankIndexOffset] != 0;
      if (fastBank != (rateHz >= kFastRateHz) || packet.electricalSequence != electricalBanks[0].tableSequence) {
        throw std::runtime_error("VX3600电气数据的组号/表版本与配置快照不一致");
      }
    }
    const std::uint32_t n = packetTimingSupported ? packet.count : kLegacyPacketPoints;

    const std::uint32_t lost = sequenceTracker.observe(packet.sequence);
    if (lost != 0 && packetTimingSupported) {
      throw std::runtime_error("VX3600 采样帧丢失 " + std::to_string(lost) + " 帧（收到序号 " +
                               std::to_string(packet.sequence) + "，设备计时 " + std::to_string(packet.deviceTimeMs) +
                               " ms），无法恢复准确样本数");
    }
    // Old firmware numbers full 32-point packets, so the lost samples can be counted.
    sampleIndex += std::uint64_t{kLegacyPacketPoints} * lost;

    const std::shared_ptr<SampleBlock> packetBlock = codeBlocks.take();
    SampleBlock& block = *packetBlock;
    block.channelId = adcChannel.id;
    block.firstIndex = sampleIndex;
    block.sampleRate = adcChannel.settings.sampleRate;
    block.deviceTimeMs = packet.deviceTimeMs;

    if (packetTimingSupported) {
      const PacketPlacement placed =
          packetClock.place(packet.deviceTimeMs, seconds(now() - startedAt), rateHz, n, sampleIndex);
      block.timeAnchor = placed.anchor;
      block.samplePeriod = placed.period;
    }

    block.status = (packet.alarm() ? kStatusAlarm : 0u) | (lost != 0 ? kStatusLost : 0u);
    assignSamples<std::int32_t>(block.samples, packet.codes.begin(), packet.codes.begin() + n);

    if (!electricalSupported) {
      out.push_back(packetBlock);
      sampleIndex += n;
      lastValidSampleAt = now();
      continue;
    }

    // Electrical values: the instrument's own where it supplied them, else extrapolated
    // beyond the table's ends, else NaN.
    const std::optional<DeviceElectricalProfile>& table = voltageChannel.electrical;
    const bool usable = table && table->points.size() >= 2 && table->gain == adcChannel.settings.gain &&
                        (voltageChannel.electricalRateIndependent || table->rateMillihertz == status.rateMillihertz) &&
                        !packet.alarm();
    std::array<double, kSampleMaxCodes> volts;
    std::array<std::uint32_t, kSampleMaxCodes> voltStatus;
    volts.fill(std::numeric_limits<double>::quiet_NaN());
    voltStatus.fill(kBlockUnusableSamples);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::int32_t code = packet.codes[i];
      if (((packet.validMask >> i) & 1u) != 0 && !packet.alarm()) {
        volts[i] = static_cast<double>(packet.companion[i]);
        voltStatus[i] = kVoltageSupplied;
      } else if (usable && code >= kLowestLiveCode && code <= kHighestLiveCode) {
        const std::vector<CalibrationPoint>& pts = table->points;
        const double c = static_cast<double>(code);
        if (c < pts.front().input) {
          volts[i] = extrapolate(pts[0], pts[1], c);
          voltStatus[i] = kBlockOutsideElectricalRange;
        } else if (c > pts.back().input) {
          volts[i] = extrapolate(pts[pts.size() - 2], pts.back(), c);
          voltStatus[i] = kBlockOutsideElectricalRange;
        }
      }
    }

    const auto& codes = std::get<std::vector<std::int32_t>>(block.samples);
    for (std::uint32_t a = 0; a < n;) {
      std::uint32_t b = a + 1;
      while (b < n && voltStatus[b] == voltStatus[a]) ++b;
      // The only run is the packet's block itself; a part of the packet is a block of its own.
      std::shared_ptr<SampleBlock> run = packetBlock;
      if (a != 0 || b != n) {
        run = codeBlocks.take();
        run->channelId = block.channelId;
        run->firstIndex = block.firstIndex + a;
        run->sampleRate = block.sampleRate;
        run->status = block.status;
        assignSamples<std::int32_t>(run->samples, codes.begin() + a, codes.begin() + b);
        if (block.timeAnchor) run->timeAnchor = block.secondsAt(a);
        run->deviceTimeMs = block.deviceTimeMs;
        run->samplePeriod = block.samplePeriod;
      }
      // The voltage block carries the run's index and timing with its own channel, status and values.
      std::shared_ptr<SampleBlock> voltage = voltageBlocks.take();
      voltage->channelId = voltageChannel.id;
      voltage->firstIndex = run->firstIndex;
      voltage->sampleRate = run->sampleRate;
      voltage->status = voltStatus[a] | run->status;
      assignSamples<double>(voltage->samples, volts.begin() + a, volts.begin() + b);
      voltage->timeAnchor = run->timeAnchor;
      voltage->deviceTimeMs = run->deviceTimeMs;
      voltage->samplePeriod = run->samplePeriod;
      run->companion = voltage;
      out.push_back(std::move(run));
      out.push_back(std::move(voltage));
      a = b;
    }
    sampleIndex += n;
    lastValidSampleAt = now();
  }

  if (now() - lastValidSampleAt > kStallLimit) throw std::runtime_error("VX3600 连续 5 秒未收到有效采样");
  return out;
}

void Source::stop() {
  if (!streaming) return;
  streaming = false;
  if (preheatWanted.load() && electricalSupported) {
    if (stopKeepingExcitation()) return;
    dropQueued();
    if (stopKeepingExcitation()) return;
    preheatWanted.store(false);
  }
  dropQueued();
  try {
    request(kOpStopAcquisition, kKindAck);
  } catch (...) {
  }
  try {
    request(kOpSetExcitation, kKindAck, 0);
  } catch (...) {
  }
  status.acquiring = false;
  status.excitationOn = false;
  drain();
}

bool Source::stopKeepingExcitation() noexcept {
  try {
    frames.clear();
    request(kOpStopKeepExcitation, kKindAck);
  } catch (...) {
    return false;
  }
  status.acquiring = false;
  status.excitationOn = true;
  drain();
  return true;
}

void Source::drain() noexcept {
  for (int i = 0; i < kDrainReads; ++i) {
    try {
      if (transport->read().empty()) break;
    } catch (...) {
      break;
    }
  }
  dropQueued();
}

}  // namespace halvik::vx3600
