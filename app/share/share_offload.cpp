/*
 * Frees the disk space of a shared item once its bucket copy is shown to stand in for it. The
 * checks run from the stored settings and row through the local file to the network, and each
 * refusal leaves both file and row as they were. Only then does the store commit the change, and
 * the file is deleted after that, so the bytes are not removed while the row still depends on
 * them.
 */
#include "share/share_offload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/received_shares.hpp"
#include "core/settings.hpp"
#include "core/share_rows.hpp"
#include "runtime/http_client.hpp"
#include "runtime/text.hpp"
#include "share/share_objects.hpp"

namespace quorvane::share {

namespace {

// The returned std::unexpected converts to a failed CoreStatus as well as to a failed CoreResult,
// so both functions below can return it directly.
std::unexpected<core::CoreError> refuse(std::string text) {
  return core::core_fail(core::CoreError(core::CoreError::Kind::InvalidShare, std::move(text)));
}

// The public copy answers a HEAD with a success and the expected length.
core::CoreStatus check_bucket_copy(const std::string& url, std::uint64_t size) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  // Bounds the whole exchange, as the caller waits for the answer.
  request.total_timeout = std::chrono::seconds(15);
  auto response = send(request);
  if (!response) return refuse(fmt::format("the cloud copy can't be checked ({}), so the local copy stays", response.error()));
  if (response->status < 200 || response->status >= 300) {
    return refuse(fmt::format("the cloud copy isn't there (HTTP status {}), so the local copy stays", response->status));
  }
  auto length = response->headers.get("content-length");
  std::uint64_t served = 0;
  // A missing length, one that is not a number and one that differs all count as incomplete: a
  // local file of 1,000 bytes served as 900 is kept.
  if (!length || std::from_chars(length->data(), length->data() + length->size(), served).ec != std::errc{} ||
      served != size) {
    return refuse("the cloud copy isn't complete, so the local copy stays");
  }
  return {};
}

}  // namespace

core::CoreResult<core::MediaItem> offload_local_copy(core::Store& store, std::string_view id,
                                                     const HostResolver& resolver) {
  auto base = core::get_meta(store, "r2_public_base_url");
  if (!base) return core::core_fail(base.error());
  if (!*base || (*base)->empty()) return refuse("sharing isn't set up on this device, so there is no cloud copy to stream from");
  auto read = core::read_offload_row(store, id);
  if (!read) return core::core_fail(read.error());
  if (!*read) return core::core_fail(core::CoreError::not_found(fmt::format("media item {} not found", id)));
  const core::OffloadRow& row = **read;
  if (row.deleted_at) return refuse(fmt::format("media item {} is in the trash \u2014 restore it before freeing up its disk space", id));
  if (row.source.value_or("") == "shared") return refuse("a received shared item can't be offloaded \u2014 its bytes aren't yours to free");
  if (row.r2_state != core::share_state::kSynced) return refuse("only a clip whose share has finished uploading can be offloaded");
  if (row.share_expires_at) {
    return refuse("this share has an expiry \u2014 offloading needs a keep-until-revoked share, or the freed bytes would vanish with the TTL");
  }
  if (!row.r2_key) return refuse("this share has no object key to stream from");
  auto file = store.media_root() / row.rel_path;
  struct stat info {};
  // An empty path would name the media root itself, whose stat succeeds, so it is tested first.
  if (row.rel_path.empty() || ::stat(file.c_str(), &info) != 0) return refuse("there is no local copy to free up");
  std::string stream_url = public_object_url(**base, *row.r2_key);
  // The address is checked before the HEAD request goes out to it.
  if (auto checked = resolve_public_share_host(stream_url, resolver); !checked) {
    return refuse(fmt::format(
        "this device's public share address can't be streamed back ({}), so freeing the local copy would strand this recording",
        checked.error().text()));
  }
  if (auto copy = check_bucket_copy(stream_url, static_cast<std::uint64_t>(info.st_size)); !copy) {
    return core::core_fail(copy.error());
  }
  // The network check may take seconds, in which the share can change. The commit is given the key
  // that was checked, and a false result without an error means the row was no longer as expected,
  // so the file stays.
  auto committed = core::commit_offload(store, id, *row.r2_key, stream_url);
  if (!committed) return core::core_fail(committed.error());
  if (!*committed) return refuse("the share changed while the local copy was being freed; nothing was removed");
  ::unlink(file.c_str());
  // Read again so that the caller gets the item as it stands after the commit; it may have been
  // removed in the meantime, which gives not found.
  auto item = core::get_media_item(store, id);
  if (!item) return core::core_fail(item.error());
  if (!*item) return core::core_fail(core::CoreError::not_found(fmt::format("media item {} not found", id)));
  return std::move(**item);
}

}  // namespace quorvane::share
