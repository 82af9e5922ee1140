#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "capi/entry.h"

namespace halvik::capi {
namespace {

// One text per calling thread, created on first use and freed when the thread ends.
std::string& lastError() noexcept {
  thread_local std::string text;
  return text;
}

struct WordRule {
  std::string_view word;
  HalvikDaqStatus status;
};

// First match wins: a message naming both a time-out and a busy port is a time-out.
constexpr WordRule kMessageRules[] = {
    {"超时", HALVIK_DAQ_ERROR_TIMEOUT}, {"timeout", HALVIK_DAQ_ERROR_TIMEOUT},
    {"Timeout", HALVIK_DAQ_ERROR_TIMEOUT}, {"占用", HALVIK_DAQ_ERROR_BUSY},
    {"busy", HALVIK_DAQ_ERROR_BUSY},       {"Busy", HALVIK_DAQ_ERROR_BUSY},
};

}  // namespace

void clearLastError() noexcept { lastError().clear(); }

const char* lastErrorText() noexcept { return lastError().c_str(); }

HalvikDaqStatus setError(HalvikDaqStatus status, std::string message) noexcept {
  lastError() = std::move(message);
  return status;
}

HalvikDaqStatus setError(HalvikDaqStatus status, const char* message) noexcept {
  try {
    lastError().assign(message != nullptr ? message : "");
  } catch (...) {
    lastError().clear();
  }
  return status;
}

HalvikDaqStatus classifyException(const std::exception& e) noexcept {
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return HALVIK_DAQ_ERROR_INVALID_ARGUMENT;
  if (dynamic_cast<const std::logic_error*>(&e) != nullptr) return HALVIK_DAQ_ERROR_INVALID_STATE;
  const char* what = e.what();
  const std::string_view text = what != nullptr ? std::string_view(what) : std::string_view();
  for (const WordRule& rule : kMessageRules) {
    if (text.find(rule.word) != std::string_view::npos) return rule.status;
  }
  return HALVIK_DAQ_ERROR_IO;
}

HalvikDaqStatus translateException(const std::exception& e) noexcept {
  const HalvikDaqStatus status = classifyException(e);
  // Out of memory for the text still reports the status, with an empty text.
  return setError(status, e.what());
}

HalvikDaqStatus checkRequired(std::initializer_list<Required> required) noexcept {
  for (const Required& r : required) {
    if (r.pointer == nullptr) {
      try {
        return setError(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, std::string(r.name) + " must not be NULL");
      } catch (...) {
        return HALVIK_DAQ_ERROR_INVALID_ARGUMENT;
      }
    }
  }
  return HALVIK_DAQ_OK;
}

std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes) noexcept {
  if (text.size() <= maxBytes) return text.size();
  std::size_t n = maxBytes;
  // Back off over continuation bytes (10xxxxxx) to the start of the character that was cut.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
  return n;
}

HalvikDaqStatus copyCountedArray(std::span<const double> values, double* out, std::uint32_t capacity,
                                 std::uint32_t* out_count, const char* tooSmallMessage) noexcept {
  *out_count = static_cast<std::uint32_t>(values.size());
  if (out == nullptr || capacity == 0) return HALVIK_DAQ_OK;
  const std::size_t n = capacity < values.size() ? capacity : values.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = values[i];
  if (n < values.size()) return setError(HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL, tooSmallMessage);
  return HALVIK_DAQ_OK;
}

}  // namespace halvik::capi
