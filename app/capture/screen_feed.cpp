#include "capture/screen_feed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;
using SteadyClock = std::chrono::steady_clock;

// A sound this far from its place on the clock (lost samples, a stream that ended, a clock that
// runs fast) is put back: silence for what is missing, the excess dropped.
constexpr double kSoundSlackSeconds = 0.3;
// After the segment's end, how long the last samples (which reach this process a little after
// they were heard) are waited for before silence stands in.
constexpr auto kSoundTailWait = std::chrono::milliseconds(500);
// A reader that stopped reading is not waited for longer than this once the segment ends.
constexpr auto kGiveUpAfterEnd = std::chrono::seconds(2);
// How long the encoder's program may take to open the picture's stream.
constexpr auto kReaderStartLimit = std::chrono::milliseconds(10'000);
// A pipe of a quarter of a MiB holds over half a second of sound.
constexpr int kSoundPipeBytes = 256 * 1024;

SteadyClock::time_point at_ns(std::uint64_t ns) { return SteadyClock::time_point(std::chrono::nanoseconds(ns)); }

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A reader that goes must be an error on the write, not the process's end.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

bool same_place(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

struct ScreenFeed::Sound {
  std::unique_ptr<ScreenSound> capture;
  UniqueFd read_end, write_end;
  std::string path;
  std::thread thread;
};

Result<std::unique_ptr<ScreenFeed>> ScreenFeed::start(ScreenFeedOptions options) {
  ignore_broken_pipes();
  if (options.fps <= 0 || options.width < 2 || options.height < 2) return fail("the screen recording has no frame size");
  std::unique_ptr<ScreenFeed> feed(new ScreenFeed());
  auto picture = X11Picture::open(options.source);
  if (!picture) return fail(picture.error());
  feed->picture_ = std::move(*picture);
  auto fit = PictureFit::make(options.width, options.height);
  if (!fit) return fail(fit.error());
  feed->fit_ = std::move(*fit);
  auto video = FramePipe::create();
  if (!video) return fail(video.error());
  feed->video_ = std::move(*video);
  feed->video_.fit(feed->fit_->record_bytes());
  feed->picture_path_ = fmt::format("/proc/{}/fd/{}", ::getpid(), feed->video_.read_end().get());

  auto add_sound = [&](ScreenSoundKind kind, const std::optional<std::string>& device) -> Status {
    auto capture = ScreenSound::start(kind, device);
    if (!capture) return fail(capture.error());
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("no pipe for the recording's sound");
    auto sound = std::make_unique<Sound>();
    sound->capture = std::move(*capture);
    sound->read_end.reset(ends[0]);
    sound->write_end.reset(ends[1]);
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(ends[1], F_SETPIPE_SZ, kSoundPipeBytes);
    sound->path = fmt::format("/proc/{}/fd/{}", ::getpid(), ends[0]);
    feed->sounds_.push_back(std::move(sound));
    return {};
  };
  if (options.system_audio) {
    if (auto added = add_sound(ScreenSoundKind::System, std::nullopt); !added) return fail(added.error());
  }
  if (options.microphone) {
    if (auto added = add_sound(ScreenSoundKind::Microphone, *options.microphone); !added) return fail(added.error());
  }
  feed->options_ = std::move(options);
  ScreenFeed* self = feed.get();
  feed->picture_thread_ = std::thread([self] {
    ::pthread_setname_np(::pthread_self(), "screen-picture");
    self->write_picture();
  });
  for (auto& sound : feed->sounds_) {
    Sound* s = sound.get();
    sound->thread = std::thread([self, s] {
      ::pthread_setname_np(::pthread_self(), "screen-sound");
      self->write_sound(*s);
    });
  }
  return feed;
}

ScreenFeed::~ScreenFeed() { stop(); }

std::vector<std::string> ScreenFeed::sound_paths() const {
  std::vector<std::string> paths;
  for (const auto& sound : sounds_) paths.push_back(sound->path);
  return paths;
}

void ScreenFeed::end_streams(std::uint64_t frames) {
  {
    std::lock_guard lock(mutex_);
    if (!end_frames_) end_frames_ = frames;
  }
  changed_.notify_all();
}

void ScreenFeed::write_picture() {
  const WriteStops stops{quit_, cut_};
  const std::uint64_t period = 1'000'000'000ULL / static_cast<std::uint64_t>(options_.fps);
  const auto tolerance = static_cast<std::uint64_t>(std::chrono::nanoseconds(kStallTolerance).count());
  std::uint64_t written = 0;
  std::uint64_t zero = 0;
  std::uint64_t skipped = 0;  // ns of stalls left out so far
  std::uint64_t write_took = 0, grab_took = 0;
  std::optional<std::string> gone;
  std::optional<Rect> place;
  // The moment frame `n` shows.
  auto moment = [&](std::uint64_t n) { return zero + skipped + n * period; };
  // The next frame from the source: its picture fitted into the frame, or (hidden) the picture
  // shown stays; the first frame of a hidden source is black. A source found gone ends the
  // segment at that moment: the picture shown, its last, stands until then.
  auto show = [&](bool first) {
    FrameBuffer* record = video_.next(fit_->record_bytes());
    if (!record) return;
    const Grabbed grabbed = picture_->grab();
    if (const auto* picture = std::get_if<Picture>(&grabbed)) {
      if (!fit_->fit(*picture, record->data())) return;
      video_.show_next();
      if (place && !same_place(*place, picture->on_screen) && options_.on_moved) options_.on_moved();
      place = picture->on_screen;
      return;
    }
    if (first) {
      fit_->black(record->data());
      video_.show_next();
    }
    if (const auto* lost = std::get_if<PictureGone>(&grabbed); lost && !gone) {
      gone = lost->reason;
      {
        std::lock_guard lock(mutex_);
        if (!until_ns_) until_ns_ = monotonic_ns();
      }
      logging::log(Area::App, "screen recording: {}; it ends at its last picture", *gone);
      // Told at once: the stop it leads to finds the end already set.
      if (options_.on_gone) options_.on_gone(*gone);
    }
  };
  // The end asked for, as a frame count.
  auto end_frame = [&]() -> std::optional<std::uint64_t> {
    std::lock_guard lock(mutex_);
    if (!until_ns_) return std::nullopt;
    if (*until_ns_ <= zero + skipped) return std::uint64_t{1};
    return std::max<std::uint64_t>(1, (*until_ns_ - zero - skipped + period - 1) / period);
  };
  auto asked_to_end = [&] {
    std::lock_guard lock(mutex_);
    return until_ns_.has_value();
  };
  // The frame about to be written is settled: the sound may follow up to its end.
  auto write_frame = [&] {
    {
      std::lock_guard lock(mutex_);
      decided_frames_ = written + 1;
    }
    changed_.notify_all();
    const std::uint64_t before = monotonic_ns();
    if (!video_.write_shown(stops)) return false;
    write_took = monotonic_ns() - before;
    frames_written_ = ++written;
    return true;
  };
  // The picture came back later than its frame's moment allows: the time without one is left
  // out (whole frames, so the frame clock stays), before this frame and its sound.
  auto leave_out = [&](std::uint64_t now) {
    const std::uint64_t late = now - moment(written);
    const std::uint64_t gap = late / period * period;
    const char* why = grab_took * 2 >= late    ? "the screen did not answer"
                      : write_took * 2 >= late ? "the encoder fell behind"
                                               : "the computer was too busy to record";
    {
      std::lock_guard lock(mutex_);
      gaps_.emplace_back(written, gap);
      skipped += gap;
    }
    logging::log(Area::App, "screen recording: stalled for {:.2f}s at {:.2f}s ({}); that time is left out",
                 static_cast<double>(gap) / 1e9, static_cast<double>(written * period) / 1e9, why);
    if (options_.on_gap) options_.on_gap({written * period, gap, why});
  };

  // The time zero is taken once the reader is reading, not while its program still starts: a
  // picture taken before would be shown for all of that start.
  if (video_.write(yuv_stream_header(options_.width, options_.height, options_.fps), stops) &&
      video_.wait_drained(stops, kReaderStartLimit)) {
    show(true);
    zero = monotonic_ns();
    zero_ns_ = zero;
    if (options_.on_zero) options_.on_zero(zero);
    changed_.notify_all();
    while (write_frame()) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, at_ns(moment(written)), [&] { return cut_.load() || until_ns_.has_value(); });
      }
      if (cut_.load()) break;
      auto end = end_frame();
      if (end && written >= *end) break;
      // A short hitch: the frames whose moment passed are the picture shown, so that the picture
      // keeps its clock with the sound.
      bool open = true;
      while (moment(written + 1) <= monotonic_ns() && monotonic_ns() <= moment(written) + tolerance &&
             !(end && written >= *end) && !cut_.load()) {
        open = write_frame();
        if (!open) break;
        end = end_frame();
      }
      if (!open || cut_.load() || (end && written >= *end)) break;
      if (gone) continue;
      const std::uint64_t before = monotonic_ns();
      show(false);
      const std::uint64_t after = monotonic_ns();
      grab_took = after - before;
      if (!gone && after > moment(written) + tolerance) {
        // A stop asked for during the stall ends the segment at its last real frame.
        if (asked_to_end()) break;
        leave_out(after);
      }
    }
  }
  if (gone) {
    logging::log(Area::App, "screen recording: ended at its last picture ({:.2f}s)", static_cast<double>(written) / options_.fps);
  }
  end_streams(written);
  video_.close();
}

void ScreenFeed::write_sound(Sound& sound) {
  constexpr std::uint32_t rate = kScreenSoundRate, channels = kScreenSoundChannels;
  const auto slack = static_cast<std::uint64_t>(kSoundSlackSeconds * rate);
  std::optional<SteadyClock::time_point> give_up;
  auto write_all = [&](const char* data, std::size_t size) {
    while (size > 0) {
      if (cut_.load()) return false;
      if (quit_.load() && !give_up) give_up = SteadyClock::now() + kGiveUpAfterEnd;
      if (give_up && SteadyClock::now() >= *give_up) return false;
      const ssize_t wrote = ::write(sound.write_end.get(), data, size);
      if (wrote > 0) {
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd ready{sound.write_end.get(), POLLOUT, 0};
      ::poll(&ready, 1, 20);
    }
    return true;
  };
  std::vector<float> chunk(static_cast<std::size_t>(rate / 10) * channels);
  const std::vector<float> silence(chunk.size(), 0.0f);
  std::uint64_t written = 0;  // frames of the segment's clock
  auto write_silence = [&](std::uint64_t frames) {
    while (frames > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(frames, chunk.size() / channels);
      if (!write_all(reinterpret_cast<const char*>(silence.data()), n * channels * sizeof(float))) return false;
      written += n;
      frames -= n;
    }
    return true;
  };
  SampleRing& ring = sound.capture->ring();
  auto drop = [&](std::uint64_t frames) {
    while (frames > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, chunk.size() / channels));
      const std::size_t popped = ring.pop({chunk.data(), n * channels});
      if (popped == 0) return;
      frames -= popped / channels;
    }
  };

  std::uint64_t zero = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cut_.load() || zero_ns_.load() != 0 || end_frames_.has_value(); });
    zero = zero_ns_.load();
  }
  // Where the ring's first sample belongs on the segment's clock, once it is known; samples of
  // the ring that belong before what was written are dropped as they come.
  bool placed = false;
  std::uint64_t to_drop = 0;
  SteadyClock::time_point drop_until{};
  const auto fps = static_cast<std::uint64_t>(options_.fps);
  std::size_t gaps_taken = 0;
  std::uint64_t skipped = 0;  // frames of sound left out with the stalls
  bool ok = zero != 0;
  while (ok && !cut_.load()) {
    std::optional<std::uint64_t> end;
    // How far the sound may go: to the end of the frames settled, and no further than a stall
    // left out there, whose sound is dropped once it is reached.
    std::uint64_t limit = 0;
    std::optional<std::uint64_t> gap;
    {
      std::lock_guard lock(mutex_);
      if (end_frames_) end = *end_frames_ * rate / fps;
      limit = end_frames_ ? *end : decided_frames_ * rate / fps;
      if (gaps_taken < gaps_.size()) {
        limit = std::min(limit, gaps_[gaps_taken].first * rate / fps);
        if (written >= gaps_[gaps_taken].first * rate / fps) gap = gaps_[gaps_taken].second * rate / 1'000'000'000ULL;
      }
    }
    if (gap) {
      ++gaps_taken;
      skipped += *gap;
      if (placed) {
        to_drop += *gap;
        drop_until = SteadyClock::now() + std::chrono::seconds(1);
      }
      continue;
    }
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t heard = now > zero ? (now - zero) * rate / 1'000'000'000ULL : 0;
    const std::uint64_t due = heard > skipped ? heard - skipped : 0;
    if (!placed) {
      if (const std::uint64_t first = sound.capture->first_sample_ns(); first != 0) {
        placed = true;
        // The stalls left out before it move it earlier.
        const auto position = static_cast<std::int64_t>(
            std::llround((static_cast<double>(first) - static_cast<double>(zero)) * rate / 1e9) -
            static_cast<std::int64_t>(skipped));
        if (position >= static_cast<std::int64_t>(written)) {
          ok = write_silence(static_cast<std::uint64_t>(position) - written);
        } else {
          to_drop = static_cast<std::uint64_t>(static_cast<std::int64_t>(written) - position);
          drop_until = SteadyClock::now() + std::chrono::seconds(1);
        }
        continue;
      }
    }
    if (to_drop > 0) {
      const std::uint64_t before = ring.available() / channels;
      drop(to_drop);
      to_drop -= std::min(to_drop, before - ring.available() / channels);
      // Samples that never come (the stream ended) are not waited for.
      if (SteadyClock::now() >= drop_until) to_drop = 0;
      if (to_drop > 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return cut_.load(); });
        continue;
      }
    }
    const std::uint64_t available = ring.available() / channels;
    if (placed) {
      // Off its place on the clock: put back.
      const std::uint64_t captured = written + available;
      if (captured > due + slack) {
        drop(captured - due);
        continue;
      }
    }
    std::uint64_t take = std::min<std::uint64_t>(available, limit > written ? limit - written : 0);
    if (take > 0) {
      take = std::min<std::uint64_t>(take, chunk.size() / channels);
      const std::size_t n = ring.pop({chunk.data(), static_cast<std::size_t>(take) * channels});
      ok = write_all(reinterpret_cast<const char*>(chunk.data()), n * sizeof(float));
      written += n / channels;
      continue;
    }
    if (end && written >= *end) break;
    // Nothing to take: silence where the sound is missing for long (no sample yet, a stream the
    // server ended), or, after the end, once its last samples had their time to come. Sound
    // held back by the limit is not missing.
    if (end) {
      const auto end_at = at_ns(zero + skipped * 1'000'000'000ULL / rate + *end * 1'000'000'000ULL / rate);
      if (available == 0 && SteadyClock::now() >= end_at + kSoundTailWait) {
        ok = write_silence(*end - written);
        break;
      }
    } else if (available == 0 && written + slack < std::min(due, limit)) {
      ok = write_silence(std::min(due, limit) - slack - written);
      continue;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return cut_.load(); });
  }
  if (const auto dropped = sound.capture->frames_dropped(); dropped > 0) {
    logging::log(Area::App, "screen recording: {:.2f}s of sound found no room while the encoder was behind",
                 static_cast<double>(dropped) / rate);
  }
  sound.write_end.reset();
}

void ScreenFeed::join() {
  std::lock_guard lock(join_mutex_);
  if (picture_thread_.joinable()) picture_thread_.join();
  for (auto& sound : sounds_) {
    if (sound->thread.joinable()) sound->thread.join();
    sound->capture->stop();
    sound->read_end.reset();
  }
  video_.read_end().reset();
}

void ScreenFeed::finish(std::uint64_t until_ns) {
  {
    std::lock_guard lock(mutex_);
    if (!until_ns_) until_ns_ = until_ns;
  }
  quit_ = true;
  changed_.notify_all();
  join();
}

void ScreenFeed::stop() {
  quit_ = true;
  cut_ = true;
  changed_.notify_all();
  join();
}

}  // namespace quorvane::capture
