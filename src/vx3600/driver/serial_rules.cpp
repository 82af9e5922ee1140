/*
 * Pure string rules for serial discovery and transport: recognising the instrument's USB identity,
 * extracting its serial, accepting a registry port name, building device paths, ordering port
 * names and composing error messages. Private helpers fold ASCII case, trim white space and join
 * message parts, and no function keeps state.
 */
#include "vx3600/driver/serial_rules.h"

namespace halvik::vx3600 {
namespace {

// Appended last by makeSerialError; its final character closes the full-width parenthesis that
// each label opens.
constexpr std::string_view kSerialAdvice = "；请检查设备连接，并关闭占用串口的其他上位机）";

constexpr char16_t asciiUpper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An empty or all-blank text gives an empty view; otherwise, for example, " 7e31\n" becomes
// "7e31".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Differing lengths fail at once; equal lengths compare byte by byte with only A–Z folded.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Reserving the summed length lets the four appends fill one allocation.
std::runtime_error makeSerialError(std::string_view text, std::string_view label, std::string number) {
  std::string message;
  message.reserve(text.size() + label.size() + number.size() + kSerialAdvice.size());
  message.append(text).append(label).append(number).append(kSerialAdvice);
  return std::runtime_error(message);
}

}  // namespace

// A unit above 0xFF loses its high byte, so U+0141 becomes the byte 0x41.
std::string narrowLow8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t unit : text) out.push_back(static_cast<char>(unit & 0xFFu));
  return out;
}

// Only the instance ID is upper-cased; the prefix constant is already in capitals. A shorter ID
// fails before any unit is indexed.
bool isInstrumentInstanceId(std::u16string_view instanceId) {
  if (instanceId.size() < kInstrumentInstanceIdPrefix.size()) return false;
  for (std::size_t i = 0; i < kInstrumentInstanceIdPrefix.size(); ++i) {
    if (asciiUpper(instanceId[i]) != kInstrumentInstanceIdPrefix[i]) return false;
  }
  return true;
}

// Without a backslash the whole ID is taken.
std::string usbSerialFromInstanceId(std::u16string_view instanceId) {
  const auto slash = instanceId.rfind(u'\\');
  return narrowLow8(slash == std::u16string_view::npos ? instanceId : instanceId.substr(slash + 1));
}

std::optional<std::u16string> usablePortName(bool isStringValue, std::span<const char16_t> buffer) {
  // Demanding a zero in the last unit guarantees that the find below stops inside the buffer.
  if (!isStringValue || buffer.empty() || buffer.back() != 0) return std::nullopt;
  std::u16string_view name(buffer.data(), buffer.size());
  name = name.substr(0, name.find(u'\0'));
  if (!name.starts_with(u"COM")) return std::nullopt;
  return std::u16string(name);
}

std::string windowsDevicePath(std::string_view port) {
  if (port.starts_with("\\\\")) return std::string(port);
  std::string path = "\\\\.\\";
  path.append(port);
  return path;
}

std::string posixDevicePath(std::string_view port) {
  // Any slash means a full path, e.g. ./ttyUSB0; ttyACM0 becomes /dev/ttyACM0.
  if (port.find('/') != std::string_view::npos) return std::string(port);
  std::string path = "/dev/";
  path.append(port);
  return path;
}

bool isInstrumentUsbIds(std::string_view idVendor, std::string_view idProduct) {
  return equalsIgnoringCase(trimmed(idVendor), kInstrumentUsbVendorId) &&
         equalsIgnoringCase(trimmed(idProduct), kInstrumentUsbProductId);
}

// Tracing COM9 against COM10: the letters match, then the runs 9 and 10 differ in length, so COM9
// is less.
bool naturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Compare the two digit runs by value: drop leading zeros, then the
      // longer run is larger, else the first differing digit decides.
      std::size_t endA = i;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      std::size_t endB = j;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      // The start stops one short of the run's end, so an all-zero run such as 000 keeps a single
      // 0.
      std::size_t startA = i;
      while (startA + 1 < endA && a[startA] == '0') ++startA;
      std::size_t startB = j;
      while (startB + 1 < endB && b[startB] == '0') ++startB;
      const std::string_view runA = a.substr(startA, endA - startA);
      const std::string_view runB = b.substr(startB, endB - startB);
      if (runA.size() != runB.size()) return runA.size() < runB.size();
      if (runA != runB) return runA < runB;
      i = endA;
      j = endB;
      continue;
    }
    // Casting to unsigned char sorts bytes above 0x7F after ASCII.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // When only one name has text left, the one that ran out is less: COM sorts before COM1.
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  // Equal in value (for example COM07 and COM7): fall back to the plain text
  // so that distinct names never compare equivalent.
  return a < b;
}

std::runtime_error serialError(std::string_view text, std::uint32_t windowsError) {
  return makeSerialError(text, "（Windows 错误 ", std::to_string(windowsError));
}

std::runtime_error posixSerialError(std::string_view text, int errnoValue) {
  return makeSerialError(text, "（系统错误 ", std::to_string(errnoValue));
}

}  // namespace halvik::vx3600
