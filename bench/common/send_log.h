// Reads the vx3600-emu program's --send-log: one line per sample frame sent, with the frame's first
// sample index, its sample count, its first code and the CLOCK_MONOTONIC time taken just before the
// write that handed its last byte to the port.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvik::bench {

struct SentFrame {
  std::uint64_t firstIndex;
  std::uint32_t count;
  std::int32_t firstCode;
  std::int64_t ns;
};

inline std::vector<SentFrame> readSendLog(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no send log at " + path.string());
  std::vector<SentFrame> frames;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    SentFrame f{};
    if (std::sscanf(line.c_str(), "%" SCNu64 ",%" SCNu32 ",%" SCNd32 ",%" SCNd64, &f.firstIndex, &f.count,
                    &f.firstCode, &f.ns) == 4) {
      frames.push_back(f);
    }
  }
  return frames;
}

}  // namespace halvik::bench
