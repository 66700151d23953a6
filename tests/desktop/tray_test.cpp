// The tray on a fake host: the menu's enable rules, image and tooltip for every recording phase,
// and what each entry does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "desktop/tray.hpp"
#include "runtime/clock.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"

namespace quorvane::desktop {
namespace {

struct FakeTrayState {
  std::vector<TrayEntry> menu;
  std::optional<TrayImage> image;
  bool template_image = false;
  std::string tooltip;
  int menus_set = 0;
  bool fail_menu = false;
};

class FakeTray final : public TrayPort {
 public:
  explicit FakeTray(FakeTrayState& state) : state_(state) {}
  Status set_menu(const std::vector<TrayEntry>& entries) override {
    if (state_.fail_menu) return fail("menu refused");
    state_.menu = entries;
    ++state_.menus_set;
    return {};
  }
  Status set_icon(TrayImage image, bool template_image) override {
    state_.image = image;
    state_.template_image = template_image;
    return {};
  }
  Status set_tooltip(const std::string& text) override {
    state_.tooltip = text;
    return {};
  }

 private:
  FakeTrayState& state_;
};

// The enabled flags of the ten entries, as a string of 0/1/'-' (separator).
std::string enabled_pattern(const std::vector<TrayEntry>& menu) {
  std::string out;
  for (const auto& entry : menu) out.push_back(entry.is_separator() ? '-' : entry.enabled ? '1' : '0');
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  std::unique_ptr<Tray> make_tray(TrayActions actions = {}) {
    auto tray = std::make_unique<Tray>(app, runtime, std::make_unique<FakeTray>(state), std::move(actions));
    EXPECT_TRUE(tray->build());
    return tray;
  }
  std::vector<shell::DeliveredEvent> events(const std::string& name) {
    std::vector<shell::DeliveredEvent> out;
    for (auto& e : app.delivered_events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  FakeTrayState state;
  RealClock clock;
  TaskRuntime runtime{clock, 2};
  shell::HeadlessShell app;
};

TEST_F(TrayTest, MenuHasTheTenEntriesInOrderWithExactTexts) {
  auto tray = make_tray();
  const std::vector<TrayEntry> expected = {
      {"record-fullscreen", "Record full screen", true},
      {"record-window", "Record window\u2026", true},
      {"record-region", "Record custom size", true},
      {"", "", false},
      {"pause", "Pause recording", false},
      {"resume", "Resume recording", false},
      {"stop", "Stop recording", false},
      {"", "", false},
      {"open-library", "Open library", true},
      {"quit", "Quit quorvane", true},
  };
  EXPECT_EQ(state.menu, expected);
  EXPECT_EQ(state.image, TrayImage::Idle);
  EXPECT_TRUE(state.template_image);
  EXPECT_EQ(state.tooltip, "quorvane");
  // "Record window" ends in the one-character ellipsis, not three dots.
  EXPECT_EQ(state.menu[1].text.substr(state.menu[1].text.size() - 3), "\xE2\x80\xA6");
}

TEST_F(TrayTest, EachPhaseSetsMenuImageAndTooltip) {
  struct Case {
    TrayPhase phase;
    const char* enabled;
    TrayImage image;
    bool template_image;
    const char* tooltip;
  };
  const Case cases[] = {
      {{true, false, true}, "000-101-11", TrayImage::Idle, true, "quorvane \u2014 starting\u2026"},
      {{true, false, false}, "000-101-11", TrayImage::Recording, false, "quorvane \u2014 recording"},
      {{true, true, false}, "000-011-11", TrayImage::Recording, false, "quorvane \u2014 paused"},
      {{true, true, true}, "000-011-11", TrayImage::Idle, true, "quorvane \u2014 starting\u2026"},
      {{false, false, false}, "111-000-11", TrayImage::Idle, true, "quorvane"},
  };
  auto tray = make_tray();
  for (const auto& c : cases) {
    tray->update_tray_state(c.phase);
    EXPECT_EQ(enabled_pattern(state.menu), c.enabled) << c.tooltip;
    EXPECT_EQ(state.image, c.image) << c.tooltip;
    EXPECT_EQ(state.template_image, c.template_image) << c.tooltip;
    EXPECT_EQ(state.tooltip, c.tooltip);
  }
  // The em dash has a space on each side.
  EXPECT_EQ(tray_tooltip({true, false, false}), "quorvane \xE2\x80\x94 recording");
}

TEST_F(TrayTest, AMenuTheHostRefusesKeepsTheOldOneAndTheRestStillChanges) {
  auto tray = make_tray();
  state.fail_menu = true;
  tray->update_tray_state({true, false, false});
  EXPECT_EQ(enabled_pattern(state.menu), "111-000-11");
  EXPECT_EQ(state.tooltip, "quorvane \u2014 recording");
  EXPECT_EQ(state.image, TrayImage::Recording);
}

TEST_F(TrayTest, CaptureEntriesRunTheirBodiesAsTasksAndLogFailures) {
  testing::LogCapture log;
  std::atomic<int> started{0}, paused{0}, resumed{0};
  TrayActions actions;
  actions.capture_start = [&]() -> Status {
    ++started;
    return {};
  };
  actions.capture_pause = [&]() -> Status {
    ++paused;
    return fail("already paused");
  };
  actions.capture_resume = [&]() -> Status {
    ++resumed;
    return fail("not paused");
  };
  actions.capture_stop = []() -> Status { return fail("not recording"); };
  auto tray = make_tray(std::move(actions));
  tray->on_menu_event("record-fullscreen");
  tray->on_menu_event("pause");
  tray->on_menu_event("resume");
  tray->on_menu_event("stop");
  tray->on_menu_event("no-such-entry");
  runtime.wait_idle();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(resumed, 1);
  auto lines = log.texts();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[quorvane] tray pause failed: already paused",
                                             "[quorvane] tray resume failed: not paused",
                                             "[quorvane] tray stop failed: not recording"}));
  // The tray changes only with the next phase change.
  EXPECT_EQ(state.menus_set, 1);
}

TEST_F(TrayTest, WindowAndRegionEntriesOpenThePopoverAndSetItsModeThere) {
  int popovers = 0;
  TrayActions actions;
  actions.show_popover = [&] { ++popovers; };
  auto tray = make_tray(std::move(actions));
  tray->on_menu_event("record-window");
  tray->on_menu_event("record-region");
  EXPECT_EQ(popovers, 2);
  auto modes = events("popover:set-mode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].label, "popover");
  EXPECT_EQ(modes[0].payload_json, R"({"autostart":false,"mode":"window"})");
  EXPECT_EQ(modes[1].label, "popover");
  EXPECT_EQ(modes[1].payload_json, R"({"autostart":true,"mode":"region"})");
}

TEST_F(TrayTest, LibraryAndQuitEntries) {
  int focused = 0, quits = 0;
  TrayActions actions;
  actions.focus_main = [&] { ++focused; };
  actions.quit = [&] { ++quits; };
  auto tray = make_tray(std::move(actions));
  tray->on_menu_event("open-library");
  tray->on_menu_event("quit");
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace quorvane::desktop
