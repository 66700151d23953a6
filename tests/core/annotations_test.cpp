#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/annotations.hpp"
#include "core/store_fixture.hpp"
#include "core/transcripts.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

class AnnotationsTest : public StoreTest {
 protected:
  core::Annotation insert(const std::string& media_id, const std::string& kind, const std::string& content,
                          std::optional<std::string> model = std::nullopt) {
    auto inserted = core::insert_annotation(store(), media_id, kind, content, model);
    EXPECT_TRUE(inserted) << inserted.error().text();
    return inserted.value_or(core::Annotation{});
  }
  void name_speakers(const std::string& media_id, const std::string& names_json) {
    core::NewTranscript transcript{media_id, "en", "hello", std::nullopt, "tiny", std::nullopt};
    ASSERT_TRUE(core::save_transcript(store(), transcript));
    ASSERT_TRUE(core::set_speaker_names_json(store(), media_id, names_json));
  }
  std::string stored_content(const std::string& id) {
    return text("SELECT content_json FROM media_annotations WHERE id = '" + id + "'").value_or("");
  }
};

TEST_F(AnnotationsTest, InsertChecksKindAndJson) {
  struct Case {
    std::string kind;
    std::string content;
    std::string error;  // empty: accepted
  } cases[] = {
      {"summary", R"({"text":"hi"})", ""},
      {"note", R"("a bare string")", ""},
      {"chapters", "42", ""},
      {"Summary", "{}", R"(invalid annotation: unknown annotation kind: "Summary")"},
      {"odd\"kind\n", "{}", R"(invalid annotation: unknown annotation kind: "odd\"kind\n")"},
      {"tasks", "{not json", "invalid annotation: content_json is not valid JSON: "},
      {"tasks", "[] []", "invalid annotation: content_json is not valid JSON: trailing characters"},
  };
  for (const auto& c : cases) {
    auto inserted = core::insert_annotation(store(), "m1", c.kind, c.content, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(inserted) << c.kind << ": " << inserted.error().text();
      EXPECT_EQ(inserted->content_json, c.content);
      EXPECT_EQ(inserted->id.size(), 36u);
      EXPECT_FALSE(inserted->model);
    } else {
      ASSERT_FALSE(inserted) << c.kind;
      EXPECT_TRUE(inserted.error().text().starts_with(c.error)) << inserted.error().text();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
}

TEST_F(AnnotationsTest, UpdateAndDeleteOnlyTouchLiveRows) {
  auto note = insert("m1", "note", R"({"text":"a"})");
  auto updated = core::update_annotation_content(store(), note.id, R"({"text":"b"})");
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->content_json, R"({"text":"b"})");
  auto bad = core::update_annotation_content(store(), note.id, "nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid annotation: content_json is not valid JSON: "));

  ASSERT_TRUE(core::delete_annotation(store(), note.id));
  ASSERT_TRUE(core::delete_annotation(store(), note.id));  // again: still fine
  ASSERT_TRUE(core::delete_annotation(store(), "no-such-id"));
  auto gone = core::update_note(store(), note.id, "c");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "not found: annotation " + note.id);
}

TEST_F(AnnotationsTest, NotesStoreTheirTextAsCompactJson) {
  const std::string text = "say \"hi\"\nand \u00e9";
  auto note = core::save_note(store(), "no-such-item", text);
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(note->kind, "note");
  EXPECT_EQ(note->content_json, (json{{"text", text}}.dump()));
  EXPECT_EQ(json::parse(note->content_json).at("text"), text);
  auto reply = core::annotation_json(*note);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "mediaId", "kind", "contentJson", "model", "createdAt", "updatedAt"}));
  EXPECT_TRUE(reply["model"].is_null());
  // update_note accepts an annotation of any kind.
  auto summary = insert("m1", "summary", R"({"text":"ai"})", "llama");
  auto rewritten = core::update_note(store(), summary.id, "mine");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->kind, "summary");
  EXPECT_EQ(rewritten->content_json, R"({"text":"mine"})");
}

TEST_F(AnnotationsTest, SaveSummaryReplacesEveryLiveSummaryAtOnce) {
  insert("m1", "summary", R"({"text":"first"})", "model-a");
  insert("m1", "summary", R"({"text":"second"})", "model-b");
  insert("m1", "chapters", "[]", "model-a");
  auto saved = core::save_summary(store(), "m1", "by hand");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(saved->model);
  auto summaries = core::list_media_annotations(store(), "m1", std::string("summary"));
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ((*summaries)[0].id, saved->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations WHERE kind = 'summary' AND deleted_at IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations WHERE kind = 'chapters' AND deleted_at IS NULL"), 1);

  // A failing insert leaves the old summary live: retiring and inserting are one transaction.
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON media_annotations BEGIN SELECT RAISE(ABORT, 'full'); END;");
  auto failed = core::save_summary(store(), "m1", "lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sqlite: full");
  auto still = core::list_media_annotations(store(), "m1", std::string("summary"));
  ASSERT_TRUE(still);
  ASSERT_EQ(still->size(), 1u);
  EXPECT_EQ((*still)[0].id, saved->id);
}

TEST_F(AnnotationsTest, ListingShowsSpeakerNamesForGenericTaskLabels) {
  name_speakers("m1", R"({"1":"  Dana  ","0":"Sam","4":"   "})");
  auto tasks = insert("m1", "tasks",
                      R"([{"id":"t1","text":"a","assigner":"Speaker 1","assignee":"Speaker 2"},)"
                      R"({"id":"t2","assignee":"Speaker 02"},{"id":"t3","assignee":"Speaker 2b"},)"
                      R"({"id":"t4","assignee":"Speaker "},{"id":"t5","assignee":"speaker 2"},)"
                      R"({"id":"t6","assignee":"Speaker 5"},{"id":"t7","assignee":"Speaker 99999999999999999999"},)"
                      R"("not an object"])");
  auto listed = core::list_media_annotations(store(), "m1", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  json content = json::parse((*listed)[0].content_json);
  EXPECT_EQ(content[0]["assigner"], "Sam");
  EXPECT_EQ(content[0]["assignee"], "Dana");
  EXPECT_EQ(content[1]["assignee"], "Dana");
  EXPECT_EQ(content[2]["assignee"], "Speaker 2b");
  EXPECT_EQ(content[3]["assignee"], "Speaker ");
  EXPECT_EQ(content[4]["assignee"], "speaker 2");
  EXPECT_EQ(content[5]["assignee"], "Speaker 5");  // blank name: label kept
  EXPECT_EQ(content[6]["assignee"], "Speaker 99999999999999999999");
  // The stored row keeps its labels.
  EXPECT_EQ(json::parse(stored_content(tasks.id))[0]["assignee"], "Speaker 2");
}

TEST_F(AnnotationsTest, ListAnnotationsBackfillsIdsWithoutStoringNames) {
  name_speakers("m1", R"({"1":"Dana"})");
  auto tasks = insert("m1", "tasks", R"([{"id":"keep1234","assignee":"Speaker 2"},{"id":"","assignee":"Speaker 2"},{"text":"x"}])");
  auto chapters = insert("m1", "chapters", R"([{"start_ms":0,"title":"Intro","id":7}])");
  auto summary = insert("m1", "summary", R"({"text":"s"})");
  auto listed = core::list_annotations(store(), "m1", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);

  for (const auto& row : *listed) {
    if (row.id == summary.id) {
      EXPECT_EQ(row.content_json, R"({"text":"s"})");
      continue;
    }
    json shown = json::parse(row.content_json);
    json stored = json::parse(stored_content(row.id));
    for (std::size_t i = 0; i < shown.size(); ++i) {
      ASSERT_TRUE(shown[i]["id"].is_string());
      EXPECT_EQ(shown[i]["id"].get<std::string>().size(), 8u);
      EXPECT_EQ(shown[i]["id"], stored[i]["id"]) << "the reply and the store agree on the ids";
    }
    if (row.id == tasks.id) {
      EXPECT_EQ(shown[0]["id"], "keep1234");
      EXPECT_NE(shown[1]["id"], shown[2]["id"]);
      EXPECT_EQ(shown[1]["assignee"], "Dana");
      EXPECT_EQ(stored[1]["assignee"], "Speaker 2") << "names are shown, never stored";
      // Rewritten objects list their keys sorted: the new id before the text.
      const std::string written = R"({"id":")" + shown[2]["id"].get<std::string>() + R"(","text":"x"})";
      EXPECT_NE(stored_content(row.id).find(written), std::string::npos) << stored_content(row.id);
      EXPECT_NE(row.content_json.find(written), std::string::npos) << row.content_json;
    }
    if (row.id == chapters.id) {
      EXPECT_EQ(stored[0]["title"], "Intro");
    }
  }
  // Once every element has an id nothing is written again.
  auto before = text("SELECT updated_at || content_json FROM media_annotations WHERE id = '" + tasks.id + "'");
  ASSERT_TRUE(core::list_annotations(store(), "m1", std::string("tasks")));
  EXPECT_EQ(text("SELECT updated_at || content_json FROM media_annotations WHERE id = '" + tasks.id + "'"), before);
}

}  // namespace
}  // namespace quorvane::testing
