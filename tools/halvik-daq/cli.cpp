#include "cli.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace cli {

Args::Args(std::string_view command, std::vector<std::string> words)
    : command_(command), words_(std::move(words)), used_(words_.size(), false) {}

std::optional<std::size_t> Args::find(std::string_view name) const {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (!used_[i] && words_[i].size() == name.size() + 2 && words_[i].starts_with("--") &&
        std::string_view(words_[i]).substr(2) == name)
      return i;
  }
  return std::nullopt;
}

bool Args::flag(std::string_view name) {
  const auto i = find(name);
  if (!i) return false;
  used_[*i] = true;
  return true;
}

std::optional<std::string> Args::text(std::string_view name) {
  const auto i = find(name);
  if (!i) return std::nullopt;
  used_[*i] = true;
  if (*i + 1 >= words_.size()) {
    usageError("--" + std::string(name) + " needs a value");
    return std::nullopt;
  }
  used_[*i + 1] = true;
  return words_[*i + 1];
}

std::optional<std::string> Args::optionalValue(std::string_view name) {
  if (flag(name)) return std::string();
  const std::string prefix = "--" + std::string(name) + "=";
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (!used_[i] && words_[i].starts_with(prefix)) {
      used_[i] = true;
      return words_[i].substr(prefix.size());
    }
  }
  return std::nullopt;
}

std::optional<double> Args::number(std::string_view name) {
  const auto value = text(name);
  if (!value) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(value->c_str(), &end);
  if (value->empty() || end != value->c_str() + value->size() || !std::isfinite(v)) {
    usageError("--" + std::string(name) + " needs a number, got \"" + *value + "\"");
    return std::nullopt;
  }
  return v;
}

std::optional<std::uint32_t> Args::count(std::string_view name) {
  const auto value = text(name);
  if (!value) return std::nullopt;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
  if (value->empty() || ec != std::errc() || ptr != value->data() + value->size()) {
    usageError("--" + std::string(name) + " needs a whole number, got \"" + *value + "\"");
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> Args::positional() {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (used_[i] || words_[i].starts_with("--")) continue;
    used_[i] = true;
    return words_[i];
  }
  return std::nullopt;
}

void Args::usageError(std::string message) { errors_.push_back(std::move(message)); }

bool Args::finish() {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (!used_[i]) errors_.push_back("unexpected argument \"" + words_[i] + "\"");
  }
  for (const std::string& e : errors_) usageFailure(command_, e);
  return errors_.empty();
}

const char* statusName(HalvikDaqStatus status) {
  // No default: a status added to the header without a name here fails the build (-Wswitch).
  switch (status) {
    case HALVIK_DAQ_OK: return "HALVIK_DAQ_OK";
    case HALVIK_DAQ_ERROR_INVALID_ARGUMENT: return "HALVIK_DAQ_ERROR_INVALID_ARGUMENT";
    case HALVIK_DAQ_ERROR_NOT_FOUND: return "HALVIK_DAQ_ERROR_NOT_FOUND";
    case HALVIK_DAQ_ERROR_IO: return "HALVIK_DAQ_ERROR_IO";
    case HALVIK_DAQ_ERROR_TIMEOUT: return "HALVIK_DAQ_ERROR_TIMEOUT";
    case HALVIK_DAQ_ERROR_BUSY: return "HALVIK_DAQ_ERROR_BUSY";
    case HALVIK_DAQ_ERROR_INVALID_STATE: return "HALVIK_DAQ_ERROR_INVALID_STATE";
    case HALVIK_DAQ_ERROR_UNSUPPORTED: return "HALVIK_DAQ_ERROR_UNSUPPORTED";
    case HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL: return "HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL";
    case HALVIK_DAQ_ERROR_UNKNOWN: return "HALVIK_DAQ_ERROR_UNKNOWN";
  }
  return "unknown status";
}

int reportFailure(std::string_view what, HalvikDaqStatus status) {
  // Read the text first: nothing else may call into the library before it is copied.
  const std::string text = halvik_daq_last_error();
  std::fprintf(stderr, "halvik-daq: %.*s failed: %s (%d)%s%s\n", static_cast<int>(what.size()), what.data(),
               statusName(status), static_cast<int>(status), text.empty() ? "" : ": ", text.c_str());
  return kExitFailure;
}

int usageFailure(std::string_view command, std::string_view message) {
  std::fprintf(stderr, "halvik-daq %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(message.size()), message.data());
  return kExitUsage;
}

}  // namespace cli
