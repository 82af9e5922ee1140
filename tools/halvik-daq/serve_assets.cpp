#include "serve_assets.h"

namespace cli {
namespace {

// kWebAssets, made from web/ by embed_web_assets.cmake.
#include "serve_assets.inc"

}  // namespace

std::span<const WebAsset> webAssets() { return kWebAssets; }

const WebAsset* findWebAsset(std::string_view path) {
  for (const WebAsset& a : kWebAssets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace cli
