#include "finish/recovery_loop.hpp"

#include "core/media_rows.hpp"
#include "finish/finish_services.hpp"
#include "finish/recovery.hpp"
#include "finish/working_folder.hpp"
#include "library/library_services.hpp"
#include "runtime/log.hpp"
#include "scenes/scene_service.hpp"

namespace quorvane::finish {

RecoveryLoop::RecoveryLoop(shell::Shell& app, std::shared_ptr<core::Store> store, Clock& clock)
    : app_(app), store_(std::move(store)), clock_(clock) {
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

RecoveryLoop::~RecoveryLoop() { stop(); }

void RecoveryLoop::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void RecoveryLoop::run(std::stop_token stop) {
  std::chrono::seconds min_age{0};
  while (!stop.stop_requested()) {
    auto finishing = app_.state().get<FinishesInFlight>();
    auto phase = app_.state().get<CapturePhase>();
    const bool finishing_now = finishing && finishing->count.load() > 0;
    const bool recording = phase && phase->is_idle && !phase->is_idle();
    if (!finishing_now && !recording) {
      pass(min_age);
      min_age = kLaterPassMinAge;
    }
    if (!clock_.sleep_for(kRecoveryInterval, stop)) return;
  }
}

void RecoveryLoop::pass(std::chrono::seconds min_age) {
  auto working = captures_pending_location();
  if (!working) return;
  const auto items = recover_pending_captures(*store_, *working, min_age);
  ++passes_;
  if (items.empty()) return;
  auto scenes = app_.state().get<scenes::SceneDetectionService>();
  auto transcription = app_.state().get<library::TranscriptionService>();
  for (const auto& item : items) {
    if (scenes && scenes->spawn_scene_detection) scenes->spawn_scene_detection(item.id);
    if (transcription && transcription->queue_transcription &&
        core::needs_auto_transcription(*store_, item.kind, item.id)) {
      transcription->queue_transcription(item.id);
    }
  }
  (void)app_.emit_all("capture:recovered", {{"count", items.size()}});
}

}  // namespace quorvane::finish
