// Deep links: which item a delivery opens and at what position, and what the shell is told.
#include <gtest/gtest.h>

#include "desktop/deep_links.hpp"
#include "shell/headless_shell.hpp"
#include "shell/main_window.hpp"

namespace quorvane::desktop {
namespace {

using Kind = DeepLinkAction::Kind;

TEST(DeepLinks, ParsesTheItemAndPositionOfEachDelivery) {
  struct Case {
    const char* payload;
    Kind kind;
    const char* media;
    std::optional<std::uint64_t> at;
  };
  const Case cases[] = {
      {R"(["quorvane://open?media=0123456789ab&t=90500"])", Kind::OpenClip, "0123456789ab", 90500},
      {R"(["quorvane://open?media=0123456789ab"])", Kind::OpenClip, "0123456789ab", std::nullopt},
      {R"(["quorvane://open?t=5"])", Kind::FocusMain, "", std::nullopt},
      {R"(["quorvane://elsewhere/deep/path?media=abc&t=+7"])", Kind::OpenClip, "abc", 7},
      {R"(["quorvane://open?media=abc&t=-5"])", Kind::OpenClip, "abc", std::nullopt},
      {R"(["quorvane://open?media=abc&t=12x"])", Kind::OpenClip, "abc", std::nullopt},
      {R"(["quorvane://open?media=abc&t="])", Kind::OpenClip, "abc", std::nullopt},
      {R"(["quorvane://open?media=abc&t=18446744073709551616"])", Kind::OpenClip, "abc", std::nullopt},
      {R"(["quorvane://open?t=1&media=abc&t=x"])", Kind::OpenClip, "abc", std::nullopt},
      {R"(["quorvane://open?media=a&media=b&junk&=1"])", Kind::OpenClip, "b", std::nullopt},
      {R"(["quorvane://open?media=&t=3"])", Kind::FocusMain, "", std::nullopt},
      {R"(["quorvane://open"])", Kind::FocusMain, "", std::nullopt},
      {R"(["quorvane://open?t=4", "quorvane://open?media=second&t=9"])", Kind::OpenClip, "second", 9},
      {R"([])", Kind::FocusMain, "", std::nullopt},
      // The fragment belongs to the last value.
      {R"(["quorvane://open?media=abc&t=5#x"])", Kind::OpenClip, "abc", std::nullopt},
      // Malformed deliveries do nothing at all.
      {R"("quorvane://open?media=abc")", Kind::Nothing, "", std::nullopt},
      {R"(["quorvane://open?media=abc", 5])", Kind::Nothing, "", std::nullopt},
      {R"(["not a url"])", Kind::Nothing, "", std::nullopt},
      {R"(["quorvane://open?media=abc", "no-scheme"])", Kind::Nothing, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto action = parse_deep_link(nlohmann::json::parse(c.payload));
    EXPECT_EQ(action.kind, c.kind) << c.payload;
    if (c.kind == Kind::OpenClip) {
      EXPECT_EQ(action.clip, (ClipLink{c.media, c.at})) << c.payload;
    }
  }
}

// A link can come from any web page: an id that could steer a route or a path is not taken.
TEST(DeepLinks, OnlyIdsOfTheLibrarysFormAreOpened) {
  for (const char* link : {"quorvane://open?media=%2E%2E%2Fsecret", "quorvane://open?media=a/b",
                           "quorvane://open?media=a%20b", "quorvane://open?media=..",
                           "quorvane://open?media=0123456789012345678901234567890123456789012345678901234567890123456789"}) {
    EXPECT_EQ(parse_deep_link(nlohmann::json::array({link})).kind, Kind::FocusMain) << link;
  }
  EXPECT_EQ(parse_deep_link(nlohmann::json::array({"quorvane://open?media=Ab-9_z"})).kind, Kind::OpenClip);
}

TEST(DeepLinks, OpensTheClipInTheMainWindowOrBringsItForward) {
  shell::HeadlessShell app;
  ASSERT_TRUE(app.create_window(shell::main_window_config()));
  handle_deep_link(app, nlohmann::json::array({"quorvane://open?media=0123456789ab&t=90500"}));
  handle_deep_link(app, nlohmann::json::array({"quorvane://open?media=0123456789ab"}));
  std::vector<std::string> opened;
  for (const auto& e : app.delivered_events()) {
    if (e.name == "open-clip") opened.push_back(e.payload_json);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{R"({"atMs":90500,"mediaId":"0123456789ab"})",
                                              R"({"atMs":null,"mediaId":"0123456789ab"})"}));
  EXPECT_TRUE(app.window("main")->visible);

  shell::HeadlessShell other;
  ASSERT_TRUE(other.create_window(shell::main_window_config()));
  handle_deep_link(other, nlohmann::json("not an array"));
  EXPECT_FALSE(other.window("main")->visible);
  handle_deep_link(other, nlohmann::json::array({"quorvane://open?t=5"}));
  EXPECT_TRUE(other.window("main")->visible);
  EXPECT_TRUE(other.delivered_events().empty() ||
              std::none_of(other.delivered_events().begin(), other.delivered_events().end(),
                           [](const auto& e) { return e.name == "open-clip"; }));
}

}  // namespace
}  // namespace quorvane::desktop
