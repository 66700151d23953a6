#pragma once
// The full-text leg's snippet: an FTS5 auxiliary function that gives what snippet() gives for the
// same arguments (the best window of a column by the same scoring, the matched phrases wrapped in
// the markers, the same ellipses), while tokenizing each column once instead of twice and only
// up to the last token a window can reach. A shown row's transcript is several kilobytes, and
// tokenizing it was as dear as the ranked query itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

struct fts5_api;
struct Fts5ExtensionApi;
struct Fts5Context;

namespace quorvane::core {

// The connection's FTS5 module, for registering functions of our own with it.
CoreResult<fts5_api*> full_text_api(sqlite::Database& db);

// Called as kSnippetFunction(table, column or -1 for the best, open mark, close mark, ellipsis,
// tokens 1..64) in a full-text query, like snippet().
inline constexpr std::string_view kSnippetFunction = "quorvane_snippet";

// Called as kInstancesFunction(media_fts) in a full-text query: the row's matched phrases and
// their instances, packed (a BLOB), from which kept_row_snippets makes the row's snippet later
// without the query. Far cheaper than the snippet, so a query can keep them for every row that
// might be shown and make snippets for the rows that are.
inline constexpr std::string_view kInstancesFunction = "quorvane_instances";

// The current row's instances as kInstancesFunction gives them, from inside another auxiliary
// function of the query: an SQLite result code.
int pack_row_instances(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<std::uint8_t>& packed);

// Phrase instances as xInst gives them.
struct SnippetInstance {
  int phrase = 0;
  int column = 0;
  int offset = 0;
};

// Registers both functions with the connection's FTS5 module.
CoreStatus install_snippet_function(sqlite::Database& db);

// A row of media_fts and what kInstancesFunction gave for it.
struct KeptRow {
  std::int64_t rowid = 0;
  std::vector<std::uint8_t> instances;
};
struct SnippetMarks {
  std::string_view open, close, ellipsis;
  int tokens = 12;
};

// For each row, the very text kSnippetFunction(media_fts, -1, open, close, ellipsis, tokens) gave
// in the query its instances came from, made from the row's stored texts and column sizes; none
// for a row whose best column is NULL. Reads on the caller's connection (the same read
// transaction as that query, or the texts may have changed). A row without its stored text or
// sizes, or instances not in the packed form, fails as corrupt.
CoreResult<std::unordered_map<std::int64_t, std::string>> kept_row_snippets(sqlite::Database& db,
                                                                            const std::vector<KeptRow>& rows,
                                                                            const SnippetMarks& marks);

// A row's column sizes in tokens from its size record in media_fts_docsize, as FTS5 reads them:
// false unless the record holds exactly one varint per column.
bool read_column_sizes(const unsigned char* at, int bytes, int columns, std::vector<int>& sizes);
// The same record's sizes summed (the row's length), read in place: a million of them are read
// on a large library's first query.
bool read_row_length(const unsigned char* at, int bytes, int columns, std::uint32_t& length);

}  // namespace quorvane::core
