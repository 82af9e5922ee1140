// The vx3600-emu program's measuring options: --send-log must name every sample frame the host
// receives, with its first sample index and code, at a CLOCK_MONOTONIC time no later than the
// host's receipt; --control must apply faults and answer "stats" while the program runs.
#ifdef HALVIK_VX3600_EMU_PATH

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../bench/common/emulator_process.h"
#include "vx3600/protocol/frame.h"
#include "vx3600/protocol/opcodes.h"
#include "vx3600/protocol/samples.h"

namespace halvik::vx3600 {
namespace {

// Reads CLOCK_MONOTONIC as one nanosecond count, the same clock as the send log's monotonic_ns
// column. For example, 2 s and 5 ns gives 2000000005.
std::int64_t monotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the host saw of one sample frame: the code of its first sample, and the monotonic time at
// which the read that carried the frame returned.
struct Received {
  std::int32_t firstCode;
  std::int64_t receivedNs;
};

TEST(EmulatorProgramSendLog, NamesEveryFrameTheHostReceivesNoLaterThanItArrives) {
  // The process id in the folder name keeps concurrent runs from writing to the same log file.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vx3600-send-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path log = dir / "send.csv";
  // Taken before the emulator starts, so it is the lower bound that the first logged time must
  // reach.
  const std::int64_t before = monotonicNow();

  // Keyed by the frame's aux word, which this test treats as the frame's first sample index.
  // emplace keeps the first arrival if an index repeats.
  std::map<std::uint32_t, Received> received;  // by first sample index
  {
    // The emulator object lives only in this block, so the program has ended and its log is
    // complete before the file is opened below.
    bench::EmulatorProcess emulator(HALVIK_VX3600_EMU_PATH, {"--firmware", "0.17.12", "--rate", "38400", "--send-log",
                                                           log.string(), "--control"});
    // O_NONBLOCK keeps read from blocking, so the 20 ms poll alone paces the loop. cfmakeraw lets
    // binary frame bytes through the terminal unchanged.
    const int fd = ::open(emulator.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    // Sets the sample rate, then starts acquisition, with sequence numbers 1 and 2 in that order.
    // A short write fails the test at once.
    for (const RequestBlock& block : {command(kOpSetSampleRate, 1, 38400000), command(kOpStartAcquisition, 2)}) {
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    FrameDecoder decoder;
    std::uint8_t buffer[4096];
    // The cap is 20 s in nanoseconds, so a silent emulator fails the size assertion below instead
    // of hanging.
    const std::int64_t deadline = monotonicNow() + 20'000'000'000;
    while (received.size() < 500 && monotonicNow() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      // Time-outs and poll errors loop back to recheck the count and the deadline.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      // Taken after the bytes are in hand, so it is at or after their real receipt. Every frame
      // decoded from this read shares the stamp.
      const std::int64_t now = monotonicNow();
      for (const Frame& f : decoder.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
        // Only the two sample-frame kinds are recorded; acknowledgements and other replies are
        // skipped.
        if (f.bytes[0] != kKindElectricalSamples && f.bytes[0] != kKindSamples) continue;
        const SampleFrame s = decodeSamples(f);
        received.emplace(s.auxWord, Received{s.codes[0], now});
      }
    }
    ASSERT_GE(received.size(), 500u);

    emulator.send("stats");
    const auto stats = emulator.waitFor("stats: ", std::chrono::seconds(10));
    ASSERT_TRUE(stats.has_value());
    unsigned long long sent = 0;
    ASSERT_EQ(std::sscanf(stats->c_str(), "frames-sent %llu", &sent), 1) << *stats;
    // Every frame the host received was sent, so the sent count must be at least the number of
    // distinct frames received.
    EXPECT_GE(sent, received.size());
    // A stall fault must be confirmed. After it, an unknown fault line must not stop the program
    // from answering "stats".
    emulator.send("stall:200");
    EXPECT_TRUE(emulator.waitFor("applied: stall:200", std::chrono::seconds(10)).has_value());
    emulator.send("no-such-fault");  // reported on stderr and skipped: the program keeps serving
    emulator.send("stats");
    EXPECT_TRUE(emulator.waitFor("stats: ", std::chrono::seconds(10)).has_value());
    ::close(fd);
    // Exit status 0 shows that the program survived the unknown fault line and ended on request.
    EXPECT_EQ(emulator.stop(), 0);
  }

  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "first_index,count,first_code,monotonic_ns");
  std::size_t rows = 0;
  std::size_t matched = 0;
  // The next row must start where the last one ended: a row at index 0 with count
  // kElectricalMaxCodes puts the next at kElectricalMaxCodes. lastNs starts at before, so no row
  // may predate the test.
  std::uint64_t nextIndex = 0;
  std::int64_t lastNs = before;
  while (std::getline(in, line)) {
    std::uint64_t index = 0;
    std::uint32_t count = 0;
    std::int32_t code = 0;
    std::int64_t ns = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%" SCNu64 ",%" SCNu32 ",%" SCNd32 ",%" SCNd64, &index, &count, &code, &ns), 4)
        << line;
    // One acquisition: frames follow each other without a hole, in time order.
    ASSERT_EQ(index, nextIndex) << "row " << rows;
    ASSERT_EQ(count, kElectricalMaxCodes);
    ASSERT_GE(ns, lastNs) << "row " << rows;
    nextIndex = index + count;
    lastNs = ns;
    ++rows;
    // The host's keys are 32-bit, so the 64-bit index is narrowed for the lookup. A matched row
    // must carry the same first code and a time no later than the host's read.
    if (const auto it = received.find(static_cast<std::uint32_t>(index)); it != received.end()) {
      EXPECT_EQ(code, it->second.firstCode) << "frame " << index;
      EXPECT_LE(ns, it->second.receivedNs) << "frame " << index << " logged after the host had it";
      ++matched;
    }
  }
  // The log may hold more rows than matched: frames that were sent but not read before the host
  // stopped reading.
  EXPECT_EQ(matched, received.size()) << "frames the host received are missing from the log";
  EXPECT_GE(rows, received.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvik::vx3600

#endif  // HALVIK_VX3600_EMU_PATH
