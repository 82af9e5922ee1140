#include "hdf5_handles.h"

namespace cli::h5 {

std::string lastErrorText() {
  std::string text;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
        // Downward from the API call: keep the innermost description, which names the cause.
        if (e->desc != nullptr && e->desc[0] != '\0') *static_cast<std::string*>(out) = e->desc;
        return 0;
      },
      &text);
  return text;
}

void silenceErrorPrinting() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

void fail(const std::string& what) {
  const std::string text = lastErrorText();
  throw Error(text.empty() ? what + " failed" : what + ": " + text);
}

}  // namespace cli::h5
