#include "share/share_objects.hpp"

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace quorvane::share {
namespace {

std::string_view without_scheme(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return url;
}

}  // namespace

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view final_path_component(std::string_view path) {
  std::string_view name = strip_trailing_slashes(path);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  return name;
}

std::string lowercase_extension(std::string_view path) {
  std::string_view name = final_path_component(path);
  if (name == "..") return "";
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return "";
  return ascii_lower(extension);
}

std::string share_object_key(std::string_view sha256, std::string_view extension) {
  if (extension.empty()) return std::string(sha256);
  return fmt::format("{}.{}", sha256, extension);
}

std::string poster_object_key(std::string_view sha256) { return fmt::format("{}.thumb.jpg", sha256); }
std::string devtools_object_key(std::string_view sha256) { return fmt::format("{}.devtools.jsonl", sha256); }
std::string manifest_object_key(std::string_view sha256) { return fmt::format("{}.manifest.json", sha256); }
std::string legacy_page_object_key(std::string_view sha256) { return fmt::format("{}.html", sha256); }

std::string public_object_url(std::string_view public_base_url, std::string_view key) {
  return fmt::format("{}/{}", strip_trailing_slashes(public_base_url), key);
}

std::string share_page_url(std::string_view public_base_url, std::string_view sha256, std::string_view extension) {
  std::string_view base = without_scheme(strip_trailing_slashes(trim_ascii(public_base_url)));
  std::string_view origin = strip_trailing_slashes(trim_ascii(kShareViewerOrigin));
  return fmt::format("{}/?b={}&c={}&e={}", origin, base, sha256, extension);
}

}  // namespace quorvane::share
