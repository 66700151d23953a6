#pragma once
// Strict JSON: one value per text, no key given twice, nothing after the value, and typed
// records whose wrong types, missing fields and unknown enum texts fail with fixed texts.
//
// A record is declared once, next to its struct, by a `record_reader` function found by
// argument-dependent lookup:
//
//   struct Word { double start = 0; std::string text; std::optional<std::string> speaker; };
//   inline const auto& record_reader(std::type_identity<Word>) {
//     static const auto reader = quorvane::RecordReader<Word>("Word")
//                                    .field("start", &Word::start)        // required
//                                    .field("text", &Word::text, "")      // "" when missing
//                                    .field("speaker", &Word::speaker);   // optional: absent or null
//     return reader;
//   }
//   auto word = quorvane::read_strict<Word>(text);
//   nlohmann::ordered_json out = quorvane::write_record(*word);  // the same keys, in this order
//
// Enums read from a string table declared the same way:
//   inline const auto& enum_table(std::type_identity<Kind>) {
//     static const quorvane::EnumTable<Kind> table{{"audio", Kind::Audio}, {"video", Kind::Video}};
//     return table;
//   }
//
// A record reads from an object (unlisted keys are ignored) or from an array holding the
// values in declared order. Field types: bool, integers, floating point, std::string,
// std::optional<T>, std::vector<T>, nlohmann::json (any value), enums and other records.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane {

// Parses exactly one JSON value. Refuses a key given twice in one object ("duplicate field
// `k`") and anything but white space after the value ("trailing characters at line L column
// C"); syntax errors end with " at line L column C" (both 1-based). Values nested deeper than
// kJsonMaxDepth are refused with json_too_deep_text().
Result<nlohmann::json> parse_strict(std::string_view text);

template <class E>
using EnumTable = std::vector<std::pair<std::string, E>>;

namespace strict_json {

using Json = nlohmann::json;
// Keys given more than once, per object (the object's map is stable across moves of the tree).
using DuplicateKeys = std::unordered_map<const Json::object_t*, std::vector<std::string>>;

struct Document {
  Json value;
  DuplicateKeys duplicates;
};

// Like parse_strict, but a repeated key keeps its last value and is noted instead of refused:
// a record refuses only repeats of the fields it lists.
Result<Document> parse_noting_duplicates(std::string_view text);

struct Context {
  const DuplicateKeys* duplicates = nullptr;
  bool duplicated(const Json& object, const std::string& key) const;
};

// A text as a double-quoted literal with backslash escapes, as error texts quote values.
std::string debug_quoted(std::string_view text);

// `integer `5``, `string "abc"`, `map`, ... as the value appears in error texts.
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& names);

// The page's view of a value (its TypeScript type), written from the same declarations the
// readers use: a text as a single-quoted literal, and the union of a table's names.
std::string ts_literal(std::string_view text);
template <class Table>
std::string ts_names(const Table& table) {
  std::string out;
  for (const auto& entry : table) {
    if (!out.empty()) out += " | ";
    out += ts_literal(entry.first);
  }
  return out.empty() ? "never" : out;
}

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
concept Record = requires { record_reader(std::type_identity<T>{}); };
template <class T>
concept TableEnum = std::is_enum_v<T> && requires { enum_table(std::type_identity<T>{}); };

// Decoder<T>: expected() names T in error texts; decode() fills `out` or fails.
template <class T>
struct Decoder;

template <>
struct Decoder<bool> {
  static std::string expected() { return "a boolean"; }
  static std::string ts() { return "boolean"; }
  static Status decode(const Json& value, bool& out, const Context&) {
    if (!value.is_boolean()) return fail(invalid_type(value, expected()));
    out = value.get<bool>();
    return {};
  }
};

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Decoder<I> {
  static std::string expected() {
    return (std::is_signed_v<I> ? "i" : "u") + std::to_string(std::numeric_limits<I>::digits +
                                                              (std::is_signed_v<I> ? 1 : 0));
  }
  static std::string ts() { return "number"; }
  static Status decode(const Json& value, I& out, const Context&) {
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      if (!std::in_range<I>(number)) return fail(invalid_value(value, expected()));
      out = static_cast<I>(number);
      return {};
    }
    if (value.is_number_integer()) {
      auto number = value.get<std::int64_t>();
      if (!std::in_range<I>(number)) return fail(invalid_value(value, expected()));
      out = static_cast<I>(number);
      return {};
    }
    return fail(invalid_type(value, expected()));
  }
};

template <std::floating_point F>
struct Decoder<F> {
  static std::string expected() { return sizeof(F) == 4 ? "f32" : "f64"; }
  static std::string ts() { return "number"; }
  static Status decode(const Json& value, F& out, const Context&) {
    if (!value.is_number()) return fail(invalid_type(value, expected()));
    out = value.get<F>();
    return {};
  }
};

template <>
struct Decoder<std::string> {
  static std::string expected() { return "a string"; }
  static std::string ts() { return "string"; }
  static Status decode(const Json& value, std::string& out, const Context&) {
    if (!value.is_string()) return fail(invalid_type(value, expected()));
    out = value.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Decoder<Json> {
  static std::string expected() { return "any value"; }
  static std::string ts() { return "unknown"; }
  static Status decode(const Json& value, Json& out, const Context&) {
    out = value;
    return {};
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::string expected() { return Decoder<T>::expected(); }
  static std::string ts() { return Decoder<T>::ts() + " | null"; }
  static Status decode(const Json& value, std::optional<T>& out, const Context& context) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto decoded = Decoder<T>::decode(value, inner, context); !decoded) return decoded;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static std::string ts() { return "Array<" + Decoder<T>::ts() + ">"; }
  static Status decode(const Json& value, std::vector<T>& out, const Context& context) {
    if (!value.is_array()) return fail(invalid_type(value, expected()));
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
      T item{};
      if (auto decoded = Decoder<T>::decode(element, item, context); !decoded) return decoded;
      out.push_back(std::move(item));
    }
    return {};
  }
};

// An object whose member values are T, keyed by member name; a repeated name keeps its last value.
template <class T>
struct Decoder<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static std::string ts() { return "Record<string, " + Decoder<T>::ts() + ">"; }
  static Status decode(const Json& value, std::map<std::string, T>& out, const Context& context) {
    if (!value.is_object()) return fail(invalid_type(value, expected()));
    out.clear();
    for (const auto& [key, element] : value.items()) {
      T item{};
      if (auto decoded = Decoder<T>::decode(element, item, context); !decoded) return decoded;
      out[key] = std::move(item);
    }
    return {};
  }
};

template <TableEnum E>
struct Decoder<E> {
  static std::string expected() { return "a string"; }
  static std::string ts() { return ts_names(enum_table(std::type_identity<E>{})); }
  static Status decode(const Json& value, E& out, const Context&) {
    if (!value.is_string()) return fail(invalid_type(value, expected()));
    const auto& text = value.get_ref<const std::string&>();
    const auto& table = enum_table(std::type_identity<E>{});
    std::vector<std::string_view> names;
    for (const auto& [name, variant] : table) {
      if (name == text) {
        out = variant;
        return {};
      }
      names.push_back(name);
    }
    return fail(unknown_variant(text, names));
  }
};

template <Record T>
struct Decoder<T> {
  static std::string expected() { return record_reader(std::type_identity<T>{}).expected(); }
  static std::string ts() { return record_reader(std::type_identity<T>{}).ts(); }
  static Status decode(const Json& value, T& out, const Context& context) {
    return record_reader(std::type_identity<T>{}).read(value, out, context);
  }
};

// The writing side of a declared field: absent optionals as null, enums by their table name,
// records through their own declaration, everything else as nlohmann writes it.
using Ordered = nlohmann::ordered_json;

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
Ordered encode(const T& value) {
  if constexpr (is_optional<T>) {
    return value ? encode(*value) : Ordered(nullptr);
  } else if constexpr (is_vector<T>) {
    Ordered out = Ordered::array();
    for (const auto& element : value) out.push_back(encode(element));
    return out;
  } else if constexpr (TableEnum<T>) {
    for (const auto& [name, variant] : enum_table(std::type_identity<T>{})) {
      if (variant == value) return Ordered(name);
    }
    return Ordered(nullptr);
  } else if constexpr (Record<T>) {
    return record_reader(std::type_identity<T>{}).write(value);
  } else {
    return Ordered(value);
  }
}

}  // namespace strict_json

template <class T>
class RecordReader {
 public:
  using Json = nlohmann::json;
  using Context = strict_json::Context;

  explicit RecordReader(std::string name) : name_(std::move(name)) {}

  // Required, unless the member is a std::optional: then an absent or null key gives no value.
  template <class M>
  RecordReader& field(std::string key, M T::*member) & {
    if constexpr (strict_json::is_optional<M>) {
      fields_.push_back({std::move(key), decoder(member), Presence::Optional, [member](T& out) { out.*member = M{}; },
                         encoder(member), &strict_json::Decoder<M>::ts});
    } else {
      fields_.push_back({std::move(key), decoder(member), Presence::Required, {}, encoder(member),
                         &strict_json::Decoder<M>::ts});
    }
    return *this;
  }
  template <class M>
  RecordReader&& field(std::string key, M T::*member) && {
    return std::move(field(std::move(key), member));
  }

  // Takes `fallback` when the key is missing (a null is still a type error).
  template <class M>
  RecordReader& field(std::string key, M T::*member, std::type_identity_t<M> fallback) & {
    auto absent = [member, fallback = std::move(fallback)](T& out) { out.*member = fallback; };
    fields_.push_back({std::move(key), decoder(member), Presence::Defaulted, std::move(absent), encoder(member),
                       &strict_json::Decoder<M>::ts});
    return *this;
  }
  template <class M>
  RecordReader&& field(std::string key, M T::*member, std::type_identity_t<M> fallback) && {
    return std::move(field(std::move(key), member, std::move(fallback)));
  }

  // The page may send only these texts in the field declared last (a string, or an optional
  // one); the body checks them, in its own words, against the same list.
  template <class Texts>
  RecordReader& one_of(const Texts& texts) & {
    auto& last = fields_.back();
    std::string names;
    for (std::string_view text : texts) names += (names.empty() ? "" : " | ") + strict_json::ts_literal(text);
    if (last.presence == Presence::Optional) names += " | null";
    last.ts_override = std::move(names);
    return *this;
  }
  template <class Texts>
  RecordReader&& one_of(const Texts& texts) && {
    return std::move(one_of(texts));
  }

  // An array too short for a required field fails as the object without that key does
  // ("missing field `app`"), instead of with the length the record expected.
  RecordReader& short_array_names_the_missing_field() & {
    short_array_names_field_ = true;
    return *this;
  }
  RecordReader&& short_array_names_the_missing_field() && { return std::move(short_array_names_the_missing_field()); }

  const std::string& name() const { return name_; }
  std::string expected() const { return "struct " + name_; }

  // The page's type of the record: required keys, then optional ones marked `?`, in declared order.
  std::string ts() const {
    std::string out = "{";
    for (const auto& field : fields_) {
      out += " " + strict_json::ts_literal(field.key);
      if (field.presence != Presence::Required) out += "?";
      out += ": " + (field.ts_override ? *field.ts_override : field.ts()) + ";";
    }
    return fields_.empty() ? "Record<string, never>" : out + " }";
  }

  // Every declared key in declared order, optionals without a value as null.
  nlohmann::ordered_json write(const T& value) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& field : fields_) out[field.key] = field.encode(value);
    return out;
  }

  Status read(const Json& value, T& out, const Context& context) const {
    if (value.is_object()) return read_object(value, out, context);
    if (value.is_array()) return read_array(value, out, context);
    return fail(strict_json::invalid_type(value, expected()));
  }

  enum class Presence { Required, Optional, Defaulted };
  struct Field {
    std::string key;
    std::function<Status(const Json&, T&, const Context&)> decode;
    Presence presence;
    std::function<void(T&)> absent;  // what a missing key leaves in the member
    std::function<nlohmann::ordered_json(const T&)> encode;
    std::string (*ts)();
    std::optional<std::string> ts_override = {};
  };

  // The declared fields in order, for readers that report errors per key (command arguments).
  const std::vector<Field>& fields() const { return fields_; }

 private:
  template <class M>
  static std::function<Status(const Json&, T&, const Context&)> decoder(M T::*member) {
    return [member](const Json& value, T& out, const Context& context) {
      return strict_json::Decoder<M>::decode(value, out.*member, context);
    };
  }
  template <class M>
  static std::function<nlohmann::ordered_json(const T&)> encoder(M T::*member) {
    return [member](const T& value) { return strict_json::encode(value.*member); };
  }

  Status read_object(const Json& value, T& out, const Context& context) const {
    for (const auto& field : fields_) {
      auto found = value.find(field.key);
      if (found == value.end()) continue;
      if (context.duplicated(value, field.key)) return fail("duplicate field `" + field.key + "`");
      if (auto decoded = field.decode(*found, out, context); !decoded) return decoded;
    }
    for (const auto& field : fields_) {
      if (value.contains(field.key)) continue;
      if (field.presence == Presence::Required) return fail("missing field `" + field.key + "`");
      field.absent(out);
    }
    return {};
  }

  Status read_array(const Json& value, T& out, const Context& context) const {
    if (value.size() > fields_.size()) {
      return fail(strict_json::invalid_length(value.size(), "fewer elements in array"));
    }
    // Every element must be there unless its field has a default, optional ones included.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& field = fields_[i];
      if (i < value.size()) {
        if (auto decoded = field.decode(value[i], out, context); !decoded) return decoded;
      } else if (field.presence == Presence::Defaulted) {
        field.absent(out);
      } else if (short_array_names_field_) {
        return fail("missing field `" + field.key + "`");
      } else {
        return fail(strict_json::invalid_length(
            value.size(), expected() + " with " + std::to_string(fields_.size()) + " elements"));
      }
    }
    return {};
  }

  std::string name_;
  std::vector<Field> fields_;
  bool short_array_names_field_ = false;
};

// Reads T from text: strict syntax, no trailing characters, no listed key given twice.
template <class T>
Result<T> read_strict(std::string_view text) {
  auto document = strict_json::parse_noting_duplicates(text);
  if (!document) return fail(document.error());
  T out{};
  if (auto decoded = strict_json::Decoder<T>::decode(document->value, out, {&document->duplicates}); !decoded) {
    return fail(decoded.error());
  }
  return out;
}

// Writes a declared record: every key in declared order.
template <strict_json::Record T>
nlohmann::ordered_json write_record(const T& value) {
  return record_reader(std::type_identity<T>{}).write(value);
}

// Reads T from a value already parsed (repeated keys are no longer visible there).
template <class T>
Result<T> read_value(const nlohmann::json& value) {
  T out{};
  if (auto decoded = strict_json::Decoder<T>::decode(value, out, {}); !decoded) return fail(decoded.error());
  return out;
}

}  // namespace quorvane
