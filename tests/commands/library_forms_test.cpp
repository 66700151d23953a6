// Library records: every key always written in its order, absent values null, JSON texts kept
// as strings, and the agent endpoint's value forms with the same keys in byte order.
#include <gtest/gtest.h>

#include "commands/json_forms/library_forms.hpp"

using namespace quorvane;
using namespace quorvane::json_forms;

namespace {

// Compares serialised library records with literal strings, which pins key order, nulls and
// escaping at once. bare_item supplies an item with its optional fields unset, and a test that
// needs more fills them in on its own copy. The text forms keep the order in which the keys are
// written, while the value forms come out sorted, so the two are checked separately and then
// against each other.
core::MediaItem bare_item() {
  core::MediaItem item;
  item.id = "0123456789ab";
  item.sha256 = "ff";
  item.rel_path = "Clip.mp4";
  item.kind = "video";
  item.mime = "video/mp4";
  item.size_bytes = -1;
  item.source = "capture";
  item.created_at = "2024-01-01 00:00:00";
  item.updated_at = "2024-01-02 00:00:00";
  return item;
}

TEST(LibraryForms, AnItemWithNothingOptionalWritesEveryKeyWithNulls) {
  // The size of -1 is expected as it stands, neither raised to zero nor turned into null.
  // bare_item leaves remotePlayback and mediaMissing alone, so the false written here is their
  // default.
  const char* expected =
      R"({"id":"0123456789ab","sha256":"ff","relPath":"Clip.mp4","kind":"video","mime":"video/mp4","sizeBytes":-1,)"
      R"("durationMs":null,"width":null,"height":null,"title":null,"source":"capture","thumbPath":null,)"
      R"("sharerName":null,"sharedFromUrl":null,"remotePlayback":false,"mediaMissing":false,"speakerNamesJson":null,)"
      R"("tagIds":[],"createdAt":"2024-01-01 00:00:00","updatedAt":"2024-01-02 00:00:00"})";
  EXPECT_EQ(core::media_item_json(bare_item()).dump(), expected);
  EXPECT_EQ(media_items_json({bare_item(), bare_item()}).dump(), std::string("[") + expected + "," + expected + "]");
  EXPECT_EQ(media_items_json({}).dump(), "[]");
}

TEST(LibraryForms, SpeakerNamesStayTextAndTheValueFormSortsKeys) {
  auto item = bare_item();
  item.speaker_names_json = R"({"0":"Ann \"A\""})";
  item.tag_ids = {"t2", "t1"};
  item.duration_ms = 1500;
  auto text = core::media_item_json(item).dump();
  // The names pass through two layers of escaping: the stored \" around A becomes \\\" once the
  // whole text is written as a JSON string. A bare object here would mean the text had been parsed
  // on the way.
  EXPECT_NE(text.find(R"("speakerNamesJson":"{\"0\":\"Ann \\\"A\\\"\"}")"), std::string::npos) << text;
  // The ids stay in the order given; sorting them would put t1 first.
  EXPECT_NE(text.find(R"("tagIds":["t2","t1"])"), std::string::npos) << text;

  auto value = media_item_value(item);
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  // Byte order decides close calls: sha256 precedes sharedFromUrl because the digit 2 sorts before
  // r.
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "durationMs", "height", "id", "kind", "mediaMissing", "mime",
                                            "relPath", "remotePlayback", "sha256", "sharedFromUrl", "sharerName",
                                            "sizeBytes", "source", "speakerNamesJson", "tagIds", "thumbPath", "title",
                                            "updatedAt", "width"}));
  // Parsing sorts the keys of the text form too, so this compares content only, not order.
  EXPECT_EQ(value, nlohmann::json::parse(text)) << "same keys and values as the text form";
}

TEST(LibraryForms, AnnotationsNotesAndShares) {
  core::Annotation annotation{"a1", "m1", "summary", R"({"text":"hi"})", std::nullopt, "c", "u"};
  EXPECT_EQ(annotations_json({annotation}).dump(),
            R"([{"id":"a1","mediaId":"m1","kind":"summary","contentJson":"{\"text\":\"hi\"}","model":null,)"
            R"("createdAt":"c","updatedAt":"u"}])");
  annotation.model = "qwen";
  EXPECT_NE(annotations_json({annotation}).dump().find(R"("model":"qwen")"), std::string::npos);

  core::RecordingNote note{"n1", "m1", -5, "look\nhere", "extension", "c", "u"};
  // A negative offset is written unchanged. The note holds a real line break, while the raw string
  // here expects its two-character JSON escape.
  EXPECT_EQ(recording_notes_json({note}).dump(),
            R"([{"id":"n1","mediaId":"m1","offsetMs":-5,"text":"look\nhere","source":"extension",)"
            R"("createdAt":"c","updatedAt":"u"}])");
  EXPECT_EQ(recording_note_value(note).dump(),
            R"({"createdAt":"c","id":"n1","mediaId":"m1","offsetMs":-5,"source":"extension","text":"look\nhere",)"
            R"("updatedAt":"u"})");

  struct Case {
    ShareInfo share;
    const char* text;
  };
  const Case cases[] = {
      {{"m1", "uploading", std::nullopt, std::nullopt, std::nullopt},
       R"({"id":"m1","state":"uploading","url":null,"pageUrl":null,"expiresAt":null})"},
      {{"m1", "synced", "https://f", "https://p", "2030-01-01 00:00:00"},
       R"({"id":"m1","state":"synced","url":"https://f","pageUrl":"https://p","expiresAt":"2030-01-01 00:00:00"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_info_json(c.share).dump(), c.text);
}

TEST(LibraryForms, TagsKeepTheirOrder) {
  EXPECT_EQ(tags_json({{"t", "Bug", "#6e9ec4", 3, "c", "u"}}).dump(),
            R"([{"id":"t","name":"Bug","color":"#6e9ec4","videoCount":3,"createdAt":"c","updatedAt":"u"}])");
}

}  // namespace
