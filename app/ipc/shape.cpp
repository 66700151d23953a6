/*
 * Turns the text of a shape into a tree and uses that tree in two ways: to write a TypeScript type
 * and to compare a JSON value with what was declared. Reading is recursive descent over one
 * cursor, where alternatives and single call each other for nested types. A reference to a named
 * record stays a bare name in the tree and is looked up only when a value is checked, in a table
 * built on first use. Reading and checking both stop at the first problem and report it as text,
 * except that a failed choice gathers the reasons of all its alternatives.
 */
#include "ipc/shape.hpp"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "runtime/strict_json.hpp"

namespace quorvane::ipc {
namespace {

// Looks only at the listed names and does not read their shapes. The reader must not call named()
// instead: named() runs the reader while its static table is being built, and entering that
// initialisation again is undefined behaviour. It also lets records refer to each other whatever
// their order in the list.
bool is_named(std::string_view name) {
  for (const auto& named : named_shapes()) {
    if (named.name == name) return true;
  }
  return false;
}

// Reads one text from front to back, so an instance serves for a single call of whole(). It holds
// a view, and the text must outlive it; the tree it returns owns its strings.
class ShapeReader {
 public:
  explicit ShapeReader(std::string_view text) : text_(text) {}

  Result<Shape> whole() {
    auto shape = alternatives();
    if (!shape) return shape;
    skip_space();
    // Without this test a valid beginning would be enough: "text text" is refused with "nothing
    // more" expected at 5.
    if (at_ < text_.size()) return stop("nothing more");
    return shape;
  }

 private:
  Result<Shape> alternatives() {
    Shape either{.kind = Shape::Kind::Either};
    for (;;) {
      auto one = single();
      if (!one) return one;
      either.items.push_back(std::move(*one));
      skip_space();
      if (!take('|')) break;
    }
    // A lone type is returned without a wrapper, so an Either that was read has at least two
    // items: "text" gives Text, "text|null" gives Either of Text and Null.
    if (either.items.size() == 1) return std::move(either.items.front());
    return either;
  }

  Result<Shape> single() {
    skip_space();
    if (take('{')) return object();
    if (take('[')) return tuple();
    // Brackets only group: they leave no node of their own in the tree.
    if (take('(')) {
      auto inner = alternatives();
      if (!inner) return inner;
      skip_space();
      if (!take(')')) return stop("')'");
      return inner;
    }
    if (take('"')) {
      // A literal runs to the next quote and knows no escapes, so it cannot contain a quote
      // itself.
      auto end = text_.find('"', at_);
      if (end == std::string_view::npos) return stop("a closing '\"'");
      Shape literal{.kind = Shape::Kind::Literal, .word = std::string(text_.substr(at_, end - at_))};
      at_ = end + 1;
      return literal;
    }
    const std::size_t start = at_;
    std::string word = identifier();
    if (word == "list" || word == "map") {
      skip_space();
      if (identifier() != "of") return stop("'of'");
      // Taking a single type here makes "of" bind tighter than '|': "list of text|null" is a list
      // of text or else null, while "list of (text|null)" is a list whose items may be null.
      auto element = single();
      if (!element) return element;
      Shape shape{.kind = word == "list" ? Shape::Kind::List : Shape::Kind::Map};
      shape.items.push_back(std::move(*element));
      return shape;
    }
    static constexpr std::pair<std::string_view, Shape::Kind> kWords[] = {
        {"text", Shape::Kind::Text},       {"integer", Shape::Kind::Integer}, {"number", Shape::Kind::Number},
        {"boolean", Shape::Kind::Boolean}, {"null", Shape::Kind::Null},       {"true", Shape::Kind::True},
        {"false", Shape::Kind::False},     {"object", Shape::Kind::AnyObject}, {"any", Shape::Kind::Any},
    };
    for (const auto& [name, kind] : kWords) {
      if (word == name) return Shape{.kind = kind};
    }
    // A record name must start with a capital letter and be listed; any other word falls through
    // to the error below.
    if (!word.empty() && std::isupper(static_cast<unsigned char>(word.front())) && is_named(word)) {
      return Shape{.kind = Shape::Kind::Named, .word = std::move(word)};
    }
    // Goes back to the start of the word so that the message points at it: "text|foo" reports
    // position 5, not 8.
    at_ = start;
    return stop("a type");
  }

  // Runs after the opening brace has been taken. A comma must be followed by another key, so "{a:
  // text,}" is refused.
  Result<Shape> object() {
    Shape shape{.kind = Shape::Kind::Object};
    skip_space();
    if (take('}')) return shape;
    for (;;) {
      skip_space();
      ShapeField field{.key = identifier()};
      // The '?' has to touch the key: "a?: text" is read, "a ?: text" is not.
      field.optional = take('?');
      skip_space();
      if (field.key.empty() || !take(':')) return stop("a key and ':'");
      auto value = alternatives();
      if (!value) return std::unexpected(value.error());
      field.shape = std::move(*value);
      shape.fields.push_back(std::move(field));
      skip_space();
      if (take('}')) return shape;
      if (!take(',')) return stop("',' or '}'");
    }
  }

  // Unlike an object, a tuple needs at least one item: "[]" fails because a type is expected at
  // the closing bracket.
  Result<Shape> tuple() {
    Shape shape{.kind = Shape::Kind::Tuple};
    for (;;) {
      auto item = alternatives();
      if (!item) return item;
      shape.items.push_back(std::move(*item));
      skip_space();
      if (take(']')) return shape;
      if (!take(',')) return stop("',' or ']'");
    }
  }

  // The position is a byte offset counted from 0.
  std::unexpected<std::string> stop(std::string_view wanted) const {
    return fail(fmt::format("expected {} at {} of \"{}\"", wanted, at_, text_));
  }
  // Returns an empty string and leaves the cursor alone when it is not on a letter, digit or
  // underscore; callers treat that as a missing word.
  std::string identifier() {
    std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }
  // Skips spaces only; a tab or line break in a shape text is an error.
  void skip_space() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }
  // Moves the cursor only on a match, so callers can try one character after another.
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The named records, read once; a name whose text does not read is left out (the page's file
// writer refuses it, so no build ships one).
const Shape* named(std::string_view name) {
  // Built once, on the first call, and not changed afterwards, so the pointers handed out stay
  // valid. std::less<> lets find take the string_view without building a string. If a name is
  // listed twice, the first readable entry stays.
  static const std::map<std::string, Shape, std::less<>> shapes = [] {
    std::map<std::string, Shape, std::less<>> out;
    for (const auto& entry : named_shapes()) {
      if (auto shape = ShapeReader(entry.shape).whole()) out.emplace(std::string(entry.name), std::move(*shape));
    }
    return out;
  }();
  auto it = shapes.find(name);
  return it == shapes.end() ? nullptr : &it->second;
}

// The shape in its own words, short: what a mismatch says was expected.
std::string words(const Shape& shape) {
  switch (shape.kind) {
    case Shape::Kind::Text: return "text";
    case Shape::Kind::Integer: return "integer";
    case Shape::Kind::Number: return "number";
    case Shape::Kind::Boolean: return "boolean";
    case Shape::Kind::Null: return "null";
    case Shape::Kind::True: return "true";
    case Shape::Kind::False: return "false";
    case Shape::Kind::Literal: return "\"" + shape.word + "\"";
    case Shape::Kind::AnyObject: return "object";
    case Shape::Kind::Any: return "any";
    // Objects and tuples are shortened to keep messages brief. Brackets around alternatives are
    // not written back, so this text is for people and must not be read again as a shape.
    case Shape::Kind::Object: return "{...}";
    case Shape::Kind::List: return "list of " + words(shape.items.front());
    case Shape::Kind::Map: return "map of " + words(shape.items.front());
    case Shape::Kind::Tuple: return fmt::format("[{} items]", shape.items.size());
    case Shape::Kind::Named: return shape.word;
    case Shape::Kind::Either: {
      std::string out;
      for (const auto& item : shape.items) out += (out.empty() ? "" : " | ") + words(item);
      return out;
    }
  }
  return "?";
}

template <class Json>
std::string shown(const Json& value) {
  std::string text = value.dump();
  // Texts of up to 60 bytes stay whole; longer ones keep 57 and gain three dots, so the result
  // never exceeds 60.
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// Where in the value a check is, written out only when it fails: a key or an index under its
// parent (nothing at the top).
struct Place {
  // Each link lives on the stack of the check above it and points to its parent, so a Place must
  // not be kept after that call. A failure deep in a value comes out as "the value.items[2].name".
  const Place* parent = nullptr;
  std::string_view key;
  std::optional<std::size_t> index;

  std::string text() const {
    if (parent == nullptr) return "the value";
    return parent->text() + (index ? fmt::format("[{}]", *index) : "." + std::string(key));
  }
};

// Returns nothing when the value fits, otherwise the reason. It is a template because the two JSON
// types that reach it differ only in how they keep their keys.
template <class Json>
std::optional<std::string> check(const Shape& shape, const Json& value, const Place& at) {
  auto expected = [&]() -> std::optional<std::string> {
    return fmt::format("{}: expected {}, got {}", at.text(), words(shape), shown(value));
  };
  switch (shape.kind) {
    case Shape::Kind::Text: return value.is_string() ? std::nullopt : expected();
    // The test is on the stored type, not the value: 3.0 is kept as a floating-point number and
    // fails here, though it passes as a number.
    case Shape::Kind::Integer: return value.is_number_integer() ? std::nullopt : expected();
    case Shape::Kind::Number: return value.is_number() ? std::nullopt : expected();
    case Shape::Kind::Boolean: return value.is_boolean() ? std::nullopt : expected();
    case Shape::Kind::Null: return value.is_null() ? std::nullopt : expected();
    // The type is tested first because get<bool> throws on a value that is not a boolean.
    case Shape::Kind::True: return value.is_boolean() && value.template get<bool>() ? std::nullopt : expected();
    case Shape::Kind::False: return value.is_boolean() && !value.template get<bool>() ? std::nullopt : expected();
    case Shape::Kind::Literal:
      if (value.is_string() && value.template get_ref<const std::string&>() == shape.word) return std::nullopt;
      return expected();
    case Shape::Kind::AnyObject: return value.is_object() ? std::nullopt : expected();
    case Shape::Kind::Any: return std::nullopt;
    case Shape::Kind::Object: {
      if (!value.is_object()) return expected();
      std::size_t present = 0;
      for (const auto& field : shape.fields) {
        auto found = value.find(field.key);
        if (found == value.end()) {
          // Optional covers absence only: a key that is present must fit its shape, so null fails
          // for "a?: text".
          if (field.optional) continue;
          return fmt::format("{}: the key \"{}\" is missing", at.text(), field.key);
        }
        ++present;
        if (auto wrong = check(field.shape, *found, Place{&at, field.key})) return wrong;
      }
      if (present == value.size()) return std::nullopt;  // every key is a declared one
      // Reached when the value has more keys than were matched, to find one to name. With {a:
      // text} and {"a": "x", "c": 1}, present is 1 and the size 2, so "c" is reported.
      for (const auto& [key, item] : value.items()) {
        bool declared = false;
        for (const auto& field : shape.fields) declared = declared || field.key == key;
        if (!declared) return fmt::format("{}: the key \"{}\" is not declared", at.text(), key);
      }
      return std::nullopt;
    }
    case Shape::Kind::List: {
      if (!value.is_array()) return expected();
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto wrong = check(shape.items.front(), value[i], Place{&at, {}, i})) return wrong;
      }
      return std::nullopt;
    }
    case Shape::Kind::Map: {
      if (!value.is_object()) return expected();
      for (const auto& [key, item] : value.items()) {
        if (auto wrong = check(shape.items.front(), item, Place{&at, key})) return wrong;
      }
      return std::nullopt;
    }
    case Shape::Kind::Tuple: {
      if (!value.is_array() || value.size() != shape.items.size()) return expected();
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto wrong = check(shape.items[i], value[i], Place{&at, {}, i})) return wrong;
      }
      return std::nullopt;
    }
    case Shape::Kind::Named: {
      const Shape* record = named(shape.word);
      if (record == nullptr) {
        return fmt::format("{}: {} is not a readable shape", at.text(), shape.word);
      }
      // The place is passed on unchanged, since a record name adds no step to the path. A record
      // may mention itself below a key, list or map, because each such step goes one level down
      // into a finite value.
      return check(*record, value, at);
    }
    // The first alternative that fits ends the search. If none does, the reasons are joined: 5
    // against "text|null" gives "the value: expected text, got 5; or the value: expected null, got
    // 5".
    case Shape::Kind::Either: {
      std::string why;
      for (const auto& item : shape.items) {
        auto wrong = check(item, value, at);
        if (!wrong) return std::nullopt;
        why += (why.empty() ? "" : "; or ") + *wrong;
      }
      return why;
    }
  }
  // A kind that no case handles counts as a mismatch instead of passing unnoticed.
  return expected();
}

}  // namespace

Result<Shape> read_shape(std::string_view text) { return ShapeReader(text).whole(); }

// Writes the type on one line: {a: text, b?: integer} becomes "{ a: string; b?: number; }".
// Integer and number both become number, as TypeScript has no separate integer type, so only
// shape_mismatch tells them apart.
std::string ts_type(const Shape& shape) {
  switch (shape.kind) {
    case Shape::Kind::Text: return "string";
    case Shape::Kind::Integer:
    case Shape::Kind::Number: return "number";
    case Shape::Kind::Boolean: return "boolean";
    case Shape::Kind::Null: return "null";
    case Shape::Kind::True: return "true";
    case Shape::Kind::False: return "false";
    case Shape::Kind::Literal: return strict_json::ts_literal(shape.word);
    case Shape::Kind::AnyObject: return "Record<string, unknown>";
    case Shape::Kind::Any: return "unknown";
    case Shape::Kind::Object: {
      // In TypeScript a plain {} accepts nearly any value except null and undefined, so an object
      // without keys is written as a record that can hold none.
      if (shape.fields.empty()) return "Record<string, never>";
      std::string out = "{";
      for (const auto& field : shape.fields) {
        out += " " + field.key + (field.optional ? "?: " : ": ") + ts_type(field.shape) + ";";
      }
      return out + " }";
    }
    case Shape::Kind::List: return "Array<" + ts_type(shape.items.front()) + ">";
    case Shape::Kind::Map: return "Record<string, " + ts_type(shape.items.front()) + ">";
    case Shape::Kind::Tuple: {
      std::string out = "[";
      // The opening bracket is already in out, so a size above 1 means an item has been written
      // and a comma is due.
      for (const auto& item : shape.items) out += (out.size() > 1 ? ", " : "") + ts_type(item);
      return out + "]";
    }
    // Only the name is written, so the generated code has to declare a type of that name.
    case Shape::Kind::Named: return shape.word;
    case Shape::Kind::Either: {
      std::string out;
      for (const auto& item : shape.items) out += (out.empty() ? "" : " | ") + ts_type(item);
      return out;  // every place a type nests in brackets already (Array<>, Record<>, [], {})
    }
  }
  return "unknown";
}

// The empty Place is the top of the path, which messages call "the value". Key order does not
// decide whether a value fits, only which undeclared key is named first.
std::optional<std::string> shape_mismatch(const Shape& shape, const nlohmann::ordered_json& value) {
  return check(shape, value, Place{});
}
std::optional<std::string> shape_mismatch(const Shape& shape, const nlohmann::json& value) {
  return check(shape, value, Place{});
}

}  // namespace quorvane::ipc
