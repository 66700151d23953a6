/*
 * Converts a JSON schema into a GBNF grammar that confines a model's output to matching JSON. The
 * converter walks the schema depth first; each visit returns the name of the rule for that value,
 * and the parent's body refers to its children by those names. Rules gather in one map and are
 * printed at the end, with root as the entry. Only type, items, properties and required are read,
 * and the first unsupported construct ends the conversion with an error. Ordered JSON keeps the
 * properties in schema order, which decides the key order in the output.
 */
#include "enrich/schema_grammar.hpp"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvane::enrich {
namespace {

using Json = nlohmann::ordered_json;

// The primitive rules, as llama.cpp's JSON grammar spells them.
const std::map<std::string, std::string>& primitives() {
  // The repeats are bounded so that a model cannot run on with endless blanks or digits: an
  // integral part is 0 or at most 16 digits without a leading zero.
  static const std::map<std::string, std::string> rules = {
      {"space", R"(| " " | "\n"{1,2} [ \t]{0,20})"},
      {"char", R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))"},
      {"string", R"("\"" char* "\"" space)"},
      {"integral-part", R"([0] | [1-9] [0-9]{0,15})"},
      {"decimal-part", R"([0-9]{1,16})"},
      {"integer", R"(("-"? integral-part) space)"},
      {"number", R"(("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)? space)"},
      {"boolean", R"(("true" | "false") space)"},
      {"null", R"("null" space)"},
  };
  return rules;
}

// Which primitives a primitive needs besides itself.
const std::map<std::string, std::vector<std::string>>& primitive_needs() {
  static const std::map<std::string, std::vector<std::string>> needs = {
      {"string", {"char", "space"}},
      {"integer", {"integral-part", "space"}},
      {"number", {"integral-part", "decimal-part", "space"}},
      {"boolean", {"space"}},
      {"null", {"space"}},
  };
  return needs;
}

// Every character other than a letter or digit becomes a dash, so a_b and a-b give the same name;
// add_rule separates them.
std::string rule_name(const std::string& text) {
  std::string name;
  for (char c : text) name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '-';
  return name.empty() ? std::string("value") : name;
}

// A JSON string literal as a GBNF literal: "\"key\"".
std::string key_literal(const std::string& key) {
  // Two layers of escaping: dump() adds the JSON quotes and escapes, and the loop escapes those
  // again for the grammar literal.
  std::string quoted = Json(key).dump();
  std::string out = "\"";
  for (char c : quoted) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Serves one conversion, since rules_ is never cleared.
class Converter {
 public:
  Result<std::string> convert(const Json& schema) {
    auto root = visit(schema, "root");
    if (!root) return root;
    // Happens when the top schema is a primitive: a string schema yields the extra rule "root ::=
    // string".
    if (*root != "root") rules_["root"] = *root;
    std::string grammar;
    for (const auto& [name, body] : rules_) grammar += fmt::format("{} ::= {}\n", name, body);
    return grammar;
  }

 private:
  void use_primitive(const std::string& name) {
    if (rules_.contains(name)) return;
    // Stored before its needs are followed, so a later request for the same primitive returns at
    // once.
    rules_[name] = primitives().at(name);
    if (auto needs = primitive_needs().find(name); needs != primitive_needs().end()) {
      for (const auto& need : needs->second) use_primitive(need);
    }
  }

  std::string add_rule(const std::string& wanted, const std::string& body) {
    std::string name = rule_name(wanted);
    // An equal body reuses the existing rule; a different one gets a number. Keys a_b and a-b at
    // the top give root-a-b-kv and root-a-b-kv1.
    for (int i = 1; rules_.contains(name) && rules_[name] != body; ++i) name = fmt::format("{}{}", rule_name(wanted), i);
    rules_[name] = body;
    return name;
  }

  // The rule (or primitive) that matches a value of this schema.
  Result<std::string> visit(const Json& schema, const std::string& name) {
    if (!schema.is_object()) return fail("a schema must be an object");
    auto type = schema.find("type");
    // A list of types, such as string or null, is refused here.
    if (type == schema.end() || !type->is_string()) return fail(fmt::format("`{}` has no single type", name));
    const std::string kind = type->get<std::string>();
    if (kind == "string" || kind == "integer" || kind == "number" || kind == "boolean" || kind == "null") {
      use_primitive(kind);
      return kind;
    }
    // Array and object bodies name this rule themselves, so it must exist even when no primitive
    // inside brings it in.
    use_primitive("space");
    if (kind == "array") {
      auto items = schema.find("items");
      if (items == schema.end()) return fail(fmt::format("array `{}` has no items", name));
      auto item = visit(*items, name + "-item");
      if (!item) return item;
      // The optional group lets an empty array match; further items each need a comma before them.
      return add_rule(name, fmt::format(R"("[" space ({} ("," space {})*)? "]" space)", *item, *item));
    }
    if (kind == "object") return visit_object(schema, name);
    return fail(fmt::format("type `{}` is not supported", kind));
  }

  // Required pairs come first in property order, then the optional ones. With a and c required and
  // b optional between them, the grammar expects a, c and then perhaps b.
  Result<std::string> visit_object(const Json& schema, const std::string& name) {
    std::set<std::string> required;
    if (auto listed = schema.find("required"); listed != schema.end()) {
      if (!listed->is_array()) return fail("`required` must be an array");
      for (const auto& key : *listed) {
        if (!key.is_string()) return fail("`required` must list names");
        required.insert(key.get<std::string>());
      }
    }
    std::vector<std::string> mandatory;
    std::vector<std::string> optional;
    if (auto properties = schema.find("properties"); properties != schema.end()) {
      if (!properties->is_object()) return fail("`properties` must be an object");
      for (const auto& [key, property] : properties->items()) {
        auto value = visit(property, name + "-" + key);
        if (!value) return value;
        std::string pair = add_rule(name + "-" + key + "-kv", fmt::format(R"({} space ":" space {})", key_literal(key), *value));
        (required.contains(key) ? mandatory : optional).push_back(pair);
      }
    }
    for (const auto& key : required) {
      // The contains test must come first, because operator[] on a const object requires the key
      // to exist.
      if (!schema.contains("properties") || !schema["properties"].contains(key)) {
        return fail(fmt::format("required `{}` is not a property", key));
      }
    }
    // Each optional pair carries its own leading comma, so a required pair has to stand before it.
    // An object without any properties is fine and matches only empty braces.
    if (mandatory.empty() && !optional.empty()) return fail(fmt::format("object `{}` needs a required property", name));
    std::string body = R"("{" space)";
    for (std::size_t i = 0; i < mandatory.size(); ++i) body += (i == 0 ? " " : R"( "," space )") + mandatory[i];
    for (const auto& pair : optional) body += fmt::format(R"( ("," space {})?)", pair);
    body += R"( "}" space)";
    return add_rule(name, body);
  }

  std::map<std::string, std::string> rules_;
};

}  // namespace

Result<std::string> json_schema_to_gbnf(std::string_view schema) {
  Json parsed = Json::parse(schema, nullptr, false);
  if (parsed.is_discarded()) return fail("the schema is not valid JSON");
  return Converter().convert(parsed);
}

}  // namespace quorvane::enrich
