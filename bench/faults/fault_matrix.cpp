// Fault matrix: every fault of the vx3600-emu program against the C interface, one row each.
// For each fault a fresh emulator is started on a pseudo-terminal (with --control and --link),
// a session opens it and, where the fault strikes a running acquisition, streams first; the
// fault is injected and the call that meets it is timed. The row records the status and text
// that call returned, the seconds from injection to that answer, whether the session recovers
// the way the instrument allows (stop and start, or close and open), the samples the instrument
// took in the faulty run that never reached the caller, and the file descriptors and threads
// left behind once every handle is closed.
//
// A row is green when the status and text are the expected ones, the recovery works, the
// recovered stream is whole (no failure, no discontinuity flag, nothing dropped), any sample lost
// was announced by the failure, and nothing leaked. Exit status 0 when every row is green.
//
// Usage: halvik_fault_matrix --emulator PATH --maint PATH [--only NAME]
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/emulator_process.h"
#include "halvik_daq.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using halvik::bench::EmulatorProcess;

constexpr double kRateHz = 4800.0;  // the emulator's default rate
// How long a healthy stream is read before a fault, and after a recovery.
constexpr auto kWarmUp = 500ms;
constexpr auto kHealthyRun = 1s;
// No fault takes longer than this to show (the longest is the 5 s stall watchdog).
constexpr auto kDetectLimit = 20s;
constexpr auto kPatience = 10s;

struct Options {
  std::string emulator;
  std::string maint;
  std::string only;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: halvik_fault_matrix --emulator PATH --maint PATH [--only NAME]\n");
  std::exit(2);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

int openFds() { return countEntries("/proc/self/fd"); }
int threads() { return countEntries("/proc/self/task"); }

struct Session {
  HalvikDaqHandle h = nullptr;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }
  HalvikDaqStatus open(const std::string& port) {
    close();
    return halvik_daq_open(port.c_str(), &h);
  }
  void close() {
    halvik_daq_close(h);
    h = nullptr;
  }
};

// One answer of a call: its status and the text that came with it.
struct Answer {
  HalvikDaqStatus status = HALVIK_DAQ_OK;
  std::string text;
  double seconds = 0.0;
};

template <class Call>
Answer timed(Call&& call) {
  const Clock::time_point t0 = Clock::now();
  Answer a;
  a.status = call();
  a.seconds = secondsSince(t0);
  a.text = halvik_daq_last_error();
  return a;
}

// Reads for `span` or until a read fails. Counts what arrived and what looked wrong.
struct Reading {
  Answer failure;  // status OK when no read failed
  std::uint64_t delivered = 0;
  std::uint64_t gapFlags = 0;
};

Reading readFor(HalvikDaqHandle h, std::chrono::milliseconds span, Clock::time_point since = Clock::now()) {
  Reading r;
  std::vector<HalvikDaqSample> chunk(4096);
  const Clock::time_point end = Clock::now() + span;
  while (Clock::now() < end) {
    std::uint32_t n = 0;
    const HalvikDaqStatus st = halvik_daq_read(h, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n, 100);
    r.delivered += n;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (chunk[i].flags & HALVIK_DAQ_FLAG_DISCONTINUITY) ++r.gapFlags;
    }
    if (st != HALVIK_DAQ_OK) {
      r.failure.status = st;
      r.failure.text = halvik_daq_last_error();
      r.failure.seconds = secondsSince(since);
      break;
    }
  }
  return r;
}

std::optional<std::uint64_t> samplesTaken(EmulatorProcess& emu) {
  emu.send("stats");
  const auto line = emu.waitFor("stats: ", kPatience);
  if (!line) return std::nullopt;
  const std::size_t at = line->find("samples-taken ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(line->substr(at + 14));
}

bool applied(EmulatorProcess& emu, const std::string& fault) {
  emu.send(fault);
  return emu.waitFor("applied: " + fault, kPatience).has_value();
}

// Starts and reads for `span`: the session works again when the stream is whole and at least
// one second's worth of samples arrived (an instrument still stalled resumes within the span).
std::string healthy(HalvikDaqHandle h, std::chrono::milliseconds span = kHealthyRun) {
  if (const HalvikDaqStatus st = halvik_daq_start(h); st != HALVIK_DAQ_OK) {
    return "start " + std::to_string(st) + " " + halvik_daq_last_error();
  }
  const Reading r = readFor(h, span);
  HalvikDaqStats stats{};
  halvik_daq_get_stats(h, &stats);
  halvik_daq_stop(h);
  if (r.failure.status != HALVIK_DAQ_OK) return "read " + std::to_string(r.failure.status) + " " + r.failure.text;
  if (r.delivered < static_cast<std::uint64_t>(0.5 * kRateHz)) {
    return "only " + std::to_string(r.delivered) + " samples";
  }
  if (r.gapFlags != 0) return std::to_string(r.gapFlags) + " discontinuity flags";
  if (stats.samples_dropped != 0) return std::to_string(stats.samples_dropped) + " dropped";
  return "";
}

struct Expect {
  HalvikDaqStatus status;
  std::string textStart;
  std::string textEnd;  // empty: textStart is the whole text
};

struct Row {
  Row(std::string f, std::string c, std::string r) : fault(std::move(f)), call(std::move(c)), recovery(std::move(r)) {}

  std::string fault;
  std::string call;
  std::string recovery;
  Answer answer;
  std::string recoveryProblem = "not tried";
  std::optional<std::uint64_t> lost;  // samples taken in the faulty run that never reached the caller
  int fdLeak = 0;
  int threadLeak = 0;
  bool expected = false;
  std::string note;

  bool green() const { return expected && recoveryProblem.empty() && fdLeak == 0 && threadLeak == 0; }
};

bool matches(const Answer& a, const Expect& e) {
  if (a.status != e.status) return false;
  if (e.textEnd.empty()) return a.text == e.textStart;
  return a.text.rfind(e.textStart, 0) == 0 && a.text.size() >= e.textEnd.size() &&
         a.text.compare(a.text.size() - e.textEnd.size(), e.textEnd.size(), e.textEnd) == 0;
}

class Matrix {
 public:
  explicit Matrix(Options o) : o_(std::move(o)) {
    dir_ = std::filesystem::temp_directory_path() / ("halvik-fault-matrix-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~Matrix() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int run() {
    const std::string advice = "；请检查设备连接，并关闭占用串口的其他上位机）";
    // Faults that strike a running acquisition. "clear" ends a fault the instrument would keep
    // (a frame fault repeats every N frames) before the recovery.
    streaming("unplug", "disappear:2500", {HALVIK_DAQ_ERROR_BUSY, "VX3600 串口读取失败（系统错误 ", advice}, false, true);
    // Restarted when the watchdog fires, the instrument is still stalled for a second.
    streaming("stall 6 s", "stall:6000", {HALVIK_DAQ_ERROR_IO, "VX3600 连续 5 秒未收到有效采样", ""}, false, false,
              3s);
    streaming("lost frames", "drop:50",
              {HALVIK_DAQ_ERROR_IO, "VX3600 采样帧丢失 1 帧（收到序号 ", "），无法恢复准确样本数"}, true, false);
    streaming("duplicated frames", "duplicate:50",
              {HALVIK_DAQ_ERROR_IO, "Duplicate or reversed sample frame sequence", ""}, true, false);
    // The later frame comes first: the gap it leaves is what the driver sees.
    streaming("reordered frames", "reorder:50",
              {HALVIK_DAQ_ERROR_IO, "VX3600 采样帧丢失 1 帧（收到序号 ", "），无法恢复准确样本数"}, true, false);
    streaming("corrupt kind byte", "corrupt:0:0x8D",
              {HALVIK_DAQ_ERROR_IO, "Unknown VX3600 frame; stream alignment lost", ""}, false, false);
    // The count in the header byte of the next frame becomes impossible: the frame cannot be
    // decoded, which the interface's rules report as an invalid argument.
    streaming("corrupt count byte", "corrupt:1:0x8D",
              {HALVIK_DAQ_ERROR_INVALID_ARGUMENT, "Invalid VX3600 sample count", ""}, false, false);
    streaming("unknown frame kind", "unknown-kind",
              {HALVIK_DAQ_ERROR_IO, "Unknown VX3600 frame; stream alignment lost", ""}, false, false);
    streaming("clock going back", "clock-back:50",
              {HALVIK_DAQ_ERROR_IO, "VX3600 设备时间戳重复或倒退，采集已中断", ""}, false, false);
    // Faults of a command, met by the call that sends it.
    refusedStart();
    muteStart();
    portBusy();
    wrongIdentity();
    portable("portable commit pending", "portable-pending", "Portable calibration commit is pending");
    portable("portable commit failed", "portable-failed", "Portable calibration device commit failed");
    electricalHang();
    print();
    for (const Row& r : rows_) {
      if (!r.green()) return 1;
    }
    return 0;
  }

 private:
  bool wanted(const std::string& name) const { return o_.only.empty() || o_.only == name; }

  std::string link() const { return (dir_ / "port").string(); }

  EmulatorProcess startEmulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--control", "--link", link()};
    args.insert(args.end(), extra.begin(), extra.end());
    return EmulatorProcess(o_.emulator, args);
  }

  // The file descriptors and threads a row leaves behind once its sessions are closed.
  struct Baseline {
    int fds = openFds();
    int tasks = threads();
    void settle(Row& row) const {
      // A thread that has returned may take a moment to leave the task list.
      for (int i = 0; i < 50 && threads() > tasks; ++i) std::this_thread::sleep_for(10ms);
      row.fdLeak = openFds() - fds;
      row.threadLeak = threads() - tasks;
    }
  };

  void finish(Row row, const Expect& e) {
    row.expected = matches(row.answer, e);
    std::fprintf(stderr, "%-24s %s\n", row.fault.c_str(), row.green() ? "green" : "NOT GREEN");
    rows_.push_back(std::move(row));
  }

  void streaming(const std::string& name, const std::string& fault, const Expect& e, bool clearFirst,
                 bool portGoesAway, std::chrono::milliseconds recoverySpan = kHealthyRun) {
    if (!wanted(name)) return;
    Row row(name, "halvik_daq_read", portGoesAway ? "close/open" : "stop/start");
    EmulatorProcess emu = startEmulator();
    const Baseline base;
    {
      Session s;
      if (s.open(link()) != HALVIK_DAQ_OK || halvik_daq_start(s.h) != HALVIK_DAQ_OK) {
        row.note = std::string("no session: ") + halvik_daq_last_error();
        base.settle(row);
        finish(std::move(row), e);
        return;
      }
      const auto takenBefore = samplesTaken(emu);
      Reading before = readFor(s.h, kWarmUp);
      const Clock::time_point injected = Clock::now();
      emu.send(fault);
      const Reading during = readFor(s.h, kDetectLimit, injected);
      row.answer = during.failure;
      if (during.failure.status == HALVIK_DAQ_OK) row.note = "not detected within 20 s";
      halvik_daq_stop(s.h);
      // The instrument has stopped (or vanished): what it took in this run is final.
      const auto takenAfter = samplesTaken(emu);
      if (takenBefore && takenAfter) {
        const std::uint64_t taken = *takenAfter - *takenBefore;
        const std::uint64_t delivered = before.delivered + during.delivered;
        row.lost = taken > delivered ? taken - delivered : 0;
      }
      if (clearFirst && !applied(emu, "clear")) row.note = "the emulator did not clear the fault";
      if (portGoesAway) {
        if (!emu.waitFor("port: ", kDetectLimit)) {
          row.recoveryProblem = "the instrument did not come back";
        } else {
          s.close();
          const HalvikDaqStatus st = s.open(link());
          row.recoveryProblem = st == HALVIK_DAQ_OK ? healthy(s.h) : "open " + std::to_string(st) + " " +
                                                                            halvik_daq_last_error();
        }
      } else {
        row.recoveryProblem = healthy(s.h, recoverySpan);
      }
    }
    base.settle(row);
    finish(std::move(row), e);
  }

  void refusedStart() {
    if (!wanted("refused command")) return;
    const Expect e{HALVIK_DAQ_ERROR_IO, "VX3600 拒绝命令 1，错误码 3", ""};
    Row row("refused command", "halvik_daq_start", "start again");
    EmulatorProcess emu = startEmulator();
    const Baseline base;
    {
      Session s;
      if (s.open(link()) == HALVIK_DAQ_OK && applied(emu, "refuse:1:3:1")) {
        row.answer = timed([&] { return halvik_daq_start(s.h); });
        row.recoveryProblem = healthy(s.h);
      }
    }
    base.settle(row);
    finish(std::move(row), e);
  }

  void muteStart() {
    if (!wanted("mute command")) return;
    const Expect e{HALVIK_DAQ_ERROR_TIMEOUT, "VX3600 应答超时，请检查 USB 连接或设备是否被占用", ""};
    Row row("mute command", "halvik_daq_start", "clear, start again");
    EmulatorProcess emu = startEmulator();
    const Baseline base;
    {
      Session s;
      if (s.open(link()) == HALVIK_DAQ_OK && applied(emu, "silent:1")) {
        row.answer = timed([&] { return halvik_daq_start(s.h); });
        if (!applied(emu, "clear")) row.note = "the emulator did not clear the fault";
        row.recoveryProblem = healthy(s.h);
      }
    }
    base.settle(row);
    finish(std::move(row), e);
  }

  void portBusy() {
    if (!wanted("port busy")) return;
    const Expect e{HALVIK_DAQ_ERROR_BUSY, "无法打开 VX3600 串口（系统错误 ",
                   "；请检查设备连接，并关闭占用串口的其他上位机）"};
    Row row("port busy", "halvik_daq_open", "close the other, open");
    EmulatorProcess emu = startEmulator();
    const Baseline base;
    {
      Session first;
      Session second;
      if (first.open(link()) == HALVIK_DAQ_OK) {
        row.answer = timed([&] { return second.open(link()); });
        first.close();
        const HalvikDaqStatus st = second.open(link());
        row.recoveryProblem = st == HALVIK_DAQ_OK ? healthy(second.h) : "open " + std::to_string(st);
      }
    }
    base.settle(row);
    finish(std::move(row), e);
  }

  void wrongIdentity() {
    if (!wanted("wrong identity")) return;
    const Expect e{HALVIK_DAQ_ERROR_IO, "设备身份不是 HALVIK VX3600，连接已取消", ""};
    Row row("wrong identity", "halvik_daq_open", "clear, open");
    EmulatorProcess emu = startEmulator();
    const Baseline base;
    {
      Session s;
      if (applied(emu, "identity:VX3600:ACME")) {
        row.answer = timed([&] { return s.open(link()); });
        if (!applied(emu, "clear")) row.note = "the emulator did not clear the fault";
        const HalvikDaqStatus st = s.open(link());
        row.recoveryProblem = st == HALVIK_DAQ_OK ? healthy(s.h) : "open " + std::to_string(st);
      }
    }
    base.settle(row);
    finish(std::move(row), e);
  }

  // Runs vx3600-maint to its end; the exit status and its output.
  std::pair<int, std::string> maint(const std::vector<std::string>& args) {
    std::string command = "'" + o_.maint + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, out};
    char chunk[512];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // A record stored with the maintenance tool, then a commit fault: the session opens without
  // it, the portable-calibration mode says why, and once the instrument recovers a new session
  // finds the record in force.
  void portable(const std::string& name, const std::string& fault, const std::string& reason) {
    if (!wanted(name)) return;
    const Expect e{HALVIK_DAQ_ERROR_INVALID_STATE, reason, ""};
    Row row(name, "open, then set_scaling_mode(2)", "clear, close/open");
    EmulatorProcess emu = startEmulator();
    const auto [rc, out] = maint({"portable", "write", writeFile("portable.csv", "0,0\n5000,1000\n10000,2000\n"),
                                  "--scale-id", "loading/matrix", "--port", link()});
    const Baseline base;
    if (rc != 0) {
      row.note = "vx3600-maint portable write: " + out;
    } else if (applied(emu, fault)) {
      Session s;
      const Clock::time_point t0 = Clock::now();
      const HalvikDaqStatus opened = s.open(link());
      if (opened != HALVIK_DAQ_OK) {
        row.answer = {opened, halvik_daq_last_error(), secondsSince(t0)};
      } else {
        HalvikDaqDeviceInfo info{};
        halvik_daq_get_info(s.h, &info);
        row.answer.status = halvik_daq_set_scaling_mode(s.h, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION);
        row.answer.text = halvik_daq_last_error();
        row.answer.seconds = secondsSince(t0);
        row.note = "open 0, stored " + std::to_string(info.portable_calibration_stored);
        if (!applied(emu, "clear")) row.note += "; the emulator did not clear the fault";
        s.close();
        const HalvikDaqStatus st = s.open(link());
        if (st != HALVIK_DAQ_OK) {
          row.recoveryProblem = "open " + std::to_string(st);
        } else {
          halvik_daq_get_info(s.h, &info);
          if (info.portable_calibration_stored != 1 ||
              halvik_daq_set_scaling_mode(s.h, HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION) != HALVIK_DAQ_OK) {
            row.recoveryProblem = std::string("record not in force: ") + halvik_daq_last_error();
          } else {
            row.recoveryProblem = healthy(s.h);
          }
        }
      }
    }
    base.settle(row);
    finish(std::move(row), e);
  }

  // The electrical table is written only by the maintenance tool; sessions read it when they open.
  void electricalHang() {
    if (!wanted("electrical commit hang")) return;
    Row row("electrical commit hang", "vx3600-maint electrical write", "clear, write again, open");
    const Expect e{HALVIK_DAQ_ERROR_IO, "设备电气表提交未确认，请重新读回检查", ""};
    EmulatorProcess emu = startEmulator();
    const Baseline base;
    const auto [shownRc, table] = maint({"electrical", "show", "--port", link()});
    if (shownRc == 0 && applied(emu, "electrical-stuck")) {
      const std::string file = writeFile("table.txt", table);
      const Clock::time_point t0 = Clock::now();
      const auto [rc, out] = maint({"electrical", "write", file, "--port", link()});
      row.answer.seconds = secondsSince(t0);
      // The tool prints the driver's text and exits with 1, as the C interface would answer -3.
      row.answer.status = rc == 1 ? HALVIK_DAQ_ERROR_IO : static_cast<HalvikDaqStatus>(rc);
      row.answer.text = out.substr(0, out.find_last_not_of("\n") + 1);
      if (const std::size_t at = row.answer.text.find("failed: "); at != std::string::npos) {
        row.answer.text = row.answer.text.substr(at + 8);
      }
      {
        // While the commit hangs, a session still opens on the table the instrument kept.
        Session s;
        const HalvikDaqStatus st = s.open(link());
        row.note = "open during the hang: " + std::to_string(st);
        if (st != HALVIK_DAQ_OK) row.note += std::string(" ") + halvik_daq_last_error();
      }
      if (!applied(emu, "clear")) row.note += "; the emulator did not clear the fault";
      const auto [again, againOut] = maint({"electrical", "write", file, "--port", link()});
      if (again != 0) {
        row.recoveryProblem = "write again: " + againOut;
      } else {
        Session s;
        const HalvikDaqStatus st = s.open(link());
        row.recoveryProblem = st == HALVIK_DAQ_OK ? healthy(s.h) : "open " + std::to_string(st);
      }
    }
    base.settle(row);
    finish(std::move(row), e);
  }

  static std::string cell(std::string text) {
    for (char& c : text) {
      if (c == '|' || c == '\n') c = ' ';
    }
    return text;
  }

  void print() const {
    std::printf("| fault | call | status | text | detect s | recovery | recovered | samples lost | fd leak | thread leak | green |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    int green = 0;
    for (const Row& r : rows_) {
      green += r.green() ? 1 : 0;
      const std::string lost = r.lost ? std::to_string(*r.lost) : "-";
      std::printf("| %s | %s | %d | %s | %.2f | %s | %s | %s | %d | %d | %s |\n", r.fault.c_str(), r.call.c_str(),
                  static_cast<int>(r.answer.status), cell(r.answer.text).c_str(), r.answer.seconds,
                  r.recovery.c_str(), r.recoveryProblem.empty() ? "yes" : cell("no: " + r.recoveryProblem).c_str(),
                  lost.c_str(), r.fdLeak, r.threadLeak, r.green() ? "yes" : "NO");
    }
    std::printf("\n%d of %zu rows green\n", green, rows_.size());
    for (const Row& r : rows_) {
      if (!r.note.empty()) std::printf("- %s: %s\n", r.fault.c_str(), cell(r.note).c_str());
    }
  }

  Options o_;
  std::filesystem::path dir_;
  std::vector<Row> rows_;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (a == "--emulator") o.emulator = v;
    else if (a == "--maint") o.maint = v;
    else if (a == "--only") o.only = v;
    else usage();
  }
  if (o.emulator.empty() || o.maint.empty()) usage();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Matrix(parse(argc, argv)).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvik_fault_matrix: %s\n", e.what());
    return 2;
  }
}
