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
  bool operator==(const ShareInfo&) const = default;
};

// {"id", "state", "url", "pageUrl", "expiresAt"} in that order; absent values as null.
nlohmann::ordered_json share_info_json(const ShareInfo& info);

// The extension of the stored key when the row has one with a plain extension, else the one the
// file is shared under (share_file_extension): a share started again keeps the extension it was
// first published under, and a key an older version made unusable is not carried on.
std::string share_extension(const std::optional<std::string>& r2_key, std::string_view rel_path,
                            std::string_view mime_type);

// The reply for a row: both links when the row has a key and the public base is set.
ShareInfo share_info_for(const core::ShareRow& row, std::string_view public_base_url);

}  // namespace quorvane::share
