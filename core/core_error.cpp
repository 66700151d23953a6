/*
 * Turns an error's kind into a fixed prefix and puts it before the detail, giving the one text
 * that callers show.
 */
#include "core/core_error.hpp"

namespace quorvane::core {

namespace {

const char* prefix(CoreError::Kind kind) {
  using Kind = CoreError::Kind;
  switch (kind) {
    case Kind::Sqlite: return "sqlite: ";
    case Kind::Io: return "io: ";
    case Kind::Embedding: return "embedding: ";
    case Kind::NotFound: return "not found: ";
    case Kind::InvalidEdit: return "invalid edit draft: ";
    case Kind::InvalidAnnotation: return "invalid annotation: ";
    case Kind::InvalidNote: return "invalid note: ";
    case Kind::InvalidVoiceProfile: return "invalid voice profile: ";
    case Kind::InvalidTag: return "invalid tag: ";
    case Kind::InvalidDiarization: return "invalid diarization turns: ";
    case Kind::InvalidShare: return "invalid share operation: ";
    case Kind::Transport: return "sync transport: ";
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here. A new kind
  // needs its own case, or its text has no prefix.
  return "";
}

}  // namespace

std::string CoreError::text() const { return prefix(kind_) + detail_; }

}  // namespace quorvane::core
