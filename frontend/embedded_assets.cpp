#include "frontend/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "runtime/log.hpp"

namespace quorvane {

std::span<const EmbeddedAsset> embedded_assets() {
  return {embedded_assets_detail::table, embedded_assets_detail::table_size};
}

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  const auto assets = embedded_assets();
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const EmbeddedAsset& asset, std::string_view p) { return asset.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::string decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli_size, asset.brotli_data, &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    logging::log(logging::Area::App, "embedded asset {} is corrupt", asset.path);
    return {};
  }
  return out;
}

}  // namespace quorvane
