#pragma once
// The library's single access point to app.db: the device id, the library folder and two
// connections to the same file, one for writing and one that can only read, each behind its
// own mutex. Take the mutex of the connection you need for one whole operation.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

class FacetNameCache;
class FilePresenceCache;
class NamesAndTagsCache;

class Store {
 public:
  Store(std::string device_id, std::filesystem::path media_root, sqlite::Database write, sqlite::Database read);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::string& device_id() const { return device_id_; }
  const std::filesystem::path& media_root() const { return media_root_; }
  // The read connection's data version when the search last found the full-text table whole
  // (-1: not yet). While no other connection commits, the version stays and the counts cannot
  // have changed, so the search need not count again.
  std::atomic<std::int64_t>& fts_whole_at() { return fts_whole_at_; }

  // Every write, the reads that decide a write or steer a job, and the start-up upkeep.
  sqlite::Connection& write() { return write_; }
  // Reads that only present data. Refuses writes ("PRAGMA query_only = ON").
  sqlite::Connection& read() { return read_; }
  // The search's tag and speaker names, read again only after they changed.
  FacetNameCache& facet_names() { return *facet_names_; }
  // The listings' speaker names and tag ids, read again only after they changed.
  NamesAndTagsCache& names_and_tags() { return *names_and_tags_; }
  // Which files the library folder holds, for the listings' file flags; it answers from memory
  // once the app has started it, and looks each file up until then.
  FilePresenceCache& file_presence() { return *file_presence_; }

 private:
  std::string device_id_;
  std::atomic<std::int64_t> fts_whole_at_{-1};
  std::filesystem::path media_root_;
  sqlite::Connection write_;
  sqlite::Connection read_;
  std::unique_ptr<FacetNameCache> facet_names_;
  std::unique_ptr<NamesAndTagsCache> names_and_tags_;
  std::unique_ptr<FilePresenceCache> file_presence_;
};

// Opens both connections on db_path, brings the schema up to date (script, column adds, colour
// repair, seeds, triggers, companion wiring) and establishes the device id. The first failure
// is returned and the connections opened so far are closed.
CoreResult<std::unique_ptr<Store>> open_store(const std::filesystem::path& db_path,
                                              const std::filesystem::path& media_root);

// The schema steps of open_store on one connection (script to companion wiring), for callers
// that prepare a database file themselves.
CoreStatus prepare_schema(sqlite::Database& db);

}  // namespace quorvane::core
