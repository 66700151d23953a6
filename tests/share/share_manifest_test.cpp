// Object keys, public links and the published manifest (golden text), and the reader of a
// received manifest.
#include <gtest/gtest.h>

#include <tuple>

#include "share/share_manifest.hpp"
#include "share/share_manifest_inputs.hpp"
#include "share/share_objects.hpp"

namespace quorvane::share {
namespace {

const std::string kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ShareObjects, ExtensionTable) {
  using Case = std::pair<std::string, std::string>;
  for (const auto& [path, extension] : {
           Case{"Clip.MP4", "mp4"}, Case{"dir/take.two.MoV", "mov"}, Case{"noext", ""}, Case{".hidden", ""},
           Case{"dir/.config.json", "json"}, Case{"..", ""}, Case{"a/..", ""}, Case{"name.", ""},
           Case{"dir.d/file", ""}, Case{"x.\xff\xfe", ""}, Case{"", ""},
       }) {
    EXPECT_EQ(lowercase_extension(path), extension) << path;
  }
}

TEST(ShareObjects, OnlyAPlainExtensionGoesIntoAKey) {
  using Case = std::tuple<std::string, std::string, std::string>;
  for (const auto& [path, mime, extension] : {
           Case{"Clip.MP4", "video/mp4", "mp4"},
           Case{"noext", "video/mp4", ""},
           Case{"odd.mp4#1", "video/mp4", "mp4"},
           Case{"odd2.we b", "video/webm", "webm"},
           Case{"clip.mp4?x=1", "video/mp4", "mp4"},
           Case{"a.verylongext", "video/quicktime", "mov"},
           Case{"a.12345678", "video/mp4", "12345678"},
           Case{"a.m%34v", "video/x-m4v", "m4v"},
           Case{"a.Ã©tÃ©", "audio/mpeg", "mp3"},
           Case{"a.we b", "application/x-unknown", ""},
       }) {
    EXPECT_EQ(share_file_extension(path, mime), extension) << path;
    EXPECT_TRUE(well_formed_media_key(share_object_key(kSha, extension), kSha)) << path;
  }
  for (const std::string& key : std::vector<std::string>{kSha + ".mp4#1", kSha + ".we b", kSha + ".", kSha + "x",
                                                         "other.mp4"}) {
    EXPECT_FALSE(well_formed_media_key(key, kSha)) << key;
  }
}

TEST(ShareObjects, KeysAndLinks) {
  EXPECT_EQ(share_object_key(kSha, "mp4"), kSha + ".mp4");
  EXPECT_EQ(share_object_key(kSha, ""), kSha);
  EXPECT_EQ(poster_object_key(kSha), kSha + ".thumb.jpg");
  EXPECT_EQ(devtools_object_key(kSha), kSha + ".devtools.jsonl");
  EXPECT_EQ(manifest_object_key(kSha), kSha + ".manifest.json");
  EXPECT_EQ(legacy_page_object_key(kSha), kSha + ".html");

  EXPECT_EQ(public_object_url("https://pub.example.test/media/", "k.mp4"), "https://pub.example.test/media/k.mp4");
  EXPECT_EQ(public_object_url("https://pub.example.test///", "k"), "https://pub.example.test/k");
  EXPECT_EQ(public_object_url(" https://x.test", "k"), " https://x.test/k") << "the base is not otherwise trimmed";
  EXPECT_EQ(public_object_url("https://x.test", "k.mp4#1 b/c%"), "https://x.test/k.mp4%231%20b%2Fc%25")
      << "a key an older version made is escaped";

  const std::string origin(kShareViewerOrigin);
  using Case = std::tuple<std::string, std::string, std::string>;
  for (const auto& [base, extension, link] : {
           Case{"https://pub.example.test/media/", "mp4", origin + "/?b=pub.example.test/media&c=" + kSha + "&e=mp4"},
           Case{"  http://pub.example.test  ", "", origin + "/?b=pub.example.test&c=" + kSha + "&e="},
           Case{"pub.example.test", "webm", origin + "/?b=pub.example.test&c=" + kSha + "&e=webm"},
           Case{"HTTPS://Pub.test/", "mp4", origin + "/?b=HTTPS://Pub.test&c=" + kSha + "&e=mp4"},
           Case{"https://pub.test/a b&c#d", "mp4#1", origin + "/?b=pub.test/a%20b%26c%23d&c=" + kSha + "&e=mp4%231"},
       }) {
    EXPECT_EQ(share_page_url(base, kSha, extension), link) << base;
  }
}

ManifestInputs seeded_item() {
  ManifestInputs in;
  in.sha256 = kSha;
  in.title = "Demo — take 2";
  in.sharer_name = " Ana ";
  in.shared_at = "2026-12-15T19:07:15Z";
  in.duration_ms = 61500;
  in.expires_at = "2026-12-22T19:07:15Z";
  in.transcript_text = "Hello there. Hi.";
  in.segments_json = R"([{"start":0.0,"end":1.5,"text":"Hello there.","speaker":0},)"
                     R"({"text":"Hi.","speaker":2,"end":2.0,"start":1.5},{"text":"no speaker"},)"
                     R"({"text":"odd","speaker":"0"},{"text":"fraction","speaker":1.5}])";
  in.speaker_names_json = R"({"0":"Ana","2":"   "})";
  in.notes = {{1200, "first mark"}, {-5, "before the start"}};
  in.general_notes = {{iso_utc_from_sqlite("2025-03-01 09:15:00"), "a note"}};
  in.speaker_colors = {{"Ana", "#ff0000"}, {"Ana", "#00ff00"}};
  in.summary_content = R"({"text":"What happened","model":"m"})";
  in.chapters_content = R"([{"start":0,"title":"Intro"}])";
  in.tasks_content = "not json";
  in.devtools_entry = R"({"windowTitle":null,"sizeBytes":42,"key":")" + kSha +
                      R"(.devtools.jsonl","format":"jsonl","counts":{"errors":1},"browserBundleId":"org.browser"})";
  in.poster_key = kSha + ".thumb.jpg";
  in.upload_complete = true;
  return in;
}

TEST(ShareManifest, GoldenText) {
  const std::string expected =
      R"({"chapters":[{"start":0,"title":"Intro"}],)"
      R"("devtools":{"browserBundleId":"org.browser","counts":{"errors":1},"format":"jsonl","key":")" + kSha +
      R"(.devtools.jsonl","sizeBytes":42,"windowTitle":null},)"
      R"("durationMs":61500,"expiresAt":"2026-12-22T19:07:15Z",)"
      R"("generalNotes":[{"createdAt":"2025-03-01T09:15:00Z","text":"a note"}],)"
      R"("notes":[{"offsetMs":1200,"text":"first mark"},{"offsetMs":-5,"text":"before the start"}],)"
      R"("poster":")" + kSha + R"(.thumb.jpg","sha256":")" + kSha + R"(",)"
      R"("sharedAt":"2026-12-15T19:07:15Z","sharerName":" Ana ","speakerColors":{"Ana":"#00ff00"},)"
      R"("summary":"What happened","tasks":null,"title":"Demo — take 2",)"
      R"("transcript":{"segments":[{"end":1.5,"speaker":"Ana","start":0.0,"text":"Hello there."},)"
      R"({"end":2.0,"speaker":"Speaker 3","start":1.5,"text":"Hi."},{"text":"no speaker"},)"
      R"({"speaker":"0","text":"odd"},{"speaker":1.5,"text":"fraction"}],"text":"Hello there. Hi."},)"
      R"("upload":{"state":"complete"}})";
  EXPECT_EQ(build_share_manifest(seeded_item()), expected);
}

TEST(ShareManifest, BareItemWritesNullsAndEmptyCollections) {
  ManifestInputs in;
  in.sha256 = kSha;
  in.title = manifest_title(std::nullopt, "2026/clip.final.mp4");
  in.shared_at = "2026-12-15T19:07:15Z";
  EXPECT_EQ(build_share_manifest(in),
            R"({"chapters":null,"devtools":null,"durationMs":null,"expiresAt":null,"generalNotes":[],"notes":[],)"
            R"("poster":null,"sha256":")" + kSha + R"(","sharedAt":"2026-12-15T19:07:15Z","sharerName":"",)"
            R"("speakerColors":{},"summary":null,"tasks":null,"title":"clip.final","transcript":null,)"
            R"("upload":{"state":"uploading"}})");

  in.transcript_text = "words";
  in.segments_json = std::nullopt;
  EXPECT_NE(build_share_manifest(in).find(R"("transcript":{"segments":[],"text":"words"})"), std::string::npos)
      << "a transcript without segments publishes [], not null";
  in.segments_json = "{broken";
  EXPECT_NE(build_share_manifest(in).find(R"("segments":[])"), std::string::npos);
}

TEST(ShareManifest, SpeakerNames) {
  using nlohmann::json;
  json segments = json::parse(R"([{"speaker":0},{"speaker":2},{"speaker":9223372036854775807},{"speaker":-1}])");
  EXPECT_EQ(name_speakers(segments, R"({"0":"  "})").dump(),
            R"([{"speaker":"Speaker 1"},{"speaker":"Speaker 3"},{"speaker":"Speaker 9223372036854775807"},)"
            R"({"speaker":"Speaker 0"}])");
  EXPECT_EQ(name_speakers(json::parse(R"([{"speaker":18446744073709551615}])"), std::nullopt).dump(),
            R"([{"speaker":18446744073709551615}])") << "beyond the signed range: left as it is";
  EXPECT_EQ(name_speakers(json::parse(R"({"speaker":0})"), R"({"0":"Ana"})").dump(), R"({"speaker":0})");
  EXPECT_EQ(name_speakers(json::parse(R"([{"speaker":0}])"), "[1]").dump(), R"([{"speaker":"Speaker 1"}])");
}

TEST(ShareManifest, TitlesSummariesAndTimes) {
  EXPECT_EQ(manifest_title(std::string(""), "x.mp4"), "") << "a stored title wins, even empty";
  EXPECT_EQ(manifest_title(std::nullopt, ""), "Untitled");
  EXPECT_EQ(manifest_title(std::nullopt, "dir/\xff.mp4"), "Untitled");
  EXPECT_EQ(manifest_title(std::nullopt, ".hidden"), ".hidden");

  using Summary = std::pair<std::string, std::string>;
  for (const auto& [content, text] : {Summary{R"({"text":"a","summary":"b"})", "a"}, Summary{R"({"summary":"b"})", "b"},
                                      Summary{R"("plain")", "plain"}, Summary{"not json", "not json"},
                                      Summary{"[1, 2]", "[1,2]"}, Summary{R"({"text":3})", R"({"text":3})"}}) {
    EXPECT_EQ(annotation_summary_text(content), text) << content;
  }
  using Usable = std::pair<std::string, bool>;
  for (const auto& [content, usable] : {Usable{R"({"text":"  "})", false}, Usable{R"({"text":"x"})", true},
                                        Usable{R"({"text":null,"summary":"x"})", false}, Usable{R"({"summary":"x"})", true},
                                        Usable{"[]", false}, Usable{"[0]", true}, Usable{R"(" ")", false},
                                        Usable{"null", false}, Usable{"3", false}, Usable{"{", false}}) {
    EXPECT_EQ(usable_enrichment(content), usable) << content;
  }
  EXPECT_EQ(iso_utc_from_sqlite("2025-03-01 09:15:00"), "2025-03-01T09:15:00Z");
  EXPECT_EQ(iso_utc_from_sqlite("2025-03-01T09:15:00Z"), "2025-03-01T09:15:00Z");
  EXPECT_EQ(iso_utc_from_sqlite("2025-03-01 09:15"), "2025-03-01 09:15");
}

TEST(ShareManifest, ReaderTakesBackWhatIsNeededAndRefusesTheRest) {
  auto minimal = read_share_manifest(R"({"sha256":"abc"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->sha256, "abc");
  EXPECT_FALSE(minimal->title || minimal->sharerName || minimal->durationMs || minimal->transcript);

  auto full = read_share_manifest(build_share_manifest(seeded_item()));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->title, "Demo — take 2");
  EXPECT_EQ(full->sharerName, " Ana ");
  EXPECT_EQ(full->durationMs, 61500);
  ASSERT_TRUE(full->transcript);
  EXPECT_EQ(full->transcript->text, "Hello there. Hi.");
  EXPECT_EQ(full->transcript->segments.size(), 5u);

  for (const std::string bad : {
           R"({"title":"x"})", R"({"sha256":"a","sha256":"b"})", R"({"sha256":"a"} trailing)",
           R"({"sha256":"a","durationMs":1.5})", R"({"sha256":"a","transcript":{"segments":[]}})",
           R"({"sha256":"a","title":3})", R"({"sha256":)", "",
       }) {
    EXPECT_FALSE(read_share_manifest(bad)) << bad;
  }
}

// The manifest names the browser, never this machine's folders.
TEST(ShareManifest, TheBrowserIdCarriesNoLocalPath) {
  using Case = std::pair<std::string, std::optional<std::string>>;
  for (const auto& [id, published] : {
           Case{"chromium (/home/u/profile)", "chromium"},
           Case{"google-chrome (/home/u/.config/work (old))", "google-chrome"},
           Case{"/opt/brave.com/brave/brave-browser", "brave-browser"},
           Case{"org.chromium.Chromium", "org.chromium.Chromium"},
           Case{"  chromium  ", "chromium"},
           Case{"(/home/u/profile)", std::nullopt},
           Case{"/home/u/", std::nullopt},
       }) {
    EXPECT_EQ(published_browser_id(id), published) << id;
  }
}

}  // namespace
}  // namespace quorvane::share
