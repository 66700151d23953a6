#pragma once
// The shape language the event catalogue and the command index declare payloads and replies in,
// read once into a tree that writes its TypeScript type and checks a JSON value against itself.
//
//   shape  := single ('|' single)*
//   single := '{' [field (',' field)*] '}'       an object with exactly these keys
//           | 'list of ' single | 'map of ' single  an array / an object of any keys
//           | '[' shape (',' shape)* ']'           an array of exactly these items
//           | '(' shape ')' | '"' text '"'         grouping / that one string
//           | text | integer | number | boolean | object | any | null | true | false
//           | Name                                 a shared record of named_shapes()
//   field  := key ['?'] ':' shape                  '?': the key may be absent
//
// integer is a JSON integer, number any JSON number; object is any object; any is any value.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane::ipc {

struct ShapeField;

struct Shape {
  enum class Kind {
    Text, Integer, Number, Boolean, Null, True, False, Literal, AnyObject, Any,
    Object, List, Map, Tuple, Named, Either,
  };
  Kind kind = Kind::Any;
  std::string word;                 // Literal: the string; Named: the name
  std::vector<ShapeField> fields;   // Object
  std::vector<Shape> items;         // List, Map: the element; Tuple: the items; Either: the alternatives
};

struct ShapeField {
  std::string key;
  bool optional = false;
  Shape shape;
};

// A record several replies share, written into the page's types under its name.
struct NamedShape {
  std::string_view name;
  std::string_view shape;
};
std::span<const NamedShape> named_shapes();

// The tree of `text`, or where it stops reading. A name must be one of named_shapes().
Result<Shape> read_shape(std::string_view text);

// The TypeScript type; names stay names (the page's file declares them once).
std::string ts_type(const Shape& shape);

// The first place where `value` differs from the shape ("[2].title: expected text | null, got
// 3"; "" for the value itself), or nothing when it matches. Names resolve through named_shapes().
std::optional<std::string> shape_mismatch(const Shape& shape, const nlohmann::ordered_json& value);
std::optional<std::string> shape_mismatch(const Shape& shape, const nlohmann::json& value);

}  // namespace quorvane::ipc
