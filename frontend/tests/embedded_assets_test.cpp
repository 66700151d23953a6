// The executable's asset table holds the built page and everything it loads.
#include "frontend/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace quorvane {
namespace {

std::string page() {
  const EmbeddedAsset* index = find_embedded_asset("/index.html");
  return index ? decompress_asset(*index) : std::string{};
}

// The paths the page loads: its module script and its style sheet.
std::vector<std::string> referenced(const std::string& html, const std::string& attribute) {
  std::vector<std::string> paths;
  const std::regex pattern(attribute + "=\"(/assets/[^\"]+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), pattern), end; it != end; ++it) {
    paths.push_back((*it)[1].str());
  }
  return paths;
}

TEST(EmbeddedAssets, IndexPageIsTheOnePageWithItsRoot) {
  const EmbeddedAsset* index = find_embedded_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime_type, "text/html");
  const std::string html = page();
  EXPECT_EQ(html.size(), index->size);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>quorvane</title>"), std::string::npos);
  EXPECT_LT(index->brotli_size, index->size);
}

TEST(EmbeddedAssets, EveryFileThePageLoadsIsEmbedded) {
  const std::string html = page();
  const auto scripts = referenced(html, "src");
  const auto sheets = referenced(html, "href");
  ASSERT_EQ(scripts.size(), 1u) << html;
  ASSERT_EQ(sheets.size(), 1u) << html;

  const EmbeddedAsset* script = find_embedded_asset(scripts[0]);
  ASSERT_NE(script, nullptr) << scripts[0];
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_EQ(decompress_asset(*script).size(), script->size);
  EXPECT_GT(script->size, 0u);

  const EmbeddedAsset* sheet = find_embedded_asset(sheets[0]);
  ASSERT_NE(sheet, nullptr) << sheets[0];
  EXPECT_EQ(sheet->mime_type, "text/css");
  EXPECT_NE(decompress_asset(*sheet).find(".qo-"), std::string::npos);
}

TEST(EmbeddedAssets, TableIsSortedAndEveryEntryDecompressesToItsSize) {
  const auto assets = embedded_assets();
  ASSERT_GE(assets.size(), 3u);
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));
  for (const EmbeddedAsset& asset : assets) {
    EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
    EXPECT_EQ(decompress_asset(asset).size(), asset.size) << asset.path;
    EXPECT_EQ(find_embedded_asset(asset.path), &asset) << asset.path;
  }
}

TEST(EmbeddedAssets, LookupMatchesWholePathsExactly) {
  for (const char* path : {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.html", "/index.html?x=1",
                           "/assets", "/assets/", "/zzz"}) {
    EXPECT_EQ(find_embedded_asset(path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, CorruptDataDecompressesToNothing) {
  const EmbeddedAsset* index = find_embedded_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EmbeddedAsset truncated = *index;
  truncated.brotli_size /= 2;
  EXPECT_EQ(decompress_asset(truncated), "");
  EmbeddedAsset wrong_size = *index;
  wrong_size.size -= 1;
  EXPECT_EQ(decompress_asset(wrong_size), "");
}

}  // namespace
}  // namespace quorvane
