// TEDS memory: readout and page replies, template ID search, the template 33
// (bridge sensor) bit-stream decoder and the name tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/teds_records.h"
#include "vx3600/protocol/frame.h"

namespace halvik::vx3600 {

inline constexpr std::size_t kTedsPageDataBytes = 64;
inline constexpr std::size_t kTedsMaxImageBytes = 128;

// One page of the TEDS image (reply kind 0x91).
struct TedsPage {
  std::uint8_t status = 0;
  std::uint8_t page = 0;
  std::uint8_t size = 0;
  std::uint16_t totalLength = 0;
  std::vector<std::uint8_t> data;  // `size` bytes
};

// Force units the instrument's sensors name in the text extension; stored in newtons.
struct ExtendedForceUnit {
  std::uint8_t code;
  std::string_view tag;
  double newtonsPerUnit;
};

inline constexpr std::uint8_t kNewtonUnitCode = 4;

inline constexpr std::array<ExtendedForceUnit, 5> kExtendedForceUnits{{
    {46, "gf", 0.00980665},
    {47, "kN", 1000.0},
    {48, "tf", 9806.65},
    {49, "ozf", 0.2780138509537812},
    {50, "mN", 0.001},
}};

// Row whose tag equals the text ignoring ASCII letter case.
std::optional<ExtendedForceUnit> findExtendedForceUnitByTag(std::string_view tag);
// Row of an extended force unit code (46 to 50).
std::optional<ExtendedForceUnit> findExtendedForceUnitByCode(std::uint8_t code);

// Throws std::invalid_argument with the exact reply-shape texts.
TedsReadout decodeTeds(const Frame& frame);
TedsPage decodeTedsPage(const Frame& frame, std::uint16_t expectedSequence, std::uint8_t expectedPage);

// Template ID (25 to 43) found at byte 8 or 9 of an image; 0 when none.
std::uint8_t extractTedsTemplateId(std::span<const std::uint8_t> image);

// Template 33 of a paged or unpaged image; empty when there is none. Never throws for bad content.
std::optional<TedsBridgeTemplate> decodeTedsBridgeTemplate(std::span<const std::uint8_t> image);

// Rated output at full scale, mV/V, from the stored limits (electrical in mV/V).
// The encoder uses the same rule so that every image it writes reads back.
double tedsRatedSensitivity(double minPhysical, double maxPhysical, double minElectrical, double maxElectrical);
bool tedsSensitivityAcceptable(double sensitivity);

std::string_view tedsManufacturerName(std::uint16_t manufacturerId);
std::string_view tedsTemplateName(std::uint8_t templateId);
std::string_view tedsBridgeTypeName(std::uint8_t bridgeType);
std::string_view tedsFamilyName(std::uint8_t familyCode);

}  // namespace halvik::vx3600
