#include "search/model_download.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "runtime/http_client.hpp"
#include "runtime/log.hpp"

namespace quorvane::search {

namespace {

std::string file_name(const std::filesystem::path& path) { return path.filename().string(); }

Status check_file(const DownloadFile& file, const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail(fmt::format("cannot read {}: {}", file_name(file.destination), error.message()));
  if (file.size && size != *file.size) {
    return fail(fmt::format("{} has {} bytes, expected {}", file_name(file.destination), size, *file.size));
  }
  if (file.sha256) {
    auto digest = sha256_of_file(path);
    if (!digest) return fail(digest.error());
    if (*digest != *file.sha256) {
      return fail(fmt::format("{} does not match its SHA-256 checksum", file_name(file.destination)));
    }
  }
  return {};
}

}  // namespace

Result<std::string> sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Status ensure_downloaded(const DownloadFile& file, std::stop_token stop) {
  std::error_code error;
  if (std::filesystem::is_regular_file(file.destination, error)) {
    const auto size = std::filesystem::file_size(file.destination, error);
    if (!error && (!file.size || size == *file.size)) return {};
    std::filesystem::remove(file.destination, error);  // a partial or stale copy: fetch it again
  }
  std::filesystem::create_directories(file.destination.parent_path(), error);
  if (error) {
    return fail(fmt::format("cannot create {}: {}", file.destination.parent_path().string(), error.message()));
  }

  auto temporary = file.destination;
  temporary += ".tmp";
  std::filesystem::remove(temporary, error);
  logging::log(logging::Area::App, "downloading {}", file.url);
  HttpRequest request{
      .url = file.url, .low_speed_bytes = 1, .low_speed_time = std::chrono::seconds(60), .follow_redirects = true};
  auto response = send(request, {.stop = stop, .output_file = temporary});
  if (!response) return fail(fmt::format("could not download {}: {}", file_name(file.destination), response.error()));
  if (response->status != 200) {
    std::filesystem::remove(temporary, error);
    return fail(fmt::format("could not download {}: HTTP status {}", file_name(file.destination), response->status));
  }
  if (auto checked = check_file(file, temporary); !checked) {
    std::filesystem::remove(temporary, error);
    return checked;
  }
  std::filesystem::rename(temporary, file.destination, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return fail(fmt::format("cannot move {} into place: {}", file_name(file.destination), error.message()));
  }
  return {};
}

}  // namespace quorvane::search
