// An item's DevTools log read back: the filter tables, sorting and limits, the capture row
// across re-imports, the export into Downloads, and the page's commands over all of it.
#include "commands/command_fixture.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/devtools_captures.hpp"
#include "devtools/devtools_commands.hpp"
#include "devtools/log_reader.hpp"
#include "runtime/xdg_dirs.hpp"

namespace quorvane::devtools {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::error;
using quorvane::testing::ok;
using Json = nlohmann::ordered_json;

class DevtoolsLog : public quorvane::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    register_devtools_commands(dispatcher_);
    insert_media({.id = "aaaaaaaaaaaa", .title = "a/b:c"});
  }

  // A capture of the item whose log holds these lines (plus a torn last line).
  void capture(const std::vector<std::string>& lines, const std::string& media_id = "aaaaaaaaaaaa") {
    const std::string rel = "devtools/" + media_id + ".jsonl";
    fs::create_directories(media_root_ / "devtools");
    std::ofstream out(media_root_ / rel, std::ios::binary);
    for (const auto& line : lines) out << line << '\n';
    out << R"({"kind":"console","offs)";
    ASSERT_TRUE(core::upsert_devtools_capture(*store_, media_id, rel, "chromium", "Docs",
                                              R"({"accepted":3,"dropped":1,"truncated":0})"));
  }

  std::vector<std::string> urls_of(const LogFilter& filter) {
    auto result = filter_devtools_log(*store_, "aaaaaaaaaaaa", filter);
    EXPECT_TRUE(result && *result);
    std::vector<std::string> out;
    for (const auto& entry : (**result)["entries"]) out.push_back(entry.value("url", entry.value("level", "?")));
    return out;
  }
};

TEST_F(DevtoolsLog, FilterTables) {
  capture({
      R"({"kind":"network","offsetMs":30,"responseHeaders":{"Content-Type":"Application/JSON; charset=utf-8"},"status":404,"url":"https://API.Example.com:8443/v1?host=other.org"})",
      R"({"kind":"marker","reason":"rate-limit","truncated":5})",
      R"({"kind":"network","offsetMs":10,"responseHeaders":{"content-type":"text/html"},"status":500,"url":"//cdn.example.net/lib.js"})",
      R"({"kind":"network","offsetMs":20,"status":404.0,"url":"https://user:pw@host.with-at.example/#frag"})",
      R"({"kind":"network","offsetMs":1000,"responseHeaders":{"CONTENT-TYPE":7,"content-type":"image/png"},"url":"data:image/png;base64,AAAA"})",
      R"({"kind":"network","offsetMs":1000,"url":"https:///nohost"})",
      R"({"kind":"console","level":"error","offsetMs":5})",
      R"({"kind":"console","level":"warn"})",
      "",
      "not json",
  });
  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<std::string> urls;
  };
  const std::string a = "https://API.Example.com:8443/v1?host=other.org", b = "//cdn.example.net/lib.js",
                    c = "https://user:pw@host.with-at.example/#frag", d = "data:image/png;base64,AAAA",
                    e = "https:///nohost";
  const std::vector<Case> cases = {
      {"no filter, sorted by offset, none as 0", {}, {"warn", "error", b, c, a, d, e}},
      {"kind", {.kind = "console"}, {"warn", "error"}},
      {"level", {.level = "error"}, {"error"}},
      {"host, any case, with a port", {.host = "api.EXAMPLE.com:84"}, {a}},
      {"host not in path or query", {.host = "other.org"}, {}},
      {"host after two slashes", {.host = "cdn"}, {b}},
      {"host after the last @", {.host = "with-at"}, {c}},
      {"a URL without :// is its own authority", {.host = "data:image"}, {d}},
      {"an empty host part never matches", {.host = ""}, {b, c, a, d}},
      {"content type, any case", {.contentType = "JSON"}, {a}},
      {"content type skips a non-string member", {.contentType = "png"}, {d}},
      {"statusMin drops fractions and missing", {.statusMin = 400}, {b, a}},
      {"status window", {.statusMin = 400, .statusMax = 404}, {a}},
      {"offset window", {.offsetMinMs = 1000, .offsetMaxMs = 1000}, {d, e}},
      {"offset window needs an offset", {.offsetMaxMs = 10}, {"error", b}},
      {"limit after sorting", {.kind = "network", .limit = 2}, {b, c}},
      {"limit 0", {.limit = 0}, {}},
  };
  for (const auto& t : cases) EXPECT_EQ(urls_of(t.filter), t.urls) << t.name;

  auto result = filter_devtools_log(*store_, "aaaaaaaaaaaa", {.limit = 1});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((**result)["truncations"], Json::parse(R"([{"kind":"marker","reason":"rate-limit","truncated":5}])"));
  EXPECT_EQ((**result)["counts"], Json::parse(R"({"accepted":3,"dropped":1,"truncated":0})"));
  EXPECT_EQ((**result).dump().find(R"(],"counts":)") != std::string::npos, true);
  EXPECT_EQ((**result)["windowTitle"], "Docs");
  EXPECT_EQ((**result)["browserBundleId"], "chromium");
}

TEST_F(DevtoolsLog, ACaptureWithoutItsFileOrWithoutARowReadsAsEmptyOrNull) {
  EXPECT_EQ(invoke("get_devtools_log", R"({"mediaId":"aaaaaaaaaaaa"})"), ok("null"));
  EXPECT_EQ(invoke("export_devtools_log", R"({"mediaId":"aaaaaaaaaaaa"})"),
            error("this recording has no DevTools capture to export"));
  capture({});
  fs::remove(media_root_ / "devtools" / "aaaaaaaaaaaa.jsonl");
  EXPECT_EQ(invoke("get_devtools_log", R"({"mediaId":"aaaaaaaaaaaa","filter":null})"),
            ok(R"({"entries":[],"truncations":[],"counts":{"accepted":3,"dropped":1,"truncated":0},)"
               R"("windowTitle":"Docs","browserBundleId":"chromium"})"));
  EXPECT_EQ(invoke("export_devtools_log", R"({"mediaId":"aaaaaaaaaaaa"})"), error("the DevTools log file is missing"));

  // A stored path that leaves the library folder is not followed.
  ASSERT_TRUE(core::upsert_devtools_capture(*store_, "aaaaaaaaaaaa", "../../etc/passwd", std::nullopt, std::nullopt, "x"));
  EXPECT_EQ(invoke("get_devtools_log", R"({"mediaId":"aaaaaaaaaaaa"})"),
            ok(R"({"entries":[],"truncations":[],"counts":null,"windowTitle":null,"browserBundleId":null})"));
  EXPECT_EQ(invoke("export_devtools_log", R"({"mediaId":"aaaaaaaaaaaa"})"), error("the DevTools log file is missing"));
}

TEST_F(DevtoolsLog, ReimportTombstonesTheOldRowAndThePresentIdsFollowTheLiveOnes) {
  EXPECT_EQ(invoke("devtools_present_media_ids"), ok("[]"));
  capture({R"({"kind":"console","offsetMs":1})"});
  capture({R"({"kind":"console","offsetMs":2})", R"({"kind":"console","offsetMs":3})"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM devtools_captures WHERE media_id = 'aaaaaaaaaaaa'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devtools_captures WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = 'aaaaaaaaaaaa' AND tag_id = 'system-devtools'"), 1);
  EXPECT_EQ(invoke("devtools_present_media_ids"), ok(R"(["aaaaaaaaaaaa"])"));
  EXPECT_EQ(invoke("get_devtools_log", R"({"mediaId":"aaaaaaaaaaaa","filter":{"offsetMinMs":3,"kind":null,"other":1}})"),
            ok(R"({"entries":[{"kind":"console","offsetMs":3}],"truncations":[],)"
               R"("counts":{"accepted":3,"dropped":1,"truncated":0},"windowTitle":"Docs","browserBundleId":"chromium"})"));
  EXPECT_FALSE(invoke("get_devtools_log", R"({"mediaId":"aaaaaaaaaaaa","filter":{"statusMin":1.5}})").ok);
}

TEST_F(DevtoolsLog, ExportsGetFreeNamesInDownloads) {
  capture({R"({"kind":"console","offsetMs":1})"});
  const fs::path downloads = *xdg::downloads_dir();
  EXPECT_EQ(invoke("export_devtools_log", R"({"mediaId":"aaaaaaaaaaaa"})"),
            ok(Json((downloads / "a_b_c.devtools.jsonl").string()).dump()));
  EXPECT_EQ(invoke("export_devtools_log", R"({"mediaId":"aaaaaaaaaaaa"})"),
            ok(Json((downloads / "a_b_c (2).devtools.jsonl").string()).dump()));
  std::ifstream copy(downloads / "a_b_c (2).devtools.jsonl");
  std::string first;
  std::getline(copy, first);
  EXPECT_EQ(first, R"({"kind":"console","offsetMs":1})");

  EXPECT_EQ(export_devtools_log(*store_, "aaaaaaaaaaaa", std::nullopt).error().rfind("no Downloads folder: ", 0), 0u);
  struct Case {
    std::string title;
    std::string name;
  };
  const std::vector<Case> names = {
      {"", "devtools"},
      {"   ", "devtools"},
      {" \t ", "_"},  // control characters become "_" before the trim
      {"a\\b\x01\x7f" "c", "a_b__c"},
      {"caf\xc3\xa9 \xc2\x85", "caf\xc3\xa9 _"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "  tail", std::string(79, 'x')},
  };
  for (const auto& n : names) EXPECT_EQ(export_base_name(n.title), n.name) << n.title;
}

}  // namespace
}  // namespace quorvane::devtools
