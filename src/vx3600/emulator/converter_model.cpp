// The converter and the bridge behind it: sample codes from the load, and the electrical table
// that inverts them.
#include <cmath>
#include <numbers>

#include "vx3600/emulator/emulator.h"
#include "vx3600/emulator/firmware_features.h"
#include "vx3600/protocol/instrument.h"

namespace halvik::vx3600::emu {
namespace {

// Local names for the converter's limits: sampleCode clamps codes to the first two and scales its
// ideal code by the third.
constexpr std::int32_t kCodeMax = kConverterCodeMax;
constexpr std::int32_t kCodeMin = kConverterCodeMin;
constexpr double kCodeFullScale = kConverterFullScaleCode;

}  // namespace

// Walks the corners in order: each passed corner sets the load, and the first corner not yet
// reached ends the walk. A ramp then interpolates from the previous corner, while a step keeps the
// load. Example: offset 200, corners (1 s, 500, step) and (3 s, 100, ramp). At 2 s this gives 500
// + (100 - 500) * (2 - 1) / (3 - 1) = 300; at 0.5 s it gives 200. After the last corner, its load
// holds.
double LoadSignal::profileAt(double acquisitionSeconds) const {
  double load = offset;
  double from = 0.0;  // the previous corner's time
  for (const LoadPoint& p : profile) {
    if (acquisitionSeconds >= p.seconds) {
      load = p.load;
      from = p.seconds;
      continue;
    }
    if (p.ramp) load += (p.load - load) * (acquisitionSeconds - from) / (p.seconds - from);
    break;
  }
  return load;
}

// A custom signal replaces both the profile and the sine and sees only device time. Otherwise the
// profile runs on acquisition time and the sine on device time.
double LoadSignal::at(double deviceSeconds, double acquisitionSeconds) const {
  if (custom) return custom(deviceSeconds);
  return profileAt(acquisitionSeconds) + amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * deviceSeconds);
}

std::array<ElectricalBank, 2> EmulatorConfig::defaultElectricalBanks(const ConverterModel& converter,
                                                                     std::uint32_t sequence) {
  // The table inverts the converter model exactly at its points, so the
  // instrument's own companion values agree with the voltage it converts.
  const double nanovoltsPerCode =
      converter.excitationVolts * 1e9 / (converter.gainError * kBankGain * kCodeFullScale);
  std::array<ElectricalBank, 2> banks{};
  for (std::uint8_t b = 0; b < 2; ++b) {
    ElectricalBank& bank = banks[b];
    bank.present = true;
    bank.bank = b;
    bank.variant = 2;
    bank.mode = b == 0 ? 1 : 0;
    bank.gain = kBankGain;
    bank.tableSequence = sequence;
    // Bank 0 is taken at 10 Hz and bank 1 at 1200 Hz.
    bank.rateMillihertz = b == 0 ? 10000 : 1200000;
    bank.conditionWord = kBankConditionWord;
    bank.reserved = 0;
    // Each point pairs a code with the voltage that sampleCode turns back into that code, at gain
    // kBankGain with the ratiometric reference. sampleCode computes (nv - offset) * 1e-9 *
    // gainError * gain / excitation * full scale, which undoes nanovoltsPerCode and the added
    // offset.
    for (const std::int32_t code : {-8000000, -4000000, 0, 4000000, 8000000}) {
      const double nv = code * nanovoltsPerCode + converter.offsetNanovolts;
      bank.points.emplace_back(code * kElectricalCodeScale, static_cast<std::int32_t>(std::lround(nv)));
    }
  }
  return banks;
}

bool Emulator::fastRate() const { return electricalBankFor(rateMillihertz_) == 1; }

std::int32_t Emulator::sampleCode(std::uint64_t index, std::uint64_t atMicros, bool& saturated) {
  const double seconds = static_cast<double>(atMicros) / 1e6;
  // Acquisition time comes from the sample index, not the clock: index 480 at 4800000 mHz gives
  // 0.1 s.
  const double acquisitionSeconds = static_cast<double>(index) * 1000.0 / static_cast<double>(rateMillihertz_);
  const ConverterModel& adc = config_.converter;
  const double load = config_.load.at(seconds, acquisitionSeconds);
  // Example with the default sensor: a load of 200 gives 200 / 1000 * 2 = 0.4 mV/V, and at 5 V
  // that is 2,000,000 nV. With excitation off the input is 0, so only the offset term remains.
  const double mvPerV =
      excitationOn_ ? config_.sensor.zeroOffset + load / config_.sensor.capacity * config_.sensor.ratedOutput : 0.0;
  const double inputNv = mvPerV * adc.excitationVolts * 1e6;
  // Without ratiometric mode the 2.5 V internal reference divides, so at 5 V excitation the code
  // is twice the ratiometric one.
  const double reference = ratiometric_ ? adc.excitationVolts : adc.internalReferenceVolts;
  double code = (inputNv - adc.offsetNanovolts) * 1e-9 * adc.gainError * gain_ / reference * kCodeFullScale;
  // The state stays nonzero because powerCycle sets its low bit. The added noise is uniform in
  // [-noiseCodes, +noiseCodes).
  if (adc.noiseCodes > 0) {
    // xorshift64*: reproducible noise for a given seed.
    noiseState_ ^= noiseState_ >> 12;
    noiseState_ ^= noiseState_ << 25;
    noiseState_ ^= noiseState_ >> 27;
    const std::uint64_t x = noiseState_ * 2685821657736338717ull;
    const double unit = static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
    code += (2.0 * unit - 1.0) * adc.noiseCodes;
  }
  // NaN and infinity saturate high. `saturated` is only ever set here, so the caller must pass it
  // false.
  if (!std::isfinite(code) || code >= kCodeMax) {
    saturated = true;
    return kCodeMax;
  }
  if (code <= kCodeMin) {
    saturated = true;
    return kCodeMin;
  }
  return static_cast<std::int32_t>(std::lround(code));
}

const ElectricalBank* Emulator::companionBank() const {
  // The rate picks the bank. Its values apply only when the bank's gain matches the current one
  // and the reference is ratiometric, the conditions its voltages were derived under.
  const ElectricalBank& bank = config_.electricalBanks[electricalBankFor(rateMillihertz_)];
  if (!bank.present || bank.points.size() < 2 || bank.gain != gain_ || !ratiometric_) return nullptr;
  // Before 0.17.12 a table is only trusted at the rate it was taken at.
  if (!firmwareHas(config_.firmware.number(), FirmwareFeature::RateIndependentTable) && bank.rateMillihertz != rateMillihertz_) return nullptr;
  return &bank;
}

}  // namespace halvik::vx3600::emu
