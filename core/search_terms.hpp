#pragma once
// The full-text phrases of a query as the index is best asked them. FTS5 answers a prefix phrase
// by merging the row lists of every term the prefix begins into one list, whole, before the
// query's first row, whatever rows the query then reads (on a large library, tens of
// milliseconds for each phrase and each connection that asks it); a term it reads lazily, only
// as far and only where it is asked. Where the index holds exactly one term with the prefix,
// the phrase of that term matches the same rows with the same instances, so the same ranks and
// snippets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// Makes the term list the lookups below read on this connection (a temporary table).
CoreStatus install_term_lookup(sqlite::Database& db);

// The query's phrases as fts_match_phrases gives them, but each prefix phrase of one token
// whose prefix begins exactly one term of media_fts's index, at the data `db` reads now, written
// as that term. Only as good as that data: to be asked in the transaction that runs the query.
CoreResult<std::vector<std::string>> indexed_match_phrases(sqlite::Database& db, std::string_view query);

// The one term a phrase (as fts_match_phrases writes one) asks the index for, when it asks for
// exactly one, whole (not as a prefix): its rows are then that term's rows in the index. None
// for any other phrase.
CoreResult<std::optional<std::string>> phrase_term(sqlite::Database& db, std::string_view phrase);

// The phrases joined by one space, as one MATCH text.
std::string joined_phrases(const std::vector<std::string>& phrases);

}  // namespace quorvane::core
