#pragma once
// The sentence-embedding runner: the multilingual MiniLM sentence encoder run with ONNX
// Runtime. Tokenises with sentencepiece, truncates to the model's maximum length, runs the
// encoder, mean-pools the token vectors over the attention mask and normalises the result.
// The model files are downloaded into the cache folder on first use.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/embedding_store.hpp"
#include "runtime/result.hpp"

namespace quorvane::search {

// How sentencepiece ids become the encoder's token ids.
enum class TokenIds {
  // The XLM-R vocabulary: <s>=0, <pad>=1, </s>=2, <unk>=3, every other piece one above its
  // sentencepiece id.
  XlmRoberta,
  // The sentencepiece ids as they are, wrapped in the model's own bos/eos when it has them.
  SentencePiece,
};

struct RemoteFile {
  std::string path;  // below the source's base URL, and below its folder in the cache
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};

struct EmbeddingModelSource {
  std::string folder;    // inside the cache folder
  std::string base_url;  // a file's URL is base_url + "/" + its path
  RemoteFile model;
  RemoteFile tokenizer;
  TokenIds token_ids = TokenIds::XlmRoberta;
  std::size_t max_tokens = 512;
  std::size_t dimension = 384;
};

// paraphrase-multilingual-MiniLM-L12-v2, unquantised ONNX export: 384 dimensions, 512 tokens.
EmbeddingModelSource multilingual_minilm_source();

// Half the processors the system reports (at least 1); 2 when it reports none.
unsigned embedding_thread_count(long reported_processors);
unsigned embedding_thread_count();

// ~/.cache/quorvane/models from HOME; without HOME, "quorvane-models" in the temporary folder,
// which must then be a directory of this user that nobody else can write to.
Result<std::filesystem::path> embedding_cache_dir();

struct EmbeddingModelFiles {
  std::filesystem::path model;
  std::filesystem::path tokenizer;
};

// Both files in place below cache_dir/source.folder, downloaded when missing.
Result<EmbeddingModelFiles> fetch_embedding_model(const EmbeddingModelSource& source,
                                                  const std::filesystem::path& cache_dir);

struct RunnerSettings {
  TokenIds token_ids = TokenIds::XlmRoberta;
  std::size_t max_tokens = 512;
  std::size_t dimension = 384;
  unsigned threads = 1;
  std::size_t batch_size = 32;  // texts per encoder run
};

// Loads the encoder and the tokenizer from local files.
Result<std::unique_ptr<core::SentenceEmbedder>> open_onnx_embedder(const EmbeddingModelFiles& files,
                                                                   const RunnerSettings& settings);

// What the model slot calls to create the model: fetch (into cache_dir, or the default cache
// folder when none is given) and open.
core::EmbedderFactory onnx_embedder_factory(EmbeddingModelSource source, std::optional<std::filesystem::path> cache_dir,
                                            unsigned threads);

}  // namespace quorvane::search
