/*
 * Holds the unit catalogue in two constant tables, one for the sensor codes 0 to 50 and one for
 * the software codes 51 to 58, each indexed so that a code finds its row without a search. A
 * compile-time check keeps those indexes and codes in step. The lookups return pointers into the
 * static tables, or null for a code past the range they cover. The voltage-sensor helpers turn a
 * sensor type into a default unit code, then into a display symbol or a sensitivity suffix, and
 * treat the two acceleration codes 7 and 8 specially.
 */
#include "core/units.h"

namespace halvik {
namespace {

constexpr std::array<SensorUnit, kSensorUnitCount> kSensorUnits{{
    {0, "K", "K（开尔文）"},
    {1, "C", "°C（摄氏度）"},
    {2, "strain", "strain（应变）"},
    {3, "microstrain", "µε（微应变）"},
    {4, "N", "N（牛顿）"},
    {5, "lb", "lb（磅力）"},
    {6, "kgf", "kgf（千克力）"},
    {7, "m/s2", "m/s²（加速度）"},
    {8, "g(acc)", "g(acc)（重力加速度）"},
    {9, "Nm/rad", "N·m/rad"},
    {10, "Nm", "N·m（扭矩）"},
    {11, "oz-in", "oz-in（扭矩）"},
    {12, "Pa", "Pa（帕斯卡）"},
    {13, "psi", "psi（磅力/平方英寸）"},
    {14, "kg", "kg（千克）"},
    {15, "g", "g（克）"},
    {16, "m", "m（米）"},
    {17, "mm", "mm（毫米）"},
    {18, "in", "in（英寸）"},
    {19, "m/s", "m/s"},
    {20, "mph", "mph"},
    {21, "fps", "ft/s"},
    {22, "rad", "rad（弧度）"},
    {23, "deg", "°（角度）"},
    {24, "rad/s", "rad/s"},
    {25, "rpm", "rpm"},
    {26, "Hz", "Hz"},
    {27, "g/L", "g/L"},
    {28, "kg/m3", "kg/m³"},
    {29, "mol/m3", "mol/m³"},
    {30, "mol/L", "mol/L"},
    {31, "m3/m3", "m³/m³"},
    {32, "L/L", "L/L"},
    {33, "kg/s", "kg/s"},
    {34, "m3/s", "m³/s"},
    {35, "m3/h", "m³/h"},
    {36, "gpm", "gpm"},
    {37, "cfm", "cfm"},
    {38, "L/min", "L/min"},
    {39, "RH", "RH（相对湿度）"},
    {40, "%", "%（百分比）"},
    {41, "V", "V（伏特）"},
    {42, "Vrms", "Vrms"},
    {43, "A", "A（安培）"},
    {44, "Arms", "Arms"},
    {45, "W", "W（瓦特）"},
    {46, "gf", "gf（克力，设备扩展）"},
    {47, "kN", "kN（千牛，设备扩展）"},
    {48, "tf", "tf（吨力，设备扩展）"},
    {49, "ozf", "ozf（盎司力，设备扩展）"},
    {50, "mN", "mN（毫牛，设备扩展）"},
}};

constexpr std::array<SensorUnit, kSoftwareSensorUnitCount> kSoftwareSensorUnits{{
    {51, "Ω", "Ω"},
    {52, "rad/s²", "rad/s²"},
    {53, "J", "J"},
    {54, "pC", "pC"},
    {55, "mA", "mA"},
    {56, "1", "1"},
    {57, "count", "count"},
    {58, "°C", "°C"},
}};

// Row index must equal the code (or code - 51): checked at compile time so a table edit cannot shift codes.
constexpr bool codesMatchRows() {
  for (std::size_t i = 0; i < kSensorUnits.size(); ++i)
    if (kSensorUnits[i].code != i) return false;
  // The software rows must continue the numbering, so row 0 here must hold code 51.
  for (std::size_t i = 0; i < kSoftwareSensorUnits.size(); ++i)
    if (kSoftwareSensorUnits[i].code != kSensorUnitCount + i) return false;
  return true;
}
// Breaks the build, rather than failing at run time, if any row's code differs from its index.
static_assert(codesMatchRows());

// These rows hold "m/s2" and "g(acc)", whose symbols are rewritten for display by the two helpers
// at the end of the file.
constexpr std::uint8_t kAccelerationMs2 = 7;
constexpr std::uint8_t kAccelerationG = 8;

}  // namespace

const std::array<SensorUnit, kSensorUnitCount>& sensorUnits() { return kSensorUnits; }

std::span<const SensorUnit> softwareSensorUnits() { return kSoftwareSensorUnits; }

const SensorUnit* sensorUnit(std::uint8_t code) {
  // Software codes 51 to 58 give null here even though nameplateUnit finds them.
  return code < kSensorUnitCount ? &kSensorUnits[code] : nullptr;
}

const SensorUnit* nameplateUnit(std::uint8_t code) {
  if (code < kSensorUnitCount) return &kSensorUnits[code];
  // For example, code 53 maps to software row 2, whose symbol is "J".
  if (code < kSensorUnitCount + kSoftwareSensorUnitCount) return &kSoftwareSensorUnits[code - kSensorUnitCount];
  return nullptr;
}

std::uint8_t defaultVoltageSensorUnit(SensorType type) {
  switch (type) {
    // Each case returns an index into the sensor table: 4 is "N", 17 is "mm" and 41 is "V".
    case SensorType::Force: return 4;
    case SensorType::Acceleration: return kAccelerationG;
    case SensorType::Displacement: return 17;
    case SensorType::Voltage: return 41;
  }
  // Reached only for a SensorType value outside the four enumerators.
  return kNoUnit;
}

std::string_view voltageSensorUnit(std::uint8_t code) {
  // Code 7 shows the superscript form "m/s²" instead of the table's "m/s2". Codes of 59 and above
  // give an empty view.
  if (code == kAccelerationMs2) return "m/s²";
  const SensorUnit* row = nameplateUnit(code);
  return row ? row->symbol : std::string_view{};
}

std::string voltageSensitivitySuffix(std::uint8_t code) {
  const SensorUnit* row = nameplateUnit(code);
  // Codes with no row, including kNoUnit, give an empty suffix rather than a bare " mV/".
  if (row == nullptr || row->symbol.empty()) return {};
  if (code == kAccelerationMs2) return " mV/(m/s²)";
  // Code 8 gives " mV/g", not the table symbol "g(acc)". Any other code uses its symbol, so code
  // 23 gives " mV/deg".
  if (code == kAccelerationG) return " mV/g";
  return " mV/" + std::string(row->symbol);
}

}  // namespace halvik
