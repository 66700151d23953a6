#pragma once
// Enrichment by a cloud language model: one request to the Anthropic messages API or to an
// OpenAI-style chat-completions endpoint (the OpenAI service or any compatible one the user
// names), and the key checks the settings page runs before a key is saved.
//
// Contract:
// - Every request goes through the provider HTTP routines: the base URL is checked first (no key
//   over plain http to a public host, the connection pinned to the checked addresses), no
//   redirect is followed, and no error text carries the key, trimmed or as typed.
// - The user text is capped at 131,072 bytes; the transcript is cut on a character boundary.
// - One request per call, no retry, nothing kept between calls.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "providers/provider_http.hpp"

namespace quorvane::enrich {

// The two public endpoints; tests point them at loopback fakes (still checked like any URL).
struct CloudEndpoints {
  std::string anthropic = "https://api.anthropic.com";
  std::string openai = "https://api.openai.com/v1";
};

struct CloudOptions {
  CloudEndpoints endpoints;
  std::chrono::milliseconds enrich_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds key_check_timeout{std::chrono::seconds(30)};
};

inline constexpr std::string_view kDefaultAnthropicModel = "claude-haiku-4-5";

// anthropic and openAi: their endpoint whatever is stored; custom: the stored URL trimmed,
// without trailing "/".
std::string resolved_base_url(const core::EngineConfig& config, const CloudEndpoints& endpoints = {});
// The trimmed model; else "claude-haiku-4-5" for anthropic and "" for the others.
std::string resolved_model(const core::EngineConfig& config);

// The schema request, the prompt extras and the transcript (cut to fit 131,072 bytes).
std::string cloud_user_text(std::string_view transcript, const std::optional<std::string>& prompt_extras);

// The assistant's text (choices content, else the concatenated content blocks).
providers::ProviderResult<std::string> cloud_enrich(const core::EngineConfig& config, std::string_view transcript,
                                                    const std::optional<std::string>& prompt_extras,
                                                    const CloudOptions& options = {});

// One cheap authenticated request: success when the provider answers 2xx.
providers::ProviderResult<void> list_cloud_models(const core::EngineConfig& config, const CloudOptions& options = {});

// The key check of a speech-to-text endpoint: a custom provider at its base URL.
core::EngineConfig stt_key_check_config(const core::SttConfig& config);

}  // namespace quorvane::enrich
