// What every exported function shares: the per-thread last error, the mapping of core
// exceptions to status codes, and the common entry sequence (clear the last error, check the
// handle, check required outputs, run the body with no exception crossing the C boundary).
//
// Use:
//
//   HalvikDaqStatus halvik_daq_get_info(HalvikDaqHandle handle, HalvikDaqDeviceInfo* out_info) {
//     return halvik::capi::sessionEntry(handle, {{out_info, "out_info"}},
//                                       [&](HalvikDaqSession& s) -> HalvikDaqStatus {
//       std::lock_guard control(s.controlMutex);
//       ...
//       return HALVIK_DAQ_OK;
//     });
//   }
//
//   - sessionEntry(handle, [required outputs,] body [, unknownText]): clears the last error;
//     a null handle or one whose session has no source gives -1 "Invalid or null
//     HalvikDaqHandle"; each listed null output gives -1 "<name> must not be NULL", in list
//     order; then body(session) runs. A std::exception from the body is translated
//     (translateException); any other exception gives -10 with unknownText.
//   - libraryEntry([required outputs,] body [, unknownText]): the same for functions without a
//     handle (discovery, opening, the library frame); body takes no argument.
//   - Checks that depend on other arguments (for example "out_samples must not be NULL when
//     max_samples > 0") go in the body: return setError(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, ...).
//   - Open functions pass their fixed text for non-standard exceptions as unknownText.
//   - Locks taken in the body are scoped, so they are released before the status is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "halvik_daq.h"

namespace halvik::capi {

inline constexpr const char* kInvalidHandleMessage = "Invalid or null HalvikDaqHandle";
// Text for an exception of a non-standard type where the entry point names no text of its own.
inline constexpr const char* kUnknownErrorMessage = "Unknown internal error";

// ---- Per-thread last error ----------------------------------------------------------------

// Empties the calling thread's last error.
void clearLastError() noexcept;
// The calling thread's last error, never null; valid until this thread's next library call.
const char* lastErrorText() noexcept;
// Stores `message` as the calling thread's last error and returns `status`, so a caller can
// write `return setError(status, text);`.
HalvikDaqStatus setError(HalvikDaqStatus status, std::string message) noexcept;
// Same for a constant text; never throws, even when the text cannot be stored.
HalvikDaqStatus setError(HalvikDaqStatus status, const char* message) noexcept;

// ---- Exceptions ---------------------------------------------------------------------------

// Status for a core exception: invalid_argument -1, other logic_error -6, then by words of
// the text (time-out before busy), else -3.
HalvikDaqStatus classifyException(const std::exception& e) noexcept;
// classifyException, with the exception's text stored unchanged as the last error.
HalvikDaqStatus translateException(const std::exception& e) noexcept;

// ---- Argument checks ----------------------------------------------------------------------

struct Required {
  const void* pointer;
  const char* name;  // parameter name as the caller sees it, e.g. "out_count"
};

// OK when every pointer is set; else -1 "<name> must not be NULL" for the first null one.
HalvikDaqStatus checkRequired(std::initializer_list<Required> required) noexcept;

// Runs `body` (returning HalvikDaqStatus) so that nothing thrown leaves it.
template <class Body>
HalvikDaqStatus guarded(Body&& body, const char* unknownText = kUnknownErrorMessage) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return translateException(e);
  } catch (...) {
    return setError(HALVIK_DAQ_ERROR_UNKNOWN, unknownText);
  }
}

template <class Body>
HalvikDaqStatus libraryEntry(std::initializer_list<Required> required, Body&& body,
                             const char* unknownText = kUnknownErrorMessage) noexcept {
  clearLastError();
  if (const HalvikDaqStatus st = checkRequired(required); st != HALVIK_DAQ_OK) return st;
  return guarded(body, unknownText);
}

template <class Body>
HalvikDaqStatus libraryEntry(Body&& body, const char* unknownText = kUnknownErrorMessage) noexcept {
  return libraryEntry({}, body, unknownText);
}

// A handle is usable when it is not null and its session holds a data source.
template <class Session>
bool usableHandle(const Session* session) noexcept {
  return session != nullptr && session->hasSource();
}

template <class Session, class Body>
HalvikDaqStatus sessionEntry(Session* handle, std::initializer_list<Required> required, Body&& body,
                             const char* unknownText = kUnknownErrorMessage) noexcept {
  clearLastError();
  if (!usableHandle(handle)) return setError(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, kInvalidHandleMessage);
  if (const HalvikDaqStatus st = checkRequired(required); st != HALVIK_DAQ_OK) return st;
  return guarded([&]() -> HalvikDaqStatus { return body(*handle); }, unknownText);
}

template <class Session, class Body>
HalvikDaqStatus sessionEntry(Session* handle, Body&& body,
                             const char* unknownText = kUnknownErrorMessage) noexcept {
  return sessionEntry(handle, {}, body, unknownText);
}

// ---- Output helpers -----------------------------------------------------------------------

// Longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence, so a truncated text stays valid UTF-8.
std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes) noexcept;

// Writes `text` into a fixed caller field: at most N - 1 bytes, NUL-terminated, the rest of
// the field zero.
template <std::size_t N>
void copyTextField(char (&field)[N], std::string_view text) noexcept {
  static_assert(N > 0);
  const std::size_t n = utf8PrefixLength(text, N - 1);
  std::memset(field, 0, N);
  if (n > 0) std::memcpy(field, text.data(), n);
}

// The counted-array protocol of the rate queries: *out_count = values.size(); a null array or
// zero capacity is a size query (OK); otherwise the first min(capacity, size) values are
// written, and a capacity below the size gives -9 with `tooSmallMessage` after the partial
// copy. `out_count` must not be null (checked by the caller).
HalvikDaqStatus copyCountedArray(std::span<const double> values, double* out, std::uint32_t capacity,
                                 std::uint32_t* out_count, const char* tooSmallMessage) noexcept;

}  // namespace halvik::capi
