#pragma once
// What the share commands reply about one share (ShareInfo), and the extension a share is
// published under.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/share_rows.hpp"

namespace quorvane::share {

struct ShareInfo {
  std::string id;
  std::string state;                   // r2_state after the operation
  std::optional<std::string> url;      // public URL of the media object
  std::optional<std::string> pageUrl;  // viewer page link
  std::optional<std::string> expiresAt;
  // An expired share whose objects are still public: why they could not be taken down yet.
  std::optional<std::string> takedownError;
  bool operator==(const ShareInfo&) const = default;
};

// What an expired share that still holds its key says when no failure was noted yet.
inline constexpr std::string_view kNotTakenDownYet = "not taken down yet";

// The take-down failure a row shows: only an expired share that still holds its key has one.
std::optional<std::string> takedown_error_of(const core::ShareRow& row);

// {"id", "state", "url", "pageUrl", "expiresAt"} in that order, absent values as null; then
// "takedownError" only for an expired share that is still public.
nlohmann::ordered_json share_info_json(const ShareInfo& info);

// The extension of the stored key when the row has one with a plain extension, else the one the
// file is shared under (share_file_extension): a share started again keeps the extension it was
// first published under, and a key an older version made unusable is not carried on.
std::string share_extension(const std::optional<std::string>& r2_key, std::string_view rel_path,
                            std::string_view mime_type);

// The reply for a row: both links when the row has a key and the public base is set.
ShareInfo share_info_for(const core::ShareRow& row, std::string_view public_base_url);

}  // namespace quorvane::share
