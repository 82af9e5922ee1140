#pragma once

// The platform-free decisions behind serial discovery and transport: which
// device is an instrument, which port name is usable, and how failures read.
// The platform files only fetch the strings and move the bytes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvik::vx3600 {

// USB vendor 0x0483, product 0x7E31, then the separator before the serial.
inline constexpr std::u16string_view kInstrumentInstanceIdPrefix = u"USB\\VID_0483&PID_7E31\\";
inline constexpr std::string_view kInstrumentUsbVendorId = "0483";
inline constexpr std::string_view kInstrumentUsbProductId = "7e31";

// Line and buffer settings of the instrument's virtual COM port.
inline constexpr std::uint32_t kSerialBaudRate = 115200;
inline constexpr int kSerialReadTimeoutMs = 20;
// How long a stream gathers in the port between two reads (ReadPacing): the most a byte of a
// stream waits there before a read takes it.
inline constexpr std::chrono::microseconds kSerialGatherWindow{1500};
inline constexpr int kSerialWriteTimeoutMs = 500;
inline constexpr std::size_t kSerialReadChunkBytes = 16384;
inline constexpr std::uint32_t kSerialInputQueueBytes = 262144;
inline constexpr std::uint32_t kSerialOutputQueueBytes = 4096;
// "PortName" is read into a zero-filled buffer of this many UTF-16 units.
inline constexpr std::size_t kPortNameBufferUnits = 64;

// Failure texts; serialError appends the system error and the advice.
inline constexpr std::string_view kSerialEnumerateFailed = "无法枚举 USB 设备";
inline constexpr std::string_view kSerialOpenFailed = "无法打开 VX3600 串口";
inline constexpr std::string_view kSerialReadConfigFailed = "无法读取串口配置";
inline constexpr std::string_view kSerialConfigureFailed = "无法配置 VX3600 串口";
inline constexpr std::string_view kSerialWriteFailed = "VX3600 串口写入失败";
inline constexpr std::string_view kSerialReadFailed = "VX3600 串口读取失败";

// Narrows a system UTF-16 string by keeping the low 8 bits of each unit.
std::string narrowLow8(std::u16string_view text);

// True when the instance ID begins with kInstrumentInstanceIdPrefix, letters
// compared without regard to case. Only ASCII letters are folded, so the
// answer does not depend on the process locale.
bool isInstrumentInstanceId(std::u16string_view instanceId);

// The part of the instance ID after its last backslash, in its own case.
std::string usbSerialFromInstanceId(std::u16string_view instanceId);

// The port name held in a "PortName" registry buffer, or nothing when the
// value is not a plain string, fills the buffer without a terminating zero in
// its last unit, or does not begin with the capitals COM.
std::optional<std::u16string> usablePortName(bool isStringValue, std::span<const char16_t> buffer);

// The path CreateFileA opens: \\.\ before the port name (this form also reaches
// COM10 and above). A name that already starts with \\ is taken as it is.
std::string windowsDevicePath(std::string_view port);

// The device node opened on POSIX systems: a name without a slash is taken
// under /dev/.
std::string posixDevicePath(std::string_view port);

// True for the sysfs idVendor/idProduct texts of the instrument (surrounding
// white space and letter case ignored).
bool isInstrumentUsbIds(std::string_view idVendor, std::string_view idProduct);

// Natural order of port names: runs of digits compare by value, so ttyACM2
// sorts before ttyACM10 and COM9 before COM10. A strict weak order.
bool naturalLess(std::string_view a, std::string_view b);

// std::runtime_error: text + "（Windows 错误 <n>；请检查设备连接，并关闭占用串口的其他上位机）".
std::runtime_error serialError(std::string_view text, std::uint32_t windowsError);

// The same for POSIX systems with the errno value: "（系统错误 <n>；...）".
std::runtime_error posixSerialError(std::string_view text, int errnoValue);

}  // namespace halvik::vx3600
