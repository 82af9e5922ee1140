// Reading the sensor's TEDS through the driver: the readout, the pages of newer firmware,
// which image wins, the template search and the bridge template taken from the full image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_rig.h"
#include "vx3600/protocol/teds.h"

namespace driver_test {
namespace {

using halvik::TedsReadout;

// Takes the emulator's default TEDS memory and resizes it to exactly `bytes`, so one helper models
// chips of 64, 96 or 128 bytes; a shorter size keeps only the leading bytes, and a longer one is
// padded with zeros by resize.
std::vector<std::uint8_t> defaultMemory(std::size_t bytes) {
  std::vector<std::uint8_t> memory = EmulatorConfig::defaultTedsMemory();
  memory.resize(bytes);
  return memory;
}

// One paging scenario. The firmware version decides whether pages are asked for at all.
// memoryBytes sizes the emulated chip. sent is the exact opcode list readTeds must produce.
// imageBytes is the length the final image must have.
struct PagingCase {
  const char* name;
  FirmwareVersion firmware;
  std::optional<std::size_t> memoryBytes;  // none: no TEDS chip
  std::vector<std::uint8_t> sent;
  std::size_t imageBytes;
};

class TedsPaging : public ::testing::TestWithParam<PagingCase> {};

// A readTeds call sends the readout request, then page requests only on firmware from 0.17.17 on
// and only as far as the chip's size needs. The resulting image must equal the chip memory byte
// for byte up to imageBytes.
TEST_P(TedsPaging, ReadsPagesOnlyWhereTheyAddSomething) {
  const PagingCase& c = GetParam();
  EmulatorConfig config = firmwareConfig(c.firmware.major, c.firmware.minor, c.firmware.patch);
  config.tedsMemory = c.memoryBytes ? std::optional(defaultMemory(*c.memoryBytes)) : std::nullopt;
  Rig rig(config);
  rig.connect();
  // The mark is taken after connect, which sends requests of its own, so only the requests caused
  // by readTeds are compared.
  const std::size_t mark = rig.mark();
  const TedsReadout readout = rig.source->readTeds();
  const auto sent = rig.sentSince(mark);
  EXPECT_EQ(opcodes(sent), c.sent);
  // Each request after the first is a page request carrying its page index in p1, so the i-th one
  // (i from 1) must ask for page i-1.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].p1, i - 1);  // page 0, then page 1
  ASSERT_EQ(readout.image.size(), c.imageBytes);
  if (c.memoryBytes) {
    // Only compared when a chip exists; in the NoChip case the image is empty.
    // defaultMemory(imageBytes) gives the expected prefix, so the 96-byte case checks exactly the
    // first 96 bytes.
    EXPECT_TRUE(std::equal(readout.image.begin(), readout.image.end(), defaultMemory(c.imageBytes).begin()));
  }
  // Presence is taken from this readout, so it must match whether the emulated chip exists.
  EXPECT_EQ(rig.source->tedsPresent(), c.memoryBytes.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TedsPaging,
    ::testing::Values(PagingCase{"NoPagesBefore0_17_17", {0, 17, 16}, 128, {0x05}, 64},
                      PagingCase{"BothPagesFrom0_17_17", {0, 17, 17}, 128, {0x05, 0x36, 0x36}, 128},
                      // Exactly 64 bytes fit page 0: page 1 is not asked for.
                      PagingCase{"Exactly64Bytes", {1, 0, 3}, 64, {0x05, 0x36}, 64},
                      PagingCase{"NinetySixBytes", {1, 0, 3}, 96, {0x05, 0x36, 0x36}, 96},
                      // The readout says no chip answered: no pages.
                      PagingCase{"NoChip", {1, 0, 3}, std::nullopt, {0x05}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The bridge fields decode on any firmware, but the model text is read from the full paged image.
// An instrument on 0.17.16, which asks for no pages, still yields a bridge template with its text
// cut short.
TEST(TedsRead, BridgeTemplateComesFromTheWholeImage) {
  Rig rig;
  rig.connect();
  const TedsReadout readout = rig.source->readTeds();
  EXPECT_TRUE(readout.responded);
  EXPECT_EQ(readout.status, 0);
  EXPECT_EQ(readout.templateId, 33);
  EXPECT_EQ(readout.manufacturerId, 13721);
  EXPECT_EQ(readout.serialNumber, 2401170u);
  ASSERT_TRUE(readout.bridge.has_value());
  EXPECT_TRUE(readout.bridge->decoded);
  EXPECT_EQ(readout.bridge->unit, 4);
  EXPECT_DOUBLE_EQ(readout.bridge->fullScale, 1000.0);
  EXPECT_NEAR(readout.bridge->sensitivity, 2.0, 1e-6);
  // The text extension lies beyond the first 64 bytes.
  EXPECT_EQ(readout.bridge->modelText, "HLC-1000N");
  EXPECT_EQ(readout.bridge->manufacturerText, "HALVIK");

  // 0.17.16 is the last version in the paging table that sends only the readout request, so its
  // image stops at 64 bytes.
  Rig old(firmwareConfig(0, 17, 16));
  old.connect();
  const TedsReadout partial = old.source->readTeds();
  EXPECT_EQ(partial.image.size(), 64u);
  ASSERT_TRUE(partial.bridge.has_value());
  EXPECT_NE(partial.bridge->modelText, "HLC-1000N");  // cut with the image
}

// Here the readout reports template 0 and carries only 8 bytes. The driver still pages the chip,
// gets 128 bytes and finds template 33, its name and the model text by searching that image
// itself.
TEST(TedsRead, TemplateIdIsSearchedInThePagedImage) {
  Rig rig;
  rig.connect();
  // An instrument that found no template and sent only the basic TEDS in its readout.
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x05) return std::nullopt;
    halvik::vx3600::emu::TedsReadoutReply reply;
    reply.family = 0x2D;
    reply.templateId = 0;
    reply.basic = halvik::vx3600::emu::decodeBasicTeds(EmulatorConfig::defaultTedsMemory());
    // Eight bytes are far shorter than a page, so a 128-byte image can only have come from the two
    // pages.
    reply.image = defaultMemory(8);
    return halvik::vx3600::emu::encodeTedsReadout(reply);
  };
  const TedsReadout readout = rig.source->readTeds();
  EXPECT_EQ(readout.image.size(), 128u);
  EXPECT_EQ(readout.templateId, 33);
  EXPECT_EQ(readout.templateName, "bridge (load/press)");
  ASSERT_TRUE(readout.bridge.has_value());
  EXPECT_EQ(readout.bridge->modelText, "HLC-1000N");
}

// Pages that return only 10 valid bytes would leave less than the 64 the readout already gave. The
// driver keeps the readout's image and its template id.
TEST(TedsRead, PagesShorterThanTheReadoutAreIgnored) {
  Rig rig;
  rig.connect();
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x36) return std::nullopt;
    const auto memory = defaultMemory(10);
    // Each page request is answered with its own sequence and page number, so the reply matches
    // its request; only its length is short.
    return halvik::vx3600::emu::encodeTedsPage(0, r.sequence, static_cast<std::uint8_t>(r.p1), memory, 10);
  };
  const TedsReadout readout = rig.source->readTeds();
  EXPECT_EQ(readout.image.size(), 64u);
  EXPECT_EQ(readout.templateId, 33);
}

// The page reply echoes sequence + 1, which does not belong to the request just sent. readTeds
// must throw instead of splicing it into the image.
TEST(TedsRead, APageAnsweringAnotherRequestIsRefused) {
  Rig rig;
  rig.connect();
  rig.tap->intercept = [](const SentRequest& r) -> std::optional<Bytes> {
    if (r.opcode != 0x36) return std::nullopt;
    const auto memory = defaultMemory(64);
    return halvik::vx3600::emu::encodeTedsPage(0, static_cast<std::uint16_t>(r.sequence + 1), 0, memory, 64);
  };
  EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { rig.source->readTeds(); }, "Invalid VX3600 TEDS page response"));
}

// tedsPresent starts from the status read at connect, then follows each readTeds. With the chip
// removed the readout still responds, but with status 1 and no bridge, and presence turns false.
// Reattaching the chip and reading again turns it back true.
TEST(TedsRead, PresenceFollowsEveryReadout) {
  Rig rig;
  rig.connect();
  EXPECT_TRUE(rig.source->tedsPresent());  // from the status at connect
  rig.emulator->attachTeds(std::nullopt);
  const TedsReadout none = rig.source->readTeds();
  EXPECT_TRUE(none.responded);
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(none.bridge.has_value());
  EXPECT_FALSE(rig.source->tedsPresent());
  rig.emulator->attachTeds(EmulatorConfig::defaultTedsMemory());
  rig.source->readTeds();
  EXPECT_TRUE(rig.source->tedsPresent());
}

// While acquisition runs, readTeds throws a logic_error, and the empty sentSince shows that it
// refused before writing any request.
TEST(TedsRead, RefusedWhileStreaming) {
  Rig rig;
  rig.connect();
  rig.source->start();
  const std::size_t mark = rig.mark();
  EXPECT_TRUE(throwsWith<std::logic_error>([&] { rig.source->readTeds(); }, "请先停止采集再读取 TEDS"));
  EXPECT_TRUE(rig.sentSince(mark).empty());
}

}  // namespace
}  // namespace driver_test
