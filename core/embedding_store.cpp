#include "core/embedding_store.hpp"

#include <bit>
#include <cstring>
#include <exception>

#include "core/sql.hpp"
#include "runtime/log.hpp"

namespace quorvane::core {

namespace {

std::unexpected<CoreError> embedding_fail(std::string detail) {
  return core_fail(CoreError(CoreError::Kind::Embedding, std::move(detail)));
}

}  // namespace

sqlite::Blob encode_embedding(std::span<const float> vector) {
  sqlite::Blob blob(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (std::size_t b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

std::vector<float> decode_embedding(std::span<const std::uint8_t> blob) {
  std::vector<float> vector(blob.size() / 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    vector[i] = std::bit_cast<float>(bits);
  }
  return vector;
}

CoreStatus EmbeddingModel::load() {
  std::lock_guard lock(mutex_);
  if (model_) return {};
  Result<std::unique_ptr<SentenceEmbedder>> created = fail("no sentence-embedding runner");
  try {
    if (factory_) created = factory_();
  } catch (const std::exception& error) {
    created = fail(error.what());
  }
  if (!created) return embedding_fail(created.error());
  if (!*created) return embedding_fail("no sentence-embedding runner");
  model_ = std::move(*created);
  ready_.store(true, std::memory_order_release);
  return {};
}

CoreResult<std::vector<float>> EmbeddingModel::embed_text(std::string_view text) {
  if (auto loaded = load(); !loaded) return core_fail(loaded.error());
  std::lock_guard lock(mutex_);
  if (!model_) return embedding_fail("model not loaded");
  Result<std::vector<std::vector<float>>> vectors = fail("model returned no vector");
  try {
    vectors = model_->embed({std::string(text)});
  } catch (const std::exception& error) {
    vectors = fail(error.what());
  }
  if (!vectors) return embedding_fail(vectors.error());
  if (vectors->empty()) return embedding_fail("model returned no vector");
  return std::move(vectors->front());
}

CoreResult<std::vector<float>> EmbeddingModel::embed_query(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    if (last_query_ && last_query_->first == text) return last_query_->second;
  }
  auto vector = embed_text(text);
  if (!vector) return vector;
  std::lock_guard lock(mutex_);
  last_query_.emplace(std::string(text), *vector);
  return vector;
}

CoreResult<bool> chunks_exist(Store& store) {
  return store.write().with([](sqlite::Database& db) -> CoreResult<bool> {
    auto exists = sql::first_value<bool>(db, "SELECT EXISTS(SELECT 1 FROM media_chunks)");
    if (!exists) return core_fail(exists.error());
    return exists->value_or(false);
  });
}

CoreResult<std::vector<ChunkBackfill::Pending>> ChunkBackfill::select_pending(std::int64_t after_rowid) {
  return store_.write().with([&](sqlite::Database& db) -> CoreResult<std::vector<Pending>> {
    std::vector<Pending> rows;
    auto read = sql::each_row(
        db, "SELECT rowid, id, text FROM media_chunks WHERE needs_embedding = 1 AND rowid > ?2 ORDER BY rowid LIMIT ?1",
        [&](sqlite::Statement& row) {
          rows.push_back({row.get<std::int64_t>(0), row.get<std::string>(1), row.get<std::string>(2)});
        },
        kEmbeddingBatchSize, after_rowid);
    if (!read) return core_fail(read.error());
    return rows;
  });
}

CoreResult<std::size_t> ChunkBackfill::embed_pending_chunks(std::stop_token stop) {
  auto rows = select_pending(after_rowid_);
  if (rows && rows->empty() && after_rowid_ > 0) {
    // The round reached the end: start again from the front, where failed chunks wait.
    after_rowid_ = 0;
    rows = select_pending(0);
  }
  if (!rows) return core_fail(rows.error());
  if (rows->empty()) return std::size_t{0};
  after_rowid_ = rows->back().rowid;

  if (auto loaded = model_.load(); !loaded) return core_fail(loaded.error());

  std::size_t stored = 0;
  for (const auto& row : *rows) {
    if (stop.stop_requested()) break;
    auto vector = model_.embed_text(row.text);
    if (!vector) {
      logging::log(logging::Area::Core, "embed failed for chunk {}: {}", row.id, vector.error().text());
      continue;
    }
    auto blob = encode_embedding(*vector);
    auto updated = store_.write().with([&](sqlite::Database& db) {
      return sql::execute(db,
                          "UPDATE media_chunks SET embedding = ?1, needs_embedding = 0\n"
                          "                 WHERE id = ?2 AND needs_embedding = 1",
                          blob, row.id);
    });
    if (!updated) return core_fail(updated.error());
    ++stored;
  }
  return stored;
}

}  // namespace quorvane::core
