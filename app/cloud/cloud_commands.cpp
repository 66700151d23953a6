/*
 * Connects the cloud set-up and onboarding commands to the functions that do the work. A handler
 * gets the command context, for most of them the shared CloudSetup and any parsed arguments, opens
 * the store if it needs one, and turns the result into a Reply. The two provisioning handlers also
 * pass callbacks that emit events while the run is still going. The four onboarding state handlers
 * go through with_store, which gives them the store and the dry-run flag.
 */
#include "cloud/cloud_commands.hpp"

#include <string>

#include <cstdlib>

#include "cloud/b2_provisioning.hpp"
#include "cloud/cf_provisioning.hpp"
#include "cloud/cf_sign_in.hpp"
#include "cloud/cloud_setup.hpp"
#include "cloud/onboarding_state.hpp"
#include "commands/json_forms/status_forms.hpp"
#include "commands/replies.hpp"
#include "mcp/endpoint_port.hpp"
#include "share/share_objects.hpp"
#include "shell/library_events.hpp"

namespace quorvane::cloud {

namespace {

using commands::CommandContext;
using commands::Reply;
using Setup = std::shared_ptr<CloudSetup>;

// One step of a setup run, written by its ordered writer: `step` before `status`.
void emit_setup_progress(shell::Shell& app, const std::string& event, std::string_view step, std::string_view status) {
  json_forms::SetupProgress progress{std::string(step)};
  // A status text that SetupStatus does not accept leaves the struct's default in place, and the
  // event is sent all the same.
  if (auto known = read_value<json_forms::SetupStatus>(nlohmann::json(status))) progress.status = *known;
  (void)app.emit_all_ordered(event, json_forms::setup_progress_json(progress));
}

// The argument of start_provisioning: the account that the Cloudflare run works on.
struct AccountArgs {
  std::string accountId;
};
// The tag argument only selects the overload. The reader is static, so it is built once, on the
// first call, and the returned reference stays valid.
const auto& record_reader(std::type_identity<AccountArgs>) {
  static const auto reader = RecordReader<AccountArgs>("AccountArgs").field("accountId", &AccountArgs::accountId);
  return reader;
}

// The key pair for the B2 run; b2_command hands both on without checking them.
struct B2KeyArgs {
  std::string keyId;
  std::string applicationKey;
};
const auto& record_reader(std::type_identity<B2KeyArgs>) {
  static const auto reader = RecordReader<B2KeyArgs>("B2KeyArgs")
                                 .field("keyId", &B2KeyArgs::keyId)
                                 .field("applicationKey", &B2KeyArgs::applicationKey);
  return reader;
}

// Kept as raw JSON: this layer does not look inside the checkpoint but leaves that to
// set_onboarding_checkpoint.
struct CheckpointArgs {
  nlohmann::json checkpoint;
};
const auto& record_reader(std::type_identity<CheckpointArgs>) {
  static const auto reader =
      RecordReader<CheckpointArgs>("CheckpointArgs").field("checkpoint", &CheckpointArgs::checkpoint);
  return reader;
}

struct UrlArgs {
  std::string url;
};
const auto& record_reader(std::type_identity<UrlArgs>) {
  static const auto reader = RecordReader<UrlArgs>("UrlArgs").field("url", &UrlArgs::url);
  return reader;
}

// Blocks while the user is busy in the browser, which can take minutes. The session ends up in the
// setup's CfState; the reply holds just the accounts, in the order the sign-in gave them.
Reply connect_command(CommandContext&, const Setup& setup) {
  auto accounts = connect_cloudflare(setup->settings, *setup->state);
  if (!accounts) return fail(accounts.error());
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const auto& account : *accounts) reply.push_back(write_record(account));
  return reply;
}

// Takes the CfState that connect_command passes to the sign-in, so a sign-in is expected to come
// first. The store is opened before anything else, so a failure there ends the command before any
// remote step.
Reply provisioning_command(CommandContext& ctx, const Setup& setup, const AccountArgs& args) {
  auto store = commands::store_of(ctx);
  if (!store) return fail(store.error());
  shell::Shell& app = ctx.app();
  ProvisioningContext context{
      .settings = setup->settings,
      .state = *setup->state,
      .store = **store,
      .events = {.progress =
                     [&app](std::string_view step, std::string_view status) {
                       emit_setup_progress(app, "setup-progress", step, status);
                     },
                 .completed =
                     [&app] {
                       (void)app.emit_all("onboarding-complete", nullptr);
                       shell::emit_library_changed(app, "onboarding-complete");
                     }},
      .share_page_url = std::string(share::kShareViewerOrigin),
  };
  // The port is filled in only if an McpEndpointPort is registered in the app state; otherwise the
  // context keeps its default.
  if (auto endpoint = app.state().get<mcp::McpEndpointPort>()) context.mcp_port = endpoint->port;
  return start_provisioning(context, args.accountId);
}

// Needs no CfState, since the key pair in the arguments stands in for a sign-in. The dry run
// depends on the environment variable being present, whatever its value: even "0" turns it on.
Reply b2_command(CommandContext& ctx, const Setup& setup, const B2KeyArgs& args) {
  auto store = commands::store_of(ctx);
  if (!store) return fail(store.error());
  shell::Shell& app = ctx.app();
  B2ProvisioningContext context{
      .settings = setup->settings,
      .store = **store,
      // Read anew by every run.
      .dry_run = std::getenv("QUORVANE_DRY_RUN") != nullptr,
      .progress =
          [&app](std::string_view step, std::string_view status) {
            // Uses its own event name, so listeners can tell B2 progress from Cloudflare progress.
            emit_setup_progress(app, "b2-setup-progress", step, status);
          },
      .connected = [&app] { shell::emit_library_changed(app, "b2-connected"); },
      .share_page_url = std::string(share::kShareViewerOrigin),
  };
  return b2_start_provisioning(context, args.keyId, args.applicationKey);
}

// The state commands read and write the store, except in the dry run.
template <class Work>
Reply with_store(CommandContext& ctx, const Setup& setup, Work&& work) {
  // The store must open even in the dry run; the flag is handed to the work, which has to honour
  // it.
  auto store = commands::store_of(ctx);
  if (!store) return fail(store.error());
  return work(**store, setup->state->dry_run());
}

// Commands with nothing to report answer JSON null on success.
Reply null_or_error(const core::CoreStatus& status) {
  if (!status) return fail(status.error().text());
  return nullptr;
}

Reply state_command(CommandContext& ctx, const Setup& setup) {
  // The return type is written out so that the error and the state, returned from different
  // branches, both convert to Reply.
  return with_store(ctx, setup, [](core::Store& store, bool dry_run) -> Reply {
    auto state = onboarding_state(store, dry_run);
    if (!state) return fail(state.error().text());
    return *state;
  });
}

Reply set_checkpoint_command(CommandContext& ctx, const Setup& setup, const CheckpointArgs& args) {
  // Capturing the arguments by reference is fine because with_store runs the work before it
  // returns.
  return with_store(ctx, setup, [&args](core::Store& store, bool dry_run) {
    return null_or_error(set_onboarding_checkpoint(store, dry_run, args.checkpoint));
  });
}

Reply clear_checkpoint_command(CommandContext& ctx, const Setup& setup) {
  return with_store(ctx, setup, [](core::Store& store, bool dry_run) {
    return null_or_error(clear_onboarding_checkpoint(store, dry_run));
  });
}

Reply skip_command(CommandContext& ctx, const Setup& setup) {
  return with_store(ctx, setup,
                    [](core::Store& store, bool dry_run) { return null_or_error(skip_onboarding(store, dry_run)); });
}

Reply open_external_command(CommandContext& ctx, const UrlArgs& args) {
  // A URL that is turned down gets the same null as one that is opened, so the caller cannot tell
  // them apart.
  if (!opens_externally(args.url)) return nullptr;
  // May be null, in which case the task falls back to open_in_browser. The pointer and the URL are
  // captured by value because the task can outlive this call and its arguments.
  auto opener = ctx.app().state().get<CloudSetup>();
  // The opener waits for the browser launcher; the page is answered at once.
  ctx.runtime().spawn_blocking([opener, url = args.url] {
    if (opener && opener->settings.open_browser) {
      opener->settings.open_browser(url);
    } else {
      open_in_browser(url);
    }
  });
  return nullptr;
}

}  // namespace

void register_cloud_commands(commands::Dispatcher& dispatcher) {
  using commands::on_state;
  // These three wait on the browser or the network, so they are added as blocking. The state
  // commands only work on the store.
  dispatcher.add_blocking("connect_cloudflare", on_state(connect_command));
  dispatcher.add_blocking("start_provisioning", on_state(provisioning_command));
  dispatcher.add_blocking("b2_start_provisioning", on_state(b2_command));
  dispatcher.add("onboarding_state", on_state(state_command));
  dispatcher.add("set_onboarding_checkpoint", on_state(set_checkpoint_command));
  dispatcher.add("clear_onboarding_checkpoint", on_state(clear_checkpoint_command));
  dispatcher.add("skip_onboarding", on_state(skip_command));
  // Added without on_state, as the handler looks up CloudSetup itself and copes with its absence.
  // It can be non-blocking because it hands the launcher's wait to spawn_blocking.
  dispatcher.add("open_external", open_external_command);
}

}  // namespace quorvane::cloud
