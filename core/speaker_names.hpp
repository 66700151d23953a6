#pragma once
// Speaker names across the library: one name renamed in every live transcript's name map (in
// one transaction), and how many live transcripts use a name. Transcripts of items in the trash
// count like the others; replaced (soft-deleted) transcripts do not. Maps that are not objects
// of texts are skipped.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

// Values equal to the trimmed `from` become the trimmed `into`; each rewritten map is written
// compactly with its keys in byte order and queued for sync. Returns the transcripts changed
// (0 without reading when either name is blank or both are the same).
CoreResult<std::int64_t> rename_speaker_name_everywhere(Store& store, std::string_view from, std::string_view into);

// Read-only connection. 0 for a blank name.
CoreResult<std::int64_t> count_transcripts_naming_speaker(Store& store, std::string_view name);

}  // namespace quorvane::core
