// The live page's files (HTML, script, style, the charting library and its licence), built into
// the program from web/ so that the page works offline and needs nothing installed beside it.
#pragma once

#include <span>
#include <string_view>

namespace cli {

struct WebAsset {
  std::string_view path;  // "/", "/app.js" ...
  std::string_view contentType;
  std::string_view body;
};

std::span<const WebAsset> webAssets();
const WebAsset* findWebAsset(std::string_view path);

}  // namespace cli
