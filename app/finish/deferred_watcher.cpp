#include "finish/deferred_watcher.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/media_rows.hpp"
#include "finish/finished_import.hpp"
#include "library/library_services.hpp"
#include "runtime/log.hpp"
#include "runtime/media_file_checks.hpp"
#include "scenes/scene_service.hpp"
#include "shell/library_events.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;
using logging::Area;

namespace {

void emit_delayed(shell::Shell& app, std::string_view state, const fs::path& path) {
  (void)app.emit_all("capture:delayed", {{"state", state}, {"message", deferred_stop_message(path)}});
}

}  // namespace

std::string deferred_stop_message(const fs::path& path) {
  return fmt::format("recording still finalizing; kept at {} — a watcher will import it as soon as the recorder goes quiet",
                     path.string());
}

void emit_kept_for_sweep(shell::Shell& app, const fs::path& path) { emit_delayed(app, "sweep", path); }

void deferred_stop_watcher(shell::Shell& app, core::Store& store, Clock& clock, FinishesInFlight& finishing,
                           const fs::path& path, std::stop_token stop) {
  struct Lower {
    FinishesInFlight& counter;
    ~Lower() { --counter.count; }
  } lower{finishing};
  logging::log(Area::App, "deferred-stop watcher: watching {} (every {}s, ceiling {}s)", path.string(),
               kWatchInterval.count(), kWatchCeiling.count());
  const auto start = clock.now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count(); };
  std::optional<fs::file_time_type> last;
  while (true) {
    if (!clock.sleep_for(kWatchInterval, stop)) return;
    std::error_code error;
    const bool exists = fs::exists(path, error) && !error;
    const bool indexed = has_moov_atom(path) == MoovCheck::Yes;
    std::optional<fs::file_time_type> modified;
    if (auto time = fs::last_write_time(path, error); !error) modified = time;
    if (!exists) {
      logging::log(Area::App, "deferred-stop watcher: {} is gone after {}s — releasing", path.string(), elapsed());
      emit_kept_for_sweep(app, path);
      return;
    }
    if (indexed && modified && last && *modified == *last) break;
    last = indexed ? modified : std::nullopt;
    if (elapsed() >= kWatchCeiling.count()) {
      logging::log(Area::App, "deferred-stop watcher: ceiling reached after {}s — leaving {} for the recovery sweep",
                   elapsed(), path.string());
      emit_kept_for_sweep(app, path);
      return;
    }
  }
  auto item = import_finished_recording(store, path, "capture");
  if (!item) {
    logging::log(Area::App, "deferred-stop watcher: import of {} failed ({}) — leaving it for the recovery sweep",
                 path.string(), item.error());
    emit_kept_for_sweep(app, path);
    return;
  }
  logging::log(Area::App, "deferred-stop watcher: settled after {}s and imported {} as {}", elapsed(), path.string(),
               item->id);
  shell::emit_library_changed(app, "capture");
  if (auto transcription = app.state().get<library::TranscriptionService>();
      transcription && transcription->queue_transcription && core::needs_auto_transcription(store, item->kind, item->id)) {
    transcription->queue_transcription(item->id);
  }
  if (auto scenes = app.state().get<scenes::SceneDetectionService>(); scenes && scenes->spawn_scene_detection) {
    scenes->spawn_scene_detection(item->id);
  }
}

DeferredWatchers::DeferredWatchers(shell::Shell& app, std::shared_ptr<core::Store> store, Clock& clock,
                                   std::shared_ptr<FinishesInFlight> finishing)
    : app_(app), store_(std::move(store)), clock_(clock), finishing_(std::move(finishing)) {}

DeferredWatchers::~DeferredWatchers() { stop_all(); }

void DeferredWatchers::start(const fs::path& path) {
  emit_delayed(app_, "finalizing", path);
  ++finishing_->count;
  std::lock_guard lock(mutex_);
  threads_.emplace_back([this, path](std::stop_token stop) {
    deferred_stop_watcher(app_, *store_, clock_, *finishing_, path, std::move(stop));
  });
}

void DeferredWatchers::stop_all() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  threads.clear();  // each jthread requests stop and joins
}

}  // namespace quorvane::finish
