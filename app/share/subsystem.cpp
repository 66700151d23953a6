/*
 * Ties sharing into the application's start and stop through one record of hooks. The hooks share
 * a single Running object: register_state fills in its threads and refresher and hands the
 * application the services it manages, start and start_background build on them, and stop winds
 * them down. Because start uses the threads at once, register_state has to run before it.
 * Interrupted uploads are resumed on a sharing thread, where each row is claimed before an upload
 * is spawned for it.
 */
#include "share/subsystem.hpp"

#include <memory>

#include "library/library_services.hpp"
#include "runtime/log.hpp"
#include "share/share_commands.hpp"
#include "share/share_expiry.hpp"
#include "share/share_refresh.hpp"
#include "share/share_settings.hpp"
#include "share/share_stop.hpp"
#include "share/share_tools.hpp"
#include "share/share_transport.hpp"
#include "share/share_upload.hpp"
#include "core/app_state.hpp"
#include "core/share_rows.hpp"
#include "shell/library_events.hpp"

namespace quorvane::share {

using logging::Area;

namespace {

// Every live interrupted upload, not only those this start marked: an upload that failed after
// its page went out, or was left while sharing was not set up, would otherwise never finish.
void resume_interrupted_uploads(shell::Shell& app, core::Store& store) {
  // Without a sharing setup the rows are neither claimed nor changed, so a later start can still
  // pick them up.
  if (!share_configured(store)) return;
  auto ids = core::live_interrupted_uploads(store);
  if (!ids) {
    logging::log(Area::Tasks, "could not list interrupted share uploads: {}", ids.error().text());
    return;
  }
  // Returning here keeps "share:resuming" from being sent with a count of 0.
  if (ids->empty()) return;
  logging::log(Area::Tasks, "resuming {} interrupted share upload(s)", ids->size());
  (void)app.emit_all("share:resuming", {{"count", ids->size()}});
  for (const auto& id : *ids) {
    // Only a claim that answers true starts an upload. An error is logged and false is passed over
    // in silence; either way the loop goes on, so one row cannot hold up the rest.
    auto claimed = core::claim_interrupted_upload(store, id);
    if (!claimed) {
      logging::log(Area::Tasks, "could not claim {} for resume: {}", id, claimed.error().text());
    } else if (*claimed) {
      spawn_share_upload(app, id);
    }
  }
}

struct Running {
  // The threads are shared with the application's managed state and the refresher with a callback
  // there, while the sweeper belongs to this object alone.
  std::shared_ptr<ShareThreads> threads;
  std::shared_ptr<ManifestRefreshWorker> refresher;
  std::unique_ptr<ShareExpirySweeper> sweeper;
};

}  // namespace

startup::SubsystemRecord subsystem(Clock& clock) {
  auto running = std::make_shared<Running>();
  return {
      .name = "sharing",
      .register_commands = register_share_commands,
      .upkeep =
          [](core::Store& store) {
            // A failed move is only logged, so it does not stop the start.
            if (auto moved = move_share_secrets_to_keyring(store); !moved) {
              logging::log(Area::Tasks, "could not move share secrets into the keyring: {}", moved.error().text());
            }
          },
      .register_state =
          [running](startup::StartContext& context) {
            shell::Shell& app = context.app;
            running->threads = std::make_shared<ShareThreads>();
            running->refresher = std::make_shared<ManifestRefreshWorker>(app);
            app.state().manage(running->threads);
            app.state().manage(std::make_shared<ShareNetwork>());
            // The callback keeps its own reference to the refresher, so the worker exists for as
            // long as a request can be made through it.
            app.state().manage(std::make_shared<shell::ManifestRefresher>(
                shell::ManifestRefresher{[refresher = running->refresher] { refresher->request(); }}));
            app.state().manage(std::make_shared<library::SharingService>(
                library::SharingService{take_down_share_before_delete}));
            app.state().manage(std::make_shared<ShareTools>(share_tools(app)));
          },
      .start =
          [running](startup::StartContext& context) {
            // Network work: off the start-up path, on sharing's own thread.
            running->threads->spawn([&app = context.app](std::stop_token) {
              // The resume lists its rows only after this call has returned, because both run in
              // turn on the same thread.
              startup_share_sweep(app);
              auto state = app.state().get<core::AppState>();
              if (state && state->store) resume_interrupted_uploads(app, *state->store);
            });
          },
      .start_background =
          [running, &clock](startup::StartContext& context) {
            running->sweeper = std::make_unique<ShareExpirySweeper>(context.app, clock);
          },
      .stop =
          [running] {
            // Each member is tested because stop may follow a start that never reached the hook
            // creating it. The upload threads come last, since stop_all joins every one of them.
            if (running->sweeper) running->sweeper->stop();
            if (running->refresher) running->refresher->stop();
            if (running->threads) running->threads->stop_all();
          },
  };
}

}  // namespace quorvane::share
