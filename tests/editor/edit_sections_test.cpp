// The sections the editor shows are the sections the render keeps: random drafts with awkward
// boundaries (binary fractions, half-thousandths, cuts 1 ms apart or 1 ms inside a trim edge,
// trims on both ends, deleted stretches), made as the page makes them (its sections and their
// keys from edit_sections, saved with save_edits) and as an older page made them (its own keys),
// rendered by ffmpeg. The rendered length equals the kept length the table shows within one
// frame, and every kept second of the source is heard where it belongs: each second of the
// fixture has a tone of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>

#include "commands/command_fixture.hpp"
#include "core/edit_drafts.hpp"
#include "editor/editor_commands.hpp"
#include "editor_fixture.hpp"

namespace quorvane::testing {
namespace {

constexpr int kRate = 48000;
constexpr double kSourceSeconds = 28.69;

double tone_of_second(int second) { return 400.0 + 50.0 * second; }

// 28.69 s whose second k holds a sine of tone_of_second(k); with a picture for the video case.
std::filesystem::path tone_fixture(const std::filesystem::path& folder, bool video) {
  const auto path = folder / (video ? "tones.mp4" : "tones.m4a");
  std::vector<std::string> args{"-v", "error", "-y"};
  if (video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"});
  args.insert(args.end(), {"-f", "lavfi", "-i",
                           fmt::format("aevalsrc=0.5*sin(2*PI*(400+50*floor(t))*t):s={}:d={}", kRate, kSourceSeconds)});
  if (video) args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  args.insert(args.end(), {"-c:a", "aac", "-t", fmt::format("{}", kSourceSeconds), path.string()});
  auto made = run_tool("ffmpeg", args);
  EXPECT_TRUE(made.success()) << made.stderr_text;
  return path;
}

std::vector<float> decoded_samples(const std::filesystem::path& path) {
  auto pcm = run_tool("ffmpeg", {"-v", "error", "-i", path.string(), "-ac", "1", "-ar", std::to_string(kRate), "-f",
                                 "f32le", "-"});
  std::vector<float> samples(pcm.stdout_text.size() / sizeof(float));
  std::memcpy(samples.data(), pcm.stdout_text.data(), samples.size() * sizeof(float));
  return samples;
}

// Power of one frequency over samples [from, from + count) (Goertzel).
double power_at(const std::vector<float>& samples, std::size_t from, std::size_t count, double frequency) {
  const double w = 2 * M_PI * frequency / kRate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

struct Draft {
  double l = 0, r = 1;
  std::vector<double> cuts;            // as the page sends them, extras included
  std::vector<double> bounds;          // the sections the test means: l, its real cuts, r
  std::vector<bool> deleted;           // per meant section
};

class EditSectionsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    const auto record = editor::subsystem(runtime_);
    record.register_commands(dispatcher_);
    startup::StartContext context{app_, store()};
    record.register_state(context);
  }

  nlohmann::json call(const std::string& command, const nlohmann::json& args) {
    const auto answer = invoke(command, args.dump());
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json();
  }

  // A random draft over a clip of `duration_ms`: trims on one or both ends, 3 to 7 real cuts at
  // least 1% apart, and cuts the page's table must not split at (1 ms after a real cut, 1 ms
  // inside a trim edge); at least one section deleted and one kept.
  Draft random_draft(std::mt19937_64& random, double duration_ms) {
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    // One awkward value near `around`: a binary fraction, a half-thousandth (where the exact and
    // the rounded key part) or a whole millisecond of the clip.
    auto awkward = [&](double around) {
      switch (pick(3)) {
        case 0: return std::round(around * 1024) / 1024;
        case 1: return (std::floor(around * 1000) + 0.5) / 1000;
        default: return std::round(around * duration_ms) / duration_ms;
      }
    };
    Draft draft;
    const int trims = pick(4);  // none, left, right, both
    if (trims & 1) draft.l = awkward(0.03 + 0.1 * pick(100) / 100.0);
    if (trims & 2) draft.r = awkward(0.97 - 0.1 * pick(100) / 100.0);
    std::vector<double> real;
    const int count = 3 + pick(5);
    for (int attempt = 0; static_cast<int>(real.size()) < count && attempt < 200; ++attempt) {
      const double c = awkward(draft.l + (draft.r - draft.l) * (0.02 + 0.96 * pick(10000) / 10000.0));
      bool spaced = c > draft.l + 0.01 && c < draft.r - 0.01;
      for (double other : real) spaced = spaced && std::fabs(other - c) >= 0.01;
      if (spaced) real.push_back(c);
    }
    std::ranges::sort(real);
    draft.cuts = real;
    draft.cuts.push_back(real[pick(static_cast<int>(real.size()))] + 1 / duration_ms);
    draft.cuts.push_back(draft.l + 1 / duration_ms);
    if (draft.r < 1) draft.cuts.push_back(draft.r - 1 / duration_ms);
    std::ranges::shuffle(draft.cuts, random);
    draft.bounds.push_back(draft.l);
    draft.bounds.insert(draft.bounds.end(), real.begin(), real.end());
    draft.bounds.push_back(draft.r);
    const std::size_t sections = draft.bounds.size() - 1;
    draft.deleted.assign(sections, false);
    for (std::size_t i = 0; i < sections; ++i) draft.deleted[i] = pick(5) < 2;
    draft.deleted[pick(static_cast<int>(sections))] = true;
    bool any_kept = false;
    for (bool d : draft.deleted) any_kept = any_kept || !d;
    if (!any_kept) draft.deleted[0] = false;
    return draft;
  }

  nlohmann::json edits_json(const Draft& draft, const std::vector<std::string>& deleted) {
    return {{"cuts", draft.cuts},
            {"deleted", deleted},
            {"removedLines", nlohmann::json::array()},
            {"trim", {{"l", draft.l}, {"r", draft.r}}}};
  }

  // Saves the draft with `deleted`, checks what the table shows, renders, and holds the output
  // against what the test meant: its length and, second by second, its tones.
  void render_and_check(const core::MediaItem& item, const Draft& draft, const std::vector<std::string>& deleted,
                        double frame_ms) {
    auto edits = edits_json(draft, deleted);
    auto saved = edits;
    saved["v"] = 1;
    saved["clips"] = nlohmann::json::array();
    call("save_edits", {{"mediaId", item.id}, {"edits", saved}});
    const auto table = call("edit_sections", {{"mediaId", item.id}, {"edits", edits}});
    ASSERT_TRUE(table.is_object());
    const double duration_ms = table.at("durationMs").get<double>();
    const auto& rows = table.at("sections");
    ASSERT_EQ(rows.size(), draft.deleted.size()) << table.dump();

    // What the test meant, in milliseconds of the source, kept stretches joined.
    std::vector<std::pair<double, double>> kept;
    double kept_ms = 0;
    for (std::size_t i = 0; i < draft.deleted.size(); ++i) {
      EXPECT_EQ(rows[i].at("start").get<double>(), draft.bounds[i]) << i << " " << table.dump();
      EXPECT_EQ(rows[i].at("deleted").get<bool>(), draft.deleted[i]) << i << " " << table.dump();
      if (draft.deleted[i]) continue;
      const double a = std::round(draft.bounds[i] * duration_ms);
      const double b = std::round(draft.bounds[i + 1] * duration_ms);
      kept_ms += b - a;
      if (!kept.empty() && kept.back().second == a) kept.back().second = b;
      else kept.emplace_back(a, b);
    }
    EXPECT_EQ(table.at("keptMs").get<double>(), kept_ms) << table.dump();

    const auto rendered = call("render_edits", {{"mediaId", item.id}});
    ASSERT_TRUE(rendered.is_object());
    // An audio item renders to an audio item, a video one to a video one.
    EXPECT_EQ(rendered.at("kind"), item.kind);
    const auto output = media_root_ / rendered.at("relPath").get<std::string>();
    const double seconds = probe_file(output).seconds;
    EXPECT_NEAR(seconds * 1000, table.at("keptMs").get<double>(), frame_ms)
        << "shown " << table.at("keptMs") << " ms, rendered " << seconds << " s";

    const auto samples = decoded_samples(output);
    double out_ms = 0;
    int checked = 0;
    for (const auto& [a, b] : kept) {
      for (int second = static_cast<int>(a / 1000); second * 1000.0 < b; ++second) {
        // The middle of this second's stretch inside the kept range, clear of its edges.
        const double from = std::max(a, second * 1000.0) + 60;
        const double to = std::min(b, (second + 1) * 1000.0) - 60;
        if (to - from < 60) continue;
        const double at_ms = out_ms + (from + to) / 2 - a - 20;
        const auto start = static_cast<std::size_t>(at_ms * kRate / 1000);
        const std::size_t window = kRate * 40 / 1000;
        const double own = power_at(samples, start, window, tone_of_second(second));
        for (int other : {second - 1, second + 1}) {
          EXPECT_GT(own, 10 * power_at(samples, start, window, tone_of_second(other)))
              << "second " << second << " of the source at " << at_ms << " ms of the output";
        }
        ++checked;
      }
      out_ms += b - a;
    }
    EXPECT_GT(checked, 0);
  }
};

TEST_F(EditSectionsTest, RandomDraftsRenderExactlyTheKeptSectionsTheTableShows) {
  TempDir fixtures;
  struct Clip {
    bool video;
    double frame_ms;  // one video frame at 25 fps; one AAC frame of 1024 samples
    int drafts;
  };
  std::mt19937_64 random(67);
  for (const Clip clip : {Clip{false, 1024.0 * 1000 / kRate, 5}, Clip{true, 40, 2}}) {
    SCOPED_TRACE(clip.video ? "video" : "audio");
    auto item = library::import_media_file(store(), tone_fixture(fixtures.path(), clip.video), "import",
                                           {std::string("Tones"), std::nullopt, std::nullopt});
    ASSERT_TRUE(item) << item.error().text();
    const auto empty = call("edit_sections", {{"mediaId", item->id}, {"edits", nlohmann::json::object()}});
    const double duration_ms = empty.at("durationMs").get<double>();
    ASSERT_NEAR(duration_ms, kSourceSeconds * 1000, 50);
    for (int n = 0; n < clip.drafts; ++n) {
      const auto draft = random_draft(random, duration_ms);
      SCOPED_TRACE(nlohmann::json({{"cuts", draft.cuts}, {"l", draft.l}, {"r", draft.r}, {"deleted", draft.deleted}}).dump());
      // As the page saves it: the keys of its table's sections.
      const auto table = call("edit_sections", {{"mediaId", item->id}, {"edits", edits_json(draft, {})}});
      ASSERT_EQ(table.at("sections").size(), draft.deleted.size()) << table.dump();
      std::vector<std::string> keys;
      std::vector<std::string> older_keys;
      for (std::size_t i = 0; i < draft.deleted.size(); ++i) {
        if (!draft.deleted[i]) continue;
        keys.push_back(table.at("sections")[i].at("key").get<std::string>());
        older_keys.push_back(core::legacy_segment_key(draft.bounds[i]));
      }
      render_and_check(*item, draft, keys, clip.frame_ms);
      // As the older page saved it: its own keys, which the table and the render still read.
      render_and_check(*item, draft, older_keys, clip.frame_ms);
    }
  }
}

// The half-thousandth the older page wrote one way and the exact value reads another: a draft
// of that page deletes the section it showed deleted, and the table names that key for restoring.
TEST_F(EditSectionsTest, AnOlderPagesKeyDeletesTheSectionItShowedAndTheTableNamesIt) {
  TempDir fixtures;
  auto item = library::import_media_file(store(), tone_fixture(fixtures.path(), false), "import",
                                         {std::string("Tones"), std::nullopt, std::nullopt});
  ASSERT_TRUE(item) << item.error().text();
  const auto table = call("edit_sections", {{"mediaId", item->id},
                                            {"edits", {{"cuts", {0.7585}}, {"deleted", {"0.759"}}, {"trim", {{"l", 0.0742}, {"r", 1}}}}}});
  ASSERT_EQ(table.at("sections").size(), 2u) << table.dump();
  const auto& last = table.at("sections")[1];
  EXPECT_EQ(last.at("key"), "0.758");
  EXPECT_EQ(last.at("deleted"), true);
  EXPECT_EQ(last.at("deletedBy"), nlohmann::json({"0.759"}));
  const double d = table.at("durationMs").get<double>();
  EXPECT_EQ(table.at("keptMs").get<double>(), std::round(0.7585 * d) - std::round(0.0742 * d));

  const auto refused = invoke("edit_sections", nlohmann::json({{"mediaId", item->id},
                                                               {"edits", {{"trim", {{"l", 0.5}, {"r", 0.5}}}}}})
                                                   .dump());
  EXPECT_EQ(refused, error("invalid edit draft: draft: trim out of range: l=0.5 r=0.5 (need 0 <= l < r <= 1)"));
  EXPECT_EQ(invoke("edit_sections", R"({"mediaId":"m1","edits":{}})"), error("media item m1 not found"));
}

// The front end's tests answer edit_sections with recordings of this reply over clip10.mp4;
// when the table changes, the recordings must change with it.
TEST_F(EditSectionsTest, TheFrontEndsRecordedTablesAreTheRealReplies) {
  auto item = library::import_media_file(store(), EditorClips::get() / "clip10.mp4", "import",
                                         {std::string("Clip"), std::nullopt, std::nullopt});
  ASSERT_TRUE(item) << item.error().text();
  const std::filesystem::path recording = QUORVANE_RECORDED_SECTIONS;
  std::ifstream in(recording);
  ASSERT_TRUE(in) << recording;
  auto recorded = nlohmann::json::parse(in);
  ASSERT_FALSE(recorded.empty());
  auto real = recorded;
  for (auto& entry : real) entry["reply"] = call("edit_sections", {{"mediaId", item->id}, {"edits", entry.at("edits")}});
  EXPECT_EQ(real, recorded) << recording << " no longer matches the real replies:\n" << real.dump(1);
}

}  // namespace
}  // namespace quorvane::testing
