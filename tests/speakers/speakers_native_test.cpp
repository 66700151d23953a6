// End to end with the real sherpa-onnx on the generated segmentation and embedding models: a
// conversation of two espeak voices is diarized (its segments get speaker labels), one speaker
// is enrolled as a voice profile, and a second import of the conversation suggests that name.
// The models' weights are random, so which turns form which speaker says nothing about
// quality; what is checked is the whole path through the real library.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/command_fixture.hpp"
#include "core/transcripts.hpp"
#include "speakers/diarization_jobs.hpp"
#include "speakers/voice_enrolment.hpp"
#include "transcribe/audio_decode.hpp"

namespace quorvane::speakers {
namespace {

// Two media items, "first" and "second", share one recording and one transcript, so a voice
// enrolled from the first must turn up in the second. Jobs run on the real engine and report
// through app_, where finals() picks up their ending.
class RealDiarization : public quorvane::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // set-up would go on over a half-made fixture.
    if (HasFatalFailure()) return;
    const std::filesystem::path fixtures = QUORVANE_FIXTURE_DIR;
    const auto onnx = fixtures / "onnx";
    // The catalogue takes its sizes from the files in the folder, so newly generated models need
    // no change here.
    models_ = std::make_shared<DiarizationModels>(
        [onnx]() -> Result<std::filesystem::path> { return onnx; },
        DiarizationModelSettings{
            .catalogue = {{{"https://models.test/seg", "seg.onnx", std::filesystem::file_size(onnx / "seg.onnx"), std::nullopt},
                           {"https://models.test/emb", "emb.onnx", std::filesystem::file_size(onnx / "emb.onnx"),
                            std::nullopt}}}});
    diarization_ = std::make_shared<Diarization>(JobServices{
        .store = shared_store_,
        .models = models_,
        .engine = sherpa_speaker_engine(),
        .runtime = runtime_,
        .emit = [this](const std::string& name, const nlohmann::json& payload) { (void)app_.emit_all(name, payload); },
    });
    auto spans = nlohmann::json::parse(std::ifstream(fixtures / "two_voices_16k.json"));
    segments_ = nlohmann::json::array();
    for (const auto& turn : spans["turns"]) {
      // Seconds become whole milliseconds by cutting off the rest, so 1.2345 is stored as 1234.
      segments_.push_back({{"startMs", static_cast<std::int64_t>(turn["start"].get<double>() * 1000)},
                           {"endMs", static_cast<std::int64_t>(turn["end"].get<double>() * 1000)},
                           {"text", turn["text"]}});
    }
    for (const char* id : {"first", "second"}) {
      std::filesystem::copy_file(fixtures / "two_voices_16k.wav", media_root_ / (std::string(id) + ".wav"));
      insert_media({.id = id, .rel_path = std::string(id) + ".wav"});
      // insert_media is given no kind above, so the row is marked as audio here.
      exec(std::string("UPDATE media_items SET kind = 'audio' WHERE id = '") + id + "'");
      ASSERT_TRUE(core::save_transcript(store(), {.media_id = id, .text = "talk", .segments_json = segments_.dump()}));
    }
  }

  // Runs one job to its end and returns the payload of its final event, or null on a timeout.
  // Because it returns a value, the fatal ASSERT macros, which need a void function, cannot be
  // used; failures are recorded and the caller goes on.
  nlohmann::json diarize(const std::string& id) {
    const auto before = finals();
    EXPECT_TRUE(diarization_->start_job(id, std::nullopt, false));
    const auto give_up = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(120));
    // Events of earlier jobs stay in the list, so a new ending shows as a longer list, not as a
    // non-empty one.
    while (finals().size() == before.size()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "no final event";
        return nullptr;
      }
      std::this_thread::yield();
    }
    const auto last = finals().back();
    EXPECT_EQ(last.name, "diarize:done") << last.payload_json;
    return nlohmann::json::parse(last.payload_json);
  }

  // Both endings count, so a failed job also ends the wait in diarize(), which then shows its
  // error.
  std::vector<quorvane::shell::DeliveredEvent> finals() {
    std::vector<quorvane::shell::DeliveredEvent> found;
    for (auto& event : app_.delivered_events()) {
      if (event.name == "diarize:done" || event.name == "diarize:error") found.push_back(std::move(event));
    }
    return found;
  }

  nlohmann::json live_segments(const std::string& id) {
    return nlohmann::json::parse(*text("SELECT segments_json FROM transcripts WHERE deleted_at IS NULL AND media_id = '" + id + "'"));
  }

  std::shared_ptr<DiarizationModels> models_;
  std::shared_ptr<Diarization> diarization_;
  nlohmann::json segments_;
};

TEST_F(RealDiarization, LabelsTheConversationAndRecognisesAnEnrolledVoice) {
  auto first = diarize("first");
  ASSERT_GE(first["speakers"].get<int>(), 1) << first;
  // No voice profile exists yet, so there is no name to offer.
  EXPECT_TRUE(first["suggestions"].empty());
  auto labelled = live_segments("first");
  std::map<std::int64_t, std::int64_t> speech_ms;  // per speaker
  for (const auto& segment : labelled) {
    // A segment that no turn overlaps has no speaker and adds nothing.
    if (!segment.contains("speaker")) continue;
    speech_ms[segment["speaker"].get<std::int64_t>()] += segment["endMs"].get<std::int64_t>() - segment["startMs"].get<std::int64_t>();
  }
  ASSERT_FALSE(speech_ms.empty()) << labelled;
  // The outer result says the load worked, the inner value that turns were stored for this item.
  EXPECT_TRUE(core::load_diarization_turns(store(), "first")->has_value());

  // The speaker with the most labelled speech has enough of it (every turn lasts over 3 s).
  auto enrolled = std::max_element(speech_ms.begin(), speech_ms.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  auto saved = save_voice_profile(diarization_->services(), "first", enrolled, "Ann");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(count("SELECT length(embedding) FROM voice_profiles WHERE name = 'Ann'"), 768);

  auto second = diarize("second");
  ASSERT_TRUE(second["suggestions"].is_object());
  // The test does not fix which number the enrolled voice gets, so Ann may stand under any
  // speaker.
  bool suggested = false;
  for (const auto& [speaker, suggestion] : second["suggestions"].items()) {
    if (suggestion["name"] == "Ann") {
      suggested = true;
      EXPECT_GE(suggestion["score"].get<double>(), 0.58);
    }
  }
  EXPECT_TRUE(suggested) << second;
}

// The library gives no way to stop a diarization; its progress callback between embedding chunks
// leaves the call when asked, and the diarizer is usable again afterwards.
TEST_F(RealDiarization, AStopEndsTheLibrarysDiarizationAndQuittingEndsARun) {
  const std::filesystem::path fixtures = QUORVANE_FIXTURE_DIR;
  auto samples = transcribe::decode_audio_16k_mono(fixtures / "two_voices_16k.wav");
  ASSERT_TRUE(samples) << samples.error();
  auto engine = sherpa_speaker_engine();
  DiarizationConfig config{.segmentation_model = fixtures / "onnx" / "seg.onnx",
                           .embedding_model = fixtures / "onnx" / "emb.onnx"};
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not hang on timing.
  stop.request_stop();
  config.cancel = stop.get_token();
  auto stopped = engine->diarize(config, *samples);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  // An empty token can never ask for a stop, so the same engine must now run to the end.
  config.cancel = {};
  auto whole = engine->diarize(config, *samples);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->empty());

  // With the models shut down the job is still accepted; it ends with a "cancelled" error event,
  // not with a refusal from start_job.
  models_->shut_down();
  EXPECT_TRUE(diarization_->start_job("first", std::nullopt, false));
  const auto give_up = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
  while (finals().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // The wait above also ends on its deadline; this check must come before front(), which needs a
  // non-empty list.
  ASSERT_EQ(finals().size(), 1U);
  EXPECT_EQ(finals().front().name, "diarize:error");
  EXPECT_EQ(nlohmann::json::parse(finals().front().payload_json)["error"], "cancelled");
}

}  // namespace
}  // namespace quorvane::speakers
