// Acquisition: start, sample packets to timed blocks, stop with its drain.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "vx3600/driver/companion_values.h"
#include "vx3600/driver/firmware_gates.h"
#include "vx3600/driver/sample_runs.h"
#include "vx3600/driver/source.h"
#include "vx3600/protocol/instrument.h"

namespace halvik::vx3600 {
namespace {

// Packets from firmware without packet timing always count as this many samples, whatever their
// count field says.
constexpr std::uint32_t kLegacyPacketPoints = 32;
// read() throws once no sample packet has been taken for this long.
constexpr auto kStallLimit = std::chrono::seconds(5);
constexpr auto kExcitationSettling = std::chrono::milliseconds(20);
// How many reads stop() spends draining frames still arriving after acquisition ends.
constexpr int kDrainReads = 8;

// Codes at or beyond these are the converter's saturation values.
constexpr std::int32_t kLowestLiveCode = kConverterCodeMin + 1;
constexpr std::int32_t kHighestLiveCode = kConverterCodeMax - 1;

constexpr std::uint32_t kStatusAlarm = kBlockAlarm;
constexpr std::uint32_t kStatusLost = kBlockSamplesLost;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fills a pooled block's samples in place, keeping the vector's capacity.
template <typename T, typename Iterator>
void assignSamples(std::variant<std::vector<std::int32_t>, std::vector<double>>& samples, Iterator first,
                   Iterator last) {
  // Reuses the existing vector when it already holds T, keeping a pooled block's capacity.
  // Otherwise it switches the variant.
  if (auto* values = std::get_if<std::vector<T>>(&samples)) {
    values->assign(first, last);
  } else {
    samples.emplace<std::vector<T>>(first, last);
  }
}

}  // namespace

void Source::start() {
  if (streaming) throw std::logic_error("VX3600 已在采集");
  // Stale bytes are dropped first so the status reply is not mixed with earlier traffic.
  instrumentLink.dropQueued();
  readSettings();
  if (electricalSupported) request(kOpPrepareAcquisition, 1);
  // This check uses the status read just above.
  if (!status.adcReady || status.acquiring) throw std::runtime_error("ADC 未就绪或设备已被其他会话启动");

  // Drops anything that arrived during the settings exchange, and restarts sample-packet sequence
  // tracking from the next packet.
  instrumentLink.dropQueuedFrames();
  instrumentLink.resetSamplePackets();
  sampleIndex = 0;
  packetClock.reset();
  // streaming is set before the requests because stop() returns at once when it is false. A
  // failure below still needs stop() to switch excitation off.
  streaming = true;
  instrumentLink.setStreaming(true);
  try {
    if (!status.excitationOn) {
      request(kOpSetExcitation, 1);
      status.excitationOn = true;
      if (firmware::needsExcitationSettling(firmwareNumber(version))) sleepFor(kExcitationSettling);
    }
    request(kOpStartAcquisition);
    status.acquiring = true;
  } catch (...) {
    stop();
    throw;
  }
  // startedAt is the zero for packet timing, and lastValidSampleAt starts the stall timer.
  startedAt = now();
  lastValidSampleAt = startedAt;
}

std::vector<SampleBlockPtr> Source::read() {
  std::vector<SampleBlockPtr> out;
  if (!streaming) return out;
  instrumentLink.receive();
  // One code block per packet, and its voltage block when the instrument sends electrical values.
  out.reserve(instrumentLink.queuedFrames() * (electricalSupported ? 2 : 1));
  // The packet clock gets this read's host time, elapsed since start.
  packetClock.beginRead(seconds(now() - startedAt));

  while (const std::optional<Frame> frame = instrumentLink.popFrame()) {
    const std::uint8_t kind = frame->bytes.front();
    // Frames of other kinds are skipped here, not treated as errors.
    if (kind != kKindSamples && kind != kKindElectricalSamples) continue;
    takePacket(*frame, out);
  }

  // The stall check runs after the packets are taken, so a read that took any packet resets it.
  if (now() - lastValidSampleAt > kStallLimit) throw std::runtime_error("VX3600 连续 5 秒未收到有效采样");
  return out;
}

void Source::takePacket(const Frame& frame, std::vector<SampleBlockPtr>& out) {
  const SampleFrame packet = decodeSamples(frame);
  checkNegotiatedFormat(frame, packet);
  const std::uint32_t n = packetTimingSupported ? packet.count : kLegacyPacketPoints;
  const std::uint32_t lost = skipLostPackets(packet);

  const std::shared_ptr<SampleBlock> block = codeBlock(packet, n, lost);
  if (electricalSupported) {
    appendWithCompanions(block, packet, n, out);
  } else {
    out.push_back(block);
  }
  // The block has already taken sampleIndex as its first index, so the index advances only
  // afterwards.
  sampleIndex += n;
  lastValidSampleAt = now();
}

void Source::checkNegotiatedFormat(const Frame& frame, const SampleFrame& packet) const {
  if (packet.electrical != electricalSupported) throw std::runtime_error("VX3600采样格式与协商不一致");
  if (packet.electrical) {
    // The bank flag must agree with the rate, since the fast bank is expected at or above
    // kFastRateHz. The sequence must also match the table read from bank 0.
    const bool fastBank = frame.bytes[kElectricalBankIndexOffset] != 0;
    const double rateHz = adcChannel.settings.sampleRate.hertz();
    if (fastBank != (rateHz >= kFastRateHz) || packet.electricalSequence != electricalBanks[0].tableSequence) {
      throw std::runtime_error("VX3600电气数据的组号/表版本与配置快照不一致");
    }
  }
}

std::uint32_t Source::skipLostPackets(const SampleFrame& packet) {
  const std::uint32_t lost = instrumentLink.observeSamplePacket(packet.sequence);
  // With timed firmware packet lengths vary, so any loss is fatal.
  if (lost != 0 && packetTimingSupported) {
    throw std::runtime_error("VX3600 采样帧丢失 " + std::to_string(lost) + " 帧（收到序号 " +
                             std::to_string(packet.sequence) + "，设备计时 " + std::to_string(packet.deviceTimeMs) +
                             " ms），无法恢复准确样本数");
  }
  // Old firmware numbers full 32-point packets, so the lost samples can be counted.
  sampleIndex += std::uint64_t{kLegacyPacketPoints} * lost;
  return lost;
}

std::shared_ptr<SampleBlock> Source::codeBlock(const SampleFrame& packet, std::uint32_t n, std::uint32_t lost) {
  const std::shared_ptr<SampleBlock> packetBlock = codeBlocks.take();
  SampleBlock& block = *packetBlock;
  block.channelId = adcChannel.id;
  block.firstIndex = sampleIndex;
  block.sampleRate = adcChannel.settings.sampleRate;
  block.deviceTimeMs = packet.deviceTimeMs;

  // Only timed firmware gets an anchor and a period. Legacy blocks carry just the index and the
  // device time.
  if (packetTimingSupported) {
    const PacketPlacement placed = packetClock.place(packet.deviceTimeMs, seconds(now() - startedAt),
                                                     adcChannel.settings.sampleRate.hertz(), n, sampleIndex);
    block.timeAnchor = placed.anchor;
    block.samplePeriod = placed.period;
  }

  // An alarm and a loss before this packet each set their own status bit.
  block.status = (packet.alarm() ? kStatusAlarm : 0u) | (lost != 0 ? kStatusLost : 0u);
  // Only the first n codes are copied. For legacy firmware that is always 32.
  assignSamples<std::int32_t>(block.samples, packet.codes.begin(), packet.codes.begin() + n);
  return packetBlock;
}

const std::vector<CalibrationPoint>* Source::electricalTableFor(const SampleFrame& packet) const {
  const std::optional<DeviceElectricalProfile>& table = voltageChannel.electrical;
  // When the table has fewer than two points, another gain, a rate that differs (unless the rate
  // does not matter), or the packet is in alarm, companionValues gets no table.
  const bool usable = table && table->points.size() >= 2 && table->gain == adcChannel.settings.gain &&
                      (voltageChannel.electricalRateIndependent || table->rateMillihertz == status.rateMillihertz) &&
                      !packet.alarm();
  return usable ? &table->points : nullptr;
}

void Source::appendWithCompanions(const std::shared_ptr<SampleBlock>& packetBlock, const SampleFrame& packet,
                                  std::uint32_t n, std::vector<SampleBlockPtr>& out) {
  const CompanionValues companion =
      companionValues(packet, n, electricalTableFor(packet), LiveCodeRange{kLowestLiveCode, kHighestLiveCode});
  const SampleBlock& block = *packetBlock;
  const auto& codes = std::get<std::vector<std::int32_t>>(block.samples);
  // statusRuns splits the packet where the companion status changes. A change at sample 10 of 32
  // gives runs [0,10) and [10,32), each with its own code and voltage blocks.
  for (const SampleRun& part : statusRuns(std::span(companion.status).first(n))) {
    const std::uint32_t a = part.first;
    const std::uint32_t b = part.end;
    // The only run is the packet's block itself; a part of the packet is a block of its own.
    std::shared_ptr<SampleBlock> run = packetBlock;
    if (a != 0 || b != n) {
      run = codeBlocks.take();
      run->channelId = block.channelId;
      run->firstIndex = block.firstIndex + a;
      run->sampleRate = block.sampleRate;
      run->status = block.status;
      assignSamples<std::int32_t>(run->samples, codes.begin() + a, codes.begin() + b);
      // A split run's anchor moves forward by its offset a, through the packet block's own timing.
      if (block.timeAnchor) run->timeAnchor = block.secondsAt(a);
      run->deviceTimeMs = block.deviceTimeMs;
      run->samplePeriod = block.samplePeriod;
    }
    // The voltage block carries the run's index and timing with its own channel, status and values.
    std::shared_ptr<SampleBlock> voltage = voltageBlocks.take();
    voltage->channelId = voltageChannel.id;
    voltage->firstIndex = run->firstIndex;
    voltage->sampleRate = run->sampleRate;
    // The voltage status is the run's first companion status combined with the code block's alarm
    // and loss bits.
    voltage->status = companion.status[a] | run->status;
    assignSamples<double>(voltage->samples, companion.volts.begin() + a, companion.volts.begin() + b);
    voltage->timeAnchor = run->timeAnchor;
    voltage->deviceTimeMs = run->deviceTimeMs;
    voltage->samplePeriod = run->samplePeriod;
    // The code block points to its voltage block and is pushed first, so the pairs stay adjacent
    // in the output.
    run->companion = voltage;
    out.push_back(std::move(run));
    out.push_back(std::move(voltage));
  }
}

void Source::stop() {
  if (!streaming) return;
  streaming = false;
  instrumentLink.setStreaming(false);
  // With preheat wanted, a stop that keeps the excitation on is tried, and tried once more after
  // dropping queued bytes. When both attempts fail, preheat is given up and the full stop below
  // runs.
  if (preheatWanted.load() && electricalSupported) {
    if (stopKeepingExcitation()) return;
    instrumentLink.dropQueued();
    if (stopKeepingExcitation()) return;
    preheatWanted.store(false);
  }
  instrumentLink.dropQueued();
  // Each request's errors are swallowed so both are always sent, and the status is then marked
  // stopped and unexcited either way.
  try {
    request(kOpStopAcquisition);
  } catch (...) {
  }
  try {
    request(kOpSetExcitation, 0);
  } catch (...) {
  }
  status.acquiring = false;
  status.excitationOn = false;
  instrumentLink.drain(kDrainReads);
}

// Returns false on any failure without changing the status. The status is updated only after the
// instrument acknowledges.
bool Source::stopKeepingExcitation() noexcept {
  try {
    instrumentLink.dropQueuedFrames();
    request(kOpStopKeepExcitation);
  } catch (...) {
    return false;
  }
  status.acquiring = false;
  status.excitationOn = true;
  instrumentLink.drain(kDrainReads);
  return true;
}

}  // namespace halvik::vx3600
