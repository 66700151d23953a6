#pragma once
// What the editor asks ffprobe about a source before it plans a render. ffprobe that cannot be
// found or started never fails a render: each probe has its fallback.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/media_item.hpp"

namespace quorvane::editor {

// The container duration, rounded to whole milliseconds (halves away from zero); none unless
// ffprobe answered a positive number.
std::optional<std::uint64_t> probe_duration_ms(const std::filesystem::path& path);

struct VideoSize {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool operator==(const VideoSize&) const = default;
};
// The stored size when both are positive (ffprobe is not run), else ffprobe's "WxH"; 1920 x
// 1080 when neither gives a size.
VideoSize probe_video_size(const core::MediaItem& item, const std::filesystem::path& path);
// "WxH" as ffprobe prints it: two non-zero unsigned 32-bit numbers (optional "+").
std::optional<VideoSize> parse_video_size(std::string_view output);

// The average frame rate rounded to a whole number; none when unknown or 0 (callers use 30).
std::optional<std::uint32_t> probe_frame_rate(const std::filesystem::path& path);
// "30000/1001" -> 30, "25" -> 25, "0/0" -> none.
std::optional<std::uint32_t> parse_frame_rate(std::string_view output);

enum class StreamPresence { Yes, No, Unknown };
// `kind` is "v" or "a". Unknown when ffprobe could not run or failed.
StreamPresence probe_stream_index(const std::filesystem::path& path, std::string_view kind);

struct Streams {
  bool video = true;
  bool audio = true;
};
// Each kind counts as present unless ffprobe positively lists none of it.
Streams probe_streams(const std::filesystem::path& path);

// What a render plan needs to know of a source, from one ffprobe run: whether it has video
// and sound, and its first video stream's frame rate (as probe_frame_rate rounds it).
struct StreamFacts {
  StreamPresence video = StreamPresence::Unknown;
  StreamPresence audio = StreamPresence::Unknown;
  std::optional<std::uint32_t> frame_rate;
};
// The answer is kept per file while the file keeps its identity (device, inode, size,
// modification and change times), so the renders of one clip after the first start no ffprobe:
// library files are written once, and a file replaced or rewritten is probed afresh.
StreamFacts probe_stream_facts(const std::filesystem::path& path);
// ffprobe's "codec_type,avg_frame_rate" lines, one per stream.
StreamFacts parse_stream_facts(std::string_view output);

// The keeping behind probe_stream_facts, with the probe given: `probe` runs when `path` has no
// answer kept for its current identity, and its answer is kept only when it has one (ffprobe
// ran) and the file did not change while it ran. A file that cannot be examined is probed
// every time. At most `capacity` files are kept (the oldest answer goes first). Thread-safe;
// the probe runs without the lock held, so probes of different files run side by side.
class StreamFactsMemo {
 public:
  using Probe = std::function<std::optional<StreamFacts>(const std::filesystem::path&)>;
  explicit StreamFactsMemo(std::size_t capacity = 256) : capacity_(capacity) {}
  StreamFacts facts(const std::filesystem::path& path, const Probe& probe);

  struct Identity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };

 private:
  struct Kept {
    Identity identity;
    StreamFacts facts;
    std::uint64_t order = 0;
  };
  std::size_t capacity_;
  std::mutex mutex_;
  std::map<std::string, Kept> kept_;
  std::uint64_t next_order_ = 0;
};

}  // namespace quorvane::editor
