// Readers of the input files of vx3600-maint, and the text form of what it shows.
// Readers throw std::invalid_argument naming the file and line.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/records.h"
#include "vx3600/protocol/electrical_bank.h"
#include "vx3600/protocol/teds_encode.h"

namespace maint {

// "input,value" per line; blank lines and lines starting with # are skipped, and so is a
// first line that does not start with a number (a header).
std::vector<halvik::CalibrationPoint> readPointsCsv(const std::string& path);

// "key = value" lines describing a bridge sensor for its TEDS memory (see the README).
halvik::TedsBridgeWriteSpec readTedsSheet(const std::string& path);

// "bank N RATE_MHZ" opens a bank; "code,nanovolts" lines follow. The fixed conditions
// (gain 32, condition word 1, bank 0 averaging mode) are filled in.
std::array<halvik::vx3600::ElectricalBank, 2> readElectricalTable(const std::string& path);

// The same format, so that a shown table can be edited and written back.
std::string electricalTableText(const std::array<halvik::vx3600::ElectricalBank, 2>& banks);

}  // namespace maint
