/*
 * Parses the compiled-in catalogue on first use and derives the name list from it. Both results
 * sit in function-local statics, so concurrent first calls initialise them once, and a parse that
 * throws is tried again on the next call.
 */
#include "mcp/tool_catalogue.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::mcp {

// The text of tool_catalogue.json, generated into the build folder.
extern const std::string_view kToolCatalogueText;

namespace {

nlohmann::json parse_catalogue() {
  auto catalogue = nlohmann::json::parse(kToolCatalogueText);
  if (!catalogue.is_array()) throw std::logic_error("tool_catalogue.json must hold an array");
  return catalogue;
}

std::vector<std::string_view> names_of(const nlohmann::json& catalogue) {
  std::vector<std::string_view> names;
  // The views point into the catalogue's own strings, so it must outlive them and stay unchanged;
  // a temporary array would leave them dangling.
  for (const auto& entry : catalogue) names.push_back(entry.at("name").get_ref<const std::string&>());
  return names;
}

}  // namespace

const nlohmann::json& mcp_tool_list() {
  static const nlohmann::json catalogue = parse_catalogue();
  return catalogue;
}

std::span<const std::string_view> mcp_tool_names() {
  static const std::vector<std::string_view> names = names_of(mcp_tool_list());
  return names;
}

}  // namespace quorvane::mcp
