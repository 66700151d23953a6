// The pure rules of capture: output size, exclusions, microphone choice, the shared signals.
#include <gtest/gtest.h>

#include <thread>

#include "capture/capture_types.hpp"
#include "capture/exclusions.hpp"
#include "capture/mic_choice.hpp"
#include "capture/wayland_recorder.hpp"
#include "support/time_scale.hpp"

namespace quorvane::capture {
namespace {

// Which display a portal's stream shows. Two outputs as sway lays them out; its portal tells the
// position of every output as 0,0, so a position alone must not pick the first one.
TEST(PortalStreams, AStreamIsKnownByItsPlaceAndSizeNotByAPlaceEveryOutputShares) {
  const std::vector<Display> displays{{38, 0, 0, 1280, 720, true}, {39, 1280, 0, 1024, 768, false}};
  using Pair = std::pair<std::int32_t, std::int32_t>;
  struct Case {
    const char* what;
    std::optional<Pair> position, size;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"place and size", Pair{1280, 0}, Pair{1024, 768}, 39},
      {"the place every output is told at, the second's size", Pair{0, 0}, Pair{1024, 768}, 39},
      {"size only", std::nullopt, Pair{1280, 720}, 38},
      {"place only", Pair{1280, 0}, std::nullopt, 39},
      {"a size no display has", Pair{0, 0}, Pair{800, 600}, std::nullopt},
      {"nothing told", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_of_stream(displays, PortalStream{1, c.position, c.size}), c.want) << c.what;
  }
  const std::vector<Display> twins{{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1920, 1080, false}};
  EXPECT_EQ(display_of_stream(twins, PortalStream{1, Pair{1920, 0}, Pair{1920, 1080}}), 2u);
  EXPECT_EQ(display_of_stream(twins, PortalStream{1, Pair{0, 0}, Pair{1920, 1080}}), 1u);
  EXPECT_EQ(display_of_stream(twins, PortalStream{1, Pair{5, 5}, Pair{1920, 1080}}), std::nullopt)
      << "two of that size and neither at the place: not known";

  // A scaled output whose own pixels are the other output's layout size; wlroots' portal tells
  // the mode and the origin. What the stream fits twice is the display asked for.
  Display scaled{41, 1280, 0, 853, 480, false};
  scaled.pixel_width = 1280;
  scaled.pixel_height = 720;
  const std::vector<Display> mixed{{40, 0, 0, 1280, 720, true}, scaled};
  struct Scaled {
    const char* what;
    Pair position, size;
    std::optional<std::uint32_t> asked, want;
  };
  const Scaled scaled_cases[] = {
      {"the scaled one asked", Pair{0, 0}, Pair{1280, 720}, 41, 41},
      {"the other asked", Pair{0, 0}, Pair{1280, 720}, 40, 40},
      {"none asked: the one at the origin", Pair{0, 0}, Pair{1280, 720}, std::nullopt, 40},
      {"its own place told", Pair{1280, 0}, Pair{1280, 720}, 40, 41},
      {"its layout size", Pair{0, 0}, Pair{853, 480}, 40, 41},
      {"a size neither has", Pair{0, 0}, Pair{1024, 768}, 41, std::nullopt},
  };
  for (const auto& c : scaled_cases) {
    EXPECT_EQ(display_of_stream(mixed, PortalStream{1, c.position, c.size}, c.asked), c.want) << c.what;
  }
}

TEST(ScaleToLongEdge, SidesAreScaledTruncatedAndMadeEven) {
  struct Case {
    std::uint32_t w, h, edge, want_w, want_h;
  };
  const Case cases[] = {
      {3024, 1964, 1920, 1920, 1246},  // 1246.98 truncated, already even
      {1920, 1080, 1920, 1920, 1080},
      {3840, 2160, 1920, 1920, 1080},
      {1281, 721, 1920, 1280, 720},    // odd sides below the edge are made even
      {3, 3, 1920, 2, 2},
      {0, 0, 1920, 2, 2},
      {1, 1, 1920, 2, 2},
      {1080, 1920, 1280, 720, 1280},   // portrait: the height is the long edge
      {5000, 3, 1280, 1280, 2},        // a side that scales below 2 becomes 2
  };
  for (const auto& c : cases) {
    auto [w, h] = scale_to_long_edge(c.w, c.h, c.edge);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(CaptureExclusions, MatchingByBundleIdOrNameAndTheKeptWindows) {
  const AppIdentity browser{"org.example.Browser", "Browser", false};
  const AppIdentity nameless_id{"", "Browser", false};
  const AppIdentity own{"", "whatever", true};

  EXPECT_TRUE(exclusion_matches({"org.example.Browser", "Other", {}, true}, browser));
  EXPECT_FALSE(exclusion_matches({"org.example.Other", "Browser", {}, true}, browser))
      << "two ids decide alone, even when the names agree";
  EXPECT_TRUE(exclusion_matches({"", "Browser", {}, true}, browser));
  EXPECT_TRUE(exclusion_matches({"org.example.Browser", "Browser", {}, true}, nameless_id));
  EXPECT_FALSE(exclusion_matches({"", "", {}, true}, nameless_id));
  EXPECT_TRUE(exclusion_matches({std::string(kOwnBundleId), "", {}, true}, own));
  EXPECT_TRUE(exclusion_matches({"", "quorvane", {}, true}, own));

  const std::vector<Exclusion> whole_app = {{"", "Browser", {}, true}};
  const std::vector<Exclusion> one_title = {{"", "Browser", "Secret", true}};
  const std::vector<Exclusion> two_titles = {{"", "Browser", "Secret", true}, {"", "Browser", "Bank", true}};
  const std::vector<Exclusion> disabled = {{"", "Browser", {}, false}};

  EXPECT_TRUE(app_is_excluded(whole_app, browser));
  EXPECT_FALSE(app_is_excluded(disabled, browser));
  EXPECT_FALSE(app_is_excluded({}, own)) << "our own windows are recorded unless an exclusion names us";

  struct WindowCase {
    const std::vector<Exclusion>* list;
    AppIdentity app;
    std::string title;
    bool kept;
  };
  const WindowCase windows[] = {
      {&whole_app, browser, "Anything", false},
      {&one_title, browser, "Secret", false},
      {&one_title, browser, "News", true},
      {&two_titles, browser, "Secret", false},
      {&two_titles, browser, "Bank", false},
      {&two_titles, browser, "News", true},
      {&disabled, browser, "News", false},
      {&one_title, own, std::string(kFrameWindowTitle), false},
  };
  for (const auto& w : windows) EXPECT_EQ(window_is_excepted(*w.list, w.app, w.title), w.kept) << w.title;
}

TEST(MicrophoneChoice, PreferenceRulesOverDeviceLists) {
  auto dev = [](std::string id, std::string name, bool is_default = false, bool monitor = false) {
    return AudioInputDevice{std::move(id), std::move(name), is_default, monitor};
  };
  struct Case {
    const char* what;
    std::vector<AudioInputDevice> devices;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a phone default is skipped for the built-in one",
       {dev("phone", "iPhone Microphone", true), dev("mbp", "MacBook Pro Microphone")}, "mbp"},
      {"a speaker-like default is skipped", {dev("spk", "External Speakers", true), dev("usb", "USB Mic")}, "usb"},
      {"an output id is skipped", {dev("alsa_output.x", "Line", true), dev("usb", "USB Mic")}, "usb"},
      {"a good default wins over built-in",
       {dev("studio", "Studio Display Microphone", true), dev("air", "MacBook Air Microphone")}, "studio"},
      {"only a tablet: none", {dev("pad", "iPad Microphone")}, std::nullopt},
      {"a sink monitor is never a microphone",
       {dev("sink.monitor", "Monitor of Desk", true, true), dev("usb", "USB Mic")}, "usb"},
      {"built-in in the description", {dev("a", "Webcam"), dev("b", "Built-in Audio Analog Stereo")}, "b"},
      {"nothing usable", {dev("", "Nameless"), dev("x", "")}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = preferred_mic(c.devices);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.want) << c.what;
  }
  EXPECT_EQ(describe_device(std::nullopt), "<none>");
  EXPECT_EQ(describe_device(dev("usb", "USB Mic")), "USB Mic (id usb)");
}

TEST(FinalizeSignal, FirstOutcomeWinsAndWaitsAreBounded) {
  FinalizeSignal signal;
  EXPECT_TRUE(std::holds_alternative<FinalizeSignal::TimedOut>(signal.wait(std::chrono::milliseconds(5))));
  std::thread later([&] { signal.set_failed("disk full"); });
  auto outcome = signal.wait(quorvane::testing::scaled(std::chrono::seconds(30)));
  later.join();
  ASSERT_TRUE(std::holds_alternative<FinalizeSignal::Failed>(outcome));
  EXPECT_EQ(std::get<FinalizeSignal::Failed>(outcome).text, "disk full");
  signal.set_finished();
  EXPECT_TRUE(std::holds_alternative<FinalizeSignal::Failed>(signal.wait(std::chrono::seconds(0))));

  StreamEnd end;
  EXPECT_FALSE(end.wait(std::chrono::milliseconds(5)).has_value());
  end.end(std::nullopt);
  end.end("later reason");
  auto reason = end.wait(std::chrono::seconds(0));
  ASSERT_TRUE(reason.has_value());
  EXPECT_FALSE(reason->has_value()) << "the first end, without a reason, stays";
}

TEST(EpochClock, MillisecondsSinceTheEpochAndAMonotonicNanosecondClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto ms = now_epoch_ms();
  EXPECT_GE(ms, before);
  const auto a = monotonic_ns();
  const auto b = monotonic_ns();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace quorvane::capture
