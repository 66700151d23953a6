/*
 * Pins down the strict JSON reader and writer, down to the exact error texts. parse_strict turns
 * text into a JSON value, read_strict turns it into a record, write_record goes back, and
 * Decoder::ts() prints the matching TypeScript type. The types declared here bring their own
 * record_reader or enum_table overload, picked by std::type_identity, and that one declaration
 * drives reading, writing and the printed type. Changing the order or the defaults of its fields
 * therefore shows in all of them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/strict_json.hpp"

namespace {

enum class Kind { Audio, Video, Screen };
// Found by argument-dependent lookup through Kind, so it must stay in Kind's namespace. The order
// of the entries is the order in which the error text and the TypeScript type list the choices.
inline const auto& enum_table(std::type_identity<Kind>) {
  static const quorvane::EnumTable<Kind> table{{"audio", Kind::Audio}, {"video", Kind::Video}, {"screen", Kind::Screen}};
  return table;
}

struct Inner {
  std::uint32_t count = 0;
  std::string label;
};
// `count` has no default and must be present, while a missing `label` becomes "none". In the array
// form they are read in this order, so [2, "two"] gives count 2 and label "two".
inline const auto& record_reader(std::type_identity<Inner>) {
  static const auto reader =
      quorvane::RecordReader<Inner>("Inner").field("count", &Inner::count).field("label", &Inner::label, "none");
  return reader;
}

// The initial values here are not the reader's defaults: a new Sample has offset 0 and ratio 0,
// while a document that leaves them out gives 7 and 0.5.
struct Sample {
  std::uint32_t count = 0;
  std::string name;
  std::optional<std::string> note;
  std::int64_t offset = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::uint64_t size = 0;
  Kind kind = Kind::Audio;
  std::optional<Inner> inner;
  std::int32_t small = 0;
  std::vector<Inner> items;
  nlohmann::json extra;
};
// The order of the calls sets both the order of written keys and the positions in the array form.
// A key may differ from its member, as `smallValue` does from `small`. Adding a field changes the
// "13 elements" in the expected errors.
inline const auto& record_reader(std::type_identity<Sample>) {
  static const auto reader = quorvane::RecordReader<Sample>("Sample")
                                 .field("count", &Sample::count)
                                 .field("name", &Sample::name)
                                 .field("note", &Sample::note)
                                 .field("offset", &Sample::offset, 7)
                                 .field("flag", &Sample::flag, false)
                                 .field("ratio", &Sample::ratio, 0.5)
                                 .field("tags", &Sample::tags, {})
                                 .field("size", &Sample::size, 0)
                                 .field("kind", &Sample::kind, Kind::Audio)
                                 .field("inner", &Sample::inner)
                                 .field("smallValue", &Sample::small, 0)
                                 .field("items", &Sample::items, {})
                                 .field("extra", &Sample::extra, nullptr);
  return reader;
}

// `error` is the whole text in most tables, but only its ending in the syntax table.
struct Case {
  const char* input;
  const char* error;
};

TEST(StrictJson, ParseRefusesRepeatsTrailingTextAndBadSyntax) {
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"12x", "trailing characters at line 1 column 3"},
      {R"("a"  "b")", "trailing characters at line 1 column 6"},
      {"true,", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto parsed = quorvane::parse_strict(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }

  // Only the position is compared here, not the wording before it. Input that stops too early is
  // reported one past its end: `[1,` has three characters and fails at column 4.
  const Case syntax[] = {
      {R"({"a":})", "at line 1 column 6"},
      {"{\n  \"a\": 1,\n  \"b\" 2}", "at line 3 column 7"},
      {"", "at line 1 column 1"},
      {"[1,", "at line 1 column 4"},
  };
  for (const auto& c : syntax) {
    auto parsed = quorvane::parse_strict(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_TRUE(parsed.error().ends_with(c.error)) << c.input << " -> " << parsed.error();
    // nlohmann's own messages begin with an exception id in brackets, which must not reach the
    // caller.
    EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
  }
}

TEST(StrictJson, ParseKeepsValidDocuments) {
  // The key `a` inside the object of `a` is no repeat, and spaces, tabs and line ends around the
  // document are not trailing text.
  auto parsed = quorvane::parse_strict(" {\"a\":{\"a\":[1,-2,3.5,\"x\",null,true]},\"b\":{}}\r\n\t ");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a":{"a":[1,-2,3.5,"x",null,true]},"b":{}})"));
  auto number = quorvane::parse_strict(" 42 ");
  ASSERT_TRUE(number) << number.error();
  EXPECT_EQ(*number, 42);
}

TEST(StrictJson, RecordErrorsHaveExactTexts) {
  // A wrong JSON type gives "invalid type"; an integer outside the field's range gives "invalid
  // value", as 4294967296 does, one past the largest u32. A float is refused for an integer field
  // even when whole, like 2.0. In the array form the first element goes to `count`, which is why
  // the string in a list is measured against u32.
  const Case cases[] = {
      {R"({"count":"abc","name":"x"})", R"(invalid type: string "abc", expected u32)"},
      {R"({"count":1,"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"count":1,"name":null})", "invalid type: null, expected a string"},
      {R"({"count":1,"name":"x","ratio":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"count":1,"name":"x","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"count":1,"name":"x","size":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"count":1,"name":"x","tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"count":1,"name":[]})", "invalid type: sequence, expected a string"},
      {R"({"count":1,"name":"x","flag":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"count":1,"name":"x","tags":["a",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"count":1,"name":"x","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"count":4294967296,"name":"x"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"count":1,"name":"x","smallValue":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"count":1,"name":"x","offset":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"name":"x"})", "missing field `count`"},
      {R"({"count":1,"name":"x","inner":{"label":"y"}})", "missing field `count`"},
      {R"({"count":1,"count":2,"name":"x"})", "duplicate field `count`"},
      {R"({"count":1,"name":"x","inner":{"count":1,"count":2}})", "duplicate field `count`"},
      {R"({"count":1,"name":"x","items":[{"count":1},{"label":"a","label":"b","count":2}]})", "duplicate field `label`"},
      {R"({"count":1,"name":"x","kind":"film"})", "unknown variant `film`, expected one of `audio`, `video`, `screen`"},
      {R"({"count":1,"name":"x","kind":3})", "invalid type: integer `3`, expected a string"},
      {R"({"count":1,"name":"x","inner":"y"})", R"(invalid type: string "y", expected struct Inner)"},
      {R"("abc")", R"(invalid type: string "abc", expected struct Sample)"},
      {R"(["x\"y\n"])", R"(invalid type: string "x\"y\n", expected u32)"},
      {"[1]", "invalid length 1, expected struct Sample with 13 elements"},
      {R"([1,"x",null,7,false,0.5,[],0,"audio",null,0,[],null,"extra"])",
       "invalid length 14, expected fewer elements in array"},
      {R"({"count":1,"name":"x"} x)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto read = quorvane::read_strict<Sample>(c.input);
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error(), c.error) << c.input;
  }
}

TEST(StrictJson, ReadsRecordsFromObjects) {
  // `unlisted` stands twice and is still accepted, because no field declares it; a declared key
  // given twice is an error, and parse_strict refuses either. The value of `size` is the largest
  // 64-bit number and would lose its last digits on a way through double.
  auto read = quorvane::read_strict<Sample>(R"({
    "count": 3, "name": "clip", "note": "hi", "offset": -5, "flag": true, "ratio": 2,
    "tags": ["a", "b"], "size": 18446744073709551615, "kind": "screen",
    "inner": {"count": 9}, "items": [{"count": 1, "label": "one"}], "extra": {"any": [1, "x"]},
    "unlisted": 1, "unlisted": {"also": "ignored"}
  })");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->count, 3u);
  EXPECT_EQ(read->name, "clip");
  EXPECT_EQ(read->note, "hi");
  EXPECT_EQ(read->offset, -5);
  EXPECT_TRUE(read->flag);
  EXPECT_EQ(read->ratio, 2.0);  // an integer is accepted as a float
  EXPECT_EQ(read->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read->size, UINT64_MAX);
  EXPECT_EQ(read->kind, Kind::Screen);
  ASSERT_TRUE(read->inner);
  EXPECT_EQ(read->inner->count, 9u);
  // The nested object leaves `label` out, so the default comes from Inner's own reader.
  EXPECT_EQ(read->inner->label, "none");
  ASSERT_EQ(read->items.size(), 1u);
  EXPECT_EQ(read->items[0].label, "one");
  EXPECT_EQ(read->extra, nlohmann::json::parse(R"({"any": [1, "x"]})"));
}

TEST(StrictJson, MissingAndNullFieldsTakeNothingOrTheirDefault) {
  // An optional field reads the same whether its key is absent or null; the fields with a default
  // are absent from both inputs.
  for (const char* input : {R"({"count":1,"name":"x"})", R"({"count":1,"name":"x","note":null,"inner":null})"}) {
    auto read = quorvane::read_strict<Sample>(input);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->note) << input;
    EXPECT_FALSE(read->inner) << input;
    EXPECT_EQ(read->offset, 7);
    EXPECT_EQ(read->ratio, 0.5);
    EXPECT_EQ(read->kind, Kind::Audio);
    EXPECT_TRUE(read->extra.is_null());
  }
}

TEST(StrictJson, WritesEveryDeclaredKeyInOrderAndReadsItBack) {
  // Built without the reader, so untouched members keep their initial values, and offset is
  // written as 0 and not as 7.
  Sample sample;
  sample.count = 3;
  sample.name = "clip";
  sample.kind = Kind::Screen;
  sample.tags = {"a"};
  sample.items = {Inner{1, "one"}};
  sample.extra = nlohmann::json{{"any", 1}};
  const auto written = quorvane::write_record(sample);
  // Empty optionals are written as null, not left out, and ratio as 0.0, so it stays a float. The
  // text is compared because key order matters: nlohmann's default object sorts its keys and would
  // put `extra` right after `count`.
  EXPECT_EQ(written.dump(),
            R"({"count":3,"name":"clip","note":null,"offset":0,"flag":false,"ratio":0.0,"tags":["a"],"size":0,)"
            R"("kind":"screen","inner":null,"smallValue":0,"items":[{"count":1,"label":"one"}],"extra":{"any":1}})");
  auto back = quorvane::read_strict<Sample>(written.dump());
  ASSERT_TRUE(back) << back.error();
  // Sample has no equality operator, so the two records are compared through their written form.
  EXPECT_EQ(quorvane::write_record(*back), written);
}

TEST(StrictJson, ReadsRecordsFromArraysInDeclaredOrder) {
  // Optional fields must be present in the array form; defaulted ones may be left off the end.
  auto read = quorvane::read_strict<Sample>(R"([4, "arr", null, -1, true, 1.25, ["t"], 8, "video", [2, "two"]])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->count, 4u);
  EXPECT_EQ(read->name, "arr");
  EXPECT_FALSE(read->note);
  EXPECT_EQ(read->offset, -1);
  EXPECT_EQ(read->ratio, 1.25);
  EXPECT_EQ(read->kind, Kind::Video);
  ASSERT_TRUE(read->inner);
  EXPECT_EQ(read->inner->label, "two");
  EXPECT_EQ(read->small, 0);

  auto short_inner = quorvane::read_strict<Inner>("[5]");
  ASSERT_TRUE(short_inner) << short_inner.error();
  EXPECT_EQ(short_inner->label, "none");
  // The elements run out at `note`, which is optional but has no default; the error gives the
  // number of elements found.
  auto too_short = quorvane::read_strict<Sample>(R"([1, "x"])");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "invalid length 2, expected struct Sample with 13 elements");
}

TEST(StrictJson, ReadsTopLevelListsAndParsedValues) {
  // A list at the top level needs no reader of its own: each element goes through Inner's,
  // defaults included.
  auto list = quorvane::read_strict<std::vector<Inner>>(R"([{"count":1},{"count":2,"label":"b"}])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].label, "b");

  // Starts from JSON already parsed, where an object can no longer hold a key twice, so types and
  // ranges are what is left to check. -3 is an integer, hence a wrong value and not a wrong type.
  auto value = quorvane::read_value<Inner>(nlohmann::json{{"count", -3}});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "invalid value: integer `-3`, expected u32");
}

TEST(StrictJson, UnknownVariantListsTheChoices) {
  using quorvane::strict_json::unknown_variant;
  // The wording depends on the number of choices: one stands alone, two are joined by "or", and
  // three become a list after "one of".
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace

namespace quorvane {
namespace {

struct Choice {
  std::optional<std::string> mode;
  std::string how;
};
// The apostrophe in the second text has to come out escaped in the TypeScript form, where these
// texts stand in single quotes.
constexpr std::array<std::string_view, 3> kModes{"one", "two's", "three"};
const auto& record_reader(std::type_identity<Choice>) {
  // one_of() narrows the field declared just before it, so it has to follow `mode` directly; `how`
  // stays a free string.
  static const auto reader = RecordReader<Choice>("Choice").field("mode", &Choice::mode).one_of(kModes).field("how", &Choice::how);
  return reader;
}

// The page's type of a record is read off the reader itself: each key it reads, optional where
// the reader lets it be left out, of the type the reader takes.
TEST(StrictJson, TheTypeScriptFormFollowsTheReader) {
  // A field with a default gets `?` alone, and an optional one gets `?` and `| null`, since only
  // the latter is known to accept null. Integers of each width and floats all become number, and
  // raw JSON becomes unknown.
  EXPECT_EQ(strict_json::Decoder<Inner>::ts(), "{ 'count': number; 'label'?: string; }");
  EXPECT_EQ(strict_json::Decoder<Sample>::ts(),
            "{ 'count': number; 'name': string; 'note'?: string | null; 'offset'?: number; 'flag'?: boolean; "
            "'ratio'?: number; 'tags'?: Array<string>; 'size'?: number; 'kind'?: 'audio' | 'video' | 'screen'; "
            "'inner'?: { 'count': number; 'label'?: string; } | null; 'smallValue'?: number; "
            "'items'?: Array<{ 'count': number; 'label'?: string; }>; 'extra'?: unknown; }");
  // Texts the body allows, quoted safely; an optional one may still be null.
  EXPECT_EQ(strict_json::Decoder<Choice>::ts(), "{ 'mode'?: 'one' | 'two\\'s' | 'three' | null; 'how': string; }");
  using KindMap = std::map<std::string, Kind>;
  // The keys of a map are free text, while its values are still held to the names in Kind's table.
  EXPECT_EQ(strict_json::Decoder<KindMap>::ts(), "Record<string, 'audio' | 'video' | 'screen'>");
}

}  // namespace
}  // namespace quorvane
