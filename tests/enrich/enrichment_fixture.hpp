#pragma once
// The enrichment subsystem's state over a real store and the real dispatcher: local models in a
// temporary models folder, the local generator (one thread) and the triggers, with helpers that
// add items and transcripts and wait for events.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "commands/command_fixture.hpp"
#include "core/transcripts.hpp"
#include "enrich/enrichment_commands.hpp"
#include "enrich/enrichment_triggers.hpp"
#include "enrich/settings_commands.hpp"

namespace quorvane::enrich {

class EnrichmentTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    models_dir_ = home_.root() / "models";
    std::filesystem::create_directories(models_dir_);
    models_ = std::make_shared<LocalModels>(shared_store_, [this]() -> Result<std::filesystem::path> { return models_dir_; });
    generator_ = std::make_shared<LocalGenerator>(
        clock_, [models = models_](const std::filesystem::path& path) { return models->files_present(path); },
        GenerationSettings{.threads = 1});
    triggers_ = std::make_shared<EnrichmentTriggers>(app_, shared_store_, models_, generator_, runtime_);
    app_.state().manage(models_);
    app_.state().manage(generator_);
    app_.state().manage(triggers_);
    register_enrichment_commands(dispatcher_);
  }

  void TearDown() override {
    runtime_.wait_idle();
    ::unsetenv("QUORVANE_AI_MODEL");
  }

  void add_item(const std::string& id, std::optional<std::int64_t> duration_ms,
                std::optional<std::string> title = "Title") {
    testing::MediaRow row;
    row.id = id;
    row.title = std::move(title);
    insert_media(row);
    if (duration_ms) exec("UPDATE media_items SET duration_ms = " + std::to_string(*duration_ms) + " WHERE id = '" + id + "'");
  }

  void add_transcript(const std::string& id, const std::string& text, std::optional<std::string> segments = std::nullopt,
                      std::optional<std::string> lang = "en") {
    auto saved = core::save_transcript(store(), {id, lang, text, segments, "test", std::nullopt});
    ASSERT_TRUE(saved) << saved.error().text();
  }

  void use_tiny_model() {
    ::setenv("QUORVANE_AI_MODEL", (std::filesystem::path(QUORVANE_FIXTURE_DIR) / "tiny-random-llama.gguf").c_str(), 1);
  }

  void set_engine(const std::string& engine, bool auto_summarize) {
    ASSERT_TRUE(core::set_meta(store(), "enrich_engine", engine));
    ASSERT_TRUE(core::set_meta(store(), "enrich_auto_summarize", auto_summarize ? "true" : "false"));
  }

  // Events delivered so far with this name, as parsed payloads.
  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == name) found.push_back(nlohmann::json::parse(event.payload_json));
    }
    return found;
  }

  // Waits until an event with one of these names arrived; its name, or empty at the limit.
  std::string wait_for_any(const std::vector<std::string>& names, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& event : app_.delivered_events()) {
        for (const auto& name : names) {
          if (event.name == name) return name;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::filesystem::path models_dir_;
  std::shared_ptr<LocalModels> models_;
  std::shared_ptr<LocalGenerator> generator_;
  std::shared_ptr<EnrichmentTriggers> triggers_;
};

}  // namespace quorvane::enrich
