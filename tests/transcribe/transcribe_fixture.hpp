#pragma once
// A store in a temporary home with a models folder, and the model library over both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "core/store.hpp"
#include "support/temp_dir.hpp"
#include "transcribe/model_catalogue.hpp"

namespace quorvane::testing {

class TranscribeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_dir_ = dir_.path() / "models";
    std::filesystem::create_directories(models_dir_);
    auto opened = core::open_store(dir_.path() / "app.db", dir_.path() / "media");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::shared_ptr<core::Store>(std::move(*opened));
    models_ = std::make_unique<transcribe::ModelLibrary>(store_, [this]() -> Result<std::filesystem::path> {
      return models_dir_;
    }, catalogue());
  }

  virtual const transcribe::ModelCatalogue& catalogue() { return transcribe::builtin_model_catalogue(); }

  void set_meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(core::set_meta(*store_, key, value));
  }
  std::optional<std::string> meta(const std::string& key) {
    auto value = core::get_meta(*store_, key);
    return value ? *value : std::nullopt;
  }

  // A file of `size` bytes in the models folder (or at an absolute path).
  std::filesystem::path write_file(const std::filesystem::path& name, std::size_t size, char fill = 'x') {
    const auto path = name.is_absolute() ? name : models_dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path;
  }

  TempDir dir_;
  std::filesystem::path models_dir_;
  std::shared_ptr<core::Store> store_;
  std::unique_ptr<transcribe::ModelLibrary> models_;
};

}  // namespace quorvane::testing
