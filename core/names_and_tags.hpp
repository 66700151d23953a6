#pragma once
// The speaker names and live tag ids of every item that has any, held in memory for the
// listings, with the facet generation they were read at. Every write that changes a
// transcript's speaker names, a tag link, or a tag's id, name or liveness moves that
// generation (database triggers, so another process's writes count as well). A listing reads
// the generation in the statement that reads its rows and takes names and tags from here when
// it matches, so a row costs no lookup of its own; otherwise it reads them again together with
// its rows, in one snapshot.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// One read of every item's names and tags, kept compact: the texts in one buffer, the rows
// sorted by item for a binary search, and the tags as ranks into the live tags in listing order,
// so that reading it again after a change costs little more than the scan of its rows.
class NamesAndTags {
 public:
  // Reads the generation, then the names (of several live named transcripts, the one of the
  // greatest rowid) and the live tag ids (by name as NOCASE folds it, then id). Run it inside
  // a read transaction so that all of it comes from one snapshot.
  static CoreResult<NamesAndTags> load(sqlite::Database& db);

  // None when the database keeps no generation: such a read serves only the listing it was made for.
  std::optional<std::int64_t> generation() const { return generation_; }
  // Sets speaker names and tag ids of the items that have any; the others keep theirs (a
  // freshly read item has none).
  void fill(std::vector<MediaItem>& items) const;

 private:
  struct Text {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct Named {
    Text media_id;
    Text names;
    std::int64_t rowid = 0;
  };
  struct Link {
    Text media_id;
    std::size_t rank = 0;
  };
  // Compares a row by its item's id with an id, for a search of the sorted rows.
  struct Order {
    const NamesAndTags* read;
    template <class Row>
    bool operator()(const Row& row, std::string_view id) const {
      return read->view(row.media_id) < id;
    }
    template <class Row>
    bool operator()(std::string_view id, const Row& row) const {
      return id < read->view(row.media_id);
    }
  };
  Text add_text(std::string_view text);
  std::string_view view(Text text) const { return std::string_view(texts_).substr(text.at, text.size); }

  std::string texts_;
  std::vector<std::string> tag_ids_;  // the live tags, in the order an item lists them
  std::vector<Named> names_;          // by item
  std::vector<Link> links_;           // by item, then rank
  std::optional<std::int64_t> generation_;
};

// The last read, shared by the listings of one store.
class NamesAndTagsCache {
 public:
  // The last read when it was made at `generation`; null otherwise.
  std::shared_ptr<const NamesAndTags> at(std::int64_t generation) const;
  // Keeps `read` for later listings when it carries a generation.
  void keep(std::shared_ptr<const NamesAndTags> read);
  std::size_t builds() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const NamesAndTags> read_;
  std::size_t builds_ = 0;
};

}  // namespace quorvane::core
