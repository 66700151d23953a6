#pragma once
// The store side of text embeddings: the process-wide model slot (loaded once, then shared by
// the search and the backfill), the vector format of media_chunks.embedding, and one batch of
// the backfill that fills the vectors of pending chunks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

inline constexpr std::int64_t kEmbeddingBatchSize = 16;

// A sentence-embedding runner: one vector per text, in the order of the texts. Errors are
// plain texts; a runner does not throw.
class SentenceEmbedder {
 public:
  virtual ~SentenceEmbedder() = default;
  virtual Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) = 0;
};

// Creates the runner (downloading its files first if it must); called until it succeeds.
using EmbedderFactory = std::function<Result<std::unique_ptr<SentenceEmbedder>>()>;

// Each float as its 4 bytes, little-endian, in vector order.
sqlite::Blob encode_embedding(std::span<const float> vector);
// Length / 4 floats; trailing bytes are ignored.
std::vector<float> decode_embedding(std::span<const std::uint8_t> blob);

// The model slot: empty until load() succeeds, never emptied afterwards. Embedding holds the
// slot's lock, so texts are embedded one at a time across all threads.
class EmbeddingModel {
 public:
  explicit EmbeddingModel(EmbedderFactory factory) : factory_(std::move(factory)) {}
  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  // Creates the model when the slot is empty; a failure leaves it empty for the next call.
  CoreStatus load();
  // Set once the model is in the slot. The search checks it and never loads the model itself.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Loads the model if needed, then embeds the text unchanged.
  CoreResult<std::vector<float>> embed_text(std::string_view text);
  // embed_text for a search query, keeping the last query's vector: the library view runs its
  // query again after every change to the library, and the model gives a text the same vector
  // every time (the slot is never emptied). A failure is not kept.
  CoreResult<std::vector<float>> embed_query(std::string_view text);

 private:
  EmbedderFactory factory_;
  std::mutex mutex_;
  std::unique_ptr<SentenceEmbedder> model_;
  std::atomic<bool> ready_{false};
  std::optional<std::pair<std::string, std::vector<float>>> last_query_;  // under mutex_
};

// "SELECT EXISTS(SELECT 1 FROM media_chunks)" on the write connection: whether the warm-up
// should load the model at all.
CoreResult<bool> chunks_exist(Store& store);

// The backfill's batches. Chunks are taken in rowid order from a position that moves past
// every chunk it handed out, and starts again from the front once nothing is left after it:
// chunks that keep failing are retried on every round, but never stop the chunks behind them.
class ChunkBackfill {
 public:
  ChunkBackfill(Store& store, EmbeddingModel& model) : store_(store), model_(model) {}

  // Up to 16 pending chunks: embeds each and stores its vector. A chunk that fails to embed is
  // logged and stays pending; a failing UPDATE ends the batch with its error. Returns the
  // number of UPDATEs that ran (a chunk deleted or embedded elsewhere meanwhile counts).
  // With nothing pending it returns 0 without touching the model. A stop ends the batch before
  // the next chunk.
  CoreResult<std::size_t> embed_pending_chunks(std::stop_token stop = {});

 private:
  struct Pending {
    std::int64_t rowid = 0;
    std::string id;
    std::string text;
  };
  CoreResult<std::vector<Pending>> select_pending(std::int64_t after_rowid);

  Store& store_;
  EmbeddingModel& model_;
  std::int64_t after_rowid_ = 0;  // used by one batch at a time
};

}  // namespace quorvane::core
