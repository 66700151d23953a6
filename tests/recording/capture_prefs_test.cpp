// Capture preferences: the exclusion list as normalised, stored and installed; the quality with
// its allowed values and the reading of a stored text.
#include "commands/command_fixture.hpp"

#include "capture/capture_types.hpp"
#include "recording/capture_prefs.hpp"

namespace quorvane::recording {
namespace {

using quorvane::testing::error;
using quorvane::testing::ok;

class CapturePrefs : public quorvane::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    register_capture_pref_commands(dispatcher_);
  }
  void TearDown() override { capture::set_capture_long_edge(kDefaultLongEdge); }
};

TEST_F(CapturePrefs, ExclusionsAreNormalisedStoredAndInstalled) {
  EXPECT_EQ(invoke("get_capture_exclusions"), ok("[]"));
  const auto given = R"({"exclusions":[
      {"app":" Notes\u00a0","title":"  "},
      {"bundleId":"","app":"  "},
      {"bundleId":"org.chat","app":"Chat","title":"Call","enabled":true,"extra":1},
      {"app":"Notes","enabled":false},
      {"bundleId":"org.chat","app":"Chat","title":"Call","enabled":false}]})";
  const auto normalised =
      R"([{"bundleId":"","app":"Notes","title":null,"enabled":false},)"
      R"({"bundleId":"org.chat","app":"Chat","title":"Call","enabled":false}])";
  EXPECT_EQ(invoke("set_capture_exclusions", given), ok(normalised));
  EXPECT_EQ(invoke("get_capture_exclusions"), ok(normalised));
  EXPECT_EQ(capture::capture_exclusions_snapshot().size(), 2u);
  EXPECT_FALSE(invoke("set_capture_exclusions", R"({"exclusions":[{"bundleId":"x"}]})").ok);
  EXPECT_FALSE(invoke("set_capture_exclusions", R"({"exclusions":[{"app":"a","app":"b"}]})").ok);
  // The short form: bundle id and app, no title, enabled; one string lacks the app.
  EXPECT_EQ(invoke("set_capture_exclusions", R"({"exclusions":[["com.x","X"],["org.y","Y",null,false]]})"),
            ok(R"([{"bundleId":"com.x","app":"X","title":null,"enabled":true},)"
               R"({"bundleId":"org.y","app":"Y","title":null,"enabled":false}])"));
  EXPECT_FALSE(invoke("set_capture_exclusions", R"({"exclusions":[["com.x"]]})").ok);
  EXPECT_EQ(invoke("set_capture_exclusions", given), ok(normalised));

  // Restore re-normalises what is stored; a damaged list reads as empty.
  exec(R"(UPDATE app_meta SET value = '[{"app":" A "},{"app":"A"}]' WHERE key = 'capture_exclusions')");
  EXPECT_EQ(invoke("get_capture_exclusions"), ok(R"([{"bundleId":"","app":" A ","title":null,"enabled":true},)"
                                                 R"({"bundleId":"","app":"A","title":null,"enabled":true}])"));
  EXPECT_EQ(invoke("restore_default_exclusions"), ok(R"([{"bundleId":"","app":"A","title":null,"enabled":true}])"));
  exec(R"(UPDATE app_meta SET value = '{"app":"A"}' WHERE key = 'capture_exclusions')");
  EXPECT_EQ(invoke("get_capture_exclusions"), ok("[]"));
}

TEST_F(CapturePrefs, QualityTakesOnlyAllowedEdgesAndReadsStoredTextStrictly) {
  EXPECT_EQ(invoke("get_capture_quality"), ok("1920"));
  EXPECT_EQ(invoke("set_capture_quality", R"({"longEdge":2560})"), ok("2560"));
  EXPECT_EQ(capture::capture_long_edge(), 2560u);
  EXPECT_EQ(invoke("get_capture_quality"), ok("2560"));
  EXPECT_EQ(invoke("set_capture_quality", R"({"longEdge":1000})"), ok("1920"));
  EXPECT_EQ(capture::capture_long_edge(), 1920u);
  EXPECT_FALSE(invoke("set_capture_quality", R"({"longEdge":-1})").ok);

  struct Case {
    const char* stored;
    std::uint32_t read;
  };
  const Case cases[] = {{"1000", 1000},  {"+3840", 3840}, {" 1280", 1920}, {"-1280", 1920},
                        {"12a", 1920},   {"", 1920},      {"4294967295", 4294967295u}, {"4294967296", 1920}};
  for (const auto& c : cases) {
    exec(std::string("INSERT OR REPLACE INTO app_meta (key, value) VALUES ('capture_long_edge', '") + c.stored + "')");
    EXPECT_EQ(load_capture_long_edge(store()), c.read) << c.stored;
  }
  // At launch a stored value outside the allowed ones installs the default.
  install_capture_prefs(store());
  EXPECT_EQ(capture::capture_long_edge(), 1920u);
}

}  // namespace
}  // namespace quorvane::recording
