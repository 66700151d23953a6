#pragma once
// The front end's built files, compiled into the executable Brotli-compressed.
// The shell's asset scheme and the headless test bridge serve pages from here.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

struct EmbeddedAsset {
  std::string_view path;       // absolute within the page: "/index.html", "/assets/index-3f9a.js"
  std::string_view mime_type;  // without parameters: "text/html", "font/woff2"
  const unsigned char* brotli_data;
  std::size_t brotli_size;
  std::size_t size;  // once decompressed
};

// Every asset, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// Exact, case-sensitive match of the whole path (no query, no fragment); null when absent.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The file's bytes. The table is produced by the build, so a failure here means a
// broken build; it is logged and yields an empty string.
std::string decompress_asset(const EmbeddedAsset& asset);

namespace embedded_assets_detail {
// Defined in the source that tools/embed_assets generates.
extern const EmbeddedAsset table[];
extern const std::size_t table_size;
}  // namespace embedded_assets_detail

}  // namespace quorvane
