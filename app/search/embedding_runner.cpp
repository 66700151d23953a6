/*
 * Turns texts into vectors with a local ONNX model. The factory is the way in: when called, it
 * settles the cache folder, gets the tokenizer and model files in place, and opens both. The
 * embedder then works batch by batch: texts become token ids, are padded to a rectangle, run
 * through the encoder, pooled to one vector per text and scaled to length 1. ONNX Runtime's
 * exceptions are caught while loading and embedding and returned as error texts, like the other
 * failures here.
 */
#include "search/embedding_runner.hpp"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <sentencepiece_processor.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "search/model_download.hpp"

namespace quorvane::search {

namespace {

// One environment for the process, built on the first call and shared by the sessions opened here.
// It must outlive them, which the function-local static provides for sessions closed before static
// destruction.
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorvane-embeddings");
  return env;
}

// A folder outside HOME lives where anyone can plant files: only our own private one will do.
Status check_private_folder(const std::filesystem::path& folder) {
  // lstat does not follow a symbolic link, so a link fails the directory test even when it points
  // to a folder. The mask 022 covers write permission for group and others: mode 0755 passes, 0775
  // does not.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 022) != 0) {
    return fail(fmt::format("the model cache folder {} is not a private folder of this user", folder.string()));
  }
  return {};
}

class OnnxSentenceEmbedder final : public core::SentenceEmbedder {
 public:
  OnnxSentenceEmbedder(std::unique_ptr<Ort::Session> session,
                       std::unique_ptr<sentencepiece::SentencePieceProcessor> tokenizer, RunnerSettings settings)
      : session_(std::move(session)), tokenizer_(std::move(tokenizer)), settings_(settings) {}

  // Fills inputs_ and output_ from the loaded session, so it must succeed once before embed is
  // called; a second call would list the inputs twice. An unknown input is refused here because
  // embed_batch has data for just these three names.
  Status describe() {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session_->GetInputCount(); ++i) {
      std::string name = session_->GetInputNameAllocated(i, allocator).get();
      if (name != "input_ids" && name != "attention_mask" && name != "token_type_ids") {
        return fail(fmt::format("the embedding model wants an input named {}, which this runner does not know", name));
      }
      inputs_.push_back(std::move(name));
    }
    const std::size_t outputs = session_->GetOutputCount();
    if (outputs == 0) return fail("the embedding model has no output");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < outputs; ++i) names.emplace_back(session_->GetOutputNameAllocated(i, allocator).get());
    // The token vectors, by the names exports give them; else the first output.
    output_ = names.front();
    // The loop does not stop at a match, so last_hidden_state wins when a model has both names.
    for (const char* preferred : {"token_embeddings", "last_hidden_state"}) {
      if (std::find(names.begin(), names.end(), preferred) != names.end()) output_ = preferred;
    }
    return {};
  }

  // Gives one vector per text, in the order of the texts; no texts give an empty list. With a
  // batch size of 32, 70 texts run as 0-32, 32-64 and 64-70. A failure in one batch fails the
  // whole call, and vectors from earlier batches are dropped.
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (std::size_t start = 0; start < texts.size(); start += settings_.batch_size) {
      const std::size_t end = std::min(texts.size(), start + std::max<std::size_t>(settings_.batch_size, 1));
      try {
        auto batch = embed_batch(texts, start, end);
        if (!batch) return fail(batch.error());
        for (auto& vector : *batch) vectors.push_back(std::move(vector));
      } catch (const Ort::Exception& error) {
        return fail(fmt::format("the embedding model failed: {}", error.what()));
      } catch (const std::exception& error) {
        return fail(fmt::format("the embedding model failed: {}", error.what()));
      }
    }
    return vectors;
  }

 private:
  // Encodes one text as bos, pieces, eos. A special id below 0 means the tokenizer has none, and
  // it is then left out.
  Result<std::vector<std::int64_t>> token_ids(const std::string& text) const {
    std::vector<int> pieces;
    if (auto status = tokenizer_->Encode(text, &pieces); !status.ok()) {
      return fail(fmt::format("cannot tokenise a text: {}", status.ToString()));
    }
    std::vector<std::int64_t> ids;
    std::int64_t bos = -1;
    std::int64_t eos = -1;
    if (settings_.token_ids == TokenIds::XlmRoberta) {
      bos = 0;
      eos = 2;
    } else {
      bos = tokenizer_->bos_id();
      eos = tokenizer_->eos_id();
    }
    const std::size_t specials = (bos >= 0 ? 1 : 0) + (eos >= 0 ? 1 : 0);
    // Room for the special ids is set aside before cutting, so a long text loses its last pieces
    // and not its eos. With 512 tokens and two specials, 510 pieces remain.
    const std::size_t room = settings_.max_tokens > specials ? settings_.max_tokens - specials : 0;
    if (pieces.size() > room) pieces.resize(room);
    if (bos >= 0) ids.push_back(bos);
    for (int piece : pieces) {
      if (settings_.token_ids == TokenIds::XlmRoberta) {
        // Pieces move up by one, so piece 5 becomes 6. The unknown piece needs its own case: with
        // an unk_id of 0 the shift would give 1, which is the padding id.
        ids.push_back(piece == tokenizer_->unk_id() ? 3 : static_cast<std::int64_t>(piece) + 1);
      } else {
        ids.push_back(piece);
      }
    }
    if (eos >= 0) ids.push_back(eos);
    return ids;
  }

  // Fills the cells after a shorter text. The 0 used when the tokenizer has no padding id is only
  // a filler, as the attention mask marks those cells as unused.
  std::int64_t pad_id() const {
    if (settings_.token_ids == TokenIds::XlmRoberta) return 1;
    return tokenizer_->pad_id() >= 0 ? tokenizer_->pad_id() : 0;
  }

  Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts, std::size_t start,
                                                      std::size_t end) {
    const auto rows = static_cast<std::int64_t>(end - start);
    std::vector<std::vector<std::int64_t>> encoded;
    // Starts at 1 so that the tensors have a column even when no text yields a token.
    std::int64_t cols = 1;
    for (std::size_t i = start; i < end; ++i) {
      auto ids = token_ids(texts[i]);
      if (!ids) return fail(ids.error());
      cols = std::max<std::int64_t>(cols, static_cast<std::int64_t>(ids->size()));
      encoded.push_back(std::move(*ids));
    }
    // Row-major rectangles of rows x cols, padded to the longest text of the batch. Texts of 3 and
    // 5 ids give 2 x 5 cells: the first row's mask is 1 1 1 0 0, and token 2 of the second row
    // sits at 1 * 5 + 2 = 7. The types stay 0 because each text is a single segment.
    std::vector<std::int64_t> ids(static_cast<std::size_t>(rows * cols), pad_id());
    std::vector<std::int64_t> mask(ids.size(), 0);
    std::vector<std::int64_t> types(ids.size(), 0);
    for (std::size_t r = 0; r < encoded.size(); ++r) {
      for (std::size_t t = 0; t < encoded[r].size(); ++t) {
        ids[r * static_cast<std::size_t>(cols) + t] = encoded[r][t];
        mask[r * static_cast<std::size_t>(cols) + t] = 1;
      }
    }

    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> shape{rows, cols};
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    // Tensors follow the order of inputs_, so names and values line up. They point into ids, mask
    // and types without copying, so those vectors must stay alive and unresized until Run returns.
    for (const auto& name : inputs_) {
      auto& data = name == "input_ids" ? ids : name == "attention_mask" ? mask : types;
      values.push_back(
          Ort::Value::CreateTensor<std::int64_t>(memory, data.data(), data.size(), shape.data(), shape.size()));
      names.push_back(name.c_str());
    }
    const char* output_name = output_.c_str();
    auto outputs = session_->Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &output_name, 1);
    const auto out_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
    // Points into the output tensor, so it is valid only while outputs lives.
    const float* data = outputs[0].GetTensorData<float>();
    const auto dim = static_cast<std::int64_t>(settings_.dimension);

    std::vector<std::vector<float>> pooled(static_cast<std::size_t>(rows),
                                           std::vector<float>(settings_.dimension, 0.0f));
    // Three extents mean one vector per token, which are averaged here. Padding is skipped, so a
    // text's mean does not take in the filler cells of its row.
    if (out_shape.size() == 3 && out_shape[0] == rows && out_shape[1] == cols && out_shape[2] == dim) {
      for (std::int64_t r = 0; r < rows; ++r) {
        float counted = 0;
        auto& vector = pooled[static_cast<std::size_t>(r)];
        for (std::int64_t t = 0; t < cols; ++t) {
          if (mask[static_cast<std::size_t>(r * cols + t)] == 0) continue;
          counted += 1;
          const float* token = data + (r * cols + t) * dim;
          for (std::int64_t k = 0; k < dim; ++k) vector[static_cast<std::size_t>(k)] += token[k];
        }
        // A row without tokens has a count of 0; dividing by at least 1 keeps its vector at zero
        // instead of NaN.
        for (float& value : vector) value /= std::max(counted, 1.0f);
      }
    } else if (out_shape.size() == 2 && out_shape[0] == rows && out_shape[1] == dim) {
      // Two extents mean the model already pooled its tokens, so the rows are copied as they are.
      for (std::int64_t r = 0; r < rows; ++r) {
        std::copy(data + r * dim, data + (r + 1) * dim, pooled[static_cast<std::size_t>(r)].begin());
      }
    } else {
      std::string shown;
      for (auto extent : out_shape) shown += (shown.empty() ? "" : "x") + std::to_string(extent);
      return fail(fmt::format("the embedding model gave an output of shape {}, expected {} values per token", shown,
                              settings_.dimension));
    }
    // Scales each vector to length 1, so that a dot product of two equals their cosine: (3, 4) has
    // length 5 and becomes (0.6, 0.8). A zero vector stays zero, as dividing by its length would
    // give NaN.
    for (auto& vector : pooled) {
      float norm2 = 0;
      for (float value : vector) norm2 += value * value;
      if (norm2 > 0) {
        const float norm = std::sqrt(norm2);
        for (float& value : vector) value /= norm;
      }
    }
    return pooled;
  }

  std::unique_ptr<Ort::Session> session_;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> tokenizer_;
  RunnerSettings settings_;
  std::vector<std::string> inputs_;
  std::string output_;
};

}  // namespace

EmbeddingModelSource multilingual_minilm_source() {
  // The files are taken as served; their sizes and checksums are pinned here once measured.
  return {.folder = "paraphrase-multilingual-MiniLM-L12-v2",
          .base_url = "https://huggingface.co/sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2/resolve/main",
          .model = {.path = "onnx/model.onnx", .size = std::nullopt, .sha256 = std::nullopt},
          .tokenizer = {.path = "sentencepiece.bpe.model", .size = std::nullopt, .sha256 = std::nullopt},
          .token_ids = TokenIds::XlmRoberta,
          .max_tokens = 512,
          .dimension = 384};
}

unsigned embedding_thread_count(long reported_processors) {
  // Covers the -1 that sysconf returns when it cannot tell. Otherwise 8 processors give 4 threads,
  // and 1 gives 1 because the halved 0 is raised.
  if (reported_processors <= 0) return 2;
  return std::max<unsigned>(1, static_cast<unsigned>(reported_processors / 2));
}

unsigned embedding_thread_count() { return embedding_thread_count(::sysconf(_SC_NPROCESSORS_ONLN)); }

Result<std::filesystem::path> embedding_cache_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    return std::filesystem::path(home) / ".cache" / "quorvane" / "models";
  }
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error) / "quorvane-models";
  if (error) return fail(fmt::format("no folder for the embedding model: {}", error.message()));
  ::mkdir(folder.c_str(), 0700);
  // The result of mkdir is not looked at, since the folder may exist from an earlier run; this
  // check decides for a new folder and an old one alike.
  if (auto checked = check_private_folder(folder); !checked) return fail(checked.error());
  return folder;
}

Result<EmbeddingModelFiles> fetch_embedding_model(const EmbeddingModelSource& source,
                                                  const std::filesystem::path& cache_dir) {
  const auto folder = cache_dir / source.folder;
  EmbeddingModelFiles files{folder / source.model.path, folder / source.tokenizer.path};
  // The tokenizer comes first, so a failure there ends the call before the model is fetched. A
  // path such as onnx/model.onnx keeps its subfolder in the cache.
  for (const auto* remote : {&source.tokenizer, &source.model}) {
    DownloadFile file{source.base_url + "/" + remote->path, folder / remote->path, remote->size, remote->sha256};
    if (auto fetched = ensure_downloaded(file); !fetched) return fail(fetched.error());
  }
  return files;
}

Result<std::unique_ptr<core::SentenceEmbedder>> open_onnx_embedder(const EmbeddingModelFiles& files,
                                                                   const RunnerSettings& settings) {
  auto tokenizer = std::make_unique<sentencepiece::SentencePieceProcessor>();
  if (auto status = tokenizer->Load(files.tokenizer.string()); !status.ok()) {
    return fail(fmt::format("cannot load the tokenizer {}: {}", files.tokenizer.string(), status.ToString()));
  }
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(static_cast<int>(std::max(settings.threads, 1u)));
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    auto session = std::make_unique<Ort::Session>(ort_env(), files.model.c_str(), options);
    auto embedder = std::make_unique<OnnxSentenceEmbedder>(std::move(session), std::move(tokenizer), settings);
    // The embedder is handed out only once its input and output names are known.
    if (auto described = embedder->describe(); !described) return fail(described.error());
    return std::unique_ptr<core::SentenceEmbedder>(std::move(embedder));
  } catch (const Ort::Exception& error) {
    return fail(fmt::format("cannot load the embedding model {}: {}", files.model.string(), error.what()));
  }
}

core::EmbedderFactory onnx_embedder_factory(EmbeddingModelSource source, std::optional<std::filesystem::path> cache_dir,
                                            unsigned threads) {
  // Nothing is fetched or opened until the returned function is called. It owns copies of its
  // settings, so it can be called long after this returns and more than once; each call makes a
  // new embedder. The batch size keeps its default.
  return [source = std::move(source), cache_dir = std::move(cache_dir),
          threads]() -> Result<std::unique_ptr<core::SentenceEmbedder>> {
    auto folder = cache_dir ? Result<std::filesystem::path>(*cache_dir) : embedding_cache_dir();
    if (!folder) return fail(folder.error());
    auto files = fetch_embedding_model(source, *folder);
    if (!files) return fail(files.error());
    return open_onnx_embedder(*files, {.token_ids = source.token_ids,
                                       .max_tokens = source.max_tokens,
                                       .dimension = source.dimension,
                                       .threads = threads});
  };
}

}  // namespace quorvane::search
