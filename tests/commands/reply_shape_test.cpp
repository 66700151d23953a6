/*
 * Checks the small notation in which commands declare their replies and events their payloads. A
 * text goes through read_shape first; the resulting Shape is then either compared with a JSON
 * value by shape_mismatch, which returns nothing on a match and otherwise a message, or turned
 * into a TypeScript type by ts_type. commands::reply_mismatch starts from a command name instead.
 * The declared tables are read as well, so a new row that does not parse fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "ipc/command_index.hpp"
#include "ipc/event_catalogue.hpp"
#include "ipc/shape.hpp"

using namespace quorvane;
using Json = nlohmann::ordered_json;

namespace {

// A text that does not read is reported, and an empty Shape is returned so that the table loops
// can go on to their next case.
ipc::Shape shape_of(std::string_view text) {
  auto shape = ipc::read_shape(text);
  EXPECT_TRUE(shape.has_value()) << text << ": " << (shape ? "" : shape.error());
  return shape ? *shape : ipc::Shape{};
}

}  // namespace

// Every declared reply and payload reads, so the page's types and the dispatcher's check both
// have one; the writer of the page's file refuses a row that does not.
TEST(ReplyShape, EveryDeclarationReads) {
  for (const auto& info : ipc::command_index()) {
    EXPECT_TRUE(ipc::read_shape(info.reply).has_value()) << info.name << ": " << info.reply;
    // Looks the shape up by command name as well, since a declaration that reads is no use if the
    // lookup misses it.
    EXPECT_NE(ipc::reply_shape(info.name), nullptr) << info.name;
  }
  for (std::string_view name : ipc::shell_commands()) EXPECT_NE(ipc::reply_shape(name), nullptr) << name;
  for (const auto& named : ipc::named_shapes()) {
    EXPECT_TRUE(ipc::read_shape(named.shape).has_value()) << named.name << ": " << named.shape;
  }
  for (const auto& event : ipc::event_catalogue()) {
    EXPECT_TRUE(ipc::read_shape(event.payload).has_value()) << event.name << ": " << event.payload;
  }
  // An unknown name yields a null pointer, so callers have to check before using the result.
  EXPECT_EQ(ipc::reply_shape("no_such_command"), nullptr);
}

TEST(ReplyShape, TextsThatDoNotReadAreRefused) {
  // Apart from texts cut short, "texts" shows that a type word has to match whole, "Unknown" that
  // a name has to be declared, and the last one that nothing may follow a complete shape.
  for (const char* text : {"", "{a: text", "{a text}", "list text", "texts", "Unknown", "{a: text,}", "[text",
                           "text |", "(text", "\"open", "{a: text} extra"}) {
    EXPECT_FALSE(ipc::read_shape(text).has_value()) << text;
  }
}

// The value a command may answer, key by key: a key missing, a key not declared, a value of the
// wrong type, and the other departures are each refused, with the place named.
TEST(ReplyShape, ValuesThatDifferFromTheShapeAreRefused) {
  struct Case {
    const char* shape;
    const char* value;
    const char* refusal;  // nullptr: the value matches
  };
  // A key marked with ? may be absent but not null; null needs its own alternative, as in integer
  // | null. A whole number satisfies number, while 2.5 does not satisfy integer. When no
  // alternative fits, the message gives the refusal of each one.
  const Case cases[] = {
      {"{id: text, count: integer}", R"({"id": "a", "count": 2})", nullptr},
      {"{id: text, count: integer}", R"({"id": "a"})", "the value: the key \"count\" is missing"},
      {"{id: text, count: integer}", R"({"id": "a", "count": 2, "extra": 1})",
       "the value: the key \"extra\" is not declared"},
      {"{id: text, count: integer}", R"({"id": "a", "count": "2"})", "the value.count: expected integer, got \"2\""},
      {"{id: text, count: integer}", R"({"id": "a", "count": 2.5})", "the value.count: expected integer, got 2.5"},
      {"{id: text, count: integer}", "null", "the value: expected {...}, got null"},
      {"{id: text, gone?: text}", R"({"id": "a"})", nullptr},
      {"{id: text, gone?: text}", R"({"id": "a", "gone": null})", "the value.gone: expected text, got null"},
      {"{at: integer | null}", R"({"at": null})", nullptr},
      {"{at: integer | null}", R"({"at": true})",
       "the value.at: expected integer, got true; or the value.at: expected null, got true"},
      {"number", "2", nullptr},
      {"number", "2.5", nullptr},
      {"boolean", "0", "the value: expected boolean, got 0"},
      {"null", "{}", "the value: expected null, got {}"},
      {"false", "false", nullptr},
      {"false", "true", "the value: expected false, got true"},
      {"\"queued\"", "\"queued\"", nullptr},
      {"\"queued\"", "\"running\"", "the value: expected \"queued\", got \"running\""},
      {"list of {id: text}", R"([{"id": "a"}, {"id": 1}])", "[1].id: expected text, got 1"},
      {"list of (number | null)", "[1, null, 2.5]", nullptr},
      {"map of text", R"({"en": "base", "de": 3})", "the value.de: expected text, got 3"},
      {"list of [text, integer]", R"([["a", 1]])", nullptr},
      {"list of [text, integer]", R"([["a", 1, 2]])", "[0]: expected [2 items], got [\"a\",1,2]"},
      {"object", R"({"anything": [1]})", nullptr},
      {"object", "[]", "the value: expected object, got []"},
      {"any", R"([1, "two", null])", nullptr},
      {"Tag | null", "null", nullptr},
      {"Tag", R"({"id": "t", "name": "n", "color": "c", "videoCount": 1, "createdAt": "x"})",
       "the value: the key \"updatedAt\" is missing"},
  };
  for (const auto& c : cases) {
    auto wrong = ipc::shape_mismatch(shape_of(c.shape), Json::parse(c.value));
    if (c.refusal == nullptr) {
      EXPECT_FALSE(wrong.has_value()) << c.shape << " / " << c.value << ": " << wrong.value_or("");
    } else {
      ASSERT_TRUE(wrong.has_value()) << c.shape << " / " << c.value;
      // Searches for the refusal inside the message, so wording around it does not matter. List
      // positions count from zero: [1].id is the second element's id.
      EXPECT_NE(wrong->find(c.refusal), std::string::npos) << *wrong;
    }
  }
}

TEST(ReplyShape, TheTypeScriptFormFollowsTheShape) {
  struct Case {
    const char* shape;
    const char* ts;
  };
  // integer and number both become number, so the page's types cannot tell them apart. {} allows
  // no keys and becomes a record of never, whereas object allows any and becomes a record of
  // unknown. A named shape is written as its name, not expanded, and an apostrophe inside a text
  // literal is escaped.
  const Case cases[] = {
      {"{id: text, gone?: integer, at: number | null}", "{ id: string; gone?: number; at: number | null; }"},
      {"list of (text | null)", "Array<string | null>"},
      {"map of boolean", "Record<string, boolean>"},
      {"list of [text, integer]", "Array<[string, number]>"},
      {"{}", "Record<string, never>"},
      {"object", "Record<string, unknown>"},
      {"any", "unknown"},
      {"\"it's\" | true", "'it\\'s' | true"},
      {"MediaItem | null", "MediaItem | null"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::ts_type(shape_of(c.shape)), c.ts) << c.shape;
}

// The commands' own declarations against replies as their bodies write them.
TEST(ReplyShape, DeclaredRepliesTakeTheBodiesForms) {
  const Json item = Json::parse(R"({"id": "m", "sha256": "s", "relPath": "a.mp4", "kind": "video", "mime": "video/mp4",
    "sizeBytes": 3, "durationMs": null, "width": 640, "height": 480, "title": null, "source": "import",
    "thumbPath": null, "sharerName": null, "sharedFromUrl": null, "remotePlayback": false, "mediaMissing": false,
    "speakerNamesJson": null, "tagIds": [], "createdAt": "t", "updatedAt": "t"})");
  // The trashed form is the full item plus deletedAt, and list_trashed has to declare that extra
  // key to accept it.
  Json trashed = item;
  trashed["deletedAt"] = "t";
  // All the item's declared keys are still present, so the added key is the only thing that can be
  // refused.
  Json renamed = item;
  renamed["name"] = "a title under the wrong key";
  EXPECT_FALSE(commands::reply_mismatch("list_media", Json::array({item})));
  EXPECT_FALSE(commands::reply_mismatch("list_trashed", Json::array({trashed})));
  // A null reply is accepted here and for capture_stop, which refuses an empty object further
  // down.
  EXPECT_FALSE(commands::reply_mismatch("get_media", nullptr));
  EXPECT_FALSE(commands::reply_mismatch("capture_stop", nullptr));
  EXPECT_FALSE(commands::reply_mismatch("note_counts", Json::parse(R"([["m", 2]])")));
  EXPECT_FALSE(commands::reply_mismatch("plugin:dialog|open", Json::parse(R"(["/a"])")));

  EXPECT_EQ(commands::reply_mismatch("rename_media", renamed),
            "the reply of rename_media differs from its declared shape: the value: the key \"name\" is not declared");
  EXPECT_TRUE(commands::reply_mismatch("capture_stop", Json::object()));
  // The literal becomes a JSON string, not the number 3, so it is refused.
  EXPECT_TRUE(commands::reply_mismatch("media_count", "3"));
  // A command without a declaration counts as a mismatch, so it cannot pass unchecked.
  EXPECT_EQ(commands::reply_mismatch("no_such_command", nullptr), "the reply of no_such_command has no declared shape");
}
