/*
 * Supplies the defaults behind DataSource's optional capabilities, so a back end overrides only
 * what it supports. Configuration and calibration writes, and the stored-table and TEDS reads,
 * throw std::logic_error. Capability queries answer false, recallCalibration returns an empty
 * list, portableCalibration returns nothing, and setExcitationPreheat does nothing.
 * calibrationSource checks the channel and answers with the source itself.
 */
#include "core/data_source.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace halvik {

DataSource& DataSource::calibrationSource(const std::string& channelId) {
  // Forwards to the const overload through std::as_const and casts the result back, so the channel
  // check is written once.
  return const_cast<DataSource&>(std::as_const(*this).calibrationSource(channelId));
}

const DataSource& DataSource::calibrationSource(const std::string& channelId) const {
  // An empty channel id skips the check and stands for the source itself.
  if (channelId.empty()) return *this;
  const auto list = channels();
  // The id must name a listed channel that is not derived; an unknown id and a derived channel
  // throw alike.
  const bool physical = std::any_of(list.begin(), list.end(), [&](const ChannelDescriptor& c) {
    return c.id == channelId && !c.derived;
  });
  if (!physical) throw std::invalid_argument("请选择物理输入通道执行标定操作");
  return *this;
}

void DataSource::configureMeasurementType(const std::string&, MeasurementType, std::optional<double>) {
  throw std::logic_error("This channel does not support switching input modes");
}

void DataSource::configureBridgeExcitation(const std::string&, double) {
  throw std::logic_error("此通道不支持切换桥路激励电压");
}

void DataSource::configureSensor(const std::string&, const BridgeSensorSettings&, std::optional<std::uint32_t>) {
  throw std::logic_error("该设备不支持桥式传感器参数设置");
}

void DataSource::saveCalibration(const std::vector<CalibrationPoint>&, std::uint8_t) {
  throw std::logic_error("该设备未提供标定写入接口");
}

// Unlike saving, recalling on a source without the feature is not an error: it yields no points.
std::vector<CalibrationPoint> DataSource::recallCalibration() { return {}; }

DeviceCalibrationTable DataSource::readStoredCalibration() {
  throw std::logic_error("此数据源不支持读取设备标定表");
}

bool DataSource::supportsTeds() const { return false; }
bool DataSource::tedsPresent() const { return false; }

// Throws, so callers ask supportsTeds first, as the TEDS entry points do.
TedsReadout DataSource::readTeds() { throw std::logic_error("此数据源不支持读取 TEDS 电子铭牌"); }

bool DataSource::supportsPortableCalibration() const { return false; }
std::optional<PortableLoadingCalibration> DataSource::portableCalibration() const { return std::nullopt; }

void DataSource::savePortableCalibration(const PortableLoadingCalibration&) {
  throw std::logic_error("跨电脑标定需要升级采集器固件至 0.17.13；当前设备的旧点表保持不变");
}

bool DataSource::supportsExcitationPreheat() const { return false; }
bool DataSource::excitationPreheatEnabled() const { return false; }
// Turning preheat on or off is silently ignored here, while supportsExcitationPreheat answers
// false.
void DataSource::setExcitationPreheat(bool) {}

}  // namespace halvik
