#pragma once
// What link import reaches outside itself, in one record the subsystem registers as managed
// state: the resolver behind the public-host rule, the data folder that holds the managed
// downloader, the tool folders, the release host of the managed downloader and the browser
// whose cookies the downloader may read. Tests build their own.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "share/share_hosts.hpp"

namespace quorvane::url_intake {

// A supported site: its domain and the kind its links have.
struct SourceHost {
  std::string domain;
  std::string kind;
};

struct IntakeSetup {
  share::HostResolver resolver = share::system_resolver();
  // Sites accepted beside the built-in ones (tests point links at their own hosts).
  std::vector<SourceHost> extra_hosts;
  std::function<Result<std::filesystem::path>()> app_data_dir;  // unset: the XDG data folder
  std::vector<std::string> tool_folders;                         // empty: the usual install folders
  // Where the managed downloader's release assets live (no trailing slash).
  std::string release_base = "https://github.com";
  std::string release_asset = "yt-dlp_linux";
  // The downloader reads this browser's cookies for YouTube links only when the user chose one.
  std::optional<std::string> cookies_browser;
};

}  // namespace quorvane::url_intake
