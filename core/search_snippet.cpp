#include "core/search_snippet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/sql.hpp"

namespace quorvane::core {

namespace {

// Byte span of one (non-colocated) token.
struct TokenSpan {
  int start = 0;
  int end = 0;
};

// What one pass of the tokenizer over a column records: the spans of its tokens up to `last`,
// and the positions of the tokens that start a sentence (the first token, and one preceded by
// white space before which the last other character is '.' or ':').
struct ColumnTokens {
  const char* text = nullptr;
  int last = -1;  // the last position needed; the pass stops after it
  int position = 0;
  bool stopped = false;  // the pass ended before the end of the text
  std::vector<TokenSpan> spans;
  std::vector<int> sentence_starts;
  // The byte of the text's last '.' or ':': no token starting after it starts a sentence, so a
  // pass for the sentence starts may stop at the first such token.
  int last_stop_byte = std::numeric_limits<int>::max();
};

int record_token(void* context, int flags, const char*, int, int start, int end) {
  auto* tokens = static_cast<ColumnTokens*>(context);
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  const int position = tokens->position++;
  if (position == 0) {
    tokens->sentence_starts.push_back(0);
  } else {
    int i = start - 1;
    char c = 0;
    for (; i >= 0; --i) {
      c = tokens->text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    if (i != start - 1 && (c == '.' || c == ':')) tokens->sentence_starts.push_back(position);
  }
  tokens->spans.push_back({start, end});
  if (position < tokens->last && start <= tokens->last_stop_byte) return SQLITE_OK;
  tokens->stopped = true;
  return SQLITE_DONE;
}

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

// What a snippet is made from: a full-text cursor's current row, or a row the search read
// back with the instances its full-text leg kept.
class SnippetSource {
 public:
  virtual int column_text(int column, const char** text, int* length) = 0;
  virtual int column_size(int column, int* size) = 0;
  virtual int tokenize(const char* text, int length, void* context, TokenCallback callback) = 0;

 protected:
  ~SnippetSource() = default;
};

// One pass of the tokenizer over a column's text, stopping where `tokens.last` says.
int tokenize(SnippetSource& source, ColumnTokens& tokens, int length) {
  if (!tokens.text || length <= 0) return SQLITE_OK;
  // No more tokens than bytes, nor than the pass goes to.
  tokens.spans.reserve(static_cast<std::size_t>(std::clamp(tokens.last + 1, 1, length)));
  const int rc = source.tokenize(tokens.text, length, &tokens, record_token);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

using Instance = SnippetInstance;

// The score of the window of `size` tokens from `from` in `column` (1000 for each phrase's
// first instance in it, 1 for each further one) and where a window around its instances starts.
struct Window {
  int score = 0;
  int start = 0;
};

// The instances as FTS5 lists them, in (column, offset) order: a window's instances are then
// one run, found by a binary search instead of a walk over the row's every instance.
struct Instances {
  const std::vector<Instance>& list;
  bool ordered = false;
  mutable std::vector<char> seen;  // per phrase, for one window at a time

  Instances(const std::vector<Instance>& instances, std::size_t phrases)
      : list(instances),
        ordered(std::is_sorted(instances.begin(), instances.end(),
                               [](const Instance& a, const Instance& b) {
                                 return a.column != b.column ? a.column < b.column : a.offset < b.offset;
                               })),
        seen(phrases, 0) {}

  // The first instance that may lie in the window from `from` in `column`.
  std::vector<Instance>::const_iterator from(int column, int offset) const {
    if (!ordered) return list.begin();
    return std::lower_bound(list.begin(), list.end(), std::pair{column, offset},
                            [](const Instance& a, const std::pair<int, int>& b) {
                              return a.column != b.first ? a.column < b.first : a.offset < b.second;
                            });
  }
};

Window score_window(const Instances& instances, const std::vector<int>& phrase_sizes, int column, int from, int size,
                    int column_size) {
  std::fill(instances.seen.begin(), instances.seen.end(), 0);
  auto& seen = instances.seen;
  const long long end = static_cast<long long>(from) + size;
  int score = 0, first = -1, last = 0;
  for (auto it = instances.from(column, from); it != instances.list.end(); ++it) {
    const Instance& instance = *it;
    if (instances.ordered && (instance.column != column || instance.offset >= end)) break;
    if (instance.column != column || instance.offset < from || instance.offset >= end) continue;
    score += seen[static_cast<std::size_t>(instance.phrase)] ? 1 : 1000;
    seen[static_cast<std::size_t>(instance.phrase)] = 1;
    if (first < 0) first = instance.offset;
    last = instance.offset + phrase_sizes[static_cast<std::size_t>(instance.phrase)];
  }
  long long adjusted = first - (size - (last - first)) / 2;
  if (adjusted + size > column_size) adjusted = column_size - size;
  if (adjusted < 0) adjusted = 0;
  return {score, static_cast<int>(adjusted)};
}

// The column's phrase instances, overlapping ones joined, in order.
struct Highlight {
  int start = -1;
  int end = -1;
};

std::vector<Highlight> highlights_of(const std::vector<Instance>& instances, const std::vector<int>& phrase_sizes,
                                     int column) {
  std::vector<Highlight> out;
  for (const auto& instance : instances) {
    if (instance.column != column) continue;
    const int end = instance.offset - 1 + phrase_sizes[static_cast<std::size_t>(instance.phrase)];
    if (!out.empty() && instance.offset <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
    } else {
      out.push_back({instance.offset, end});
    }
  }
  return out;
}

// snippet()'s arguments after the table: column (-1 for the best), marks, ellipsis, tokens.
struct SnippetArguments {
  int column = -1;
  std::string_view open, close, ellipsis;
  int size = 0;
};

// The snippet of one row: what snippet() makes of it with these arguments; nullopt where
// snippet() gives NULL (the best column is NULL). Returns an SQLite result code.
int make_snippet(SnippetSource& source, int columns, const std::vector<int>& phrase_sizes,
                 const std::vector<Instance>& instance_list, const SnippetArguments& arguments,
                 std::optional<std::string>& result) {
  const int wanted_column = arguments.column, size = arguments.size;
  const std::string_view open = arguments.open, close = arguments.close, ellipsis = arguments.ellipsis;
  const Instances instances(instance_list, phrase_sizes.size());
  int rc = SQLITE_OK;
  int best_column = wanted_column >= 0 ? wanted_column : 0;
  int best_score = 0, best_start = 0, best_column_size = 0;
  auto consider = [&](int score, int column, int start, int column_size) {
    if (score <= best_score) return;
    best_score = score;
    best_column = column;
    best_start = start;
    best_column_size = column_size;
  };
  std::vector<ColumnTokens> tokens(static_cast<std::size_t>(std::max(columns, 0)));
  for (int column = 0; column < columns; ++column) {
    if (wanted_column >= 0 && wanted_column != column) continue;
    ColumnTokens& column_tokens = tokens[static_cast<std::size_t>(column)];
    int length = 0;
    if ((rc = source.column_text(column, &column_tokens.text, &length)) != SQLITE_OK) break;
    int column_size = 0;
    if ((rc = source.column_size(column, &column_size)) != SQLITE_OK) break;
    // No window reaches past the last instance's position plus the window's size.
    int last_instance = -1;
    for (const auto& instance : instance_list) {
      if (instance.column == column) last_instance = std::max(last_instance, instance.offset);
    }
    column_tokens.last = last_instance < 0 ? size - 1 : last_instance + size;
    column_tokens.last_stop_byte = -1;
    if (column_tokens.text && length > 0) {
      for (const int mark : {'.', ':'}) {
        if (const void* at = ::memrchr(column_tokens.text, mark, static_cast<std::size_t>(length))) {
          column_tokens.last_stop_byte = std::max(
              column_tokens.last_stop_byte, static_cast<int>(static_cast<const char*>(at) - column_tokens.text));
        }
      }
    }
    if ((rc = tokenize(source, column_tokens, length)) != SQLITE_OK) break;
    const auto& starts = column_tokens.sentence_starts;
    for (const auto& instance : instance_list) {
      if (instance.column != column) continue;
      if (instance.offset > column_size) {
        rc = SQLITE_CORRUPT_VTAB;
        break;
      }
      const Window window = score_window(instances, phrase_sizes, column, instance.offset, size, column_size);
      consider(window.score, column, window.start, column_size);
      if (!starts.empty() && column_size > size) {
        // The last sentence start at or before the instance, when it is before it (the first
        // start is position 0).
        const auto after = std::upper_bound(starts.begin(), starts.end(), instance.offset);
        const std::size_t at = static_cast<std::size_t>(after - starts.begin()) - 1;
        if (starts[at] < instance.offset) {
          const Window sentence = score_window(instances, phrase_sizes, column, starts[at], size, column_size);
          consider(sentence.score + (starts[at] == 0 ? 120 : 100), column, starts[at], column_size);
        }
      }
    }
    if (rc != SQLITE_OK) break;
  }
  if (rc != SQLITE_OK) return rc;
  if (best_column < 0 || best_column >= columns) {
    result = std::string();
    return SQLITE_OK;
  }

  const char* text = nullptr;
  int length = 0;
  if ((rc = source.column_text(best_column, &text, &length)) != SQLITE_OK) return rc;
  if (best_column_size == 0 && (rc = source.column_size(best_column, &best_column_size)) != SQLITE_OK) return rc;
  if (!text) {
    result.reset();
    return SQLITE_OK;
  }
  const auto highlights = highlights_of(instance_list, phrase_sizes, best_column);
  const int range_start = best_start, range_end = best_start + size - 1;
  // A window that ends at the first token does not bound the highlighting, as in snippet().
  const bool ranged = range_end > 0;
  const int needed = ranged ? range_end : (highlights.empty() ? 0 : highlights.back().end);
  ColumnTokens& column_tokens = tokens[static_cast<std::size_t>(best_column)];
  if (column_tokens.text == nullptr ||
      (column_tokens.stopped && static_cast<int>(column_tokens.spans.size()) <= needed)) {
    // A column passed over (another was asked for) or not tokenized far enough.
    column_tokens = ColumnTokens{text, needed, 0, false, {}, {}};
    if ((rc = tokenize(source, column_tokens, length)) != SQLITE_OK) return rc;
  }

  std::size_t next = 0;
  while (next < highlights.size() && highlights[next].start < range_start) ++next;
  auto current = [&]() -> Highlight { return next < highlights.size() ? highlights[next] : Highlight{}; };
  std::string out;
  int copied = 0;
  auto append = [&](int from, int to) {
    if (to > from) out.append(text + from, static_cast<std::size_t>(to - from));
  };
  if (best_start > 0) out += ellipsis;
  const int spans = static_cast<int>(column_tokens.spans.size());
  const int first = ranged ? range_start : 0, last = ranged ? range_end : spans - 1;
  for (int position = first; position <= last && position < spans; ++position) {
    const TokenSpan span = column_tokens.spans[static_cast<std::size_t>(position)];
    if (ranged && range_start && position == range_start) copied = span.start;
    if (position == current().start) {
      append(copied, span.start);
      out += open;
      copied = span.start;
    }
    if (position == current().end) {
      if (ranged && current().start < range_start) out += open;
      append(copied, span.end);
      out += close;
      copied = span.end;
      ++next;
    }
    if (ranged && position == range_end) {
      append(copied, span.end);
      copied = span.end;
      if (position >= current().start && position < current().end) out += close;
    }
  }
  if (range_end >= best_column_size - 1) {
    append(copied, length);
  } else {
    out += ellipsis;
  }
  result = std::move(out);
  return SQLITE_OK;
}

void fail(sqlite3_context* context, const char* message) { sqlite3_result_error(context, message, -1); }

// The current row of a full-text query.
class CursorSource final : public SnippetSource {
 public:
  CursorSource(const Fts5ExtensionApi* api, Fts5Context* fts) : api_(api), fts_(fts) {}
  int column_text(int column, const char** text, int* length) override {
    return api_->xColumnText(fts_, column, text, length);
  }
  int column_size(int column, int* size) override { return api_->xColumnSize(fts_, column, size); }
  int tokenize(const char* text, int length, void* context, TokenCallback callback) override {
    return api_->xTokenize(fts_, text, length, context, callback);
  }

 private:
  const Fts5ExtensionApi* api_;
  Fts5Context* fts_;
};

// The current row's phrase sizes and instances, as xInst gives them.
int row_instances(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<int>& phrase_sizes,
                  std::vector<Instance>& instances) {
  const int phrases = api->xPhraseCount(fts);
  phrase_sizes.resize(static_cast<std::size_t>(std::max(phrases, 0)));
  for (int p = 0; p < phrases; ++p) phrase_sizes[static_cast<std::size_t>(p)] = api->xPhraseSize(fts, p);
  int instance_count = 0;
  int rc = api->xInstCount(fts, &instance_count);
  instances.clear();
  if (rc == SQLITE_OK) instances.reserve(static_cast<std::size_t>(std::max(instance_count, 0)));
  for (int i = 0; rc == SQLITE_OK && i < instance_count; ++i) {
    Instance instance;
    rc = api->xInst(fts, i, &instance.phrase, &instance.column, &instance.offset);
    instances.push_back(instance);
  }
  return rc;
}

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                      sqlite3_value** values) {
  if (count != 5) return fail(context, "wrong number of arguments to function snippet()");
  auto text_of = [&](int at) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[at]));
    return std::string(text ? text : "");
  };
  const std::string open = text_of(1), close = text_of(2), ellipsis = text_of(3);
  const SnippetArguments arguments{sqlite3_value_int(values[0]), open, close, ellipsis, sqlite3_value_int(values[4])};
  if (arguments.size <= 0 || arguments.size > 64) {
    return fail(context, "value of the fifth argument of snippet() out of range");
  }
  std::vector<int> phrase_sizes;
  std::vector<Instance> instances;
  int rc = row_instances(api, fts, phrase_sizes, instances);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);
  CursorSource source(api, fts);
  std::optional<std::string> snippet;
  rc = make_snippet(source, api->xColumnCount(fts), phrase_sizes, instances, arguments, snippet);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);
  if (!snippet) return sqlite3_result_null(context);
  sqlite3_result_text(context, snippet->data(), static_cast<int>(snippet->size()), SQLITE_TRANSIENT);
}

void instances_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                        sqlite3_value**) {
  if (count != 0) return fail(context, "quorvane_instances() takes no arguments");
  // Called for many rows of a query: the buffer stays with the thread.
  thread_local std::vector<std::uint8_t> packed;
  if (const int rc = pack_row_instances(api, fts, packed); rc != SQLITE_OK) {
    return sqlite3_result_error_code(context, rc);
  }
  sqlite3_result_blob(context, packed.data(), static_cast<int>(packed.size()), SQLITE_TRANSIENT);
}

struct KeptInstances {
  int columns = 0;
  std::vector<int> phrase_sizes;
  std::vector<Instance> instances;
};

// False when the bytes are not what instances_function packs.
bool unpack_instances(const std::vector<std::uint8_t>& bytes, KeptInstances& out) {
  if (bytes.size() % sizeof(std::int32_t) != 0) return false;
  std::vector<std::int32_t> values(bytes.size() / sizeof(std::int32_t));
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  if (values.size() < 2 || values[0] < 0 || values[1] < 0) return false;
  const auto phrases = static_cast<std::size_t>(values[1]);
  if (values.size() < 2 + phrases || (values.size() - 2 - phrases) % 3 != 0) return false;
  out.columns = values[0];
  out.phrase_sizes.assign(values.begin() + 2, values.begin() + 2 + static_cast<std::ptrdiff_t>(phrases));
  out.instances.clear();
  for (std::size_t at = 2 + phrases; at < values.size(); at += 3) {
    const Instance instance{values[at], values[at + 1], values[at + 2]};
    if (instance.phrase < 0 || static_cast<std::size_t>(instance.phrase) >= phrases || instance.column < 0 ||
        instance.column >= out.columns || instance.offset < 0) {
      return false;
    }
    out.instances.push_back(instance);
  }
  return true;
}

// The tokenizer media_fts was made with (unicode61 without options, as the schema creates it),
// called as FTS5 calls it for an auxiliary function.
class TableTokenizer {
 public:
  static CoreResult<std::unique_ptr<TableTokenizer>> open(sqlite::Database& db) {
    auto statement = db.cached("SELECT fts5(?1)");
    if (!statement) return sql::db_fail(statement.error());
    fts5_api* api = nullptr;
    sqlite3_bind_pointer((*statement)->handle(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    auto stepped = (*statement)->step();
    (*statement)->reset();
    (*statement)->clear_bindings();
    if (!stepped) return sql::db_fail(stepped.error());
    if (api == nullptr) return core_fail(CoreError::sqlite("the full-text module is not available"));
    auto tokenizer = std::unique_ptr<TableTokenizer>(new TableTokenizer);
    void* user_data = nullptr;
    int rc = api->xFindTokenizer(api, "unicode61", &user_data, &tokenizer->methods_);
    if (rc == SQLITE_OK) rc = tokenizer->methods_.xCreate(user_data, nullptr, 0, &tokenizer->instance_);
    if (rc != SQLITE_OK) return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
    return tokenizer;
  }
  ~TableTokenizer() {
    if (instance_) methods_.xDelete(instance_);
  }
  TableTokenizer(const TableTokenizer&) = delete;
  TableTokenizer& operator=(const TableTokenizer&) = delete;

  int tokenize(const char* text, int length, void* context, TokenCallback callback) {
    return methods_.xTokenize(instance_, context, FTS5_TOKENIZE_AUX, text, length, callback);
  }

 private:
  TableTokenizer() = default;
  fts5_tokenizer methods_{};
  Fts5Tokenizer* instance_ = nullptr;
};

// A row of media_fts read back from its content and size tables.
class StoredSource final : public SnippetSource {
 public:
  StoredSource(TableTokenizer& tokenizer, const sqlite::Statement& row, const std::vector<int>& sizes)
      : tokenizer_(tokenizer), row_(row), sizes_(sizes) {}
  int column_text(int column, const char** text, int* length) override {
    if (column < 0 || column >= static_cast<int>(sizes_.size())) return SQLITE_RANGE;
    *text = reinterpret_cast<const char*>(sqlite3_column_text(row_.handle(), column + 1));
    *length = sqlite3_column_bytes(row_.handle(), column + 1);
    return SQLITE_OK;
  }
  int column_size(int column, int* size) override {
    if (column < 0 || column >= static_cast<int>(sizes_.size())) return SQLITE_RANGE;
    *size = sizes_[static_cast<std::size_t>(column)];
    return SQLITE_OK;
  }
  // An ASCII text is tokenized here: unicode61's tokens in ASCII are the runs of letters and
  // digits, and the snippet reads only their spans. Any other text goes to the tokenizer.
  int tokenize(const char* text, int length, void* context, TokenCallback callback) override {
    if (text != checked_) {
      checked_ = text;
      ascii_ = is_ascii(text, length);
    }
    if (!ascii_) return tokenizer_.tokenize(text, length, context, callback);
    // 64 bytes at a time: a token starts at a letter or digit after another byte, and ends at
    // another byte after a letter or digit.
    int start = -1;
    std::uint64_t before = 0;  // the last byte of the block before was a letter or digit
    for (int base = 0; base < length; base += 64) {
      const std::uint64_t letters = token_chars(text + base, std::min(64, length - base));
      const std::uint64_t shifted = (letters << 1) | before;
      for (std::uint64_t edges = letters ^ shifted; edges != 0; edges &= edges - 1) {
        const int at = base + std::countr_zero(edges);
        if (start < 0) {
          start = at;
          continue;
        }
        if (const int rc = callback(context, 0, text + start, at - start, start, at); rc != SQLITE_OK) return rc;
        start = -1;
      }
      before = letters >> 63;
    }
    if (start >= 0) return callback(context, 0, text + start, length - start, start, length);
    return SQLITE_OK;
  }

 private:
  static constexpr auto kTokenChar = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return table;
  }();

  // Bit i is set where byte i of the `count` (at most 64) ASCII bytes is a letter or digit.
  static std::uint64_t token_chars(const char* bytes, int count) {
    std::uint64_t mask = 0;
    int at = 0;
#if defined(__SSE2__)
    // ASCII bytes compare the same signed; a byte with 0x20 set is a lower-case letter exactly
    // when the byte is a letter.
    const __m128i digit_low = _mm_set1_epi8('0' - 1), digit_high = _mm_set1_epi8('9' + 1);
    const __m128i letter_low = _mm_set1_epi8('a' - 1), letter_high = _mm_set1_epi8('z' + 1);
    const __m128i lower = _mm_set1_epi8(0x20);
    for (; at + 16 <= count; at += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      const __m128i folded = _mm_or_si128(v, lower);
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, digit_low), _mm_cmplt_epi8(v, digit_high));
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, letter_low), _mm_cmplt_epi8(folded, letter_high));
      const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
      mask |= static_cast<std::uint64_t>(bits) << at;
    }
#endif
    for (; at < count; ++at) {
      if (kTokenChar[static_cast<unsigned char>(bytes[at])]) mask |= std::uint64_t{1} << at;
    }
    return mask;
  }

  static bool is_ascii(const char* text, int length) {
    std::uint64_t any = 0;
    int at = 0;
    for (; at + 8 <= length; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, text + at, sizeof word);
      any |= word;
    }
    for (; at < length; ++at) any |= static_cast<unsigned char>(text[at]);
    return (any & 0x8080808080808080ull) == 0;
  }

  TableTokenizer& tokenizer_;
  const sqlite::Statement& row_;
  const std::vector<int>& sizes_;
  const char* checked_ = nullptr;
  bool ascii_ = false;
};

// media_fts has three columns: media_id, title, transcript.
constexpr int kTableColumns = 3;
constexpr std::string_view kStoredRows =
    "SELECT c.id, c.c0, c.c1, c.c2, d.sz FROM media_fts_content c\n"
    "         LEFT JOIN media_fts_docsize d ON d.id = c.id\n"
    "         WHERE c.id IN (SELECT value FROM json_each(?1))";

}  // namespace

CoreResult<fts5_api*> full_text_api(sqlite::Database& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) {
    return core_fail(CoreError::sqlite(sqlite3_errmsg(db.handle())));
  }
  sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (api == nullptr) return core_fail(CoreError::sqlite("the full-text module is not available"));
  return api;
}

namespace {

// FTS5's varint, as its size records use it: the bytes used, or -1 past `end`.
int read_fts_varint(const unsigned char* at, const unsigned char* end, std::uint32_t& value) {
  std::uint64_t result = 0;
  for (int i = 0; i < 9; ++i) {
    if (at + i >= end) return -1;
    if (i == 8) {
      result = (result << 8) | at[i];
      value = static_cast<std::uint32_t>(result);
      return 9;
    }
    result = (result << 7) | (at[i] & 0x7f);
    if (!(at[i] & 0x80)) {
      value = static_cast<std::uint32_t>(result);
      return i + 1;
    }
  }
  return -1;
}

// Calls `each` with the size of every column of a size record in turn; false unless the record
// holds exactly one varint per column. Most sizes fit in one byte, which is read in place.
template <typename Each>
bool walk_column_sizes(const unsigned char* at, int bytes, int columns, Each each) {
  const unsigned char* end = at + bytes;
  for (int column = 0; column < columns; ++column) {
    std::uint32_t size = 0;
    if (at < end && !(*at & 0x80)) {
      size = *at++;
    } else {
      const int used = read_fts_varint(at, end, size);
      if (used < 0) return false;
      at += used;
    }
    each(size);
  }
  return at == end;
}

}  // namespace

bool read_column_sizes(const unsigned char* at, int bytes, int columns, std::vector<int>& sizes) {
  sizes.clear();
  return walk_column_sizes(at, bytes, columns, [&](std::uint32_t size) { sizes.push_back(static_cast<int>(size)); });
}

bool read_row_length(const unsigned char* at, int bytes, int columns, std::uint32_t& length) {
  length = 0;
  return walk_column_sizes(at, bytes, columns, [&](std::uint32_t size) { length += size; });
}

// The kept form of a row's instances: 32-bit integers in this process's byte order, the column
// count, the phrase count, each phrase's size, then phrase, column and offset of each instance.
int pack_row_instances(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<std::uint8_t>& packed) {
  thread_local std::vector<int> phrase_sizes;
  thread_local std::vector<Instance> instances;
  thread_local std::vector<std::int32_t> values;
  if (const int rc = row_instances(api, fts, phrase_sizes, instances); rc != SQLITE_OK) return rc;
  values.clear();
  values.push_back(api->xColumnCount(fts));
  values.push_back(static_cast<std::int32_t>(phrase_sizes.size()));
  values.insert(values.end(), phrase_sizes.begin(), phrase_sizes.end());
  for (const auto& instance : instances) {
    values.insert(values.end(), {instance.phrase, instance.column, instance.offset});
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  packed.assign(bytes, bytes + values.size() * sizeof(std::int32_t));
  return SQLITE_OK;
}

CoreStatus install_snippet_function(sqlite::Database& db) {
  auto found = full_text_api(db);
  if (!found) return core_fail(found.error());
  fts5_api* api = *found;
  int rc = api->xCreateFunction(api, kSnippetFunction.data(), nullptr, snippet_function, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kInstancesFunction.data(), nullptr, instances_function, nullptr);
  if (rc != SQLITE_OK) return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
  return {};
}

CoreResult<std::unordered_map<std::int64_t, std::string>> kept_row_snippets(sqlite::Database& db,
                                                                            const std::vector<KeptRow>& rows,
                                                                            const SnippetMarks& marks) {
  std::unordered_map<std::int64_t, std::string> snippets;
  if (rows.empty()) return snippets;
  if (marks.tokens <= 0 || marks.tokens > 64) {
    return core_fail(CoreError::sqlite("value of the fifth argument of snippet() out of range"));
  }
  std::unordered_map<std::int64_t, const std::vector<std::uint8_t>*> kept;
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& row : rows) {
    if (kept.try_emplace(row.rowid, &row.instances).second) ids.push_back(row.rowid);
  }
  auto tokenizer = TableTokenizer::open(db);
  if (!tokenizer) return core_fail(tokenizer.error());
  const CoreError corrupt = CoreError::sqlite(sqlite3_errstr(SQLITE_CORRUPT_VTAB));
  const SnippetArguments arguments{-1, marks.open, marks.close, marks.ellipsis, marks.tokens};
  KeptInstances instances;
  std::vector<int> sizes;
  std::size_t found = 0;
  auto read = sql::each_row(
      db, kStoredRows,
      [&](sqlite::Statement& row) -> CoreStatus {
        ++found;
        const auto bytes = kept.at(row.get<std::int64_t>(0));
        if (!unpack_instances(*bytes, instances) || instances.columns != kTableColumns) return core_fail(corrupt);
        // No size record is as corrupt as a wrong one, as FTS5 has it.
        const auto* record = static_cast<const unsigned char*>(sqlite3_column_blob(row.handle(), 4));
        if (sqlite3_column_type(row.handle(), 4) == SQLITE_NULL ||
            !read_column_sizes(record, sqlite3_column_bytes(row.handle(), 4), kTableColumns, sizes)) {
          return core_fail(corrupt);
        }
        StoredSource source(**tokenizer, row, sizes);
        std::optional<std::string> snippet;
        const int rc =
            make_snippet(source, kTableColumns, instances.phrase_sizes, instances.instances, arguments, snippet);
        if (rc != SQLITE_OK) return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
        if (snippet) snippets.try_emplace(row.get<std::int64_t>(0), std::move(*snippet));
        return {};
      },
      ids.dump());
  if (!read) return core_fail(read.error());
  // A matched row without its content is corrupt as well.
  if (found != kept.size()) return core_fail(corrupt);
  return snippets;
}

}  // namespace quorvane::core
