#include "runtime/strict_json.hpp"

#include <cmath>
#include <cstddef>
#include <iterator>

#include <fmt/format.h>

#include "runtime/json_depth.hpp"

namespace quorvane {
namespace strict_json {
namespace {

// Walks the text for the parser and remembers how far it has read, which is how the end of
// the value is found: the SAX events carry no positions.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char* base, std::size_t* consumed) : at_(at), base_(base), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

struct Failure {
  std::string message;
};

// Builds the tree from SAX events; a repeated key is refused or noted.
class TreeBuilder {
 public:
  using string_t = Json::string_t;

  TreeBuilder(Json& root, DuplicateKeys* noted) : root_(root), noted_(noted) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    if (too_deep()) return false;
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& key) {
    Json& object = *open_.back();
    if (object.contains(key)) {
      if (!noted_) {
        failure_ = Failure{"duplicate field `" + key + "`"};
        return false;
      }
      (*noted_)[&object.get_ref<const Json::object_t&>()].push_back(key);
    }
    slot_ = &object[key];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    syntax_position_ = position;
    syntax_what_ = error.what();
    return false;
  }

  const std::optional<Failure>& failure() const { return failure_; }
  std::size_t syntax_position() const { return syntax_position_; }
  const std::string& syntax_what() const { return syntax_what_; }

 private:
  bool too_deep() {
    if (open_.size() < kJsonMaxDepth) return false;
    failure_ = Failure{json_too_deep_text()};
    return true;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  // Open containers are always the last element of their parent, so the pointers held in
  // open_ stay valid: a parent array only grows after its open child is closed.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  Json& root_;
  DuplicateKeys* noted_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  std::optional<Failure> failure_;
  std::size_t syntax_position_ = 0;
  std::string syntax_what_;
};

// Line and column (1-based) of the character that ends at `consumed` characters read, the
// way the parser counts them: the end of input counts as one more character.
std::string at_line_column(std::string_view text, std::size_t consumed) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    ++column;
    if (i < text.size() && text[i] == '\n') {
      ++line;
      column = 0;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

// The parser's message without its "[json.exception...] parse error at line 1, column 2: " head.
std::string syntax_detail(const std::string& what) {
  auto head = what.find("parse error");
  auto colon = what.find(": ", head == std::string::npos ? 0 : head);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

Result<Json> parse(std::string_view text, DuplicateKeys* noted) {
  Json root;
  TreeBuilder builder(root, noted);
  std::size_t consumed = 0;
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  // Not strict here: the check for trailing characters below reports their position.
  bool parsed = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, false);
  if (builder.failure()) return fail(builder.failure()->message);
  if (!parsed) {
    return fail(syntax_detail(builder.syntax_what()) + " " + at_line_column(text, builder.syntax_position()));
  }
  // A number is only known to end when the parser has read one character past it.
  std::size_t end = consumed;
  if (root.is_number()) {
    end = 0;
    while (end < text.size() && is_white_space(text[end])) ++end;
    while (end < text.size() && is_number_char(text[end])) ++end;
  }
  while (end < text.size() && is_white_space(text[end])) ++end;
  if (end < text.size()) return fail("trailing characters " + at_line_column(text, end + 1));
  return root;
}


// Shortest text that reads back as the same double, always with a decimal point or exponent.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Result<Document> parse_noting_duplicates(std::string_view text) {
  Document document;
  auto parsed = parse(text, &document.duplicates);
  if (!parsed) return fail(parsed.error());
  document.value = std::move(*parsed);
  return document;
}

bool Context::duplicated(const Json& object, const std::string& key) const {
  if (!duplicates || !object.is_object()) return false;
  auto found = duplicates->find(&object.get_ref<const Json::object_t&>());
  if (found == duplicates->end()) return false;
  for (const auto& repeated : found->second) {
    if (repeated == key) return true;
  }
  return false;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "nothing";
  }
  return "unknown";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string ts_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& names) {
  std::string text = fmt::format("unknown variant `{}`, ", variant);
  switch (names.size()) {
    case 0: return text + "there are no variants";
    case 1: return text + fmt::format("expected `{}`", names[0]);
    case 2: return text + fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      text += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
      }
      return text;
    }
  }
}

}  // namespace strict_json

Result<nlohmann::json> parse_strict(std::string_view text) { return strict_json::parse(text, nullptr); }

}  // namespace quorvane
