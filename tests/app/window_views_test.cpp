// The whole application in its real window (GTK + WebKit under Xvfb, beside a window manager),
// driven through its page: a 1280×800 window shows the clip page with its side panel beside the
// player, and the editor with its timeline and trim handles within reach; every view, in both
// themes, is written as a PNG for a person to look at and carries no raw internal text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_app.hpp"
#include "windowed_platform.hpp"
#include "runtime/subprocess.hpp"
#include "shell/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "support/page_calls.hpp"
#include "support/page_prelude.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

struct Step {
  std::string name;
  std::string body;
  std::function<void(const nlohmann::json&)> check;  // the script's result
  bool screenshots = false;                          // write the view in both themes afterwards
};

class WindowViews : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* artifacts = std::getenv("QUORVANE_WINDOW_ARTIFACTS");
    shots = artifacts != nullptr ? fs::path(artifacts) : home.path() / "shots";
    fs::create_directories(shots);
    clip = home.path() / "Team sync.mp4";
    SubprocessOptions make;
    make.program = "ffmpeg";
    make.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=12",
                 "-f", "lavfi", "-i", "sine=frequency=440:duration=12", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-shortest", clip.string()};
    auto made = run(make);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("QUORVANE_MCP_PORT", "0", 1);
  }

  quorvane::testing::TempDir home;
  fs::path shots;
  fs::path clip;
};

// Runs the steps one after another in the main window, each after the previous one answered;
// a step whose script fails ends the run.
class Driver {
 public:
  Driver(shell::GtkShell& app, std::vector<Step> steps, fs::path shots)
      : app_(app), steps_(std::move(steps)), shots_(std::move(shots)) {}

  void start() {
    app_.post_main_after(quorvane::testing::scaled(std::chrono::minutes(6)), [this] {
      ADD_FAILURE() << "the window steps did not finish; stopped at " << current();
      app_.exit(1);
    });
    next();
  }
  std::size_t done() const { return next_; }

 private:
  std::string current() const { return next_ < steps_.size() ? steps_[next_].name : "the end"; }

  void next() {
    if (next_ == steps_.size() || ::testing::Test::HasFatalFailure()) {
      app_.exit(0);
      return;
    }
    run(steps_[next_]);
  }

  void run(const Step& step) {
    app_.run_script("main", quorvane::testing::page_prelude() + step.body, [this, &step](Result<std::string> result) {
      // A reload replaces the document under a running script: the step is tried again.
      if (!result && result.error().find("no longer reachable") != std::string::npos && retries_++ < 50) {
        app_.post_main_after(std::chrono::milliseconds(200), [this, &step] { run(step); });
        return;
      }
      retries_ = 0;
      if (!result) {
        ADD_FAILURE() << step.name << ": " << result.error();
        app_.exit(1);
        return;
      }
      const auto value = nlohmann::json::parse(*result, nullptr, false);
      if (step.check) step.check(value);
      if (step.screenshots) {
        themes(step.name, 0);
      } else {
        ++next_;
        next();
      }
    });
  }

  // The view in the light theme, then the dark one, then back to what it was.
  void themes(const std::string& name, int index) {
    static const char* const kThemes[] = {"light", "dark"};
    if (index == 2) {
      app_.run_script("main", "document.documentElement.setAttribute('data-theme', 'light'); return true;",
                      [this](Result<std::string>) {
                        ++next_;
                        next();
                      });
      return;
    }
    const std::string theme = kThemes[index];
    app_.run_script("main",
                    "document.documentElement.setAttribute('data-theme', '" + theme +
                        "'); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
                    [this, name, theme, index](Result<std::string>) {
                      app_.snapshot("main", shots_ / (name + "-" + theme + ".png"), [this, name, index](Status written) {
                        EXPECT_TRUE(written) << name << ": " << written.error();
                        themes(name, index + 1);
                      });
                    });
  }

  shell::GtkShell& app_;
  std::vector<Step> steps_;
  fs::path shots_;
  std::size_t next_ = 0;
  int retries_ = 0;
};

void expect_no_raw_text(const std::string& view, const nlohmann::json& result) {
  EXPECT_EQ(result.value("raw", nlohmann::json::array()), nlohmann::json::array()) << view << " shows an internal text";
}

std::vector<Step> steps(const fs::path& clip) {
  const std::string clip_json = nlohmann::json(clip.string()).dump();
  auto view = [](std::string name, std::string body) {
    return Step{name, body + "\nreturn { raw: rawTexts() };",
                [name](const nlohmann::json& r) { expect_no_raw_text(name, r); }, true};
  };
  std::vector<Step> list;
  list.push_back({"start",
                  R"(await until('the page', () => document.querySelector('.qo-view-library'));
                     await until('the onboarding hub', () => document.querySelector('.qo-hub'));
                     return { shortcut: window.__QO_GLOBAL_SHORTCUT__ ?? null };)",
                  nullptr, false});
  list.push_back(view("onboarding-hub", ""));
  for (const auto& [row, name] : std::vector<std::pair<std::string, std::string>>{
           {"permissions", "onboarding-permissions"}, {"transcripts", "onboarding-transcripts"},
           {"sharing", "onboarding-sharing"}, {"devtools", "onboarding-devtools"}}) {
    std::string body = R"(if (!document.querySelector('.qo-hub')) await press(byText('← All steps'), 'the way back');
      await press(await until('the hub row', () => document.querySelector('[data-row="ROW"] button')), 'the row');
      await until('the step', () => document.querySelector('.qo-step[data-step="ROW"]'));
      if ('ROW' === 'devtools') await press(byText('Show the extension folder'), 'the folder button');
      await sleep(400);)";
    for (auto at = body.find("ROW"); at != std::string::npos; at = body.find("ROW")) body.replace(at, 3, row);
    list.push_back(view(name, body));
  }
  // A rail click leaves onboarding for that view.
  list.push_back({"leave onboarding",
                  R"(await press(document.querySelector('.qo-rail-item[data-nav="library"]'), 'the rail');
                     await until('the library', () => document.querySelector('.qo-header-title'));
                     await call('import_media', { paths: [)" + clip_json + R"(] });
                     await until('the card', () => document.querySelector('.qo-card'));
                     return { current: document.querySelector('.qo-rail-item[aria-current="page"]')?.dataset.nav ?? null };)",
                  [](const nlohmann::json& r) { EXPECT_EQ(r["current"], "library"); }, false});
  list.push_back(view("library", ""));
  list.push_back(view("add-from-url", R"(await press(document.querySelector('[aria-haspopup="menu"].qo-button-primary'), 'New');
                                         await press(document.querySelector('.qo-new-menu button'), 'Add from URL');
                                         await sleep(300);)"));
  list.push_back(view("record-drawer", R"(window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
                                         await sleep(100);
                                         await press(document.querySelector('[aria-haspopup="menu"].qo-button-primary'), 'New');
                                         await press(byText('Screen recording', '.qo-new-menu button'), 'Screen recording');
                                         await until('the drawer', () => document.querySelector('.qo-drawer'));)"));
  list.push_back(view("record-drawer-window", R"(await press(byText('Window', '.qo-drawer button'), 'Window');
                                         await sleep(800);)"));
  list.push_back(view("shortcuts", R"(document.querySelector('.qo-drawer') && window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
                                      await sleep(100);
                                      window.dispatchEvent(new KeyboardEvent('keydown', { key: '?' }));
                                      await until('the shortcuts', () => document.querySelector('.qo-shortcuts'));)"));
  for (const auto& [tab, name] : std::vector<std::pair<std::string, std::string>>{
           {"General", "settings-general"}, {"Sharing", "settings-sharing"}, {"People", "settings-people"},
           {"Dictionary", "settings-dictionary"}, {"Models", "settings-models"}, {"MCP", "settings-mcp"}}) {
    list.push_back(view(name, R"(window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
                                 await press(document.querySelector('.qo-rail-item[data-nav="settings"]'), 'Settings');
                                 await press(byText(')" + tab + R"(', '.qo-set-tab'), 'the tab');
                                 await sleep(400);)"));
  }
  list.push_back({"clip page",
                  R"(await press(document.querySelector('.qo-rail-item[data-nav="library"]'), 'Library');
                     await press(await until('the card', () => document.querySelector('.qo-card button')), 'the card');
                     await until('the clip page', () => document.querySelector('.qo-clip-page .qo-side'));
                     await until('the player', () => document.querySelector('.qo-clip-stage video'));
                     await until('the play button', () => document.querySelector('.qo-player-start'));
                     await sleep(300);
                     return { player: box('.qo-clip-stage video'), stage: box('.qo-clip-stage'), side: box('.qo-side'),
                              width: innerWidth, height: innerHeight, raw: rawTexts() };)",
                  [](const nlohmann::json& r) {
                    expect_no_raw_text("clip page", r);
                    ASSERT_TRUE(r["side"].is_object() && r["player"].is_object()) << r.dump();
                    // The size asked for; a window manager has once given a pixel more (801), which
                    // changes nothing of the layout checked here.
                    EXPECT_NEAR(r["width"].get<double>(), 1280, 1) << r.dump();
                    EXPECT_NEAR(r["height"].get<double>(), 800, 1) << r.dump();
                    const auto& player = r["player"];
                    const auto& side = r["side"];
                    // The side panel stands beside the player, not under it, and both fit the width.
                    EXPECT_GE(side["left"].get<double>(), player["right"].get<double>() - 1) << r.dump();
                    EXPECT_LT(side["top"].get<double>(), player["bottom"].get<double>()) << r.dump();
                    EXPECT_LE(side["right"].get<double>(), 1280.5) << r.dump();
                    EXPECT_GE(side["width"].get<double>(), 250) << r.dump();
                    EXPECT_GE(player["width"].get<double>(), 400) << r.dump();
                  },
                  true});
  list.push_back({"editor",
                  R"(await press(byText('Edit'), 'Edit');
                     await until('the editor', () => document.querySelector('.qo-editor'));
                     const handles = await until('the trim handles',
                       () => document.querySelectorAll('.qo-trim-handle').length === 2 && document.querySelectorAll('.qo-trim-handle'));
                     await until('the timeline', () => document.querySelector('.qo-timeline'));
                     await sleep(500);
                     // Within reach: inside the window (by scrolling if need be), at least 6 px of each
                     // handle showing inside the timeline, and a press there lands on the handle.
                     const reach = [...handles].map((h) => {
                       h.scrollIntoView({ block: 'nearest' });
                       const r = h.getBoundingClientRect();
                       const t = document.querySelector('.qo-timeline').getBoundingClientRect();
                       const left = Math.max(r.left, t.left), right = Math.min(r.right, t.right);
                       const hit = document.elementFromPoint((left + right) / 2, r.top + r.height / 2);
                       return { inside: r.top >= 0 && r.bottom <= innerHeight, shown: right - left, left: r.left, right: r.right,
                                height: r.height, reachable: !!hit && (hit === h || h.contains(hit)) };
                     });
                     const timeline = document.querySelector('.qo-timeline').getBoundingClientRect();
                     return { reach, timeline: { top: timeline.top, bottom: timeline.bottom, height: timeline.height },
                              height: innerHeight, raw: rawTexts() };)",
                  [](const nlohmann::json& r) {
                    expect_no_raw_text("editor", r);
                    ASSERT_EQ(r["reach"].size(), 2u) << r.dump();
                    for (const auto& handle : r["reach"]) {
                      EXPECT_TRUE(handle["inside"].get<bool>()) << r.dump();
                      EXPECT_GE(handle["shown"].get<double>(), 6) << r.dump();
                      EXPECT_TRUE(handle["reachable"].get<bool>()) << r.dump();
                      EXPECT_GT(handle["height"].get<double>(), 8) << r.dump();
                    }
                    EXPECT_GT(r["timeline"]["height"].get<double>(), 20) << r.dump();
                    EXPECT_LE(r["timeline"]["bottom"].get<double>(), r["height"].get<double>() + 0.5) << r.dump();
                  },
                  true});
  return list;
}

}  // namespace

TEST_F(WindowViews, EveryViewInBothThemesWithTheClipPageAndEditorLaidOutIn1280x800) {
  std::unique_ptr<Driver> driver;
  RunHooks hooks;
  // The GTK code this test links, not the module: one copy of it in the process.
  hooks.windowed = []() -> Result<const WindowedPlatform*> { return &linked_windowed_platform(); };
  hooks.on_ready = [&](shell::Shell& shell) {
    auto* gtk = dynamic_cast<shell::GtkShell*>(&shell);
    ASSERT_NE(gtk, nullptr) << "the display test needs the windowed shell";
    ASSERT_TRUE(gtk->set_inner_size("main", {1280, 800}));
    driver = std::make_unique<Driver>(*gtk, steps(clip), shots);
    driver->start();
  };
  char program[] = "quorvane";
  char* argv[] = {program, nullptr};
  const int code = run_app(1, argv, hooks);
  EXPECT_EQ(code, 0);
  ASSERT_NE(driver, nullptr);
  std::cerr << "window views written to " << shots << "\n";
}
