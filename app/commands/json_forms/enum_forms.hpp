#pragma once
// Enumerations in their JSON form: written as their name, read from the name as a string or
// from an object whose one key is the name and whose value is null ({"cloud": null}).
//
// An enumeration opts in with an `enum_table` (see runtime/strict_json.hpp) and one line:
//   template <> struct quorvane::strict_json::Decoder<Kind> : quorvane::json_forms::EnumForm<Kind> {};
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/strict_json.hpp"

namespace quorvane::json_forms {

// The name of a value of a table enumeration; empty for a value outside its table.
template <class E>
std::string_view enum_name(E value) {
  for (const auto& [name, variant] : enum_table(std::type_identity<E>{})) {
    if (variant == value) return name;
  }
  return {};
}

template <class E>
struct EnumForm {
  using Json = nlohmann::json;

  static std::string expected() { return "string or map"; }
  // The page sends the name; the map form is for stored settings.
  static std::string ts() { return strict_json::ts_names(enum_table(std::type_identity<E>{})); }

  static Status decode(const Json& value, E& out, const strict_json::Context&) {
    if (value.is_string()) return by_name(value.get_ref<const std::string&>(), out);
    if (value.is_object()) {
      if (value.size() != 1) return fail(strict_json::invalid_value(value, "map with a single key"));
      auto only = value.begin();
      if (!only.value().is_null()) return fail(strict_json::invalid_type(only.value(), "unit variant"));
      return by_name(only.key(), out);
    }
    return fail(strict_json::invalid_type(value, expected()));
  }

 private:
  static Status by_name(const std::string& text, E& out) {
    std::vector<std::string_view> names;
    for (const auto& [name, variant] : enum_table(std::type_identity<E>{})) {
      if (name == text) {
        out = variant;
        return {};
      }
      names.push_back(name);
    }
    return fail(strict_json::unknown_variant(text, names));
  }
};

}  // namespace quorvane::json_forms
