/*
 * Parses the tool's three text inputs (input,value point lists, key = value TEDS sheets and
 * two-bank electrical tables) and writes the electrical table out again as bank and code,nanovolts
 * lines. Each reader loads the whole file with readLines, trims every line, drops blank and #
 * lines, and reports a bad line through lineError with the path and 1-based line number. Every
 * number goes through parseNumber, which allows a leading + and refuses trailing text. The banks
 * that readElectricalTable returns are filled in completely by the reader, apart from the points
 * the file supplies.
 */
#include "files.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace maint {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF endings parse; an
// all-blank line becomes empty and is then skipped.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Throws only when the file cannot be opened; an empty file gives no lines, and each reader
// decides what that means.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returned rather than thrown so that callers write "throw lineError(...)"; line is 1-based, so
// lines[4] is reported as path:5.
std::invalid_argument lineError(const std::string& path, std::size_t line, const std::string& what) {
  return std::invalid_argument(path + ":" + std::to_string(line) + ": " + what);
}

// std::from_chars refuses a leading '+', so it is removed first; "+12" parses as 12, while "12x"
// fails because the parse must reach the end of the text. For integers, a value outside T's range
// also fails.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  text = trim(text);
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Applied after trim, so an indented "# note" is skipped as well.
bool skipped(std::string_view line) { return line.empty() || line.front() == '#'; }

}  // namespace

// Only the first non-skipped line may fail to parse, and it is then taken as a header; after any
// good or header line, a bad line throws. For example, "input,value" followed by "0,0" gives one
// point.
std::vector<halvik::CalibrationPoint> readPointsCsv(const std::string& path) {
  std::vector<halvik::CalibrationPoint> points;
  const auto lines = readLines(path);
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (skipped(line)) continue;
    const auto comma = line.find(',');
    halvik::CalibrationPoint p;
    // Splits at the first comma, so "1,2,3" fails because "2,3" is not a number.
    const bool ok = comma != std::string_view::npos && parseNumber(line.substr(0, comma), p.input) &&
                    parseNumber(line.substr(comma + 1), p.value);
    if (!ok) {
      if (first) {  // a header line
        first = false;
        continue;
      }
      throw lineError(path, i + 1, "expected \"input,value\"");
    }
    first = false;
    points.push_back(p);
  }
  // A file holding only a header, comments or blank lines is refused.
  if (points.empty()) throw std::invalid_argument(path + ": no points");
  return points;
}

// Each key maps to a setter that writes straight into sheet. Keys missing from the file keep
// sheet's default values, and a repeated key overwrites the earlier value.
halvik::TedsBridgeWriteSpec readTedsSheet(const std::string& path) {
  halvik::TedsBridgeWriteSpec sheet;
  using Setter = std::function<bool(std::string_view)>;
  const auto integer = [](auto& field) {
    return Setter([&field](std::string_view v) {
      std::uint64_t n = 0;
      // Parses as an unsigned 64-bit value and then checks it against the field type's maximum, so
      // 256 is refused for a one-byte field; "-1" already fails in parseNumber because the target
      // is unsigned.
      if (!parseNumber(v, n) || n > std::numeric_limits<std::remove_reference_t<decltype(field)>>::max()) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    });
  };
  const auto real = [](double& field) { return Setter([&field](std::string_view v) { return parseNumber(v, field); }); };
  // Accepts any value, including an empty one; the value arrives trimmed, so blanks inside it are
  // kept.
  const auto text = [](std::string& field) {
    return Setter([&field](std::string_view v) {
      field = std::string(v);
      return true;
    });
  };
  // std::less<> lets find() take the string_view key without building a std::string. The setters
  // hold references into sheet, which stays alive until it is returned.
  const std::map<std::string, Setter, std::less<>> fields{
      {"manufacturer_id", integer(sheet.manufacturerId)},
      {"model_number", integer(sheet.modelNumber)},
      {"version_letter", Setter([&](std::string_view v) {
         // An empty value stores '\0'; more than one character is refused.
         if (v.size() > 1) return false;
         sheet.versionLetter = v.empty() ? '\0' : v.front();
         return true;
       })},
      {"version_number", integer(sheet.versionNumber)},
      {"serial_number", integer(sheet.serialNumber)},
      {"manufacturer", text(sheet.manufacturerText)},
      {"model", text(sheet.modelText)},
      {"type", text(sheet.typeText)},
      {"unit", integer(sheet.unit)},
      {"min_physical", real(sheet.minPhysical)},
      {"max_physical", real(sheet.maxPhysical)},
      {"sensitivity", real(sheet.sensitivity)},
      {"bridge_type", integer(sheet.bridgeType)},
      {"impedance", real(sheet.impedance)},
      {"response_time", real(sheet.responseTime)},
      {"excitation_nominal", real(sheet.excitationNominal)},
      {"excitation_min", real(sheet.excitationMin)},
      {"excitation_max", real(sheet.excitationMax)},
      {"calibration_days", integer(sheet.calibrationDays)},
      {"calibration_initials", text(sheet.calibrationInitials)},
      {"calibration_period", integer(sheet.calibrationPeriod)},
      {"measurement_id", integer(sheet.measurementId)},
  };
  const auto lines = readLines(path);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (skipped(line)) continue;
    const auto eq = line.find('=');
    // The value is everything after the first '=', so a text value may itself contain '='.
    if (eq == std::string_view::npos) throw lineError(path, i + 1, "expected \"key = value\"");
    const std::string_view key = trim(line.substr(0, eq));
    const auto it = fields.find(key);
    if (it == fields.end()) throw lineError(path, i + 1, "unknown key \"" + std::string(key) + "\"");
    if (!it->second(trim(line.substr(eq + 1)))) {
      throw lineError(path, i + 1, "bad value for \"" + std::string(key) + "\"");
    }
  }
  return sheet;
}

// A "bank" line makes that bank current, and each following code,nanovolts line is added to it, so
// a data line before any bank line throws. The reader fills in the fixed fields itself: variant 2,
// mode 1 for bank 0 and 0 for bank 1, and the gain and condition word constants.
std::array<halvik::vx3600::ElectricalBank, 2> readElectricalTable(const std::string& path) {
  std::array<halvik::vx3600::ElectricalBank, 2> banks{};
  std::array<bool, 2> seen{};
  halvik::vx3600::ElectricalBank* current = nullptr;
  const auto lines = readLines(path);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (skipped(line)) continue;
    if (line.starts_with("bank")) {
      std::istringstream words{std::string(line.substr(4))};
      unsigned index = 0;
      std::uint32_t rate = 0;
      std::string rest;
      // The check index > 1 comes before seen[index], so an index of 2 or more never reads past
      // seen. A second line for the same bank, or any word after the rate, is refused.
      if (!(words >> index >> rate) || (words >> rest) || index > 1 || seen[index]) {
        throw lineError(path, i + 1, "expected \"bank 0|1 RATE_MHZ\", each bank once");
      }
      seen[index] = true;
      current = &banks[index];
      current->present = true;
      current->bank = static_cast<std::uint8_t>(index);
      current->variant = 2;
      current->mode = index == 0 ? 1 : 0;
      current->gain = halvik::vx3600::kBankGain;
      current->conditionWord = halvik::vx3600::kBankConditionWord;
      current->rateMillihertz = rate;
      continue;
    }
    const auto comma = line.find(',');
    std::int32_t code = 0;
    std::int32_t nanovolts = 0;
    if (current == nullptr || comma == std::string_view::npos || !parseNumber(line.substr(0, comma), code) ||
        !parseNumber(line.substr(comma + 1), nanovolts)) {
      throw lineError(path, i + 1, "expected \"code,nanovolts\" after a bank line");
    }
    // Points are kept in file order; they are not sorted and duplicates are not checked.
    current->points.emplace_back(code, nanovolts);
  }
  // Both banks are needed even if one of them has no points.
  if (!seen[0] || !seen[1]) throw std::invalid_argument(path + ": both banks 0 and 1 are needed");
  return banks;
}

std::string electricalTableText(const std::array<halvik::vx3600::ElectricalBank, 2>& banks) {
  std::ostringstream out;
  // The header starts with '#', so the reader skips it; the table sequence shown comes from bank
  // 0.
  out << "# VX3600 electrical table " << banks[0].tableSequence << ": converter code x 256, nanovolts\n";
  for (const auto& bank : banks) {
    if (!bank.present) {
      out << "# bank " << int(bank.bank) << " not present\n";
      continue;
    }
    // int() makes the uint8_t bank number print as a number and not as a character.
    out << "bank " << int(bank.bank) << ' ' << bank.rateMillihertz << '\n';
    for (const auto& [code, nanovolts] : bank.points) out << code << ',' << nanovolts << '\n';
  }
  return out.str();
}

}  // namespace maint
