#include "devtools/log_reader.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/devtools_captures.hpp"
#include "core/library_listing.hpp"
#include "core/library_path.hpp"
#include "runtime/text.hpp"

namespace quorvane::devtools {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kBaseNameChars = 80;

std::optional<std::string> read_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

const Json* member(const Json& entry, std::string_view key) {
  auto found = entry.find(key);
  return found == entry.end() ? nullptr : &*found;
}

bool string_equals(const Json& entry, std::string_view key, const std::string& wanted) {
  const Json* value = member(entry, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == wanted;
}

std::optional<std::int64_t> signed_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> offset_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* value = member(entry, "offsetMs");
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

bool contains_ci(std::string_view text, std::string_view wanted) {
  return ascii_lower(text).find(ascii_lower(wanted)) != std::string::npos;
}

bool content_type_matches(const Json& entry, const std::string& wanted) {
  const Json* headers = member(entry, "responseHeaders");
  if (!headers || !headers->is_object()) return false;
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = headers->begin(); it != headers->end(); ++it) members.emplace_back(it.key(), &*it);
  std::ranges::sort(members, {}, &std::pair<std::string, const Json*>::first);
  for (const auto& [name, value] : members) {
    if (equals_ascii_ci(name, "content-type") && value->is_string()) {
      return contains_ci(value->get_ref<const std::string&>(), wanted);
    }
  }
  return false;
}

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string_view url_host_part(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
  } else if (url.starts_with("//")) {
    rest = url.substr(2);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

bool entry_matches(const Json& entry, const LogFilter& filter) {
  if (!entry.is_object()) return false;
  if (filter.kind && !string_equals(entry, "kind", *filter.kind)) return false;
  if (filter.level && !string_equals(entry, "level", *filter.level)) return false;
  if (filter.statusMin || filter.statusMax) {
    const auto status = signed_integer(member(entry, "status"));
    if (!status) return false;
    if (filter.statusMin && *status < *filter.statusMin) return false;
    if (filter.statusMax && *status > *filter.statusMax) return false;
  }
  if (filter.host) {
    const Json* url = member(entry, "url");
    if (!url || !url->is_string()) return false;
    const std::string_view host = url_host_part(url->get_ref<const std::string&>());
    if (host.empty() || !contains_ci(host, *filter.host)) return false;
  }
  if (filter.contentType && !content_type_matches(entry, *filter.contentType)) return false;
  if (filter.offsetMinMs || filter.offsetMaxMs) {
    const auto offset = offset_of(entry);
    if (!offset) return false;
    if (filter.offsetMinMs && *offset < *filter.offsetMinMs) return false;
    if (filter.offsetMaxMs && *offset > *filter.offsetMaxMs) return false;
  }
  return true;
}

Result<std::optional<Json>> filter_devtools_log(core::Store& store, std::string_view media_id,
                                                const LogFilter& filter) {
  auto capture = core::get_devtools_capture(store, media_id);
  if (!capture) return fail(capture.error().text());
  if (!*capture) return std::optional<Json>{};
  const auto& row = **capture;

  Json counts = nullptr;
  if (row.counts_json) {
    auto parsed = Json::parse(*row.counts_json, nullptr, false);
    if (!parsed.is_discarded()) counts = std::move(parsed);
  }
  Json entries = Json::array();
  Json truncations = Json::array();
  std::vector<Json> kept;
  auto path = core::library_file_path(store.media_root(), row.rel_path);
  if (auto text = path ? read_utf8(*path) : std::nullopt) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      auto value = Json::parse(line, nullptr, false);
      if (value.is_discarded()) continue;
      if (value.is_object() && string_equals(value, "kind", "marker")) {
        truncations.push_back(std::move(value));
      } else if (entry_matches(value, filter)) {
        kept.push_back(std::move(value));
      }
    }
  }
  std::ranges::stable_sort(kept, {}, [](const Json& entry) { return offset_of(entry).value_or(0); });
  if (filter.limit && kept.size() > *filter.limit) kept.resize(*filter.limit);
  for (auto& entry : kept) entries.push_back(std::move(entry));

  Json result;
  result["entries"] = std::move(entries);
  result["truncations"] = std::move(truncations);
  result["counts"] = std::move(counts);
  result["windowTitle"] = nullable(row.window_title);
  result["browserBundleId"] = nullable(row.browser_bundle_id);
  return std::optional<Json>(std::move(result));
}

std::string export_base_name(std::string_view title) {
  std::string name;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < title.size() && characters < kBaseNameChars; ++characters) {
    const auto lead = static_cast<unsigned char>(title[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character = title.substr(i, length);
    i += length;
    std::uint32_t code = lead;
    if (length == 2 && character.size() == 2) code = ((lead & 0x1Fu) << 6) | (character[1] & 0x3Fu);
    const bool replaced = character == "/" || character == ":" || character == "\\" || code < 0x20 ||
                          (code >= 0x7F && code <= 0x9F);
    if (replaced) {
      name.push_back('_');
    } else {
      name.append(character);
    }
  }
  std::string trimmed(trim_ascii(name));
  return trimmed.empty() ? "devtools" : trimmed;
}

Result<fs::path> export_devtools_log(core::Store& store, std::string_view media_id,
                                     const std::optional<fs::path>& downloads) {
  auto capture = core::get_devtools_capture(store, media_id);
  if (!capture) return fail(capture.error().text());
  if (!*capture) return fail("this recording has no DevTools capture to export");
  auto source = core::library_file_path(store.media_root(), (*capture)->rel_path);
  std::error_code error;
  if (!source || !fs::exists(*source, error)) return fail("the DevTools log file is missing");
  auto item = core::get_media_item(store, media_id);
  if (!item) return fail(item.error().text());
  const std::string base = export_base_name(*item && (*item)->title ? *(*item)->title : std::string());

  if (!downloads) return fail("no Downloads folder: the download folder is not known (set HOME or XDG_DOWNLOAD_DIR)");
  fs::create_directories(*downloads, error);
  for (std::uint64_t n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.devtools.jsonl", base) : fmt::format("{} ({}).devtools.jsonl", base, n);
    const fs::path target = fs::absolute(*downloads / name, error);
    if (fs::exists(target, error)) continue;
    // Never replaces: a file that appeared meanwhile only moves the copy to the next name.
    if (fs::copy_file(*source, target, fs::copy_options::none, error)) return target;
    if (error == std::errc::file_exists) continue;
    return fail(fmt::format("export copy failed: {}", error.message()));
  }
}

}  // namespace quorvane::devtools
