// The clip player in the whole application under Xvfb beside a window manager, a private sound
// server and session bus: a press of play starts the picture and the sound at once, and keeps
// them together, however long the page sat paused before, after the clip played to its end, and
// on a page opened by a link at a given time; on an idle machine, and with the window's cores
// kept busy. The clip flashes white and beeps at the same instants, so what the screen shows
// and what the sound server plays are set against each other.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "playback_probe.hpp"
#include "runtime/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "windowed_app.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using quorvane::testing::AvOffsets;
using quorvane::testing::BusyCores;
using quorvane::testing::allowed_cpus;
using quorvane::testing::window_cpus;
using quorvane::testing::PlaybackProbe;
using quorvane::testing::WindowedApp;
using quorvane::testing::wait_until;

namespace {

constexpr double kClipSeconds = 20;
// The longest a press of play may take to move the time on (scaled with the machine's load),
// and the farthest a beep may be from its flash. The picture reaches the X server a frame or two
// after it is due: about 0.05 s under Xvfb, idle or busy (its GL is a software one, so pages are
// painted without it; composited through it, a busy machine showed frames 0.3-0.6 s late). A
// sound that keeps its own clock is off by the seconds the page sat paused, and a beep more than
// half a second from every flash is not matched to one at all.
constexpr auto kStartBound = 500ms;
constexpr double kSyncBound = 0.45;

// Where the library window's page begins on the screen: the web view's origin on the root window.
std::optional<std::pair<int, int>> page_origin(WindowedApp& app) {
  std::optional<std::pair<int, int>> origin;
  app.on_main([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
      if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child) || !gtk_widget_get_mapped(GTK_WIDGET(at->data))) continue;
      const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
      if (uri == nullptr || std::string(uri).find("index.html#") == std::string::npos) continue;
      if (std::string(gtk_window_get_title(GTK_WINDOW(at->data))) != "quorvane") continue;
      int wx = 0, wy = 0, x = 0, y = 0;
      if (!gtk_widget_translate_coordinates(child, GTK_WIDGET(at->data), 0, 0, &wx, &wy)) continue;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(at->data)), &x, &y);
      // The popover shares the title; the library window is the large one.
      if (gtk_widget_get_allocated_width(child) < 600) continue;
      origin = std::pair{x + wx, y + wy};
    }
    g_list_free(windows);
  });
  return origin;
}

// A second launch of the program with a link, as the desktop hands it over.
Result<Completed> open_link(const std::string& link) {
  return run({.program = QUORVANE_BINARY, .args = {link}, .time_limit = quorvane::testing::scaled(60s)});
}

struct Started {
  double delay_ms = 0;  // from the press until the time moved on
  double from = 0;      // where the time stood when it first moved
  double after = 0;     // where it stands once the sound and picture were watched
  AvOffsets sync;
};

class WindowPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("QUORVANE_MCP_PORT", "0", 1);
    ::unsetenv("QUORVANE_HEADLESS");
    clip = home.path() / "Flash and beep.mp4";
    // Black with a white fifth of a second, and a beep over the same fifth, at every half second
    // past a whole one: a start or a seek never lands on one.
    const std::string seconds = std::to_string(int(kClipSeconds));
    auto made = run({.program = "ffmpeg",
                     .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                              "color=c=black:s=320x240:r=25:d=" + seconds +
                                  ",drawbox=c=white:t=fill:enable='between(mod(t,1),0.5,0.699)'",
                              "-f", "lavfi", "-i",
                              "aevalsrc='0.8*sin(2*PI*1000*t)*between(mod(t,1),0.5,0.7)':s=48000:d=" + seconds,
                              "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-b:a", "128k",
                              "-shortest", clip.string()}});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  }

  // Presses play on the clip page (Space, as the user does) and watches: the time must move on
  // within kStartBound, past where it stood; then sound and picture are watched for 6.3 s where
  // the player stands once playing (it takes the clip's shape with its first play).
  // `moved` is the page's test of the time having moved on, given the player as `v` and the
  // time at the press as `start`.
  Started press_play(WindowedApp& app, const std::string& what, const std::string& moved) {
    Started out;
    auto pressed = app.page("main", R"(const v = await until('the player', () => document.querySelector('.qo-player'));
      const start = v.currentTime;
      const moved = () => )" + moved + R"(;
      const t0 = performance.now();
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
      while (!moved()) {
        if (performance.now() - t0 > 20000) return { stuck: true, time: v.currentTime, paused: v.paused, ended: v.ended, ready: v.readyState };
        await new Promise((r) => setTimeout(r, 5));
      }
      return { delay: performance.now() - t0, from: v.currentTime };)");
    if (!pressed || !pressed->contains("delay")) {
      ADD_FAILURE() << what << ": the time never moved on: " << (pressed ? pressed->dump() : pressed.error());
      return out;
    }
    auto box = app.page("main", R"(const r = document.querySelector('.qo-player').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)");
    const auto origin = page_origin(app);
    if (!box || !origin) {
      ADD_FAILURE() << what << ": the player's place on the screen: " << (box ? box->dump() : box.error());
      return out;
    }
    std::optional<PlaybackProbe> probe;
    probe.emplace((*origin).first + (*box)[0].get<int>() - 2, (*origin).second + (*box)[1].get<int>() - 2, 4, all_cpus);
    std::this_thread::sleep_for(6300ms);
    out.sync = probe->stop();
    probe.reset();
    auto after = app.page("main", "const v = document.querySelector('.qo-player'); v.pause(); return v.currentTime;");
    out.delay_ms = (*pressed)["delay"].get<double>();
    out.from = (*pressed)["from"].get<double>();
    out.after = after && after->is_number() ? after->get<double>() : 0;
    std::printf("[player] %s: the time moved on %.0f ms after the press, from %.2f s; %.2f s when it was paused again; %s\n",
                what.c_str(), out.delay_ms, out.from, out.after, out.sync.text().c_str());
    const double bound_ms = std::chrono::duration<double, std::milli>(quorvane::testing::scaled(kStartBound)).count();
    EXPECT_LE(out.delay_ms, bound_ms) << what;
    // Playing on at its own speed, its sound with its picture: each flash watched came with its beep.
    EXPECT_GT(out.after - out.from, 2.5) << what;
    EXPECT_TRUE(out.sync.error.empty()) << what << ": " << out.sync.error;
    EXPECT_GE(out.sync.flashes, 2) << what << ": " << out.sync.text();
    EXPECT_GE(static_cast<int>(out.sync.offsets.size()), out.sync.flashes - 1) << what << ": " << out.sync.text();
    EXPECT_LE(std::abs(out.sync.median()), kSyncBound) << what << ": " << out.sync.text();
    return out;
  }

  void plays_at_once(bool busy) {
    const cpu_set_t window = window_cpus(all_cpus);
    // The window's processes (this one and the web process it starts) run on those processors.
    if (busy) {
      ASSERT_EQ(sched_setaffinity(0, sizeof(window), &window), 0);
    }
    WindowedApp running([&](WindowedApp& app) {
      quorvane::testing::library_shown(app);
      if (::testing::Test::HasFatalFailure()) return;
      auto imported = app.page("main", "await call('import_media', { paths: [" + Json(clip.string()).dump() +
                                           "] }); await until('the card', () => document.querySelector('.qo-card button'), 60);"
                                           " return (await call('list_media'))[0].id;");
      ASSERT_TRUE(imported && imported->is_string()) << (imported ? imported->dump() : imported.error());
      const std::string id = imported->get<std::string>();
      std::optional<BusyCores> loops;
      if (busy) {
        loops.emplace(window);
        std::printf("[player] %zu busy loop(s) beside the window's two processors\n", loops->loops());
      }

      // The first media a web process plays loads the media framework's plugins, decoders and
      // video sink, which on a cold, loaded machine alone takes seconds: that is not what is
      // watched here, so a first page plays half a second and is left.
      auto warmed = app.page("main", R"(await press(document.querySelector('.qo-card button'), 'the card');
        const v = await until('the player', () => document.querySelector('.qo-player'));
        v.muted = true;
        (await until('the play button', () => document.querySelector('.qo-player-start'), 60)).click();
        await until('the warm-up play', () => v.currentTime > 0.5, 120);
        v.pause();
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        await until('the library', () => !document.querySelector('.qo-player') && document.querySelector('.qo-card'));
        return true;)");
      ASSERT_TRUE(warmed) << warmed.error();

      // A page that sat paused for seconds before the first press.
      auto opened = app.page("main", R"(await press(document.querySelector('.qo-card button'), 'the card');
        const v = await until('the player', () => document.querySelector('.qo-player'));
        const start = await until('the play button', () => document.querySelector('.qo-player-start'), 60);
        return { paused: v.paused, label: start.textContent };)");
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ((*opened)["paused"], true) << "the clip page opens paused";
      EXPECT_EQ((*opened)["label"], "▶ Play") << "a clip never played starts at its beginning";
      std::this_thread::sleep_for(4s);
      press_play(app, "first play after 4 s paused", "v.currentTime > start + 0.05");
      app.snapshots("main", busy ? "player-playing-busy" : "player-playing");

      // Played to its end, then played again: it starts over.
      auto ended = app.page("main", R"(const v = document.querySelector('.qo-player');
        v.currentTime = v.duration - 1;
        await until('the seek', () => !v.seeking);
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
        await until('the end', () => v.ended, 30);
        return v.currentTime;)");
      ASSERT_TRUE(ended) << ended.error();
      std::this_thread::sleep_for(1s);
      const auto replay = press_play(app, "replay after the end",
                                     "!v.paused && v.currentTime > 0.05 && v.currentTime < v.duration - 2");
      EXPECT_LT(replay.from, 1.0) << "the replay starts over";

      // Opened by a link at 12 s: it shows 12 s, and a press plays on from there.
      auto back = app.page("main", R"(window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        await until('the library', () => !document.querySelector('.qo-player') && document.querySelector('.qo-card'));
        return true;)");
      ASSERT_TRUE(back) << back.error();
      auto linked = open_link("quorvane://open?media=" + id + "&t=12000");
      ASSERT_TRUE(linked && linked->success()) << (linked ? linked->stderr_text : linked.error());
      auto at = app.page("main", R"(await until('the player', () => document.querySelector('.qo-player'));
        const start = await until('the play button', () => document.querySelector('.qo-player-start'), 60);
        return start.textContent;)");
      ASSERT_TRUE(at) << at.error();
      EXPECT_EQ(*at, "▶ Play from 0:12") << "the page shows the link's time";
      std::this_thread::sleep_for(3s);
      const auto linked_play = press_play(app, "first play of a page opened at 12 s", "v.currentTime > 12.05");
      EXPECT_NEAR(linked_play.from, 12.0, 0.5) << "it plays on from the link's time";
    });
    EXPECT_EQ(running.run(), 0);
  }

  quorvane::testing::TempDir home;
  fs::path clip;
  const cpu_set_t all_cpus = allowed_cpus();
};

TEST_F(WindowPlayer, PlaysAtOnceAndInSyncIdle) { plays_at_once(false); }

TEST_F(WindowPlayer, PlaysAtOnceAndInSyncBesideBusyCores) { plays_at_once(true); }

}  // namespace
