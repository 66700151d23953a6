#include "share/share_state.hpp"

#include "runtime/text.hpp"
#include "share/share_objects.hpp"

namespace quorvane::share {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json share_info_json(const ShareInfo& info) {
  nlohmann::ordered_json out;
  out["id"] = info.id;
  out["state"] = info.state;
  out["url"] = optional_text(info.url);
  out["pageUrl"] = optional_text(info.pageUrl);
  out["expiresAt"] = optional_text(info.expiresAt);
  if (info.takedownError) out["takedownError"] = *info.takedownError;
  return out;
}

std::optional<std::string> takedown_error_of(const core::ShareRow& row) {
  if (row.r2_state != core::share_state::kExpired || !row.r2_key) return std::nullopt;
  return row.share_takedown_error.value_or(std::string(kNotTakenDownYet));
}

std::string share_extension(const std::optional<std::string>& r2_key, std::string_view rel_path,
                            std::string_view mime_type) {
  if (r2_key) {
    std::string from_key = lowercase_extension(*r2_key);
    if (plain_extension(from_key)) return from_key;
  }
  return share_file_extension(rel_path, mime_type);
}

ShareInfo share_info_for(const core::ShareRow& row, std::string_view public_base_url) {
  ShareInfo info{row.id, row.r2_state, std::nullopt, std::nullopt, row.share_expires_at, takedown_error_of(row)};
  if (row.r2_key && !trim_ascii(public_base_url).empty()) {
    info.url = public_object_url(public_base_url, *row.r2_key);
    info.pageUrl = share_page_url(public_base_url, row.sha256, share_extension(row.r2_key, row.rel_path, row.mime));
  }
  return info;
}

}  // namespace quorvane::share
