/*
 * Builds ordered JSON from status and capture records, and supplies the word tables and the region
 * reader for the types it handles. An ordered_json object keeps its keys in the order they are
 * first assigned, so moving an assignment in a writer changes the output. State words go through
 * enum_name, and absent optionals become null instead of dropping their key. The tables and the
 * reader are function-local statics, built on first call and handed out by reference afterwards.
 */
#include "commands/json_forms/status_forms.hpp"

#include <cmath>

#include "commands/json_forms/enum_forms.hpp"

namespace quorvane::json_forms {

namespace {

// Dumping would print NaN as null anyway, but the value in memory would still be a number; here it
// is null for in-memory users too. 0.25 passes through unchanged.
nlohmann::ordered_json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Only an empty optional gives null: a held 0 or empty string is written as it is.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// The argument carries no data; its type selects the overload, since functions cannot differ by
// return type alone.
const EnumTable<StepState>& enum_table(std::type_identity<StepState>) {
  static const EnumTable<StepState> table{{"done", StepState::Done}, {"pending", StepState::Pending}};
  return table;
}

const EnumTable<ToolState>& enum_table(std::type_identity<ToolState>) {
  static const EnumTable<ToolState> table{
      {"missing", ToolState::Missing}, {"installed", ToolState::Installed}, {"connected", ToolState::Connected}};
  return table;
}

const EnumTable<SetupStatus>& enum_table(std::type_identity<SetupStatus>) {
  static const EnumTable<SetupStatus> table{
      {"running", SetupStatus::Running}, {"done", SetupStatus::Done}, {"error", SetupStatus::Error}};
  return table;
}

// Field order matters for the array form: [0.1, 0.2, 0.5, 0.4] reads as x 0.1, y 0.2, width 0.5,
// height 0.4.
const RecordReader<NormRegion>& record_reader(std::type_identity<NormRegion>) {
  static const auto reader = RecordReader<NormRegion>("NormRegion")
                                 .field("x", &NormRegion::x)
                                 .field("y", &NormRegion::y)
                                 .field("width", &NormRegion::width)
                                 .field("height", &NormRegion::height);
  return reader;
}

nlohmann::ordered_json ai_model_status_json(const AiModelStatus& status) {
  nlohmann::ordered_json out;
  out["id"] = status.id;
  out["label"] = status.label;
  out["sizeTotal"] = status.sizeTotal;
  out["license"] = status.license;
  out["downloaded"] = status.downloaded;
  out["downloading"] = status.downloading;
  out["resident"] = status.resident;
  out["active"] = status.active;
  out["custom"] = status.custom;
  return out;
}

nlohmann::ordered_json whisper_model_status_json(const WhisperModelStatus& status) {
  nlohmann::ordered_json out;
  out["id"] = status.id;
  out["label"] = status.label;
  out["size"] = status.size;
  out["englishOnly"] = status.englishOnly;
  out["lang"] = or_null(status.lang);
  out["downloaded"] = status.downloaded;
  out["downloading"] = status.downloading;
  out["active"] = status.active;
  out["custom"] = status.custom;
  return out;
}

std::string step_state_name(StepState state) { return std::string(enum_name(state)); }
std::string tool_state_name(ToolState state) { return std::string(enum_name(state)); }

nlohmann::ordered_json pipeline_status_json(const PipelineStatus& status) {
  nlohmann::ordered_json out;
  out["transcribed"] = step_state_name(status.transcribed);
  out["speakers"] = step_state_name(status.speakers);
  out["summary"] = step_state_name(status.summary);
  out["chapters"] = step_state_name(status.chapters);
  out["tasks"] = step_state_name(status.tasks);
  return out;
}

nlohmann::ordered_json setup_progress_json(const SetupProgress& progress) {
  nlohmann::ordered_json out;
  out["step"] = progress.step;
  out["status"] = std::string(enum_name(progress.status));
  return out;
}

nlohmann::ordered_json norm_region_json(const NormRegion& region) {
  nlohmann::ordered_json out;
  out["x"] = finite_or_null(region.x);
  out["y"] = finite_or_null(region.y);
  out["width"] = finite_or_null(region.width);
  out["height"] = finite_or_null(region.height);
  return out;
}

nlohmann::ordered_json capture_target_json(const CaptureTarget& target) {
  nlohmann::ordered_json out;
  // One overload for each alternative of CaptureTarget: std::visit stops compiling if an
  // alternative is added without one.
  struct Writer {
    nlohmann::ordered_json& out;
    void operator()(const DisplayTarget& display) const {
      out["mode"] = "display";
      out["displayId"] = or_null(display.displayId);
      // The null is wrapped because both branches of the conditional need a common type.
      out["region"] = display.region ? norm_region_json(*display.region) : nlohmann::ordered_json(nullptr);
    }
    void operator()(const WindowTarget& window) const {
      out["mode"] = "window";
      out["windowId"] = window.windowId;
    }
    void operator()(const CameraTarget& camera) const {
      out["mode"] = "camera";
      out["cameraId"] = or_null(camera.cameraId);
    }
    void operator()(const AudioTarget&) const { out["mode"] = "audio"; }
  };
  std::visit(Writer{out}, target);
  return out;
}

// Plain json sorts its keys, so a display's mode, displayId, region becomes displayId, mode,
// region.
nlohmann::json capture_target_value(const CaptureTarget& target) { return nlohmann::json(capture_target_json(target)); }

}  // namespace quorvane::json_forms
