#pragma once
// What a person watching and listening to a player gets: the brightness of a few pixels of the
// screen, read back from the X server every two milliseconds, and the sound the default output
// plays, read from its monitor. Both are stamped on the steady clock, so a flash on the screen
// and a beep in the sound can be set against each other (a clip that flashes and beeps at the
// same instants shows how far sound and picture drift apart).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where a flash and the beep nearest to it came, the beep minus the flash (seconds).
struct AvOffsets {
  std::vector<double> offsets;
  int flashes = 0, beeps = 0;
  std::string error;  // the probe could not read the screen or the sound
  double median() const {
    if (offsets.empty()) return std::nan("");
    auto sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double worst() const {
    double w = 0;
    for (double o : offsets) w = std::max(w, std::abs(o));
    return w;
  }
  std::string text() const {
    std::string out = std::to_string(flashes) + " flashes, " + std::to_string(beeps) + " beeps, offsets (s):";
    for (double o : offsets) out += " " + std::to_string(o);
    return error.empty() ? out : out + " (" + error + ")";
  }
};

class PlaybackProbe {
 public:
  // Watches the screen box at (x, y), `size` pixels square; listens to `monitor`. The probe's
  // threads run on `cpus` (all of the machine's, when the window's are kept busy), so their
  // stamps are not late by the load they measure beside.
  PlaybackProbe(int x, int y, int size, cpu_set_t cpus, std::string monitor = "room.monitor")
      : x_(x), y_(y), size_(size), cpus_(cpus), monitor_(std::move(monitor)) {
    screen_ = std::thread([this] { watch(); });
    sound_ = std::thread([this] { listen(); });
  }
  ~PlaybackProbe() { stop(); }
  PlaybackProbe(const PlaybackProbe&) = delete;
  PlaybackProbe& operator=(const PlaybackProbe&) = delete;

  // Stops both and sets each beep against the flash nearest to it.
  AvOffsets stop() {
    stop_ = true;
    if (screen_.joinable()) screen_.join();
    if (sound_.joinable()) sound_.join();
    AvOffsets out;
    std::lock_guard lock(mutex_);
    out.error = error_;
    out.flashes = static_cast<int>(flashes_.size());
    out.beeps = static_cast<int>(beeps_.size());
    for (const auto beep : beeps_) {
      std::optional<double> nearest;
      for (const auto flash : flashes_) {
        const double d = std::chrono::duration<double>(beep - flash).count();
        if (!nearest || std::abs(d) < std::abs(*nearest)) nearest = d;
      }
      if (nearest && std::abs(*nearest) < 0.5) out.offsets.push_back(*nearest);
    }
    return out;
  }

 private:
  void pin() { pthread_setaffinity_np(pthread_self(), sizeof(cpus_), &cpus_); }

  void failed(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) error_ = why;
  }

  void watch() {
    pin();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return failed("no X display");
    bool bright = false;
    while (!stop_) {
      const auto before = std::chrono::steady_clock::now();
      XImage* image = XGetImage(display, DefaultRootWindow(display), x_, y_, size_, size_, AllPlanes, ZPixmap);
      const auto after = std::chrono::steady_clock::now();
      if (image == nullptr) {
        failed("the screen could not be read");
        break;
      }
      long sum = 0;
      for (int row = 0; row < size_; ++row) {
        for (int col = 0; col < size_; ++col) {
          const unsigned long pixel = XGetPixel(image, col, row);
          sum += ((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff);
        }
      }
      XDestroyImage(image);
      const bool now_bright = sum / (3.0 * size_ * size_) > 128;
      if (now_bright && !bright) {
        std::lock_guard lock(mutex_);
        flashes_.push_back(before + (after - before) / 2);
      }
      bright = now_bright;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XCloseDisplay(display);
  }

  void listen() {
    pin();
    constexpr int kRate = 48000, kChunk = 240;  // 5 ms
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kChunk * 2;
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "quorvane-test", PA_STREAM_RECORD, monitor_.c_str(), "playback probe",
                                      &spec, nullptr, &attr, &error);
    if (stream == nullptr) return failed(std::string("the sound server: ") + pa_strerror(error));
    std::int16_t chunk[kChunk];
    // A beep begins where the sound rises after a tenth of a second of silence.
    int quiet = kRate;
    while (!stop_) {
      if (pa_simple_read(stream, chunk, sizeof(chunk), &error) < 0) {
        failed(std::string("reading the sound: ") + pa_strerror(error));
        break;
      }
      const auto read_at = std::chrono::steady_clock::now();
      const pa_usec_t latency = pa_simple_get_latency(stream, &error);
      for (int i = 0; i < kChunk; ++i) {
        if (std::abs(chunk[i]) < 3000) {
          ++quiet;
          continue;
        }
        if (quiet >= kRate / 10) {
          const auto at = read_at - std::chrono::microseconds(latency) -
                          std::chrono::microseconds(static_cast<long>((kChunk - 1 - i) * 1e6 / kRate));
          std::lock_guard lock(mutex_);
          beeps_.push_back(at);
        }
        quiet = 0;
      }
    }
    pa_simple_free(stream);
  }

  const int x_, y_, size_;
  const cpu_set_t cpus_;
  const std::string monitor_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<SteadyTime> flashes_, beeps_;
  std::string error_;
  std::thread screen_, sound_;
};

// The processors this process may run on.
inline cpu_set_t allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  return set;
}

// The first two of `all` (one where it has only one): where a window test keeps its window.
inline cpu_set_t window_cpus(const cpu_set_t& all) {
  cpu_set_t out;
  CPU_ZERO(&out);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &out);
      ++taken;
    }
  }
  return out;
}

// Loops that keep each of `cpus` busy until they are destroyed.
class BusyCores {
 public:
  explicit BusyCores(const cpu_set_t& cpus) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &cpus)) continue;
      loops_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& loop : loops_) loop.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

  std::size_t loops() const { return loops_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

}  // namespace quorvane::testing
