// Reading the sensor's TEDS memory: the readout, the full image page by page where the
// firmware offers it, and the bridge template decoded from whichever image is longer.
#include <stdexcept>
#include <string>
#include <vector>

#include "vx3600/driver/firmware_gates.h"
#include "vx3600/driver/source.h"
#include "vx3600/protocol/teds.h"

namespace halvik::vx3600 {
namespace {

constexpr std::uint8_t kTedsAbsent = 1;
constexpr std::uint8_t kBridgeTemplateId = 33;
constexpr std::size_t kTemplateIdMinImage = 10;  // basic TEDS, checksum and the id's bits

}  // namespace

TedsReadout Source::readTeds() {
  if (streaming) throw std::logic_error("请先停止采集再读取 TEDS");
  TedsReadout readout = decodeTeds(request(kOpReadTeds));

  // The readout carries at most 64 bytes; newer firmware hands out the whole image in pages.
  if (firmware::supportsTedsPages(firmwareNumber(version)) && readout.status != kTedsAbsent) {
    const Frame first = request(kOpReadTedsPage, 0);
    const TedsPage page0 = decodeTedsPage(first, instrumentLink.lastSequence(), 0);
    std::vector<std::uint8_t> paged = page0.data;
    if (page0.totalLength > kTedsPageDataBytes) {
      const Frame second = request(kOpReadTedsPage, 1);
      const TedsPage page1 = decodeTedsPage(second, instrumentLink.lastSequence(), 1);
      paged.insert(paged.end(), page1.data.begin(), page1.data.end());
    }
    if (paged.size() >= readout.image.size()) readout.image = std::move(paged);
  }

  const bool answered = readout.responded && readout.status == 0;
  if (answered && readout.templateId == 0 && readout.image.size() >= kTemplateIdMinImage) {
    if (const std::uint8_t id = extractTedsTemplateId(readout.image); id != 0) {
      readout.templateId = id;
      readout.templateName = std::string(tedsTemplateName(id));
    }
  }
  if (answered && readout.templateId == kBridgeTemplateId) {
    readout.bridge = decodeTedsBridgeTemplate(readout.image);
  }

  status.tedsPresent = answered;
  if (answered && readout.serialNumber != 0) {
    tedsSerial = std::to_string(readout.serialNumber);
  } else {
    tedsSerial.reset();
  }
  return readout;
}

}  // namespace halvik::vx3600
