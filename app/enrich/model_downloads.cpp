/*
 * Fetches, checks, removes and selects local models, and reports their state. A catalogue download
 * goes from request_download to a background task in download_model_files, which waits for its
 * turn, and then to fetch_files, which writes each file under a temporary name and renames it once
 * it has passed its checks. A custom model is checked by loading it and then added to the stored
 * list. mutex_ guards the state of the one catalogue download, and custom_mutex_ guards changes to
 * the custom list and the ids reserved for it. Changes to the selection or to the files end by
 * refreshing the stored ready flag.
 */
#include "enrich/model_downloads.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/unicode_case.hpp"
#include "runtime/file_fetch.hpp"
#include "runtime/log.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::enrich {
namespace {

using std::filesystem::path;

constexpr FetchTexts kCatalogueTexts{"model download request failed", "model download HTTP", "create model tmp",
                                     "model download body failed", "write model tmp"};
constexpr FetchTexts kCustomTexts{"custom model download request failed", "custom model download HTTP",
                                  "create model tmp", "custom model body failed", "write model tmp"};
// 512 shifted left by 20 is 536,870,912 bytes, or 512 MiB.
constexpr std::uint64_t kFreeSpaceReserve = 512ULL << 20;

void remove_quietly(const path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

bool entry_exists(const path& file) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(file, error));
}

// A file that can't be measured has length 0, so a status row for a missing custom file shows size
// 0 instead of failing.
std::uint64_t file_length(const path& file) {
  std::error_code error;
  const auto length = std::filesystem::file_size(file, error);
  return error ? 0 : length;
}

// Where a download of `target` is written first: the extension replaced by "gguf.tmp".
path temporary_path(const path& target) {
  // "a.gguf" becomes "a.gguf.tmp" in the same folder, which keeps the later rename within one
  // directory.
  path tmp = target;
  tmp.replace_extension("gguf.tmp");
  return tmp;
}

std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_white_space(text)); }

// Bytes a new file may take in `folder`, keeping a reserve for everything else.
std::optional<std::uint64_t> room_in(const path& folder) {
  struct statvfs info {};
  // No value means the free space could not be read, which callers must tell apart from 0, meaning
  // no room.
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  // With 700 MiB available the result is 188 MiB. With 500 MiB it is 0; the comparison keeps the
  // unsigned subtraction from wrapping round to a huge number.
  return available > kFreeSpaceReserve ? available - kFreeSpaceReserve : 0;
}

// True when `file` resolves (links and ".." included) to an entry directly inside `folder`.
bool lies_in(const path& file, const path& folder) {
  std::error_code error;
  // Both sides are resolved before they are compared, so a folder that is itself reached through a
  // link still matches. A file in a subfolder does not: its parent is the subfolder.
  const path real_folder = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  const path real_file = std::filesystem::weakly_canonical(file, error);
  if (error) return false;
  return real_file.parent_path() == real_folder;
}

json_forms::AiModelStatus custom_row(const core::CustomModel& model, std::uint64_t size) {
  // The flags are, in order, downloaded, downloading, resident and active, then the mark that sets
  // custom rows apart from catalogue rows. They suit a model that was just added; models_status
  // overwrites the first four.
  return {model.id, model.label, size, "Custom", true, false, false, false, true};
}

}  // namespace

nlohmann::ordered_json active_model_status_json(const ActiveModelStatus& status) {
  nlohmann::ordered_json out;
  out["downloaded"] = status.downloaded;
  out["resident"] = status.resident;
  out["downloading"] = status.downloading;
  out["sizeBytes"] = status.size_bytes;
  out["downloadedMb"] = status.downloaded_mb;
  return out;
}

std::filesystem::path default_gguf_check_program() {
  std::error_code error;
  const path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // The checker is expected beside the running executable. If the link can't be read, the parent
  // path is empty and the bare program name is left.
  return (error ? path("quorvane") : self).parent_path() / "quorvane-gguf-check";
}

namespace {
constexpr std::string_view kNotLoadable = "not a loadable GGUF model: ";
}  // namespace

GgufCheck gguf_check_in_child(std::filesystem::path program, std::chrono::seconds limit) {
  // Loading happens in a separate process, so a file that crashes the loader ends the child and
  // comes back here as a failed Status. The closure owns its copy of the program path and can
  // outlive this call.
  return [program = std::move(program), limit](const path& file) -> Status {
    SubprocessOptions options;
    options.program = program.string();
    options.args = {file.string()};
    options.stdout_opts.capture = false;
    options.stderr_opts.cap = 4096;
    options.time_limit = limit;
    auto done = run(std::move(options));
    if (!done) return fail(fmt::format("not a loadable GGUF model: the check could not start: {}", done.error()));
    if (done->success()) return {};
    // The child's log lines (which CPU back end it loaded, say) come before its verdict: the
    // reply is the verdict line alone, or the last line it wrote when it gave none.
    std::string reason;
    for (std::string_view rest = done->stderr_text; !rest.empty();) {
      const auto end = rest.find('\n');
      const std::string line = trimmed(rest.substr(0, end));
      // Given the lines "backend ready", "not a loadable GGUF model: bad header" and "bye", the
      // first is taken because nothing is held yet, the second replaces it as the verdict, and the
      // third is passed over because a verdict is already held.
      if (!line.empty() && (reason.empty() || !reason.starts_with(kNotLoadable) || line.starts_with(kNotLoadable))) {
        reason = line;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // A timeout overrules anything the child wrote, since its last line would then be mere
    // progress output.
    if (done->timed_out) reason = "loading it took too long";
    if (reason.empty()) reason = done->term_signal ? fmt::format("the check ended on signal {}", *done->term_signal)
                                                   : std::string("the file did not load");
    // The prefix is added just when it is missing, so failures read alike whether the child, a
    // signal or the time limit supplied the reason.
    if (!reason.starts_with(kNotLoadable)) reason = std::string(kNotLoadable) + reason;
    return fail(reason);
  };
}

// The flag is worked out afresh from the settings and the disk, so callers must make their change
// first and call this afterwards. A failed store write is ignored.
void AiModelDownloads::sync_ready_flag() const {
  (void)core::set_meta(models_->store(), "ai_model_ready", models_->local_model_ready() ? "1" : "");
}

bool AiModelDownloads::downloaded(const std::string& id) const {
  if (auto custom = models_->custom_model(id)) return entry_exists(custom->path);
  const AiCatalogueModel* model = models_->catalogue_model(id);
  if (!model) return false;
  auto folder = models_->models_dir();
  // An error from the models folder reads as not downloaded.
  return folder && LocalModels::files_complete(*model, *folder);
}

Status AiModelDownloads::request_download(const std::optional<std::string>& model, TaskRuntime& runtime,
                                          EventSink emit) {
  // The override stands in for whatever model was asked for: nothing is fetched, and the event
  // carries the effective model's id.
  if (auto override_path = ai_model_override()) {
    if (!entry_exists(*override_path)) {
      return fail(fmt::format("QUORVANE_AI_MODEL points at '{}' but the file does not exist", *override_path));
    }
    sync_ready_flag();
    emit("ai:model-ready", {{"model", models_->effective_model()}});
    return {};
  }
  std::string id = model && !trimmed(*model).empty() ? trimmed(*model) : models_->effective_model();
  if (!models_->catalogue_model(id) && !models_->custom_model(id)) return fail(fmt::format("unknown AI model '{}'", id));
  if (downloaded(id)) {
    sync_ready_flag();
    emit("ai:model-ready", {{"model", id}});
    return {};
  }
  {
    // This check gives a quick answer but reserves nothing. The lock is released before the task
    // starts, so two requests can both get past it; download_model_files decides again who goes
    // first.
    std::lock_guard lock(mutex_);
    if (in_flight_) {
      if (current_ == id) return {};  // already on its way; its events follow
      return fail("another model is downloading");
    }
  }
  // The task holds a shared pointer to this object, so the object lives until the task ends. That
  // requires it to be owned by a shared_ptr.
  runtime.spawn_blocking([self = shared_from_this(), id, emit = std::move(emit)] { self->download_model_files(id, emit); });
  return {};
}

void AiModelDownloads::download_model_files(const std::string& id, const EventSink& emit) {
  const auto report = [&](Outcome outcome, const std::string& error) {
    // After shut_down the task ends silently, with no event and no write to the store.
    if (quit_.stop_requested()) return;
    switch (outcome) {
      case Outcome::Done:
        sync_ready_flag();
        emit("ai:model-ready", {{"model", id}});
        break;
      case Outcome::Cancelled: emit("ai:model-cancelled", {{"model", id}}); break;
      case Outcome::Failed: emit("ai:model-error", {{"model", id}, {"error", error}}); break;
    }
  };
  // A custom model has nothing to fetch here, so the answer depends just on whether its file
  // exists.
  if (auto custom = models_->custom_model(id)) {
    if (entry_exists(custom->path)) return report(Outcome::Done, {});
    return report(Outcome::Failed, "custom model file missing: " + custom->path);
  }
  const AiCatalogueModel* model = models_->catalogue_model(id);
  if (!model) return report(Outcome::Failed, fmt::format("unknown AI model '{}'", id));
  auto folder = models_->models_dir();
  if (!folder) return report(Outcome::Failed, folder.error());
  const auto complete = [&] { return LocalModels::files_complete(*model, *folder); };
  if (complete()) return report(Outcome::Done, {});

  {
    std::unique_lock lock(mutex_);
    // The wait ends when no download is running or when quitting begins, so in_flight_ may still
    // be true afterwards.
    const auto wait_idle = [&] { idle_.wait(lock, quit_.get_token(), [this] { return !in_flight_; }); };
    // Suppose A is downloading while B and C wait. If A fails, B may take the turn, and C then
    // finds in_flight_ set again and waits for B in the second block. C reports Done if B
    // completed the files, else a failure, so it does not queue without end. If A was fetching
    // another model, complete() is still false and B goes on to its own download.
    if (in_flight_) {
      wait_idle();
      if (complete()) return report(Outcome::Done, {});
    }
    if (in_flight_) {  // another waiter took the next turn
      wait_idle();
      if (complete()) return report(Outcome::Done, {});
      return report(Outcome::Failed, "AI model download failed in a concurrent task");
    }
    if (quit_.stop_requested()) return;
    in_flight_ = true;
    // A cancel left over from before this turn must not stop the new download. Resetting the byte
    // count under the same lock keeps active_status from showing the previous download's figure
    // with the new id.
    cancel_requested_ = false;
    current_ = id;
    bytes_.store(0, std::memory_order_relaxed);
  }
  // The transfer runs without mutex_, so status calls and cancel can take the lock meanwhile.
  auto [outcome, error] = fetch_files(*model, *folder, emit);
  {
    std::lock_guard lock(mutex_);
    // The turn is given up before the event goes out, so a listener that reacts by requesting
    // another model is not turned away because of this download.
    current_.reset();
    in_flight_ = false;
  }
  idle_.notify_all();
  report(outcome, error);
}

std::pair<AiModelDownloads::Outcome, std::string> AiModelDownloads::fetch_files(const AiCatalogueModel& model,
                                                                              const path& folder,
                                                                              const EventSink& emit) {
  // The user's cancel and quitting both end the transfer at once, also mid-stall.
  std::stop_source transfer_stop;
  // If quitting has already begun, the callback runs right here and the transfer starts out
  // stopped.
  std::stop_callback follow_quit(quit_.get_token(), [&transfer_stop] { transfer_stop.request_stop(); });
  {
    std::lock_guard lock(mutex_);
    active_stop_ = &transfer_stop;
    // A cancel can arrive after the turn was taken but before the stop source is published. It
    // then finds no source to stop and leaves just the flag, which is picked up here.
    if (cancel_requested_) transfer_stop.request_stop();
  }
  // active_stop_ points at a local variable, so it must be cleared on each way out. This object is
  // declared after the stop source and so is destroyed before it, and cancel can't reach a source
  // that is gone.
  struct Unpublish {
    AiModelDownloads& self;
    ~Unpublish() {
      std::lock_guard lock(self.mutex_);
      self.active_stop_ = nullptr;
    }
  } unpublish{*this};

  const std::uint64_t total = model.total_size();
  std::uint64_t done = 0;
  std::uint64_t last_reported = 0;
  bool fetched_unpinned = false;
  for (const auto& file : model.files) {
    const path target = folder / file.file_name;
    // A repeated download skips the files that are already whole. With part 1 of the 7B model in
    // place, progress starts at 3,993,201,344 bytes rather than at 0.
    if (model_file_complete(target, file.size)) {
      done += file.size;
      last_reported = done;
      bytes_.store(done, std::memory_order_relaxed);
      continue;
    }
    logging::log(logging::Area::Ai, "downloading {} (~{} MB)", file.url, whole_mib(file.size));
    const path tmp = temporary_path(target);
    FetchRequest request{.url = file.url, .tmp = tmp, .texts = kCatalogueTexts, .stall_timeout = settings_.stall_timeout};
    request.reason_phrase = true;
    request.stop = transfer_stop.get_token();
    request.on_written = [&](std::uint64_t written) {
      bytes_.store(done + written, std::memory_order_relaxed);
      // Were the step 100 bytes and the last report at 1,000, a total of 1,060 would stay silent,
      // 1,120 would be reported, and the next report would come at 1,220 or later. bytes_ is
      // updated before this test, so polling sees finer progress than the events do.
      if (done + written - last_reported < settings_.progress_step) return;
      last_reported = done + written;
      emit("ai:model-progress",
           {{"model", model.id}, {"downloadedMb", whole_mib(done + written)}, {"totalMb", whole_mib(total)}});
    };
    auto fetched = fetch_to_file(request);
    if (!fetched) {
      // Quitting arrives here as a cancellation too; report then keeps it silent.
      if (fetched.error().kind == FetchFailure::Cancelled) {
        remove_quietly(tmp);
        // This lock ends with the inner block, before unpublish takes the same mutex on the way
        // out.
        std::lock_guard lock(mutex_);
        cancel_requested_ = false;
        return {Outcome::Cancelled, {}};
      }
      if (fetched.error().kind == FetchFailure::Write) remove_quietly(tmp);
      return {Outcome::Failed, fetched.error().text};  // a body broken in transit stays to be overwritten
    }
    // The size is compared before the rename, so a short or overlong body does not get the final
    // name.
    if (fetched->written != file.size) {
      remove_quietly(tmp);
      return {Outcome::Failed, fmt::format("model size mismatch: got {}, expected {}", fetched->written, file.size)};
    }
    if (file.sha256 && fetched->sha256 != *file.sha256) {
      remove_quietly(tmp);
      return {Outcome::Failed, "model checksum mismatch: got " + fetched->sha256};
    }
    if (!file.sha256) {
      logging::log(logging::Area::Ai, "no checksum is pinned for {}; its size matched (sha256 {})", file.file_name,
                   fetched->sha256);
    }
    std::error_code error;
    // The final name appears only after the size and any pinned digest have matched, so other
    // readers don't mistake a growing file for a finished one.
    std::filesystem::rename(tmp, target, error);
    if (error) return {Outcome::Failed, "rename model: " + error.message()};
    logging::log(logging::Area::Ai, "model file saved → {}", target.string());
    done += file.size;
    // Once set, the flag stays set: one unpinned file is enough to require the load check.
    fetched_unpinned = fetched_unpinned || !file.sha256;
  }
  // A file no published digest vouches for counts only once it loads; one that does not is
  // deleted with the rest of its model, never left looking downloaded.
  if (fetched_unpinned && check_) {
    // The check starts from the first file even if just a later part was fetched in this run. If
    // nothing was fetched, it is not repeated.
    if (auto loaded = check_(folder / model.files.front().file_name); !loaded) {
      for (const auto& file : model.files) remove_quietly(folder / file.file_name);
      logging::log(logging::Area::Ai, "removed {}: {}", model.id, loaded.error());
      return {Outcome::Failed, "damaged file, download it again: " + loaded.error()};
    }
  }
  return {Outcome::Done, {}};
}

void AiModelDownloads::cancel() {
  std::lock_guard lock(mutex_);
  // The flag covers a download that has not yet published its stop source, and the pointer one
  // that has. The lock keeps that source alive while it is being told to stop. The call does not
  // wait for the transfer to end.
  cancel_requested_ = true;
  if (active_stop_ != nullptr) active_stop_->request_stop();
}

void AiModelDownloads::shut_down() {
  // This wakes the tasks waiting for a turn and, through the callback in fetch_files, stops a
  // running transfer. It does not wait for them to finish, and the stop can't be taken back.
  quit_.request_stop();
  idle_.notify_all();
}

Status AiModelDownloads::remove(const std::optional<std::string>& model) {
  const std::string id = model && !trimmed(*model).empty() ? trimmed(*model) : models_->effective_model();
  if (models_->custom_model(id)) {
    // Reading, changing and writing the list must happen under one lock, or a model added at the
    // same time could be lost. The entry is searched for again because it may have gone since the
    // check above.
    std::lock_guard lock(custom_mutex_);
    auto list = models_->custom_models_for_update();
    if (!list) return fail(list.error());
    const auto found = std::find_if(list->begin(), list->end(), [&](const auto& m) { return m.id == id; });
    if (found != list->end()) {
      auto folder = models_->models_dir();
      // Only a regular file that really lies in the models folder; a user's file elsewhere, or a
      // link out of the folder, stays where it is.
      if (folder && lies_in(found->path, *folder) &&
          std::filesystem::symlink_status(found->path).type() == std::filesystem::file_type::regular) {
        remove_quietly(found->path);
      }
      // The entry goes even when the file is left in place, so removing a model that lies
      // elsewhere just makes the program forget it.
      list->erase(found);
      if (auto written = models_->write_custom_models(*list); !written) return written;
    }
  } else if (const AiCatalogueModel* entry = models_->catalogue_model(id)) {
    auto folder = models_->models_dir();
    if (!folder) return fail(folder.error());
    for (const auto& file : entry->files) {
      std::error_code error;
      // A file that isn't there is no error, so removing a model that was partly downloaded or not
      // at all succeeds. Any other error stops the loop, and files deleted before it stay deleted.
      std::filesystem::remove(*folder / file.file_name, error);
      if (error && error != std::errc::no_such_file_or_directory) {
        return fail(fmt::format("remove {}: {}", file.file_name, error.message()));
      }
    }
  } else {
    return fail(fmt::format("unknown AI model '{}'", id));
  }
  // The stored choice is compared, not the effective one. Removing a model that isn't selected
  // leaves the generator and the setting alone.
  if (models_->selected_model() == id) {
    generator_->unload();
    if (auto reset = core::set_meta(models_->store(), kAiModelSetting, kDefaultAiModelId); !reset) {
      return fail(reset.error().text());
    }
  }
  sync_ready_flag();
  return {};
}

Status AiModelDownloads::select(const std::string& model) {
  if (!models_->catalogue_model(model) && !models_->custom_model(model)) {
    return fail(fmt::format("unknown AI model '{}'", model));
  }
  // The old selection must be read before the new one is stored, or the two would always look
  // equal and the former model would stay loaded. Selecting the same model again keeps it in
  // memory. A model need not be downloaded to be selected.
  const bool changed = models_->selected_model() != model;
  if (auto stored = core::set_meta(models_->store(), kAiModelSetting, model); !stored) return fail(stored.error().text());
  if (changed) generator_->unload();
  sync_ready_flag();
  return {};
}

Result<std::vector<json_forms::AiModelStatus>> AiModelDownloads::models_status() const {
  const std::string active = models_->effective_model();
  std::optional<std::string> downloading;
  {
    // The id is copied out so that the file checks below run without holding the lock.
    std::lock_guard lock(mutex_);
    downloading = current_;
  }
  const bool resident = generator_->resident();
  auto folder = models_->models_dir();
  if (!folder) return fail(folder.error());
  std::vector<json_forms::AiModelStatus> rows;
  for (const auto& model : models_->catalogue()) {
    // With no download running the optional is empty and equals no id. The generator gives one
    // resident flag for whatever it holds, so it is credited to the active model's row.
    rows.push_back({model.id, model.label, model.total_size(), model.license, LocalModels::files_complete(model, *folder),
                    downloading == model.id, resident && active == model.id, active == model.id, false});
  }
  for (const auto& model : models_->custom_models()) {
    auto row = custom_row(model, file_length(model.path));
    row.downloaded = entry_exists(model.path);
    row.downloading = downloading == model.id;
    row.active = active == model.id;
    // This reads row.active, so it must come after the line that sets it.
    row.resident = resident && row.active;
    rows.push_back(std::move(row));
  }
  return rows;
}

ActiveModelStatus AiModelDownloads::active_status() const {
  ActiveModelStatus status;
  status.resident = generator_->resident();
  if (auto override_path = ai_model_override()) {
    status.downloaded = entry_exists(*override_path);
    status.size_bytes = file_length(*override_path);
    status.downloaded_mb = status.downloaded ? whole_mib(status.size_bytes) : 0;
    return status;
  }
  const std::string id = models_->effective_model();
  status.downloaded = downloaded(id);
  if (const AiCatalogueModel* model = models_->catalogue_model(id)) {
    // For a catalogue model the size is the full catalogue total even before anything is
    // downloaded; downloaded_mb stays 0 until the files are complete or a transfer is running.
    status.size_bytes = model->total_size();
  } else if (auto file = models_->model_path(id)) {
    status.size_bytes = file_length(*file);
  }
  status.downloaded_mb = status.downloaded ? whole_mib(status.size_bytes) : 0;
  std::lock_guard lock(mutex_);
  // During a transfer the files are not complete yet, so the live byte count replaces the figure
  // worked out above. A download of some other model does not affect this status.
  if (in_flight_ && current_ == id) {
    status.downloading = true;
    status.downloaded_mb = whole_mib(bytes_.load(std::memory_order_relaxed));
  }
  return status;
}

Result<json_forms::AiModelStatus> AiModelDownloads::add_custom_model(const std::string& label_text,
                                                                      const std::string& path_text) {
  const std::string label = trimmed(label_text);
  const std::string file = trimmed(path_text);
  if (label.empty()) return fail("enter a name for the custom model");
  if (!entry_exists(file)) return fail(fmt::format("no file at '{}'", file));
  // The load check can take long, so it runs before custom_mutex_ is taken.
  if (auto loadable = check_(file); !loadable) return fail(loadable.error());

  std::lock_guard lock(custom_mutex_);
  auto list = models_->custom_models_for_update();
  if (!list) return fail(list.error());
  const auto taken = [&](const std::string& id) {
    // An id is taken if a URL download has reserved it, the catalogue uses it or the list holds
    // it. A reserved id is not in the list yet, so looking there alone could hand it out twice.
    return pending_ids_.contains(id) || models_->catalogue_model(id) ||
           std::any_of(list->begin(), list->end(), [&](const auto& m) { return m.id == id; });
  };
  core::CustomModel model{core::make_custom_model_id(label, taken, epoch_ms_now()), label, file};
  // The file stays where the user has it; the list records just its path.
  list->push_back(model);
  if (auto written = models_->write_custom_models(*list); !written) return fail(written.error());
  return custom_row(model, file_length(file));
}

Result<json_forms::AiModelStatus> AiModelDownloads::add_custom_model_url(const std::string& label_text,
                                                                          const std::string& url_text,
                                                                          const EventSink& emit, std::stop_token stop) {
  const std::string label = trimmed(label_text);
  const std::string url = trimmed(url_text);
  if (label.empty()) return fail("enter a name for the custom model");
  if (url.empty()) return fail("enter a URL to download the model from");
  if (!https_or_loopback_url(url)) return fail("custom model downloads need an https:// URL");
  auto folder = models_->models_dir();
  if (!folder) return fail(folder.error());
  // With a configured cap of 20 GiB and 2 GiB available, the reserve leaves 1.5 GiB and that
  // becomes the cap. If the free space can't be read, the configured cap stands alone.
  const std::uint64_t cap = std::min(settings_.custom_size_cap, room_in(*folder).value_or(settings_.custom_size_cap));
  if (cap == 0) return fail("not enough free space in the models folder");

  std::string id;
  {
    std::lock_guard lock(custom_mutex_);
    auto list = models_->custom_models_for_update();
    if (!list) return fail(list.error());
    const auto taken = [&](const std::string& candidate) {
      return pending_ids_.contains(candidate) || models_->catalogue_model(candidate) ||
             std::any_of(list->begin(), list->end(), [&](const auto& m) { return m.id == candidate; });
    };
    id = core::make_custom_model_id(label, taken, epoch_ms_now());
    // The id is reserved now because it names the file and appears in the progress events, long
    // before the model enters the list.
    pending_ids_.insert(id);
  }
  // The reservation ends on each return path, failures included. The lock taken near the end is
  // declared later and so is released first, which lets this destructor take the same mutex. By
  // then a successful model is already in the list, so its id has no unguarded moment.
  struct Release {
    AiModelDownloads* self;
    std::string id;
    ~Release() {
      std::lock_guard lock(self->custom_mutex_);
      self->pending_ids_.erase(id);
    }
  } release{this, id};

  const path target = *folder / fmt::format("{}.gguf", id);
  const path tmp = temporary_path(target);
  logging::log(logging::Area::Ai, "downloading custom model {}", url);
  std::uint64_t last_reported = 0;
  FetchRequest request{.url = url, .tmp = tmp, .texts = kCustomTexts, .stall_timeout = settings_.stall_timeout,
                       .size_cap = cap};
  request.reason_phrase = true;
  request.stop = stop;
  request.on_written = [&](std::uint64_t written) {
    if (written - last_reported < settings_.progress_step) return;
    last_reported = written;
    // The total is sent as 0 because no expected size is known for a user's URL.
    emit("ai:model-progress", {{"model", id}, {"downloadedMb", whole_mib(written)}, {"totalMb", 0}});
  };
  auto fetched = fetch_to_file(request);
  if (!fetched) {
    remove_quietly(tmp);
    return fail(fetched.error().text);
  }
  std::error_code error;
  std::filesystem::rename(tmp, target, error);
  if (error) {
    remove_quietly(tmp);
    return fail("rename model: " + error.message());
  }
  // The model is listed only after it has loaded; a file that fails is deleted, as no entry would
  // refer to it.
  if (auto loadable = check_(target); !loadable) {
    remove_quietly(target);
    return fail(loadable.error());
  }

  std::lock_guard lock(custom_mutex_);
  // The list is read again because the lock was free during the transfer. Writing back the earlier
  // copy would undo models added or removed in the meantime.
  auto list = models_->custom_models_for_update();
  if (!list) return fail(list.error());
  core::CustomModel model{id, label, target.string()};
  list->push_back(model);
  if (auto written = models_->write_custom_models(*list); !written) return fail(written.error());
  return custom_row(model, fetched->written);
}

}  // namespace quorvane::enrich
