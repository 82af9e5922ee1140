// RAII for HDF5's identifiers and its errors as exceptions: every hid_t the recorder opens is
// closed on every path, and a failed call throws with the library's own description.
#pragma once

#include <hdf5.h>

#include <stdexcept>
#include <string>

namespace cli::h5 {

// Innermost message of HDF5's error stack for this thread ("" when empty), e.g. "unable to
// truncate a file which is already open".
std::string lastErrorText();

// Turns HDF5's printing of its error stack off for this process: failures are reported once,
// by the exceptions below.
void silenceErrorPrinting();

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws Error("<what>: <HDF5 text>") when the call failed (a negative result).
[[noreturn]] void fail(const std::string& what);
inline hid_t check(hid_t id, const std::string& what) {
  if (id < 0) fail(what);
  return id;
}
inline void checkStatus(herr_t status, const std::string& what) {
  if (status < 0) fail(what);
}

// One identifier with the function that closes it.
class Handle {
 public:
  using Closer = herr_t (*)(hid_t);
  Handle() = default;
  // Takes `id` (checked: throws on a failed open/create) and closes it with `close`.
  Handle(hid_t id, Closer close, const std::string& what) : id_(check(id, what)), close_(close) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = H5I_INVALID_HID; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = other.id_;
      close_ = other.close_;
      other.id_ = H5I_INVALID_HID;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }
  // Closes now, reporting a failure (a destructor cannot).
  void close(const std::string& what) {
    const hid_t id = id_;
    id_ = H5I_INVALID_HID;
    if (id >= 0) checkStatus(close_(id), what);
  }

 private:
  void reset() noexcept {
    if (id_ >= 0) close_(id_);
    id_ = H5I_INVALID_HID;
  }

  hid_t id_ = H5I_INVALID_HID;
  Closer close_ = nullptr;
};

inline Handle propertyList(hid_t cls, const std::string& what) { return Handle(H5Pcreate(cls), H5Pclose, what); }
inline Handle dataspace(hid_t id, const std::string& what) { return Handle(id, H5Sclose, what); }
inline Handle datatype(hid_t id, const std::string& what) { return Handle(id, H5Tclose, what); }

}  // namespace cli::h5
