#include "transcribe/model_downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/settings.hpp"
#include "core/unicode_case.hpp"
#include "runtime/http_client.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"
#include "transcribe/whisper_cache.hpp"

namespace quorvane::transcribe {
namespace {

using std::filesystem::path;

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "lmgg" on disk

std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

void remove_quietly(const path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// The error texts of one kind of download.
struct FetchTexts {
  std::string_view request;  // transport error before the body
  std::string_view http;     // status outside 200-299
  std::string_view create;   // temporary file
  std::string_view body;     // transport error during the body
  std::string_view write;
};

struct FetchRequest {
  std::string url;
  path tmp;
  FetchTexts texts;
  std::chrono::seconds stall_timeout{60};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{0};
  std::optional<std::uint64_t> size_cap;
  std::function<bool()> cancelled;  // looked at once per chunk
  std::function<void(std::uint64_t written)> on_written;
  std::stop_token stop;
};

enum class FetchFailure { Request, Http, Create, Body, Write, Cancelled };

struct FetchError {
  FetchFailure kind;
  std::string text;
};

struct Fetched {
  std::uint64_t written = 0;
  std::string sha256;
};

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(context_.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

bool success_status(int status) { return status >= 200 && status <= 299; }

// Streams the body of `url` into the temporary file, hashing it on the way. The temporary file
// is created with the first body byte of a successful response, so a refused request leaves none.
std::expected<Fetched, FetchError> fetch_to_file(const FetchRequest& request) {
  UniqueFd file;
  Sha256 hash;
  std::uint64_t written = 0;
  std::optional<FetchError> local_error;

  auto open_tmp = [&]() -> bool {
    file.reset(::open(request.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.open()) return true;
    local_error = FetchError{FetchFailure::Create, fmt::format("{}: {}", request.texts.create, os_error_text(errno))};
    return false;
  };

  HttpRequest http{.url = request.url,
                   .connect_timeout = request.connect_timeout,
                   .total_timeout = request.total_timeout,
                   .low_speed_bytes = 1,
                   .low_speed_time = request.stall_timeout,
                   .follow_redirects = true,
                   .redirect_https_only = true};
  HttpSendOptions options;
  options.stop = request.stop;
  options.on_body = [&](int status, std::string_view chunk) -> Status {
    if (!success_status(status)) return {};  // the error page is not kept
    if (!file.open() && !open_tmp()) return fail(local_error->text);
    if (request.cancelled && request.cancelled()) {
      local_error = FetchError{FetchFailure::Cancelled, "cancelled"};
      return fail(local_error->text);
    }
    if (request.size_cap && written + chunk.size() > *request.size_cap) {
      local_error = FetchError{FetchFailure::Write, fmt::format("{}: the file is larger than {} MiB", request.texts.write,
                                                                mib(*request.size_cap))};
      return fail(local_error->text);
    }
    hash.update(chunk);
    written += chunk.size();
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t n = ::write(file.get(), chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        local_error = FetchError{FetchFailure::Write, fmt::format("{}: {}", request.texts.write, os_error_text(errno))};
        return fail(local_error->text);
      }
      done += static_cast<std::size_t>(n);
    }
    if (request.on_written) request.on_written(written);
    return {};
  };

  auto response = send(http, options);
  if (!response) {
    if (local_error) return std::unexpected(*local_error);
    if (request.stop.stop_requested()) return std::unexpected(FetchError{FetchFailure::Cancelled, "cancelled"});
    const bool started = file.open();
    return std::unexpected(FetchError{started ? FetchFailure::Body : FetchFailure::Request,
                                      fmt::format("{}: {}", started ? request.texts.body : request.texts.request,
                                                  response.error())});
  }
  if (!success_status(response->status)) {
    return std::unexpected(FetchError{FetchFailure::Http, fmt::format("{} {}", request.texts.http, response->status)});
  }
  if (!file.open() && !open_tmp()) return std::unexpected(*local_error);  // an empty body
  if (::close(file.release()) != 0) {
    return std::unexpected(FetchError{FetchFailure::Write, fmt::format("{}: {}", request.texts.write, os_error_text(errno))});
  }
  return Fetched{written, hash.hex()};
}

constexpr FetchTexts kCatalogueTexts{"model download request failed", "model download HTTP", "create model tmp",
                                     "model download body failed", "write model tmp"};
constexpr FetchTexts kCustomTexts{"custom model download request failed", "custom model download HTTP",
                                  "create model tmp", "custom model body failed", "write model tmp"};
constexpr FetchTexts kVadTexts{"vad model download request failed", "vad model download HTTP", "create vad model tmp",
                               "vad model download body failed", "write vad model tmp"};

std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Plain http is allowed to loopback only (test hosts); everything else must be https.
bool custom_url_allowed(std::string_view url) {
  const std::string lower = ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (authority == host || (authority.starts_with(host) && authority.size() > host.size() && authority[host.size()] == ':')) {
      return true;
    }
  }
  return false;
}

}  // namespace

path temporary_download_path(const path& target) {
  path tmp = target;
  tmp.replace_extension("bin.tmp");
  return tmp;
}

bool ModelDownloads::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::optional<std::string> ModelDownloads::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void ModelDownloads::cancel() {
  std::lock_guard lock(mutex_);
  cancel_requested_ = true;
  if (active_stop_ != nullptr) active_stop_->request_stop();
}

std::size_t ModelDownloads::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool ModelDownloads::wait_until_idle(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  ++waiting_;
  const bool idle = idle_.wait(lock, stop, [this] { return !in_flight_; });
  --waiting_;
  return idle;
}

DownloadOutcome ModelDownloads::download(const ModelLibrary& models, std::string_view id, const EventSink& emit,
                                         std::stop_token stop) {
  for (const auto& custom : models.read_custom_models()) {
    if (custom.id != id) continue;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(custom.path, error))) return DownloadOutcome::present(custom.path);
    return DownloadOutcome::failed("custom model file missing: " + custom.path);
  }
  const CatalogueModel* entry = models.find_catalogue_model(id);
  if (!entry) entry = models.find_catalogue_model(kDefaultModelId);
  if (!entry) return DownloadOutcome::failed(fmt::format("unknown whisper model '{}'", id));
  auto folder = models.models_dir();
  if (!folder) return DownloadOutcome::failed(folder.error());
  const path target = *folder / entry->remote.file;
  const auto complete = [&] { return model_file_complete(target, entry->remote.size); };
  if (complete()) return DownloadOutcome::present(target);

  {
    std::unique_lock lock(mutex_);
    if (in_flight_) {
      if (!wait_until_idle(lock, stop)) return DownloadOutcome::failed("cancelled");
      if (complete()) return DownloadOutcome::present(target);
    }
    if (in_flight_) {  // another waiter took the next turn
      if (!wait_until_idle(lock, stop)) return DownloadOutcome::failed("cancelled");
      if (complete()) return DownloadOutcome::present(target);
      return DownloadOutcome::failed("whisper model download failed in a concurrent task");
    }
    in_flight_ = true;
    cancel_requested_ = false;
    current_ = entry->id;
    bytes_.store(0, std::memory_order_relaxed);
  }
  auto outcome = run_catalogue_download(models, *entry, target, emit, stop);
  {
    std::lock_guard lock(mutex_);
    current_.reset();
    in_flight_ = false;
  }
  idle_.notify_all();
  return outcome;
}

DownloadOutcome ModelDownloads::run_catalogue_download(const ModelLibrary&, const CatalogueModel& entry,
                                                       const path& target, const EventSink& emit,
                                                       std::stop_token caller_stop) {
  // The user's cancel and the caller's stop both end the transfer at once, also mid-stall.
  std::stop_source transfer_stop;
  std::stop_callback follow_caller(caller_stop, [&transfer_stop] { transfer_stop.request_stop(); });
  struct Published {
    ModelDownloads& self;
    explicit Published(ModelDownloads& s, std::stop_source& stop) : self(s) {
      std::lock_guard lock(self.mutex_);
      self.active_stop_ = &stop;
    }
    ~Published() {
      std::lock_guard lock(self.mutex_);
      self.active_stop_ = nullptr;
    }
  } published(*this, transfer_stop);
  logging::log(logging::Area::Whisper, "downloading {} (~{} MB, one time)", entry.remote.url, mib(entry.remote.size));

  const path tmp = temporary_download_path(target);
  std::uint64_t last_reported = 0;
  FetchRequest request{.url = entry.remote.url, .tmp = tmp, .texts = kCatalogueTexts,
                       .stall_timeout = settings_.stall_timeout};
  request.stop = transfer_stop.get_token();
  request.cancelled = [this] {
    std::lock_guard lock(mutex_);
    return cancel_requested_;
  };
  request.on_written = [&](std::uint64_t written) {
    bytes_.store(written, std::memory_order_relaxed);
    if (written - last_reported < settings_.progress_step) return;
    last_reported = written;
    if (emit) {
      emit("whisper:model-progress",
           {{"model", entry.id}, {"downloadedMb", mib(written)}, {"totalMb", mib(entry.remote.size)}});
    }
  };
  auto fetched = fetch_to_file(request);
  if (!fetched) {
    switch (fetched.error().kind) {
      case FetchFailure::Cancelled: {
        remove_quietly(tmp);
        std::lock_guard lock(mutex_);
        cancel_requested_ = false;
        if (caller_stop.stop_requested()) return DownloadOutcome::failed("cancelled");
        return DownloadOutcome::cancelled();
      }
      case FetchFailure::Write:
        remove_quietly(tmp);
        break;
      default:
        break;  // a body that failed in transit stays; the next attempt truncates it
    }
    return DownloadOutcome::failed(fetched.error().text);
  }
  if (fetched->written != entry.remote.size) {
    remove_quietly(tmp);
    return DownloadOutcome::failed(fmt::format("model size mismatch: got {}, expected {}", fetched->written, entry.remote.size));
  }
  if (entry.remote.sha256) {
    if (fetched->sha256 != *entry.remote.sha256) {
      remove_quietly(tmp);
      return DownloadOutcome::failed("model checksum mismatch: got " + fetched->sha256);
    }
  } else {
    logging::log(logging::Area::Whisper, "no checksum is pinned for {}; its size matched (sha256 {})", entry.remote.file,
                 fetched->sha256);
  }
  std::error_code error;
  std::filesystem::rename(tmp, target, error);
  if (error) return DownloadOutcome::failed("rename model: " + error.message());
  logging::log(logging::Area::Whisper, "model saved → {}", target.string());
  return DownloadOutcome::present(target);
}

Result<path> ModelDownloads::ensure_vad_model(const ModelLibrary& models, std::stop_token stop) {
  auto folder = models.models_dir();
  if (!folder) return fail(folder.error());
  const RemoteModelFile& vad = models.catalogue().vad;
  const path target = *folder / vad.file;
  const auto complete = [&] { return model_file_complete(target, vad.size); };
  if (complete()) return target;

  {
    std::unique_lock lock(vad_mutex_);
    const auto wait = [&]() -> Status {
      if (!vad_idle_.wait_for(lock, stop, settings_.vad_wait_limit, [this] { return !vad_in_flight_; })) {
        if (stop.stop_requested()) return fail("cancelled");
        return fail("timed out waiting for an in-flight vad model download");
      }
      return {};
    };
    if (vad_in_flight_) {
      if (auto waited = wait(); !waited) return fail(waited.error());
      if (complete()) return target;
    }
    if (vad_in_flight_) {
      if (auto waited = wait(); !waited) return fail(waited.error());
      if (complete()) return target;
      return fail("vad model download failed in a concurrent task");
    }
    vad_in_flight_ = true;
  }
  auto finish = [this] {
    {
      std::lock_guard lock(vad_mutex_);
      vad_in_flight_ = false;
    }
    vad_idle_.notify_all();
  };

  logging::log(logging::Area::Vad, "downloading {} (~{} KB, one time)", vad.url, vad.size / 1024);
  const path tmp = temporary_download_path(target);
  FetchRequest request{.url = vad.url, .tmp = tmp, .texts = kVadTexts, .stall_timeout = settings_.stall_timeout,
                       .connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(60)};
  request.stop = stop;
  auto fetched = fetch_to_file(request);
  Result<path> result = target;
  if (!fetched) {
    result = fail(fetched.error().text);
  } else if (fetched->written != vad.size) {
    result = fail(fmt::format("vad model size mismatch: got {}, expected {}", fetched->written, vad.size));
  } else if (vad.sha256 && fetched->sha256 != *vad.sha256) {
    result = fail("vad model checksum mismatch: got " + fetched->sha256);
  } else {
    std::error_code error;
    std::filesystem::rename(tmp, target, error);
    if (error) {
      result = fail("rename vad model: " + error.message());
    } else {
      logging::log(logging::Area::Vad, "model saved → {}", target.string());
    }
  }
  if (!result) remove_quietly(tmp);
  finish();
  return result;
}

std::string make_custom_model_id(std::string_view label, const std::vector<CustomModel>& models,
                                 const ModelCatalogue& catalogue, const std::set<std::string>& reserved,
                                 std::int64_t epoch_ms) {
  std::string slug;
  core::for_each_char(core::unicode_lower(core::trim_unicode_white_space(label)), [&](const core::Utf8Char& c) {
    if (core::is_unicode_alphanumeric(c.code_point)) {
      slug += c.bytes;
    } else {
      slug += '-';
    }
  });
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  const std::string base = slug.empty() ? std::string("custom") : "custom-" + slug;
  const auto taken = [&](const std::string& id) {
    if (reserved.contains(id)) return true;
    for (const auto& model : catalogue.models) {
      if (model.id == id) return true;
    }
    for (const auto& model : models) {
      if (model.id == id) return true;
    }
    return false;
  };
  if (!taken(base)) return base;
  // Two adds in the same millisecond must not share an id: move on to the next free one.
  for (std::int64_t ms = epoch_ms;; ++ms) {
    std::string id = fmt::format("{}-{}", base, ms);
    if (!taken(id)) return id;
  }
}

Status check_loadable_whisper_model(const path& file) {
  if (!is_valid_utf8(file.native())) return fail("model path is not valid UTF-8");
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 4> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  const std::uint32_t magic = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  if (!in || magic != kGgmlMagic) return fail("not a loadable whisper model: the file has no ggml whisper header");
  if (!load_whisper_model(file)) return fail("not a loadable whisper model: Failed to create a new whisper context.");
  return {};
}

Result<CustomModel> ModelDownloads::add_custom_model(const ModelLibrary& models, std::string_view label_text,
                                                      std::string_view path_text) {
  const std::string label(core::trim_unicode_white_space(label_text));
  const std::string file(core::trim_unicode_white_space(path_text));
  if (label.empty()) return fail("enter a name for the custom model");
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return fail(fmt::format("no file at '{}'", file));
  if (auto loadable = check_loadable_whisper_model(file); !loadable) return fail(loadable.error());

  std::lock_guard lock(custom_mutex_);
  auto list = models.read_custom_models();
  CustomModel model{make_custom_model_id(label, list, models.catalogue(), pending_ids_, epoch_ms_now()), label, file};
  list.push_back(model);
  if (auto saved = models.save_custom_models(list); !saved) return fail(saved.error());
  return model;
}

Result<std::pair<CustomModel, std::uint64_t>> ModelDownloads::add_custom_model_url(const ModelLibrary& models,
                                                                                  std::string_view label_text,
                                                                                  std::string_view url_text,
                                                                                  const EventSink& emit,
                                                                                  std::stop_token stop) {
  const std::string label(core::trim_unicode_white_space(label_text));
  const std::string url(core::trim_unicode_white_space(url_text));
  if (label.empty()) return fail("enter a name for the custom model");
  if (url.empty()) return fail("enter a URL to download the model from");
  if (!custom_url_allowed(url)) return fail("custom model downloads need an https:// URL");

  auto folder = models.models_dir();
  if (!folder) return fail(folder.error());
  std::string id;
  {
    std::lock_guard lock(custom_mutex_);
    id = make_custom_model_id(label, models.read_custom_models(), models.catalogue(), pending_ids_, epoch_ms_now());
    pending_ids_.insert(id);
  }
  struct Release {
    ModelDownloads* self;
    std::string id;
    ~Release() {
      std::lock_guard lock(self->custom_mutex_);
      self->pending_ids_.erase(id);
    }
  } release{this, id};

  const path target = *folder / fmt::format("{}.bin", id);
  const path tmp = temporary_download_path(target);
  logging::log(logging::Area::Whisper, "downloading custom model {}", url);
  std::uint64_t last_reported = 0;
  FetchRequest request{.url = url, .tmp = tmp, .texts = kCustomTexts, .stall_timeout = settings_.stall_timeout,
                       .size_cap = settings_.custom_size_cap};
  request.stop = stop;
  request.on_written = [&](std::uint64_t written) {
    if (written - last_reported < settings_.progress_step) return;
    last_reported = written;
    if (emit) emit("whisper:model-progress", {{"model", id}, {"downloadedMb", mib(written)}, {"totalMb", 0}});
  };
  auto fetched = fetch_to_file(request);
  if (!fetched) {
    if (fetched.error().kind == FetchFailure::Write || fetched.error().kind == FetchFailure::Cancelled) remove_quietly(tmp);
    return fail(fetched.error().text);
  }
  std::error_code error;
  std::filesystem::rename(tmp, target, error);
  if (error) return fail("rename model: " + error.message());
  if (auto loadable = check_loadable_whisper_model(target); !loadable) {
    remove_quietly(target);
    return fail(loadable.error());
  }

  std::lock_guard lock(custom_mutex_);
  auto list = models.read_custom_models();
  CustomModel model{id, label, target.string()};
  list.push_back(model);
  if (auto saved = models.save_custom_models(list); !saved) return fail(saved.error());
  return std::pair{model, fetched->written};
}

Status ModelDownloads::remove_model(const ModelLibrary& models, const std::string& id) {
  std::unique_lock lock(custom_mutex_);
  auto list = models.read_custom_models();
  const auto found = std::find_if(list.begin(), list.end(), [&](const CustomModel& m) { return m.id == id; });
  if (found != list.end()) {
    // Only a file the app itself downloaded is deleted: exactly "<id>.bin" in the models folder,
    // as a plain file. A user's own file, a link, or a catalogue file stays where it is.
    if (auto folder = models.models_dir()) {
      const path owned = *folder / fmt::format("{}.bin", id);
      std::error_code error;
      if (path(found->path).lexically_normal() == owned.lexically_normal() &&
          std::filesystem::symlink_status(owned, error).type() == std::filesystem::file_type::regular) {
        remove_quietly(owned);
      }
    }
    std::erase_if(list, [&](const CustomModel& m) { return m.id == id; });
    if (auto saved = models.save_custom_models(list); !saved) return fail(saved.error());
  } else {
    lock.unlock();
    const CatalogueModel* entry = models.find_catalogue_model(id);
    if (!entry) return fail(fmt::format("unknown whisper model '{}'", id));
    auto folder = models.models_dir();
    if (!folder) return fail(folder.error());
    std::error_code error;
    std::filesystem::remove(*folder / entry->remote.file, error);
    if (error) return fail(fmt::format("remove {}: {}", entry->remote.file, error.message()));
  }
  if (models.read_model_setting() == id) {
    if (auto reset = core::set_meta(models.store(), "whisper_model", kDefaultModelId); !reset) return fail(reset.error().text());
  }
  return {};
}

}  // namespace quorvane::transcribe
