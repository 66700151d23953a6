#pragma once
// Voice profiles: named voiceprints (one row per exemplar, at most eight per name) that new
// recordings' speakers are matched against. They stay on this device: no write here is queued
// for synchronisation, and only voiceprints are kept, never audio.
//
// Names are trimmed before they are stored or compared and compare byte for byte. A profile's
// colour is MAX(color) over its rows. Validation failures are InvalidVoiceProfile errors
// ("invalid voice profile: {}").
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

inline constexpr std::size_t kVoiceprintLength = 192;
inline constexpr std::int64_t kExemplarCap = 8;
inline constexpr std::array<std::string_view, 8> kVoiceColors = {"#6e9ec4", "#c58a76", "#7fae8b", "#c0a05e",
                                                                 "#a58cc0", "#5fa5a5", "#c07f9c", "#8f9bb3"};

struct VoiceExemplar {
  std::string name;
  std::vector<float> voiceprint;
};

struct VoiceProfileSummary {
  std::string name;
  std::int64_t exemplar_count = 0;
  std::string updated_at;  // the newest exemplar's created_at
  std::optional<std::string> color;
};

// Little-endian 32-bit floats; decoding drops a trailing partial float.
std::vector<std::uint8_t> encode_voiceprint(const std::vector<float>& voiceprint);
std::vector<float> decode_voiceprint(const std::vector<std::uint8_t>& blob);

// Every exemplar, by name then row.
CoreResult<std::vector<VoiceExemplar>> load_voice_profiles(Store& store);
// One exemplar under the trimmed name, then the name pruned to its newest eight.
CoreStatus insert_voice_exemplar(Store& store, std::string_view name, const std::vector<float>& voiceprint,
                                 std::string_view source_media_id);
CoreResult<std::vector<VoiceProfileSummary>> list_voice_profiles(Store& store);
// Refuses a target name that already has rows; the same name is a no-op.
CoreStatus rename_voice_profile(Store& store, std::string_view from, std::string_view into);
// Moves every row of `from` to `into` (no existence checks), keeping the newest eight.
CoreStatus merge_voice_profiles(Store& store, std::string_view from, std::string_view into);
// Sets (a palette colour) or clears the colour of every row of the name, then marks the shared
// items whose transcript names that voice as changed so their manifests are published again.
CoreStatus set_voice_color(Store& store, std::string_view name, const std::optional<std::string>& color);
CoreStatus delete_voice_profile(Store& store, std::string_view name);

}  // namespace quorvane::core
