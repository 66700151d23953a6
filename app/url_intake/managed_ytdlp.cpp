#include "url_intake/managed_ytdlp.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/uuid.hpp"
#include "runtime/file_fetch.hpp"
#include "runtime/http_client.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/text.hpp"
#include "url_intake/ytdlp_runner.hpp"

namespace quorvane::url_intake {

namespace fs = std::filesystem;
using logging::Area;

namespace {

constexpr std::size_t kChecksumListCap = 1u << 20;
constexpr std::uint64_t kExecutableCap = 512ull << 20;

std::string release_url(const IntakeSetup& setup, std::string_view asset) {
  return setup.release_base + "/yt-dlp/yt-dlp/releases/latest/download/" + std::string(asset);
}

Result<std::string> fetch_checksum_list(const IntakeSetup& setup) {
  HttpRequest request{.url = release_url(setup, "SHA2-256SUMS"),
                      .low_speed_bytes = 1,
                      .low_speed_time = std::chrono::seconds(60),
                      .follow_redirects = true,
                      .redirect_https_only = true};
  std::string body;
  bool too_large = false;
  HttpSendOptions options;
  options.on_body = [&](int, std::string_view chunk) -> Status {
    if (body.size() + chunk.size() > kChecksumListCap) {
      too_large = true;
      return fail("the checksum list is larger than 1 MiB");
    }
    body.append(chunk);
    return {};
  };
  auto response = send(request, options);
  if (!response) {
    if (too_large) return fail("yt-dlp checksum body failed: the checksum list is larger than 1 MiB");
    return fail("yt-dlp checksum fetch failed: " + response.error());
  }
  if (response->status < 200 || response->status > 299) {
    return fail("yt-dlp checksum HTTP " + std::to_string(response->status));
  }
  if (!is_valid_utf8(body)) return fail("yt-dlp checksum body failed: stream did not contain valid UTF-8");
  return body;
}

// The lower-cased digest on the first line "<digest>  <asset>" naming the asset.
std::optional<std::string> expected_digest(std::string_view list, std::string_view asset) {
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos) continue;
    if (trim_ascii(line.substr(gap + 2)) == asset) return ascii_lower(trim_ascii(line.substr(0, gap)));
  }
  return std::nullopt;
}

void refresh_in_background(const IntakeSetup& setup, TaskRuntime& runtime, const fs::path& executable) {
  runtime.spawn_blocking([setup, executable] {
    if (auto installed = install_managed_ytdlp(setup, executable); !installed) {
      logging::log(Area::UrlIntake, "background yt-dlp refresh failed: {}", installed.error());
    }
  });
}

}  // namespace

bool managed_copy_stale(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now) {
  return now - modified > kManagedCopyMaxAge;
}

Status install_managed_ytdlp(const IntakeSetup& setup, const fs::path& executable) {
  fs::path tmp = executable;
  tmp += ".tmp-" + core::new_uuid_v4();
  struct RemoveTmp {
    const fs::path& path;
    bool keep = false;
    ~RemoveTmp() {
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } cleanup{tmp};

  auto list = fetch_checksum_list(setup);
  if (!list) return fail(list.error());
  auto expected = expected_digest(*list, setup.release_asset);
  if (!expected) return fail("yt-dlp checksum manifest has no " + setup.release_asset + " entry");

  FetchRequest request{.url = release_url(setup, setup.release_asset),
                       .tmp = tmp,
                       .texts = {.request = "yt-dlp download request failed",
                                 .http = "yt-dlp download HTTP",
                                 .create = "create yt-dlp tmp",
                                 .body = "yt-dlp download body failed",
                                 .write = "write yt-dlp tmp"},
                       .size_cap = kExecutableCap};
  auto fetched = fetch_to_file(request);
  if (!fetched) return fail(fetched.error().text);
  if (fetched->sha256 != *expected) {
    return fail("yt-dlp checksum mismatch: got " + fetched->sha256 + ", expected " + *expected);
  }
  if (::chmod(tmp.c_str(), 0755) != 0) return fail("chmod yt-dlp: " + os_error_text(errno));
  std::error_code ec;
  fs::rename(tmp, executable, ec);
  if (ec) return fail("install yt-dlp: " + os_error_text(ec.value()));
  cleanup.keep = true;
  logging::log(Area::UrlIntake, "app-managed yt-dlp updated -> {}", executable.string());
  return {};
}

void ensure_managed_ytdlp(const IntakeSetup& setup, TaskRuntime& runtime, std::chrono::system_clock::time_point now) {
  auto executable = managed_tools_dir(setup);
  if (!executable) return;
  struct stat info{};
  if (::stat(executable->c_str(), &info) != 0) {
    if (errno != ENOENT) return;  // something is there that cannot be looked at: leave it
    if (auto installed = install_managed_ytdlp(setup, *executable); !installed) {
      logging::log(Area::UrlIntake, "managed yt-dlp download failed (using system yt-dlp): {}", installed.error());
    }
    return;
  }
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (managed_copy_stale(modified, now)) refresh_in_background(setup, runtime, *executable);
}

}  // namespace quorvane::url_intake
