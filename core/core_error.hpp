#pragma once
// The store's error: a kind and a detail; its text (kind prefix + detail) is what commands hand
// to the front end.
#include <expected>
#include <string>
#include <utility>

#include "runtime/result.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

class CoreError {
 public:
  enum class Kind {
    Sqlite,
    Io,
    Embedding,
    NotFound,
    InvalidEdit,
    InvalidAnnotation,
    InvalidNote,
    InvalidVoiceProfile,
    InvalidTag,
    InvalidDiarization,
    InvalidShare,
    Transport,
  };

  CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // A database library failure. Explicit, so that only the SQLite wrapper's own failures (which
  // carry SQLite's code and message) turn into database errors.
  explicit CoreError(const sqlite::Error& error) : kind_(Kind::Sqlite), detail_(error.message), sqlite_code_(error.code) {}

  static CoreError sqlite(std::string detail) { return {Kind::Sqlite, std::move(detail)}; }
  static CoreError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static CoreError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static CoreError invalid_tag(std::string detail) { return {Kind::InvalidTag, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // SQLite's extended result code for a database error; 0 for every other kind.
  int sqlite_code() const { return sqlite_code_; }
  // A database error because another connection (or process) holds the lock.
  bool sqlite_busy() const { return kind_ == Kind::Sqlite && sqlite::Error(sqlite_code_, {}).busy(); }
  const std::string& detail() const { return detail_; }
  // "sqlite: no such table: x", "not found: media item 0123456789ab not found", ...
  std::string text() const;

  bool operator==(const CoreError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  int sqlite_code_ = 0;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;
using CoreStatus = std::expected<void, CoreError>;

inline std::unexpected<CoreError> core_fail(CoreError error) { return std::unexpected<CoreError>(std::move(error)); }

// For callers outside the store, whose errors are plain texts.
template <class T>
Result<T> as_text(CoreResult<T> result) {
  if (!result) return fail(result.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace quorvane::core
