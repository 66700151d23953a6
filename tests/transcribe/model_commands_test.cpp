// The whisper model, language and dictionary commands through the real dispatcher (argument
// errors, replies, stored settings, the events of a download request), and the subsystem's
// record through the real start-up sequence.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/command_fixture.hpp"
#include "runtime/log.hpp"
#include "startup/setup_app.hpp"
#include "transcribe/model_commands.hpp"
#include "transcribe/subsystem.hpp"
#include "transcribe/whisper_models.hpp"
#include "support/time_scale.hpp"

namespace quorvane::transcribe {
namespace {

using testing::error;
using testing::ok;

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(QUORVANE_FIXTURE_DIR) / name; }

// The built-in catalogue whose default model lives on a loopback port nothing listens on.
ModelCatalogue unreachable_catalogue() {
  // Edits a local copy, so the published catalogue keeps its own address for other callers.
  ModelCatalogue catalogue = builtin_model_catalogue();
  // Only the first entry's address changes; its file name, size and digest stay as published. The
  // connection attempt fails on this machine, so no test fetches the real file.
  catalogue.models.front().remote.url = "http://127.0.0.1:1/ggml-large-v3-turbo.bin";
  return catalogue;
}

// Each test gets an empty models directory under the temporary home, a WhisperModels in the app
// state and the commands on the dispatcher, so invoke() runs the same path as the page.
class ModelCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    models_dir_ = home_.root() / "models";
    std::filesystem::create_directories(models_dir_);
    // The directory is given as a function, so it is resolved when asked for rather than fixed
    // here. The commands find this object through the app state.
    app_.state().manage(std::make_shared<WhisperModels>(
        shared_store_, clock_, [this]() -> Result<std::filesystem::path> { return models_dir_; }, catalogue_));
    register_model_commands(dispatcher_);
  }

  // Flattens the delivered events into name and payload pairs in delivery order, so a test can
  // compare the whole list at once. It is a snapshot: a polling test has to call it again.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& event : app_.delivered_events()) out.emplace_back(event.name, event.payload_json);
    return out;
  }

  const ModelCatalogue catalogue_ = unreachable_catalogue();
  std::filesystem::path models_dir_;
};

TEST_F(ModelCommands, LanguageAndDictionarySettingsRoundTrip) {
  // With nothing stored the reply is an empty JSON string, not null.
  EXPECT_EQ(invoke("whisper_default_language"), ok(R"("")"));
  // Spaces around the code are trimmed before it is checked and stored: " de " reads back as "de".
  EXPECT_EQ(invoke("whisper_set_default_language", R"({"language":" de "})"), ok("null"));
  EXPECT_EQ(invoke("whisper_default_language"), ok(R"("de")"));
  EXPECT_EQ(invoke("whisper_set_default_language", R"({"language":"deutsch"})"), error("unknown language code 'deutsch'"));
  EXPECT_EQ(invoke("whisper_set_default_language", "{}"),
            error("invalid args `language` for command `whisper_set_default_language`: command whisper_set_default_language "
                  "missing required key language"));

  // One element of the wrong type refuses the whole list, and the message names the offending
  // value.
  EXPECT_EQ(invoke("whisper_set_dictionary", R"({"words":[" Quorvane ","quorvane","",42]})"),
            error("invalid args `words` for command `whisper_set_dictionary`: invalid type: integer `42`, expected a string"));
  // Words are trimmed, blanks dropped and repeats matched without regard to case, the first
  // spelling winning: three entries become one. The reply is the cleaned list, which the next call
  // reads back.
  EXPECT_EQ(invoke("whisper_set_dictionary", R"({"words":[" Quorvane ","quorvane",""]})"), ok(R"(["Quorvane"])"));
  EXPECT_EQ(invoke("whisper_dictionary"), ok(R"(["Quorvane"])"));

  // The three refusals go from the outside in: the argument is no map, then a value is no string,
  // then a well-formed pair breaks the rule that a single-language model serves its own language.
  EXPECT_EQ(invoke("whisper_set_lang_models", R"({"models":["small"]})"),
            error("invalid args `models` for command `whisper_set_lang_models`: invalid type: sequence, expected a map"));
  EXPECT_EQ(invoke("whisper_set_lang_models", R"({"models":{"fr":7}})"),
            error("invalid args `models` for command `whisper_set_lang_models`: invalid type: integer `7`, expected a string"));
  EXPECT_EQ(invoke("whisper_set_lang_models", R"({"models":{"fr":"base.en"}})"),
            error("model 'base.en' serves only 'en' and cannot map to 'fr'"));
  EXPECT_EQ(invoke("whisper_lang_models"), ok("{}")) << "a refused map stores nothing";
  EXPECT_EQ(invoke("whisper_set_lang_models", R"({"models":{"fr":"small","en":"base.en"}})"), ok("null"));
  // The map was sent with "fr" first but comes back in key order.
  EXPECT_EQ(invoke("whisper_lang_models"), ok(R"({"en":"base.en","fr":"small"})"));
}

TEST_F(ModelCommands, SelectRemoveAndStatus) {
  // Model ids are matched exactly, unlike language codes: a leading space makes the id unknown.
  EXPECT_EQ(invoke("whisper_model_select", R"({"model":" small"})"), error("unknown whisper model ' small'"));
  EXPECT_EQ(invoke("whisper_model_select", R"({"model":"base.en"})"),
            error("single-language models can only be used per-language (this one is 'en'), not as the default"));
  EXPECT_EQ(invoke("whisper_model_select", R"({"model":"small"})"), ok("null"));
  // The status follows the selection just stored. It gives the path where the file would go even
  // though nothing is there yet.
  EXPECT_EQ(invoke("whisper_model_status"), ok(R"({"state":"missing","path":")" + (models_dir_ / "ggml-small.bin").string() +
                                               R"(","downloadedMb":0,"totalMb":465})"));

  // Seven bytes are far from a complete model, yet removal deletes them, so a broken file can be
  // cleared away.
  std::ofstream(models_dir_ / "ggml-small.bin") << "partial";
  EXPECT_EQ(invoke("whisper_model_remove", R"({"model":"small"})"), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(models_dir_ / "ggml-small.bin"));
  // The removed model was the selected one, so the stored selection falls back to the default
  // instead of naming a model that is gone.
  EXPECT_EQ(text("SELECT value FROM app_meta WHERE key = 'whisper_model'"), "large-v3-turbo");
  EXPECT_EQ(invoke("whisper_model_remove", R"({"model":"tiny"})"), error("unknown whisper model 'tiny'"));

  auto rows = invoke("whisper_models_status");
  ASSERT_TRUE(rows.ok) << rows.json;
  // The models directory is empty by now, so the four rows show that models are listed whether or
  // not their file exists.
  EXPECT_EQ(nlohmann::json::parse(rows.json).size(), 4U);
}

TEST_F(ModelCommands, CustomModelIsAddedAndAnnouncedReadyWhenRequested) {
  EXPECT_EQ(invoke("whisper_add_custom_model", R"({"label":"My Model","path":"/no/such.bin"})"),
            error("no file at '/no/such.bin'"));
  // A real, loadable model file is needed here, since adding a custom model refuses files that do
  // not load.
  const auto model = fixture("ggml-random-tiny.bin");
  // The label is trimmed for display. The id is made from it in lower case, with the space and the
  // dot turned into dashes: " My Model.en " gives "custom-my-model-en".
  auto added = invoke("whisper_add_custom_model", nlohmann::json{{"label", " My Model.en "}, {"path", model.string()}}.dump());
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(added.json, R"({"id":"custom-my-model-en","label":"My Model.en","size":)" +
                            std::to_string(std::filesystem::file_size(model)) +
                            R"(,"englishOnly":true,"lang":"en","downloaded":true,"downloading":false,"active":false,"custom":true})");
  // The file is already present, so the ready event is delivered before the command returns and
  // the test can read it without waiting.
  EXPECT_EQ(invoke("whisper_model_download", R"({"model":"custom-my-model-en"})"), ok("null"));
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"whisper:model-ready", R"({"model":"custom-my-model-en"})"}}));
  EXPECT_EQ(invoke("whisper_model_download", R"({"model":"nope"})"), error("unknown whisper model 'nope'"));
  EXPECT_EQ(invoke("whisper_add_custom_model_url", R"({"label":"X","url":"http://example.com/m.bin"})"),
            error("custom model downloads need an https:// URL"));
}

// A download the page asks for ends with exactly one event; a cancel with nothing running
// answers null and does not stop it.
TEST_F(ModelCommands, ADownloadRequestEndsWithOneEvent) {
  EXPECT_EQ(invoke("whisper_model_cancel"), ok("null"));
  // A null model stands for the selection. Nothing was selected in this test, so that is the
  // default model, whose address refuses connections.
  EXPECT_EQ(invoke("whisper_model_download", R"({"model":null})"), ok("null"));  // the selected model
  // The failure arrives from another thread, so the test polls. If the limit passes first, the
  // size assertion below reports it.
  const auto give_up = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
  while (events().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].first, "whisper:model-error");
  auto payload = nlohmann::json::parse(seen[0].second);
  EXPECT_EQ(payload["model"], "large-v3-turbo");
  // Only the prefix is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(payload["error"].get<std::string>().starts_with("model download request failed: ")) << payload;
}

// The record through the real start-up: the models are managed and answer the commands,
// retired model files go with one log line, and stop ends the commands' downloads.
TEST(TranscriptionSubsystem, StartsWithTheRecordAndStopsAtQuit) {
  // Comes first, because start-up looks for the models directory under the home directory that
  // this object provides.
  testing::TempHome home;
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // The sink holds references to the two locals above and may be called from runtime threads,
  // hence the lock.
  logging::set_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  const auto models_dir = home.home() / ".local" / "share" / "org.quorvane.quorvane" / "models";
  std::filesystem::create_directories(models_dir);
  // Two retired names and one name still in the catalogue. Their one-byte content does not matter:
  // the clean-up goes by name.
  for (const char* file : {"ggml-base.bin", "ggml-distil-large-v3.5.bin", "ggml-small.bin"}) {
    std::ofstream(models_dir / file) << "x";
  }

  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::HeadlessShell app;
  commands::Dispatcher dispatcher(app, runtime);
  // The same list is passed to registration, set-up and stop, so all three act on one record.
  const startup::SubsystemList subsystems = {subsystem(clock, runtime)};
  startup::register_commands(subsystems, dispatcher);
  ASSERT_TRUE(startup::setup_app(app, subsystems));
  // Takes the capturing sink off before the lines are read without the lock and before the locals
  // it refers to go away.
  logging::set_sink({});

  EXPECT_FALSE(std::filesystem::exists(models_dir / "ggml-base.bin"));
  EXPECT_FALSE(std::filesystem::exists(models_dir / "ggml-distil-large-v3.5.bin"));
  EXPECT_TRUE(std::filesystem::exists(models_dir / "ggml-small.bin")) << "a catalogue file stays";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[whisper] removed 2 retired model file(s) from the models dir\n"),
            lines.end());
  EXPECT_TRUE(dispatcher.registered("whisper_set_dictionary"));
  EXPECT_TRUE(dispatcher.registered("transcribe_media"));

  auto models = app.state().get<WhisperModels>();
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->select("small"));
  EXPECT_FALSE(models->quitting().stop_requested());
  // Stopping requests the stop that running downloads watch. It comes before the runtime's
  // shutdown, which waits for its tasks to end.
  startup::stop_subsystems(subsystems);
  EXPECT_TRUE(models->quitting().stop_requested());
  runtime.shutdown();
}

}  // namespace
}  // namespace quorvane::transcribe
