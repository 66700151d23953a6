// The sentence-embedding runner for real: ONNX Runtime on the generated MiniLM-shaped encoder
// with the generated sentencepiece tokenizer, and the model download from a loopback host that
// stands in for the real model host over TLS.
#include "search/embedding_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/embedding_store.hpp"
#include "runtime/http_client.hpp"
#include "search/model_download.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quorvane::search {
namespace {

using testing::LoopbackServer;
using testing::TempDir;

// QUORVANE_FIXTURE_DIR is set by the build, so the path does not depend on the folder the test is
// run from.
std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QUORVANE_FIXTURE_DIR) / "onnx" / name;
}

// Binary mode keeps the bytes as they are on disk, since their count is later compared with a
// declared size. A file that cannot be opened yields an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const EmbeddingModelFiles kFixture{fixture("minilm-synthetic.onnx"), fixture("tokenizer.model")};

RunnerSettings fixture_settings() { return {.token_ids = TokenIds::SentencePiece, .threads = 2}; }

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate the pointer getenv returned. An
    // unset variable leaves saved_ empty, which differs from one set to "".
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(EmbeddingRunnerSettings, ThreadsAreHalfTheProcessorsAtLeastOne) {
  // Zero and negative counts give 2. Positive ones are halved, rounding down, with 1 as the floor:
  // 9 gives 4, and 1 would give 0 but gives 1.
  const std::map<long, unsigned> cases = {{-1, 2}, {0, 2}, {1, 1}, {2, 1}, {3, 1}, {8, 4}, {9, 4}, {64, 32}};
  for (const auto& [processors, threads] : cases) EXPECT_EQ(embedding_thread_count(processors), threads) << processors;
}

TEST(EmbeddingRunnerSettings, CacheFolderIsUnderHomeElseAPrivateTempFolder) {
  // Both guards are made before the first setenv, so they hold the values from outside the test,
  // and they put them back even when an ASSERT returns early.
  EnvVar home("HOME");
  EnvVar tmpdir("TMPDIR");
  TempDir dir;
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*embedding_cache_dir(), std::filesystem::path("/home/someone/.cache/quorvane/models"));

  ::unsetenv("HOME");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto fallback = embedding_cache_dir();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, dir.path() / "quorvane-models");
  struct stat info {};
  ASSERT_EQ(::stat(fallback->c_str(), &info), 0);
  // The mask 0077 picks out the group and other bits: 0700 leaves 0, while 0755 would leave 0055.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // A folder anyone may write to could hold a planted model: refused.
  ::chmod(fallback->c_str(), 0777);
  // The folder exists by now, so this call shows that the permissions of a folder already there
  // are checked too.
  auto planted = embedding_cache_dir();
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "the model cache folder " + fallback->string() + " is not a private folder of this user");
}

TEST(OnnxEmbeddingRunner, EmbedsTextsIntoUnitVectorsOf384Floats) {
  auto runner = open_onnx_embedder(kFixture, fixture_settings());
  ASSERT_TRUE(runner) << runner.error();
  auto vectors = (*runner)->embed({"Das Treffen beginnt um neun.", "la réunion commence", "会議 は 九時"});
  ASSERT_TRUE(vectors) << vectors.error();
  ASSERT_EQ(vectors->size(), 3u);
  for (const auto& vector : *vectors) {
    ASSERT_EQ(vector.size(), 384u);
    double norm2 = 0;
    for (float value : vector) {
      ASSERT_TRUE(std::isfinite(value));
      norm2 += double(value) * value;
    }
    // The squared length is 1 exactly when the length is, so no root is needed. Summing in double
    // keeps rounding over 384 terms far below the tolerance.
    EXPECT_NEAR(norm2, 1.0, 1e-5);
  }
  // Without this, a runner that returned the same unit vector for every text would pass.
  EXPECT_NE((*vectors)[0], (*vectors)[1]);
}

TEST(OnnxEmbeddingRunner, PaddingAndTruncationDoNotChangeAVector) {
  auto runner = open_onnx_embedder(kFixture, fixture_settings());
  ASSERT_TRUE(runner) << runner.error();
  const std::string short_text = "la réunion commence";
  auto alone = (*runner)->embed({short_text});
  // The longer first text forces the short one to be padded in the shared batch; its vector is
  // therefore at index 1 here and at index 0 when embedded alone.
  auto padded = (*runner)->embed({"встреча начинается в девять и мы записываем каждый экран", short_text});
  ASSERT_TRUE(alone && padded);
  for (std::size_t k = 0; k < 384; ++k) EXPECT_NEAR((*alone)[0][k], (*padded)[1][k], 1e-5f) << k;

  // Beyond 512 tokens nothing counts: two long texts that differ only at the end embed alike,
  // and differently from their shared start cut shorter.
  std::string long_text;
  // 400 rounds of five words make 2000 words, so the differing ends lie well past the 512-token
  // cut.
  for (int i = 0; i < 400; ++i) long_text += "the meeting starts at nine ";
  auto long_vectors = (*runner)->embed({long_text + "and ends", long_text + "записываем экран 会議", "the meeting"});
  ASSERT_TRUE(long_vectors) << long_vectors.error();
  // Equality is exact here, unlike the padding check above: once cut, both texts are the same
  // tokens in the same batch.
  for (std::size_t k = 0; k < 384; ++k) ASSERT_EQ((*long_vectors)[0][k], (*long_vectors)[1][k]) << k;
  EXPECT_NE((*long_vectors)[0], (*long_vectors)[2]);
}

TEST(OnnxEmbeddingRunner, MissingFilesAreErrorsNotCrashes) {
  TempDir dir;
  // Each call pairs one missing file with one good one, so the error can be tied to that file.
  auto no_model = open_onnx_embedder({dir / "none.onnx", kFixture.tokenizer}, fixture_settings());
  ASSERT_FALSE(no_model);
  EXPECT_TRUE(no_model.error().starts_with("cannot load the embedding model ")) << no_model.error();
  auto no_tokenizer = open_onnx_embedder({kFixture.model, dir / "none.model"}, fixture_settings());
  ASSERT_FALSE(no_tokenizer);
  EXPECT_TRUE(no_tokenizer.error().starts_with("cannot load the tokenizer ")) << no_tokenizer.error();
}

// The real model host, answered by a TLS server on 127.0.0.1 that serves the fixture files.
class ModelHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate carries the real host's name because the client still asks for that name;
    // only the route sends the connection to loopback.
    certificates = testing::make_test_certificates(dir.path(), {"huggingface.co"});
    server.emplace(certificates.cert_file.c_str(), certificates.key_file.c_str());
    model_bytes = read_file(kFixture.model);
    tokenizer_bytes = read_file(kFixture.tokenizer);
    const std::string base = "/sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2/resolve/main/";
    server->server().Get(base + "onnx/model.onnx", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(model_bytes, "application/octet-stream");
    });
    server->server().Get(base + "sentencepiece.bpe.model", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(tokenizer_bytes, "application/octet-stream");
    });
    // The port is known only once the server runs, so the route is built after the start, and the
    // handlers are registered before it.
    const int port = server->start();
    auto routes = parse_host_map("huggingface.co:443=127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(routes);
    set_http_overrides({.ca_file = certificates.ca_file, .routes = *routes});

    // The real source keeps its folder and paths, which the handlers above answer to; only the
    // token ids, sizes and checksums are changed to fit the fixture files.
    source = multilingual_minilm_source();
    source.token_ids = TokenIds::SentencePiece;  // the fixture tokenizer's own ids
    source.model.size = model_bytes.size();
    source.model.sha256 = *sha256_of_file(kFixture.model);
    source.tokenizer.size = tokenizer_bytes.size();
    source.tokenizer.sha256 = *sha256_of_file(kFixture.tokenizer);
  }
  // The overrides are not tied to this object, so left in place they would send later tests to a
  // server that is gone.
  void TearDown() override { set_http_overrides({}); }

  std::filesystem::path folder() const { return dir.path() / "cache" / source.folder; }

  TempDir dir;
  testing::TestCertificates certificates;
  std::optional<LoopbackServer<httplib::SSLServer>> server;
  std::string model_bytes;
  std::string tokenizer_bytes;
  // Atomic because the handlers run on the server's threads while the test reads the count. A path
  // without a handler is not counted.
  std::atomic<int> requests{0};
  EmbeddingModelSource source;
};

TEST_F(ModelHost, FirstUseDownloadsTheVerifiedFilesOnce) {
  core::EmbeddingModel model(onnx_embedder_factory(source, dir.path() / "cache", 2));
  // No load() comes first: embedding a text is enough to trigger the download.
  auto vector = model.embed_text("the meeting starts at nine");
  ASSERT_TRUE(vector) << vector.error().text();
  EXPECT_EQ(vector->size(), 384u);
  // One request for the model and one for the tokenizer.
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(std::filesystem::file_size(folder() / "onnx" / "model.onnx"), model_bytes.size());
  EXPECT_EQ(std::filesystem::file_size(folder() / "sentencepiece.bpe.model"), tokenizer_bytes.size());
  EXPECT_FALSE(std::filesystem::exists(folder() / "onnx" / "model.onnx.tmp"));

  // A second process finds the files in place.
  core::EmbeddingModel again(onnx_embedder_factory(source, dir.path() / "cache", 2));
  ASSERT_TRUE(again.load());
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(*again.embed_text("the meeting starts at nine"), *vector);
}

TEST_F(ModelHost, BadFilesAreRejectedAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(EmbeddingModelSource&)> spoil;
    std::string error;
  };
  // Each case spoils one field. The checksum case keeps the right size, so only the hash can fail;
  // the size case asks for one byte more than is served; the missing case names a path without a
  // handler, hence the 404.
  const std::vector<Case> cases = {
      {"checksum", [](auto& s) { s.model.sha256 = std::string(64, '0'); },
       "embedding: model.onnx does not match its SHA-256 checksum"},
      {"size", [](auto& s) { s.model.size = *s.model.size + 1; },
       "embedding: model.onnx has " + std::to_string(model_bytes.size()) + " bytes, expected " +
           std::to_string(model_bytes.size() + 1)},
      {"missing", [](auto& s) { s.model.path = "onnx/model_missing.onnx"; },
       "embedding: could not download model_missing.onnx: HTTP status 404"},
  };
  for (const auto& c : cases) {
    // A fresh copy each round keeps one case's damage out of the next.
    auto spoiled = source;
    c.spoil(spoiled);
    core::EmbeddingModel model(onnx_embedder_factory(spoiled, dir.path() / "cache", 1));
    auto loaded = model.load();
    ASSERT_FALSE(loaded) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(loaded.error().text(), c.error) << c.name;
    }
    EXPECT_TRUE(loaded.error().text().starts_with("embedding: ")) << loaded.error().text();
    EXPECT_FALSE(model.ready());
    // The iterator throws if the folder does not exist, so the loop also relies on a failed
    // download still having made the onnx folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder() / "onnx")) {
      ADD_FAILURE() << c.name << " left " << entry.path();
    }
  }
  // The tokenizer is fetched before the model and was never spoiled, so it stays in the cache
  // although each load failed.
  EXPECT_EQ(std::filesystem::file_size(folder() / "sentencepiece.bpe.model"), tokenizer_bytes.size());
}

TEST_F(ModelHost, UntrustedHostIsRefused) {
  // The route is given again because the new overrides replace those from SetUp. The connection
  // still reaches the loopback server, and the absent CA file is the only difference.
  auto routes = parse_host_map("huggingface.co:443=127.0.0.1:" + std::to_string(server->port()));
  set_http_overrides({.routes = *routes});  // the test CA is not trusted
  core::EmbeddingModel model(onnx_embedder_factory(source, dir.path() / "cache", 1));
  auto loaded = model.load();
  ASSERT_FALSE(loaded);
  // The tokenizer is named because it is the first file fetched. Only the start is compared,
  // leaving the TLS library's own wording open.
  EXPECT_TRUE(
      loaded.error().text().starts_with("embedding: could not download sentencepiece.bpe.model: secure "
                                        "connection failed: "))
      << loaded.error().text();
}

}  // namespace
}  // namespace quorvane::search
