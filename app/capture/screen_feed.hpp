#pragma once
// The picture and the sound of one X11 screen recording segment, taken in this process and
// written into pipes that the recorder's ffmpeg child encodes: the picture as a YUV4MPEG stream of
// the recording's fixed size at its frame rate, each sound as raw 48 kHz stereo float.
//
// One clock for both. The segment's time zero is the moment of its first picture; frame n shows
// the screen at zero + n/fps, and sound sample k is what was heard at zero + k/48000 (each sound
// put there by its first sample's time), so picture and sound line up by construction, whatever
// ffmpeg's own start-up costs. A segment ends at a frame: the picture is written up to that
// frame and every sound up to the same instant, then the pipes close and ffmpeg ends its file on
// its own. Both tracks of every segment so end together, with nothing of either dropped.
//
// The picture follows its source (x11_picture.hpp): a window or display that moves or changes
// size is scaled into the fixed frame (picture_fit.hpp), and each change is counted for the
// overlays that frame it. A source that is gone ends the segment at its last picture, telling
// why first.
//
// A frame whose moment passed while the reader was busy is the picture shown, written again, up
// to kStallTolerance of them: a short hitch keeps the clock. Past that the moments without a
// picture (the screen did not answer, the encoder did not read, the process was not run) are a
// stall, left out of both tracks as a pause is: the next frame shows the screen as it is by then,
// the sound heard meanwhile is dropped, and the segment goes on in step, shorter by the stall,
// with nothing held or invented over it. The sound never runs ahead of the frames decided, so a
// stall is known before any of its sound is written. A stall that outlasts the recorder's
// supervision is ended there (finish()).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture_types.hpp"
#include "capture/frame_pipe.hpp"
#include "capture/picture_fit.hpp"
#include "capture/screen_sound.hpp"
#include "capture/x11_picture.hpp"
#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

// How long the picture may lag its clock before the lost time is a stall, left out.
inline constexpr std::chrono::milliseconds kStallTolerance{1000};

struct ScreenFeedOptions {
  PictureSource source;
  std::uint32_t width = 0, height = 0;  // the recording's frame size
  int fps = 24;
  bool system_audio = false;
  // The microphone by its server name (none: the server's default), when it is recorded here.
  std::optional<std::optional<std::string>> microphone;
  // The source is gone: called once, from the picture's thread, before the streams end.
  std::function<void(const std::string& reason)> on_gone;
  // Where the source is changed (moved, resized): called from the picture's thread.
  std::function<void()> on_moved;
  // The segment's time zero (monotonic_ns), once its first picture is taken.
  std::function<void(std::uint64_t zero_ns)> on_zero;
  // A stall was left out: called from the picture's thread once the picture is back.
  std::function<void(const Stall& stall)> on_gap;
};

class ScreenFeed {
 public:
  // Opens the source and starts the sounds (so the first picture finds them recording); the
  // streams begin once the reader opens them.
  static Result<std::unique_ptr<ScreenFeed>> start(ScreenFeedOptions options);
  ~ScreenFeed();
  ScreenFeed(const ScreenFeed&) = delete;
  ScreenFeed& operator=(const ScreenFeed&) = delete;

  // What the reader opens: the picture, then each sound (paths to this process's read ends).
  const std::string& picture_path() const { return picture_path_; }
  std::vector<std::string> sound_paths() const;

  // Ends the segment at the first frame at or after `until_ns` (monotonic_ns): the picture up to
  // it and every sound up to the same instant, then the streams end. A reader that stopped
  // reading is not waited for long: the segment then ends at what it took. Blocks until the
  // writers are done. Idempotent; after a source was gone, it only waits.
  void finish(std::uint64_t until_ns);
  // Ends the streams at once. Idempotent.
  void stop();

  // The segment's time zero (0 until the first picture), and the frames written so far.
  std::uint64_t zero_ns() const { return zero_ns_.load(); }
  std::uint64_t frames_written() const { return frames_written_.load(); }

  struct Sound;

 private:
  ScreenFeed() = default;
  void write_picture();
  void write_sound(Sound& sound);
  void end_streams(std::uint64_t frames);
  void join();

  ScreenFeedOptions options_;
  std::unique_ptr<X11Picture> picture_;
  std::unique_ptr<PictureFit> fit_;
  FramePipe video_;
  std::string picture_path_;
  std::vector<std::unique_ptr<Sound>> sounds_;

  std::atomic<std::uint64_t> zero_ns_{0};
  std::atomic<std::uint64_t> frames_written_{0};
  std::atomic<bool> quit_{false};  // finishing: a blocked write gives up after a while
  std::atomic<bool> cut_{false};   // stop now

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint64_t> until_ns_;    // a finish asked for
  std::optional<std::uint64_t> end_frames_;  // where the segment ends, once the picture has
  // Frames whose picture is settled: the sound is written up to their end and no further.
  std::uint64_t decided_frames_ = 0;
  // The stalls left out: before which frame, and how many ns of sound go with them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps_;

  std::thread picture_thread_;
  std::mutex join_mutex_;
};

}  // namespace quorvane::capture
