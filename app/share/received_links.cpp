#include "share/received_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/received_shares.hpp"
#include "core/transcripts.hpp"
#include "core/utf8_text.hpp"
#include "library/thumbnails.hpp"
#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "runtime/media_file_checks.hpp"
#include "runtime/os_error.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"
#include "share/share_manifest.hpp"
#include "share/share_objects.hpp"
#include "share/share_transport.hpp"

namespace quorvane::share {

namespace fs = std::filesystem;

namespace {

std::unexpected<core::CoreError> transport_fail(std::string text) { return core::core_fail(transport_error(std::move(text))); }
std::unexpected<core::CoreError> not_found_fail(std::string text) {
  return core::core_fail(core::CoreError::not_found(std::move(text)));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool same_hash(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool gone(int status) { return status == 403 || status == 404 || status == 410; }
bool redirect(int status) { return status >= 300 && status < 400; }

constexpr std::string_view kRedirected = "share link redirected \u2014 a content-addressed share URL must resolve directly";

std::string status_text(int status) { return fmt::format("HTTP status {}", status); }

HttpRequest link_request(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.follow_redirects = false;
  return request;
}

}  // namespace

core::CoreResult<ReceivedShareLink> parse_received_share_link(std::string_view text) {
  std::string_view link = core::trim_unicode_whitespace(text);
  constexpr std::string_view kHttps = "https://";
  if (!link.starts_with(kHttps)) return transport_fail("a share link must start with https://");
  auto slash = link.rfind('/');
  if (slash < kHttps.size() || slash + 1 == link.size()) return transport_fail("not a share link \u2014 no object key in the URL");
  std::string_view key = link.substr(slash + 1);
  if (key.ends_with(".manifest.json")) return transport_fail("that is the manifest URL \u2014 paste the share link itself");
  if (key.ends_with(".html")) {
    return transport_fail(
        "that's a viewer-page link (for opening in a browser). To import into your library, use the direct file link "
        "shown under 'direct file link' in the sharer's app");
  }
  auto dot = key.find('.');
  std::string_view hash = key.substr(0, dot);
  if (hash.size() != 64 || !std::all_of(hash.begin(), hash.end(), is_hex)) {
    return transport_fail("not a share link \u2014 the object key is not a sha256 content address");
  }
  ReceivedShareLink out;
  out.url = std::string(link);
  out.sha256 = ascii_lower(hash);
  out.extension = dot == std::string_view::npos ? std::string() : ascii_lower(key.substr(dot + 1));
  out.manifest_url = std::string(link.substr(0, slash)) + "/" + out.sha256 + ".manifest.json";
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> convert_manifest_segments(const nlohmann::json& segments) {
  if (!segments.is_array() || segments.empty()) return {std::nullopt, std::nullopt};
  nlohmann::json out = segments;
  std::vector<std::string> distinct;
  std::map<std::int64_t, std::string> names;
  auto generic = [](std::string_view name) {
    constexpr std::string_view kPrefix = "Speaker ";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
    return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (auto& segment : out) {
    if (!segment.is_object()) continue;
    auto speaker = segment.find("speaker");
    if (speaker == segment.end() || !speaker->is_string()) continue;
    std::string name(core::trim_unicode_whitespace(speaker->get_ref<const std::string&>()));
    if (name.empty()) {
      segment.erase("speaker");
      continue;
    }
    std::string folded = ascii_lower(name);
    auto found = std::find(distinct.begin(), distinct.end(), folded);
    std::int64_t id = found - distinct.begin();
    if (found == distinct.end()) distinct.push_back(folded);
    if (!generic(name) && !names.contains(id)) names[id] = name;
    *speaker = id;
  }
  std::optional<std::string> name_map;
  if (!names.empty()) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [id, name] : names) map[std::to_string(id)] = name;
    name_map = map.dump();
  }
  return {out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), name_map};
}

core::CoreResult<core::MediaItem> add_shared_link(core::Store& store, std::string_view url, const HostResolver& resolver) {
  auto link = parse_received_share_link(url);
  if (!link) return core::core_fail(link.error());
  if (auto checked = resolve_public_share_host(link->manifest_url, resolver); !checked) return core::core_fail(checked.error());

  HttpRequest request = link_request("GET", link->manifest_url);
  request.total_timeout = std::chrono::seconds(30);
  std::string body;
  bool too_long = false;
  HttpSendOptions options;
  // Only a success body is kept, and never more than the cap.
  options.on_body = [&](int status, std::string_view chunk) -> Status {
    if (status < 200 || status >= 300) return {};
    if (body.size() + chunk.size() > kManifestByteCap) {
      too_long = true;
      return fail("the manifest is over 10 MiB");
    }
    body.append(chunk);
    return {};
  };
  auto response = send(request, options);
  if (!response) {
    if (too_long) return transport_fail("share manifest unreadable: " + response.error());
    return transport_fail("couldn't fetch the share manifest: " + response.error());
  }
  if (gone(response->status)) return not_found_fail("this link is not shared (it may have been revoked)");
  if (response->status >= 400) return transport_fail("couldn't fetch the share manifest: " + status_text(response->status));
  if (redirect(response->status)) return transport_fail(std::string(kRedirected));
  if (!is_valid_utf8(body)) return transport_fail("share manifest unreadable: the body is not UTF-8 text");
  auto manifest = read_share_manifest(body);
  if (!manifest) return transport_fail("share manifest unreadable: " + manifest.error());
  if (!same_hash(manifest->sha256, link->sha256)) {
    return transport_fail("share manifest failed its integrity check \u2014 its sha256 does not match the link");
  }

  core::NewReceivedShare share{link->sha256,        link->extension, link->url, manifest->durationMs,
                               manifest->title,     manifest->sharerName};
  auto entry = core::insert_received_share(store, share);
  if (!entry) return core::core_fail(entry.error());
  if (!entry->created) return std::move(entry->item);

  const std::string& id = entry->item.id;
  if (manifest->transcript && !core::trim_unicode_whitespace(manifest->transcript->text).empty()) {
    auto [segments, speaker_names] = convert_manifest_segments(manifest->transcript->segments);
    core::NewTranscript transcript{id, std::nullopt, manifest->transcript->text, segments, "shared-manifest", std::nullopt};
    if (auto saved = core::save_transcript(store, transcript); !saved) return core::core_fail(saved.error());
    if (speaker_names) {
      auto map = nlohmann::json::parse(*speaker_names, nullptr, false);
      for (const auto& [key, value] : map.items()) {
        if (!value.is_string()) continue;
        std::int64_t speaker = std::stoll(key);  // written above from numbers
        if (auto named = core::set_speaker_name(store, id, speaker, value.get<std::string>()); !named) {
          return core::core_fail(named.error());
        }
      }
    }
  }
  auto item = core::get_media_item(store, id);
  if (!item) return core::core_fail(item.error());
  if (!*item) return not_found_fail(fmt::format("media item {} not found", id));
  return std::move(**item);
}

core::CoreResult<bool> check_shared_alive(core::Store& store, std::string_view id, const HostResolver& resolver) {
  auto link = core::read_shared_from_url(store, id);
  if (!link) return core::core_fail(link.error());
  if (!*link || !**link) return not_found_fail(fmt::format("media item {} is not a shared import", id));
  const std::string& url = ***link;
  if (auto checked = resolve_public_share_host(url, resolver); !checked) return core::core_fail(checked.error());
  HttpRequest request = link_request("HEAD", url);
  request.total_timeout = std::chrono::seconds(15);
  auto response = send(request);
  if (!response) return transport_fail("share liveness check failed: " + response.error());
  if (gone(response->status)) return false;
  if (response->status >= 400) return transport_fail("share liveness check failed: " + status_text(response->status));
  if (redirect(response->status)) return transport_fail(std::string(kRedirected));
  return true;
}

namespace {

struct PartFile {
  fs::path path;
  UniqueFd fd;
  ~PartFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  void keep() { path.clear(); }
};

}  // namespace

core::CoreResult<core::MediaItem> fetch_shared_bytes(core::Store& store, std::string_view id, const HostResolver& resolver) {
  auto row = core::read_shared_bytes_row(store, id);
  if (!row) return core::core_fail(row.error());
  if (!*row) return not_found_fail(fmt::format("media item {} not found", id));
  if (!(*row)->shared_from_url) return not_found_fail(fmt::format("media item {} is not a shared import", id));
  const std::string url = *(*row)->shared_from_url;
  const std::string sha = (*row)->sha256;
  const std::string name = !(*row)->rel_path.empty() ? (*row)->rel_path : share_object_key(sha, lowercase_extension(url));
  // Only a plain name inside the library folder is ever written.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return core::core_fail(core::CoreError::io(fmt::format("{} is not a file name in the library folder", name)));
  }
  const fs::path target = store.media_root() / name;
  auto current = [&]() -> core::CoreResult<core::MediaItem> {
    auto item = core::get_media_item(store, id);
    if (!item) return core::core_fail(item.error());
    if (!*item) return not_found_fail(fmt::format("media item {} not found", id));
    return std::move(**item);
  };
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) return current();
  if (auto checked = resolve_public_share_host(url, resolver); !checked) return core::core_fail(checked.error());

  PartFile part;
  part.path = target;
  part.path += ".part";
  part.fd = UniqueFd(::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!part.fd.open()) {
    part.path.clear();
    return core::core_fail(core::CoreError::io(os_error_text(errno)));
  }
  // A hostile link must not fill the disk or hold the download open forever.
  const std::uint64_t room = free_disk_bytes(store.media_root()).value_or(UINT64_MAX);
  Sha256Stream digest;
  std::uint64_t written = 0;
  std::optional<core::CoreError> write_error;
  HttpRequest request = link_request("GET", url);
  request.connect_timeout = std::chrono::seconds(30);
  request.low_speed_bytes = 1;
  request.low_speed_time = std::chrono::seconds(60);
  HttpSendOptions options;
  options.on_body = [&](int status, std::string_view chunk) -> Status {
    if (status < 200 || status >= 300) return {};
    if (written + chunk.size() > room) return fail("the download is larger than the free space in the library folder");
    std::size_t done = 0;
    while (done < chunk.size()) {
      ssize_t got = ::write(part.fd.get(), chunk.data() + done, chunk.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        write_error = core::CoreError::io(os_error_text(errno));
        return fail("write failed");
      }
      done += static_cast<std::size_t>(got);
    }
    digest.update(chunk);
    written += chunk.size();
    return {};
  };
  auto response = send(request, options);
  if (write_error) return core::core_fail(*write_error);
  if (!response) return transport_fail("share download failed: " + response.error());
  if (gone(response->status)) {
    return not_found_fail("this recording is no longer shared \u2014 its bytes can't be fetched (its details and transcript are kept)");
  }
  if (response->status >= 400) return transport_fail("share download failed: " + status_text(response->status));
  if (redirect(response->status)) return transport_fail(std::string(kRedirected));
  if (::fsync(part.fd.get()) != 0) return core::core_fail(core::CoreError::io(os_error_text(errno)));
  if (!same_hash(lower_hex(digest.finish()), sha)) {
    return transport_fail("downloaded bytes failed the content-address check \u2014 not saved");
  }
  if (::rename(part.path.c_str(), target.c_str()) != 0) return core::core_fail(core::CoreError::io(os_error_text(errno)));
  part.keep();
  auto thumb = library::make_thumbnail(store.media_root(), target, sha, (*row)->kind);
  if (auto recorded = core::record_fetched_bytes(store, id, name, static_cast<std::int64_t>(written), thumb); !recorded) {
    return core::core_fail(recorded.error());
  }
  return current();
}

}  // namespace quorvane::share
