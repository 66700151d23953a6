#include "enrich/cloud_engine.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode_case.hpp"
#include "enrich/cli_enrichment.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/text.hpp"

namespace quorvane::enrich {
namespace {

using providers::ProviderError;
using providers::ProviderResult;

constexpr std::string_view kUserLeadIn = "Return ONLY a JSON object matching this schema, with no surrounding text:\n";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr int kMaxTokens = 4096;

bool blank(std::string_view text) { return core::trim_unicode_white_space(text).empty(); }

// Keys are sent without surrounding white space (a stored key never has any).
std::string sent_key(const core::EngineConfig& config) { return std::string(trim_ascii(config.cloudApiKey)); }

ProviderError reply_error(std::string message) { return {ProviderError::Kind::Reply, 0, std::move(message)}; }

// The request to `path` below the checked base, with the headers of the provider.
ProviderResult<providers::ProviderRequest> request_to(const core::EngineConfig& config, const CloudEndpoints& endpoints,
                                                      std::string_view method, std::string_view path) {
  auto base = providers::validate_base_url(resolved_base_url(config, endpoints));
  if (!base) return std::unexpected(base.error());
  providers::ProviderRequest request;
  request.method = std::string(method);
  request.url = base->url + std::string(path);
  request.pin = base->pin;
  request.api_key = config.cloudApiKey;
  const std::string key = sent_key(config);
  if (config.cloudProvider == "anthropic") {
    request.headers.add("x-api-key", key);
    request.headers.add("anthropic-version", std::string(kAnthropicVersion));
    if (method == "POST") request.headers.add("content-type", "application/json");
  } else {
    if (method == "POST") request.headers.add("content-type", "application/json");
    if (!key.empty()) request.headers.add("authorization", "Bearer " + key);
  }
  return request;
}

}  // namespace

std::string resolved_base_url(const core::EngineConfig& config, const CloudEndpoints& endpoints) {
  if (config.cloudProvider == "anthropic") return endpoints.anthropic;
  if (config.cloudProvider == "openAi") return endpoints.openai;
  std::string url(core::trim_unicode_white_space(config.cloudBaseUrl));
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string resolved_model(const core::EngineConfig& config) {
  const std::string_view model = core::trim_unicode_white_space(config.cloudModel);
  if (!model.empty()) return std::string(model);
  return config.cloudProvider == "anthropic" ? std::string(kDefaultAnthropicModel) : std::string();
}

std::string cloud_user_text(std::string_view transcript, const std::optional<std::string>& prompt_extras) {
  std::string text(kUserLeadIn);
  text += kEnrichmentReplySchema;
  if (prompt_extras) text += *prompt_extras;
  if (!blank(transcript)) {
    text += "\n\nTranscript:\n";
    text += fit_transcript(transcript, text.size());
  }
  return text;
}

ProviderResult<std::string> cloud_enrich(const core::EngineConfig& config, std::string_view transcript,
                                         const std::optional<std::string>& prompt_extras, const CloudOptions& options) {
  const bool anthropic = config.cloudProvider == "anthropic";
  auto request = request_to(config, options.endpoints, "POST", anthropic ? "/v1/messages" : "/chat/completions");
  if (!request) return std::unexpected(request.error());
  const std::string user = cloud_user_text(transcript, prompt_extras);
  nlohmann::ordered_json body;
  body["model"] = resolved_model(config);
  body["max_tokens"] = kMaxTokens;
  if (anthropic) {
    body["system"] = kEnrichmentSystemPrompt;
    body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", user}}});
  } else {
    body["messages"] = nlohmann::ordered_json::array(
        {{{"role", "system"}, {"content", kEnrichmentSystemPrompt}}, {{"role", "user"}, {"content", user}}});
  }
  request->body = body.dump();
  request->timeout = options.enrich_timeout;

  auto reply = providers::send_provider_request(std::move(*request));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(providers::provider_error_from_reply(reply->status, reply->body, config.cloudApiKey));
  }
  auto read = parse_json(reply->body);
  if (!read) {
    return std::unexpected(reply_error(
        providers::redact_api_key(fmt::format("could not read the provider response: {}", read.error()), config.cloudApiKey)));
  }
  const nlohmann::json parsed = std::move(*read);
  // Either reply shape is read whatever the provider: a custom endpoint may answer like Anthropic.
  using Pointer = nlohmann::json::json_pointer;
  if (const Pointer choice("/choices/0/message/content"); parsed.contains(choice) && parsed.at(choice).is_string()) {
    std::string text = parsed.at(choice).get<std::string>();
    if (!blank(text)) return text;
  }
  if (parsed.is_object() && parsed.contains("content") && parsed["content"].is_array()) {
    std::string joined;
    for (const auto& block : parsed["content"]) {
      if (block.is_object() && block.contains("text") && block["text"].is_string()) joined += block["text"].get<std::string>();
    }
    if (!blank(joined)) return joined;
  }
  if (auto message = providers::provider_error_message(parsed)) {
    return std::unexpected(ProviderError{ProviderError::Kind::Http, static_cast<std::uint16_t>(reply->status),
                                         providers::redact_api_key(*message, config.cloudApiKey)});
  }
  return std::unexpected(reply_error("the provider response carried no assistant text"));
}

ProviderResult<void> list_cloud_models(const core::EngineConfig& config, const CloudOptions& options) {
  auto request = request_to(config, options.endpoints, "GET", config.cloudProvider == "anthropic" ? "/v1/models" : "/models");
  if (!request) return std::unexpected(request.error());
  request->timeout = options.key_check_timeout;
  auto reply = providers::send_provider_request(std::move(*request));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(providers::provider_error_from_reply(reply->status, reply->body, config.cloudApiKey));
  }
  return {};
}

core::EngineConfig stt_key_check_config(const core::SttConfig& config) {
  core::EngineConfig check;
  check.cloudProvider = "custom";
  check.cloudBaseUrl = config.cloud.baseUrl;
  check.cloudApiKey = config.cloud.apiKey;
  return check;
}

}  // namespace quorvane::enrich
