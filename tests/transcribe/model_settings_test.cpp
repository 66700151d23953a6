// The model catalogue and settings as stored in app_meta: custom models, the default model,
// presence by exact size, the language map's checks, the dictionary and the default language.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "transcribe/language_settings.hpp"
#include "transcribe/model_status.hpp"
#include "transcribe_fixture.hpp"

namespace quorvane::transcribe {
namespace {

using testing::TranscribeStoreTest;

// Drives a model library over a real store and models folder, both made afresh for each test by
// the fixture. A test either plants raw text with set_meta and reads it back through the library,
// or saves through the library and compares the stored text exactly. Settings change after the
// library is built in SetUp, so the expectations rely on values being read anew at each call.
// QUORVANE_WHISPER_MODEL belongs to the process and not to the fixture, so a test that sets it has
// to unset it before it ends.
class ModelSettings : public TranscribeStoreTest {};

// Two steps are told apart here: read_model_setting trims the stored text and turns a blank into
// the default, while selected_model also needs the id to name a known model. That is why
// "custom-gone" falls back to "large-v3-turbo" although the setting is not blank.
TEST_F(ModelSettings, DefaultModelFollowsTheSettingWhenItNamesAModel) {
  EXPECT_EQ(models_->selected_model(), "large-v3-turbo");
  set_meta("whisper_model", "  small.en ");
  EXPECT_EQ(models_->read_model_setting(), "small.en");
  EXPECT_EQ(models_->selected_model(), "small.en");
  set_meta("whisper_model", "custom-gone");
  EXPECT_EQ(models_->selected_model(), "large-v3-turbo");
  set_meta("whisper_model", "   ");
  EXPECT_EQ(models_->read_model_setting(), "large-v3-turbo");
}

TEST_F(ModelSettings, CatalogueFilesArePresentOnlyAtTheirExactSizeAndPublishedDigest) {
  EXPECT_FALSE(models_->model_downloaded("small"));
  write_file("ggml-small.bin", 0);
  // Growing an empty file with resize_file gives the length without writing the content, which
  // reads back as zero bytes. This length is one byte short of the published 487,601,967.
  std::filesystem::resize_file(models_dir_ / "ggml-small.bin", 487'601'966);
  EXPECT_FALSE(models_->model_downloaded("small"));
  EXPECT_FALSE(models_->model_damaged("small")) << "another length is a missing file, not a damaged one";
  std::filesystem::resize_file(models_dir_ / "ggml-small.bin", 487'601'967);
  EXPECT_FALSE(models_->model_downloaded("small")) << "the published length in zero bytes";
  // Damaged means the right length with the wrong digest, so the same file moves from missing to
  // damaged by gaining its last byte.
  EXPECT_TRUE(models_->model_damaged("small"));
  EXPECT_FALSE(models_->model_downloaded("nope"));
  EXPECT_EQ(*models_->model_path("base.en"), models_dir_ / "ggml-base.en.bin");
  EXPECT_EQ(models_->model_path("nope").error(), "unknown whisper model 'nope'");
}

TEST_F(ModelSettings, CustomModelsReadStrictlyAndCountAsEnglishOnlyByName) {
  // The three entries separate the sources of the English-only mark: custom-a has ".EN" in its
  // label, in capitals, and nothing in its path; custom-b has ".en" in its file name; custom-c has
  // neither and so has no fixed language.
  set_meta("whisper_custom_models",
           R"([{"id":"custom-a","label":"Whisper Small.EN","path":"/m/fine.bin"},)"
           R"({"id":"custom-b","label":"Mine","path":"/m/ggml-medium.en.bin"},)"
           R"({"id":"custom-c","label":"Other","path":"/m/other.bin"}])");
  auto custom = models_->read_custom_models();
  ASSERT_EQ(custom.size(), 3U);
  EXPECT_EQ(models_->model_fixed_language("custom-a"), "en");
  EXPECT_EQ(models_->model_fixed_language("custom-b"), "en");
  EXPECT_EQ(models_->model_fixed_language("custom-c"), std::nullopt);
  EXPECT_EQ(models_->model_fixed_language("base.en"), "en");
  EXPECT_TRUE(models_->is_known_model("custom-c"));
  EXPECT_EQ(*models_->model_path("custom-c"), "/m/other.bin");

  // In turn: a missing member, an extra member, an object in place of the array, text that is not
  // JSON, and a number as id. Reading gives an empty list for each and reports no error.
  for (const char* invalid : {R"([{"id":"x","label":"y"}])", R"([{"id":"x","label":"y","path":"z","id":"w"}])",
                              R"({"id":"x"})", "not json", R"([{"id":1,"label":"y","path":"z"}])"}) {
    set_meta("whisper_custom_models", invalid);
    EXPECT_TRUE(models_->read_custom_models().empty()) << invalid;
  }
  ASSERT_TRUE(models_->save_custom_models({{"custom-x", "X", "/p/x.bin"}}));
  // The text is compared whole, so the member order id, label, path and the absence of spaces are
  // part of the stored format.
  EXPECT_EQ(meta("whisper_custom_models"), R"([{"id":"custom-x","label":"X","path":"/p/x.bin"}])");
}

TEST_F(ModelSettings, OverrideIsTrimmedAndBlankMeansUnset) {
  ::setenv("QUORVANE_WHISPER_MODEL", "   ", 1);
  EXPECT_EQ(whisper_model_override(), std::nullopt);
  ::setenv("QUORVANE_WHISPER_MODEL", " /models/x.bin ", 1);
  EXPECT_EQ(whisper_model_override(), "/models/x.bin");
  ::unsetenv("QUORVANE_WHISPER_MODEL");
  EXPECT_EQ(whisper_model_override(), std::nullopt);
}

TEST_F(ModelSettings, LanguageMapIsCheckedInLanguageOrderAndStoredSorted) {
  set_meta("whisper_custom_models", R"([{"id":"custom-en","label":"Mine.en","path":"/m/a.bin"}])");
  struct Case {
    LangModels map;
    std::string error;
  };
  // The second case lists "zh" first, yet the error names "de": the languages are checked in
  // sorted order, so the first error does not depend on how the map was written.
  const std::vector<Case> cases = {
      {{{"fr", "base.en"}}, "model 'base.en' serves only 'en' and cannot map to 'fr'"},
      {{{"zh", "nope-1"}, {"de", "nope-2"}}, "unknown model 'nope-2' mapped to language 'de'"},
      {{{"fr", "custom-en"}}, "model 'custom-en' serves only 'en' and cannot map to 'fr'"},
      {{{"xx", "small"}}, "unknown language code 'xx'"},
  };
  for (const auto& c : cases) {
    auto stored = set_lang_models(*models_, c.map);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.error);
    // A refused map leaves the key unwritten, not stored in part.
    EXPECT_EQ(meta("whisper_lang_models"), std::nullopt);
  }
  // Two of the three entries are valid here, but custom-en is English-only by its label, so
  // mapping it to "de" refuses the whole map.
  EXPECT_FALSE(set_lang_models(*models_, {{"fr", "small"}, {"en", "base.en"}, {"de", "custom-en"}}));
  ASSERT_TRUE(set_lang_models(*models_, {{"fr", "small"}, {"en", "custom-en"}}));
  EXPECT_EQ(meta("whisper_lang_models"), R"({"en":"custom-en","fr":"small"})");
  // A removed model's entry is dropped on reading; the stored text stays until the next write.
  set_meta("whisper_custom_models", "[]");
  EXPECT_EQ(read_lang_models(*models_), (LangModels{{"fr", "small"}}));
  ASSERT_TRUE(set_lang_models(*models_, {}));
  // An empty map is stored as an empty object; the key is not removed.
  EXPECT_EQ(meta("whisper_lang_models"), "{}");
}

TEST_F(ModelSettings, DictionaryAndDefaultLanguageRoundTrip) {
  // Trimming comes before the comparison, which ignores case, and the first spelling is the one
  // kept. Blank terms vanish, so four inputs leave one term.
  auto stored = set_dictionary(*store_, {" Quorvane ", "QUORVANE", "", "  "});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::vector<std::string>{"Quorvane"});
  EXPECT_EQ(meta("whisper_dictionary"), R"(["Quorvane"])");
  EXPECT_EQ(read_dictionary(*store_), std::vector<std::string>{"Quorvane"});
  // Text cut off in the middle of the array reads as an empty dictionary.
  set_meta("whisper_dictionary", "[\"a\",");
  EXPECT_TRUE(read_dictionary(*store_).empty());

  ASSERT_TRUE(set_default_language(*store_, " de "));
  EXPECT_EQ(read_default_language(*store_), "de");
  EXPECT_EQ(set_default_language(*store_, "german").error(), "unknown language code 'german'");
  // The explicit length 3 keeps the NUL inside the string, where a plain literal would end at "d".
  // The 22 characters compared are just the fixed start of the message, which leaves open how the
  // NUL itself is shown.
  EXPECT_EQ(set_default_language(*store_, std::string("d\0e", 3)).error().substr(0, 22), "unknown language code ");
  // An empty code is accepted, unlike an unknown one, and clears the default language.
  ASSERT_TRUE(set_default_language(*store_, ""));
  EXPECT_EQ(read_default_language(*store_), "");
}

TEST_F(ModelSettings, StatusRowsListTheCatalogueThenCustomModels) {
  // 3 << 20 is 3,145,728 bytes, which is the size in the custom-a row and exactly the 3 MB in the
  // status below.
  const auto fine = write_file("fine.bin", 3 << 20);
  set_meta("whisper_custom_models", fmt::format(R"([{{"id":"custom-a","label":"Whisper Small.EN","path":"{}"}},)"
                                                R"({{"id":"custom-b","label":"B","path":"/gone/b.bin"}}])",
                                                fine.string()));
  set_meta("whisper_model", "custom-a");
  ModelDownloads downloads;
  auto rows = whisper_models_status(*models_, downloads);
  ASSERT_TRUE(rows) << rows.error();
  // Four catalogue rows come first, so the custom models start at index 4. Their rows carry no
  // "damaged" member, as the exact text of row 4 shows.
  ASSERT_EQ(rows->size(), 6U);
  EXPECT_EQ((*rows)[0].dump(), R"({"id":"large-v3-turbo","label":"Large v3 Turbo","size":1624555275,"englishOnly":false,)"
                               R"("lang":null,"downloaded":false,"downloading":false,"active":false,"custom":false,"damaged":false})");
  EXPECT_EQ((*rows)[2]["lang"], "en");
  EXPECT_EQ((*rows)[4].dump(), R"({"id":"custom-a","label":"Whisper Small.EN","size":3145728,"englishOnly":true,)"
                               R"("lang":"en","downloaded":true,"downloading":false,"active":true,"custom":true})");
  EXPECT_EQ((*rows)[5]["downloaded"], false);
  // A custom model whose file is gone has size 0, whereas the first catalogue row shows its
  // published size while not downloaded.
  EXPECT_EQ((*rows)[5]["size"], 0);
  int active = 0;
  for (const auto& row : *rows) active += row["active"].get<bool>() ? 1 : 0;
  EXPECT_EQ(active, 1);

  auto status = whisper_model_status(*models_, downloads);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), fmt::format(R"({{"state":"ready","path":"{}","downloadedMb":3,"totalMb":3}})", fine.string()));
  set_meta("whisper_model", "small");
  // For a missing catalogue model the total comes from the published size: 487,601,967 / 1,048,576
  // is just over 465, given as 465.
  EXPECT_EQ(whisper_model_status(*models_, downloads)->dump(),
            fmt::format(R"({{"state":"missing","path":"{}","downloadedMb":0,"totalMb":465}})",
                        (models_dir_ / "ggml-small.bin").string()));
  ::setenv("QUORVANE_WHISPER_MODEL", "/no/such/model.bin", 1);
  // The override wins over the "small" setting stored above. Its path has no published size to
  // report, so the total is 0.
  EXPECT_EQ(whisper_model_status(*models_, downloads)->dump(),
            R"({"state":"missing","path":"/no/such/model.bin","downloadedMb":0,"totalMb":0})");
  ::unsetenv("QUORVANE_WHISPER_MODEL");
}

}  // namespace
}  // namespace quorvane::transcribe
