#include "core/search_snippet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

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

// One pass of the tokenizer over a column's text, stopping where `tokens.last` says.
int tokenize(const Fts5ExtensionApi* api, Fts5Context* fts, ColumnTokens& tokens, int length) {
  if (!tokens.text || length <= 0) return SQLITE_OK;
  const int rc = api->xTokenize(fts, tokens.text, length, &tokens, record_token);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

struct Instance {
  int phrase = 0;
  int column = 0;
  int offset = 0;
};

// The score of the window of `size` tokens from `from` in `column` (1000 for each phrase's
// first instance in it, 1 for each further one) and where a window around its instances starts.
struct Window {
  int score = 0;
  int start = 0;
};

Window score_window(const std::vector<Instance>& instances, const std::vector<int>& phrase_sizes, int column,
                    int from, int size, int column_size) {
  std::vector<char> seen(phrase_sizes.size(), 0);
  const long long end = static_cast<long long>(from) + size;
  int score = 0, first = -1, last = 0;
  for (const auto& instance : instances) {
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

void fail(sqlite3_context* context, const char* message) { sqlite3_result_error(context, message, -1); }

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                      sqlite3_value** values) {
  if (count != 5) return fail(context, "wrong number of arguments to function snippet()");
  const int wanted_column = sqlite3_value_int(values[0]);
  auto text_of = [&](int at) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[at]));
    return std::string(text ? text : "");
  };
  const std::string open = text_of(1), close = text_of(2), ellipsis = text_of(3);
  const int size = sqlite3_value_int(values[4]);
  if (size <= 0 || size > 64) return fail(context, "value of the fifth argument of snippet() out of range");

  const int columns = api->xColumnCount(fts);
  const int phrases = api->xPhraseCount(fts);
  std::vector<int> phrase_sizes(static_cast<std::size_t>(phrases));
  for (int p = 0; p < phrases; ++p) phrase_sizes[static_cast<std::size_t>(p)] = api->xPhraseSize(fts, p);
  int instance_count = 0;
  int rc = api->xInstCount(fts, &instance_count);
  std::vector<Instance> instances;
  for (int i = 0; rc == SQLITE_OK && i < instance_count; ++i) {
    Instance instance;
    rc = api->xInst(fts, i, &instance.phrase, &instance.column, &instance.offset);
    instances.push_back(instance);
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);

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
    if ((rc = api->xColumnText(fts, column, &column_tokens.text, &length)) != SQLITE_OK) break;
    int column_size = 0;
    if ((rc = api->xColumnSize(fts, column, &column_size)) != SQLITE_OK) break;
    // No window reaches past the last instance's position plus the window's size.
    int last_instance = -1;
    for (const auto& instance : instances) {
      if (instance.column == column) last_instance = std::max(last_instance, instance.offset);
    }
    column_tokens.last = last_instance < 0 ? size - 1 : last_instance + size;
    column_tokens.last_stop_byte = -1;
    for (int at = length - 1; at >= 0; --at) {
      if (column_tokens.text[at] == '.' || column_tokens.text[at] == ':') {
        column_tokens.last_stop_byte = at;
        break;
      }
    }
    if ((rc = tokenize(api, fts, column_tokens, length)) != SQLITE_OK) break;
    const auto& starts = column_tokens.sentence_starts;
    for (const auto& instance : instances) {
      if (instance.column != column) continue;
      if (instance.offset > column_size) {
        rc = SQLITE_CORRUPT_VTAB;
        break;
      }
      const Window window = score_window(instances, phrase_sizes, column, instance.offset, size, column_size);
      consider(window.score, column, window.start, column_size);
      if (!starts.empty() && column_size > size) {
        // The last sentence start at or before the instance, when it is before it.
        std::size_t at = 0;
        while (at + 1 < starts.size() && starts[at + 1] <= instance.offset) ++at;
        if (starts[at] < instance.offset) {
          const Window sentence = score_window(instances, phrase_sizes, column, starts[at], size, column_size);
          consider(sentence.score + (starts[at] == 0 ? 120 : 100), column, starts[at], column_size);
        }
      }
    }
    if (rc != SQLITE_OK) break;
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);
  if (best_column < 0 || best_column >= columns) return sqlite3_result_text(context, "", 0, SQLITE_STATIC);

  const char* text = nullptr;
  int length = 0;
  if ((rc = api->xColumnText(fts, best_column, &text, &length)) != SQLITE_OK) {
    return sqlite3_result_error_code(context, rc);
  }
  if (best_column_size == 0 && (rc = api->xColumnSize(fts, best_column, &best_column_size)) != SQLITE_OK) {
    return sqlite3_result_error_code(context, rc);
  }
  if (!text) return sqlite3_result_null(context);
  const auto highlights = highlights_of(instances, phrase_sizes, best_column);
  const int range_start = best_start, range_end = best_start + size - 1;
  // A window that ends at the first token does not bound the highlighting, as in snippet().
  const bool ranged = range_end > 0;
  const int needed = ranged ? range_end : (highlights.empty() ? 0 : highlights.back().end);
  ColumnTokens& column_tokens = tokens[static_cast<std::size_t>(best_column)];
  if (column_tokens.text == nullptr ||
      (column_tokens.stopped && static_cast<int>(column_tokens.spans.size()) <= needed)) {
    // A column passed over (another was asked for) or not tokenized far enough.
    column_tokens = ColumnTokens{text, needed, 0, false, {}, {}};
    if ((rc = tokenize(api, fts, column_tokens, length)) != SQLITE_OK) return sqlite3_result_error_code(context, rc);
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
  sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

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

CoreStatus install_snippet_function(sqlite::Database& db) {
  auto found = full_text_api(db);
  if (!found) return core_fail(found.error());
  fts5_api* api = *found;
  const int rc = api->xCreateFunction(api, kSnippetFunction.data(), nullptr, snippet_function, nullptr);
  if (rc != SQLITE_OK) return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
  return {};
}

}  // namespace quorvane::core
