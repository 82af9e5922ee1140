#include "vx3600/driver/discovery_posix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vx3600/driver/serial_rules.h"

namespace halvik::vx3600 {
namespace {

namespace fs = std::filesystem;

// A fake sysfs shaped like the real one: class/tty/<name> links into the
// device tree, the tty's "device" link names the USB interface, and the USB
// device above it carries idVendor, idProduct and (optionally) serial.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halvik-sysfs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(ttyClass());
    // The root hub: ids of its own, which must never be mistaken for the device's.
    writeFile(root_ / "devices/usb1/idVendor", "1d6b\n");
    writeFile(root_ / "devices/usb1/idProduct", "0002\n");
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path ttyClass() const { return root_ / "class/tty"; }

  static void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // Adds a USB device at devices/usb1/<busPath> with one interface holding `tty`.
  void addUsbTty(const std::string& tty, const std::string& busPath, const std::string& vendor,
                 const std::string& product, const std::optional<std::string>& serial) {
    const fs::path device = root_ / "devices/usb1" / busPath;
    writeFile(device / "idVendor", vendor + "\n");
    writeFile(device / "idProduct", product + "\n");
    if (serial) writeFile(device / "serial", *serial + "\n");
    const fs::path ttyFolder = device / (busPath + ":1.0") / "tty" / tty;
    fs::create_directories(ttyFolder);
    fs::create_directory_symlink("../..", ttyFolder / "device");
    fs::create_directory_symlink(fs::relative(ttyFolder, ttyClass()), ttyClass() / tty);
  }

  fs::path root_;
};

TEST_F(FakeSysfs, FindsTheInstrumentWithItsSerial) {
  addUsbTty("ttyACM0", "1-1", "0483", "7e31", "VX3600-00A1");
  const auto found = discoverSysfsSerialDevices(ttyClass());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, "/dev/ttyACM0");
  EXPECT_EQ(found[0].usbSerial, "VX3600-00A1");
}

TEST_F(FakeSysfs, SkipsOtherDevicesAndTtysWithoutUsbIds) {
  addUsbTty("ttyACM0", "1-1", "0483", "5740", "OTHER");  // same vendor, other product
  addUsbTty("ttyUSB0", "1-2", "0403", "6001", "FT1");
  // A virtual console: no device link at all.
  fs::create_directories(ttyClass() / "tty0");
  // A built-in UART: a device link, but no USB device above it.
  fs::create_directories(root_ / "devices/platform/serial8250/tty/ttyS0");
  fs::create_directory_symlink("../..", root_ / "devices/platform/serial8250/tty/ttyS0/device");
  fs::create_directory_symlink(fs::relative(root_ / "devices/platform/serial8250/tty/ttyS0", ttyClass()),
                               ttyClass() / "ttyS0");
  EXPECT_TRUE(discoverSysfsSerialDevices(ttyClass()).empty());
}

TEST_F(FakeSysfs, MissingSerialGivesEmptyTextAndIdCaseIsIgnored) {
  addUsbTty("ttyACM3", "1-3", "0483", "7E31", std::nullopt);
  const auto found = discoverSysfsSerialDevices(ttyClass());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, "/dev/ttyACM3");
  EXPECT_EQ(found[0].usbSerial, "");
}

TEST_F(FakeSysfs, ListsSeveralInstrumentsInNaturalPortOrder) {
  addUsbTty("ttyACM10", "1-4", "0483", "7e31", "C");
  addUsbTty("ttyACM2", "1-2", "0483", "7e31", "B");
  addUsbTty("ttyACM1", "1-1", "0483", "7e31", "A");
  addUsbTty("ttyACM5", "1-3", "1234", "7e31", "X");
  // Two ports of one serial are both listed: the list is not de-duplicated.
  addUsbTty("ttyACM11", "1-5", "0483", "7e31", "C");
  const auto found = discoverSysfsSerialDevices(ttyClass());
  std::vector<std::string> ports;
  std::vector<std::string> serials;
  for (const auto& endpoint : found) {
    ports.push_back(endpoint.port);
    serials.push_back(endpoint.usbSerial);
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyACM10", "/dev/ttyACM11"}));
  EXPECT_EQ(serials, (std::vector<std::string>{"A", "B", "C", "C"}));
}

TEST_F(FakeSysfs, EmptyClassFolderIsNotAnError) { EXPECT_TRUE(discoverSysfsSerialDevices(ttyClass()).empty()); }

TEST_F(FakeSysfs, UnreadableClassFolderFailsWithTheEnumerationText) {
  try {
    (void)discoverSysfsSerialDevices(root_ / "class/absent");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), posixSerialError(kSerialEnumerateFailed, ENOENT).what());
  }
}

}  // namespace
}  // namespace halvik::vx3600
