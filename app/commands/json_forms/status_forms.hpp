#pragma once
// Status and progress records: downloadable models, an item's processing steps, AI tools,
// cloud set-up progress, and what a live recording captures.
//
// Writers give every key in its fixed order (absent values as null) and state words as
// strings. The *_value writers give the same record as a JSON value for the agent endpoint,
// whose objects keep their keys in byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/strict_json.hpp"

namespace quorvane::json_forms {

struct AiModelStatus {
  std::string id;
  std::string label;
  std::uint64_t sizeTotal = 0;
  std::string license;
  bool downloaded = false;
  bool downloading = false;
  bool resident = false;
  bool active = false;
  bool custom = false;
};

struct WhisperModelStatus {
  std::string id;
  std::string label;
  std::uint64_t size = 0;
  bool englishOnly = false;
  std::optional<std::string> lang;  // only language-specific models have one
  bool downloaded = false;
  bool downloading = false;
  bool active = false;
  bool custom = false;
};

enum class StepState { Done, Pending };

// The processing steps of one item, in their written order.
struct PipelineStatus {
  StepState transcribed = StepState::Pending;
  StepState speakers = StepState::Pending;
  StepState summary = StepState::Pending;
  StepState chapters = StepState::Pending;
  StepState tasks = StepState::Pending;
};

enum class ToolState { Missing, Installed, Connected };

enum class SetupStatus { Running, Done, Error };

// The payload of "setup-progress" and "b2-setup-progress".
struct SetupProgress {
  std::string step;
  SetupStatus status = SetupStatus::Running;
};

// A part of a display in fractions of its size.
struct NormRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const NormRegion&) const = default;
};

struct DisplayTarget {
  std::optional<std::uint32_t> displayId;
  std::optional<NormRegion> region;  // none: the whole display
};
struct WindowTarget {
  std::uint32_t windowId = 0;
};
struct CameraTarget {
  std::optional<std::string> cameraId;
};
struct AudioTarget {};

using CaptureTarget = std::variant<DisplayTarget, WindowTarget, CameraTarget, AudioTarget>;

const EnumTable<StepState>& enum_table(std::type_identity<StepState>);
const EnumTable<ToolState>& enum_table(std::type_identity<ToolState>);
const EnumTable<SetupStatus>& enum_table(std::type_identity<SetupStatus>);

// An object with the four keys (any JSON numbers, integers included) or an array of exactly
// four numbers in key order.
const RecordReader<NormRegion>& record_reader(std::type_identity<NormRegion>);

nlohmann::ordered_json ai_model_status_json(const AiModelStatus& status);
nlohmann::ordered_json whisper_model_status_json(const WhisperModelStatus& status);
std::string step_state_name(StepState state);
std::string tool_state_name(ToolState state);
nlohmann::ordered_json pipeline_status_json(const PipelineStatus& status);
nlohmann::ordered_json setup_progress_json(const SetupProgress& progress);
// A value that is not finite is written as null.
nlohmann::ordered_json norm_region_json(const NormRegion& region);
// `mode` first, then the keys of its variant.
nlohmann::ordered_json capture_target_json(const CaptureTarget& target);
nlohmann::json capture_target_value(const CaptureTarget& target);

}  // namespace quorvane::json_forms
