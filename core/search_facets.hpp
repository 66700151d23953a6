#pragma once
// The facet leg of the library search: the words of every live item's tag names and speaker
// names, lowercased and sorted, so that a query word finds the items whose names have a word
// starting with it by one range lookup, whatever the size of the library. The words are read
// again only when a tag, a tag link, a transcript's speaker names or the set of live items
// changed (the facet generation kept by the database moved).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// An item whose names match some query words.
struct FacetHit {
  std::string media_id;
  std::size_t matches = 0;
};

class FacetNames {
 public:
  // Reads the names of every live item: tag names, then speaker names.
  static CoreResult<FacetNames> load(sqlite::Database& db);

  // Items with at least one query word that begins some word of their names, by the number of
  // such words, then by created_at (newest first), then items with tags before the others, then
  // by id (greatest first); the first k.
  std::vector<FacetHit> best(const std::vector<std::string>& lowered_words, std::size_t k) const;

 private:
  struct Item {
    std::string media_id;
    std::string created_at;
    bool tagged = false;
  };
  struct Word {
    std::string text;
    std::uint32_t item = 0;
    bool operator<(const Word& other) const { return text < other.text; }
  };
  std::vector<Item> items_;
  std::vector<Word> words_;  // sorted by text (bytes)
};

// The cached names with the facet generation they were read at.
class FacetNameCache {
 public:
  // The facet leg on the caller's read connection (held by the caller).
  CoreResult<std::vector<FacetHit>> search(sqlite::Database& db, const std::vector<std::string>& lowered_words,
                                           std::size_t k);
  std::size_t builds() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const FacetNames> names_;
  std::int64_t generation_ = 0;
  std::size_t builds_ = 0;
};

}  // namespace quorvane::core
