/*
 * Runs the vx3600-emu program as a child, with its standard input on a socket pair and its
 * standard output on a pipe, and reads that output line by line. The constructor spawns the
 * program and takes its first line, which must start with '/', as the port. fault writes one line
 * and waits for its "applied: " echo through waitForLine, which skips other lines. Both rely on
 * readLine, whose buffer keeps partial lines between calls. stop terminates and reaps the child
 * and closes both ends; it runs again from the destructor, doing nothing after the first time.
 */
#include "emulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// Reads errno when called, so it must run before any other call can change errno.
std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Resetting to -1 makes a second call a no-op.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string emulatorProgram() {
#ifdef HALVIK_VX3600_EMU_PATH
  return HALVIK_VX3600_EMU_PATH;
#else
  return {};
#endif
}

EmulatorProcess::EmulatorProcess(std::vector<std::string> args) {
  const std::string program = emulatorProgram();
  if (program.empty()) throw std::runtime_error("this build has no vx3600-emu program");

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // A socket is used for standard input so that send can pass MSG_NOSIGNAL. Close-on-exec on every
  // end keeps them out of the child, except the two copies dup2 places on its standard input and
  // output.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) throw std::runtime_error(systemError("socketpair"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error(systemError("pipe2"));
  }

  // Inserted in reverse, so argv reads program, --control, then the caller's options. args is not
  // changed after this, so the pointers taken below stay valid.
  args.insert(args.begin(), "--control");
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // posix_spawn does no PATH search, so program must be a usable path. On failure rc holds the
  // error number; errno is not set.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  // The child's ends are closed here, so reading output_ sees end-of-file once the program exits.
  input_ = in[0];
  output_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    closeIfOpen(input_);
    closeIfOpen(output_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  // An absolute path is expected as the port. No line within kPatience, an empty line or any other
  // first line stops the child, and the exception shows the line seen.
  const auto line = readLine(std::chrono::steady_clock::now() + kPatience);
  if (!line || line->empty() || (*line)[0] != '/') {
    stop();
    throw std::runtime_error("vx3600-emu printed no port" + (line ? ": " + *line : std::string()));
  }
  port_ = *line;
}

EmulatorProcess::~EmulatorProcess() { stop(); }

// Sends SIGTERM, then polls waitpid every 5 ms for up to kPatience. After that it sends SIGKILL
// and does a blocking wait, so the child is reaped either way.
void EmulatorProcess::stop() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
  }
  closeIfOpen(input_);
  closeIfOpen(output_);
}

bool EmulatorProcess::fault(const std::string& faultText) {
  const std::string line = faultText + "\n";
  // With MSG_NOSIGNAL a closed reader gives an error return instead of SIGPIPE. A short or failed
  // send returns false without waiting for a confirmation.
  if (::send(input_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
  const std::string confirmation = "applied: " + faultText;
  return waitForLine([&](std::string_view l) { return l == confirmation; }).has_value();
}

std::optional<std::string> EmulatorProcess::waitForLine(const std::function<bool(std::string_view)>& wanted,
                                                        std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  // One deadline covers every line, so skipped lines do not lengthen the wait.
  while (auto line = readLine(until)) {
    if (wanted(*line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> EmulatorProcess::readLine(std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Complete lines already buffered are returned before any new read; the '\n' is dropped.
    if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    // Time left is rounded up to whole milliseconds, so 0.3 ms left polls for 1 ms instead of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{output_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Any partial line still buffered when the output ends is never returned.
    if (n <= 0) return std::nullopt;  // the program ended
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace e2e
