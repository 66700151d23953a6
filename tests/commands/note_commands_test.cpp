// The note commands through the dispatcher against a real store: item notes and summaries
// (annotations) and notes taken during a recording, with their records, orders, error texts,
// idempotent deletes and "library:changed" reasons.
#include <gtest/gtest.h>

#include <string>

#include "command_fixture.hpp"
#include "commands/note_commands.hpp"
#include "core/annotations.hpp"
#include "core/recording_notes.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// Runs the note commands by name with JSON arguments and checks the reply, the rows and the
// announced reasons together. SetUp registers the commands on the fixture's dispatcher before each
// test. Calls that must succeed go through reply_of, which parses the answer and leaves its raw
// text in last_reply_ for keys_written, so another reply_of in between changes what is inspected.
// Calls expected to fail, or compared as raw text, use invoke directly. Recording notes are
// inserted through core by add_recording_note, which announces nothing, so they don't count in
// library_changes.
class NoteCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check
    // registration would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    commands::register_note_commands(dispatcher_);
  }

  // A failed command is recorded without stopping the test, and the caller gets a null value.
  // Reading a key from that null with at() then throws, which ends the test as a failure as well.
  nlohmann::json reply_of(const std::string& command, const nlohmann::json& args) {
    Answer answer = invoke(command, args.dump());
    EXPECT_TRUE(answer.ok) << command << " " << answer;
    last_reply_ = answer.json;
    return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json();
  }

  // A note of a live item (made here when the test has none).
  std::string add_recording_note(const std::string& media_id, std::int64_t offset_ms, const std::string& text) {
    // OR IGNORE lets one test add several notes to the same item. The hash is built from the id,
    // for example sha-m for m, so different items get different hashes.
    exec("INSERT OR IGNORE INTO media_items (id, sha256, rel_path, kind, mime, created_at, updated_at) VALUES ('" +
         media_id + "', 'sha-" + media_id + "', '" + media_id + ".mp4', 'video', 'video/mp4', datetime('now'), "
         "datetime('now'))");
    auto note = core::insert_recording_note(store(), media_id, offset_ms, text, "app");
    EXPECT_TRUE(note) << note.error().text();
    // An empty id stands for a failed insert; the failure itself is already recorded by the line
    // above.
    return note ? note->id : "";
  }

  // The keys of the last reply's record (or of its first element), in the order written.
  std::vector<std::string> keys_written() const {
    // Parsed as ordered_json because the plain json type sorts its keys and would hide the order
    // written. An empty list makes at(0) throw, so call this only after a reply with at least one
    // record.
    auto value = nlohmann::ordered_json::parse(last_reply_);
    const auto& record = value.is_array() ? value.at(0) : value;
    std::vector<std::string> keys;
    for (const auto& [key, entry] : record.items()) keys.push_back(key);
    return keys;
  }

  // Raw text of the latest reply_of answer, kept even when the command failed. A direct invoke
  // does not touch it.
  std::string last_reply_;

  static std::vector<std::string> field(const nlohmann::json& list, const std::string& key) {
    std::vector<std::string> out;
    // Strings are returned bare and other values as their JSON text, so a number 500 becomes
    // "500". An entry without the key throws.
    for (const auto& entry : list) out.push_back(entry.at(key).is_string() ? entry.at(key).get<std::string>() : entry.at(key).dump());
    return out;
  }
};

TEST_F(NoteCommandsTest, SaveNoteStoresTheTextAsOneKeyContentAndAnswersTheAnnotation) {
  // The quotes and the line break have to survive being wrapped in a JSON object that is itself
  // carried as a string inside the JSON reply.
  const std::string said = "She said \"ship it\"\nthen left";
  auto note = reply_of("save_note", {{"mediaId", "no-such-item"}, {"text", said}});
  // Seven keys in order; the content stays a string; a user's note has no model.
  EXPECT_EQ(keys_written(), (std::vector<std::string>{"id", "mediaId", "kind", "contentJson", "model", "createdAt", "updatedAt"}));
  EXPECT_EQ(note.at("mediaId"), "no-such-item") << "the item is not looked up";
  EXPECT_EQ(note.at("kind"), "note");
  EXPECT_EQ(note.at("model"), nullptr);
  // The content is parsed a second time here because the reply holds it as a string, not as a
  // nested object.
  EXPECT_EQ(nlohmann::json::parse(note.at("contentJson").get<std::string>()), (nlohmann::json{{"text", said}}));
  // The reply has to carry the stored column exactly, not a re-serialised equivalent.
  EXPECT_EQ(text("SELECT content_json FROM media_annotations WHERE id = '" + note.at("id").get<std::string>() + "'"),
            note.at("contentJson"));
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"note"}));
}

TEST_F(NoteCommandsTest, ListNotesAnswersLiveNotesOfTheItemNewestFirst) {
  EXPECT_EQ(invoke("list_notes", R"({"mediaId":"m"})"), ok("[]"));
  std::string first = reply_of("save_note", {{"mediaId", "m"}, {"text", "first"}}).at("id");
  std::string second = reply_of("save_note", {{"mediaId", "m"}, {"text", "second"}}).at("id");
  // This row and the next two each miss the listing for a different reason: one is deleted, one
  // belongs to another item, and one is a summary.
  std::string gone = reply_of("save_note", {{"mediaId", "m"}, {"text", "gone"}}).at("id");
  reply_of("save_note", {{"mediaId", "other"}, {"text", "elsewhere"}});
  reply_of("save_summary", {{"mediaId", "m"}, {"text", "not a note"}});
  reply_of("delete_note", {{"id", gone}});
  // Saves this close together can share a second, which would leave their order to the ids. Times
  // five seconds apart make the second note the newer one for certain.
  exec("UPDATE media_annotations SET created_at = '2024-01-01 10:00:00' WHERE id = '" + first + "'");
  exec("UPDATE media_annotations SET created_at = '2024-01-01 10:00:05' WHERE id = '" + second + "'");

  auto notes = reply_of("list_notes", {{"mediaId", "m"}});
  EXPECT_EQ(field(notes, "id"), (std::vector<std::string>{second, first}));

  // Within one second the greater id comes first.
  exec("UPDATE media_annotations SET created_at = '2024-01-01 10:00:00' WHERE id = '" + second + "'");
  auto same_second = reply_of("list_notes", {{"mediaId", "m"}});
  // The ids are generated, so which of the two is greater is not known beforehand; max and min
  // work out the expected order at run time.
  EXPECT_EQ(field(same_second, "id"), (std::vector<std::string>{std::max(first, second), std::min(first, second)}));
}

TEST_F(NoteCommandsTest, UpdateNoteRewritesAnyLiveAnnotationAndRefusesAnUnknownOne) {
  std::string note = reply_of("save_note", {{"mediaId", "m"}, {"text", "draft"}}).at("id");
  auto updated = reply_of("update_note", {{"id", note}, {"text", "final"}});
  EXPECT_EQ(updated.at("id"), note);
  EXPECT_EQ(updated.at("contentJson"), R"({"text":"final"})");

  // A summary is rewritten the same way; its kind stays.
  std::string summary = reply_of("save_summary", {{"mediaId", "m"}, {"text", "s"}}).at("id");
  auto rewritten = reply_of("update_note", {{"id", summary}, {"text", "t"}});
  EXPECT_EQ(rewritten.at("kind"), "summary");
  EXPECT_EQ(rewritten.at("contentJson"), R"({"text":"t"})");
  // One reason per call, in call order. The last one is "note" although the row was a summary:
  // update_note announces by command, not by the kind of the row it rewrites.
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"note", "note", "summary", "note"}));

  reply_of("delete_note", {{"id", note}});
  // Counted after the delete, which announces too, so that only the two refused updates below are
  // measured.
  auto changes = library_changes().size();
  EXPECT_EQ(invoke("update_note", R"({"id":"nope","text":"x"})"), error("not found: annotation nope"));
  EXPECT_EQ(invoke("update_note", nlohmann::json{{"id", note}, {"text", "x"}}.dump()),
            error("not found: annotation " + note))
      << "a deleted note cannot be updated";
  EXPECT_EQ(library_changes().size(), changes) << "a failure announces nothing";
}

TEST_F(NoteCommandsTest, DeletesSucceedAndAnnounceWhetherOrNotARowMatched) {
  std::string note = reply_of("save_note", {{"mediaId", "m"}, {"text", "n"}}).at("id");
  std::string rec = add_recording_note("m", 1000, "r");
  // Each command runs three times: on a live row, on the same row once deleted, and on an id that
  // never existed. The answer is null each time, so a caller cannot tell from the reply whether
  // anything was removed.
  for (const char* command : {"delete_note", "delete_recording_note"}) {
    const std::string id = std::string(command) == "delete_note" ? note : rec;
    EXPECT_EQ(invoke(command, nlohmann::json{{"id", id}}.dump()), ok("null")) << command;
    EXPECT_EQ(invoke(command, nlohmann::json{{"id", id}}.dump()), ok("null")) << command << " again";
    EXPECT_EQ(invoke(command, R"({"id":"never-existed"})"), ok("null")) << command;
  }
  // One save plus two commands with three calls each makes seven. The recording note inserted
  // through core adds none, and both delete commands use the same reason.
  EXPECT_EQ(library_changes(), std::vector<std::string>(7, "note"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations WHERE deleted_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_notes WHERE deleted_at IS NULL"), 0);
}

TEST_F(NoteCommandsTest, SaveSummaryLeavesExactlyOneLiveSummaryWrittenByTheUser) {
  // Only the first of these rows may be replaced. The chapters row shares the item but not the
  // kind, and the last row shares the kind but not the item, so a delete matching on just one of
  // the two would show up in the counts below.
  ASSERT_TRUE(core::insert_annotation(store(), "m", "summary", R"({"text":"ai"})", std::string("llama-3")));
  ASSERT_TRUE(core::insert_annotation(store(), "m", "chapters", R"({"chapters":[]})", std::string("llama-3")));
  ASSERT_TRUE(core::insert_annotation(store(), "other", "summary", R"({"text":"keep"})", std::nullopt));

  auto summary = reply_of("save_summary", {{"mediaId", "m"}, {"text", "mine"}});
  EXPECT_EQ(summary.at("kind"), "summary");
  // The summary being replaced named a model; the user's own must not inherit it.
  EXPECT_EQ(summary.at("model"), nullptr);
  EXPECT_EQ(summary.at("contentJson"), R"({"text":"mine"})");
  reply_of("save_summary", {{"mediaId", "m"}, {"text", "mine, again"}});

  // The second save also replaces the user's own earlier summary, not only the generated one, so
  // the live count stays at one however often the command runs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations WHERE media_id = 'm' AND kind = 'summary' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(text("SELECT content_json FROM media_annotations WHERE media_id = 'm' AND kind = 'summary' AND deleted_at IS NULL"),
            R"({"text":"mine, again"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations WHERE kind = 'chapters' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations WHERE media_id = 'other' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"summary", "summary"}));
}

TEST_F(NoteCommandsTest, RecordingNotesAreListedByOffsetAndEditedWithinTheCap) {
  // Inserted before the earlier note, so a listing in order of creation would fail the check
  // below.
  std::string late = add_recording_note("m", 9000, "late");
  std::string early = add_recording_note("m", 500, "early");
  add_recording_note("other", 0, "elsewhere");

  auto notes = reply_of("get_notes", {{"mediaId", "m"}});
  EXPECT_EQ(field(notes, "id"), (std::vector<std::string>{early, late}));
  // Reads the get_notes reply, so it has to run before any further reply_of.
  EXPECT_EQ(keys_written(), (std::vector<std::string>{"id", "mediaId", "offsetMs", "text", "source", "createdAt", "updatedAt"}));
  EXPECT_EQ(notes[0].at("offsetMs"), 500);

  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  // The order of these cases matters. They all edit the same note, and the refused ones check that
  // it still holds the text left by the last accepted case, so an accepted case with other text
  // placed after it would break that check. The cap is inclusive: 4096 bytes pass and 4097 do not.
  const std::vector<Case> cases = {
      {std::string(4096, 'a'), true, ""},
      {"", true, ""},
      {std::string(4097, 'b'), false, "invalid note: note text is 4097 bytes, over the 4096-byte cap"},
      // The cap counts bytes: 1366 three-byte characters are 4098 bytes.
      {[] { std::string s; for (int i = 0; i < 1366; ++i) s += "\u20ac"; return s; }(), false,
       "invalid note: note text is 4098 bytes, over the 4096-byte cap"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because accepted edits add an announcement and refused ones must
    // not.
    auto changes = library_changes().size();
    Answer answer = invoke("update_recording_note", nlohmann::json{{"id", early}, {"text", c.text}}.dump());
    if (c.ok) {
      ASSERT_TRUE(answer.ok) << answer;
      auto note = nlohmann::json::parse(answer.json);
      EXPECT_EQ(note.at("text"), c.text);
      EXPECT_EQ(note.at("offsetMs"), 500) << "the offset never changes";
      EXPECT_EQ(note.at("source"), "app");
      EXPECT_EQ(library_changes().size(), changes + 1);
    } else {
      EXPECT_EQ(answer, error(c.error)) << c.text.size();
      EXPECT_EQ(text("SELECT text FROM recording_notes WHERE id = '" + early + "'"), "") << "nothing written";
      EXPECT_EQ(library_changes().size(), changes);
    }
  }

  EXPECT_EQ(invoke("update_recording_note", R"({"id":"nope","text":"x"})"), error("not found: note nope"));
  // A deleted note is refused with the same text as an id that never existed.
  reply_of("delete_recording_note", {{"id", late}});
  EXPECT_EQ(invoke("update_recording_note", nlohmann::json{{"id", late}, {"text", "x"}}.dump()),
            error("not found: note " + late));
  EXPECT_EQ(field(reply_of("get_notes", {{"mediaId", "m"}}), "id"), (std::vector<std::string>{early}));
}

// The annotation commands: the listing gives chapters and tasks their ids (filtered by kind when
// asked), and an update must bring JSON, else the row stays as it was.
TEST_F(NoteCommandsTest, AnnotationsAreListedWithIdsAndUpdatedOnlyWithJson) {
  // The first task has no id and the second brings its own, so the listing has to fill in one and
  // leave the other alone.
  auto tasks = core::insert_annotation(store(), "m", "tasks", R"([{"text":"a"},{"id":"keep1234","text":"b"}])", std::string("qwen"));
  ASSERT_TRUE(tasks);
  ASSERT_TRUE(core::insert_annotation(store(), "m", "summary", R"({"text":"s"})", std::string("qwen")));

  // The kind filter leaves out the summary of the same item; the call without a kind further down
  // returns both rows.
  auto listed = reply_of("list_annotations", {{"mediaId", "m"}, {"kind", "tasks"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(keys_written(), (std::vector<std::string>{"id", "mediaId", "kind", "contentJson", "model", "createdAt", "updatedAt"}));
  auto content = nlohmann::json::parse(listed[0].at("contentJson").get<std::string>());
  // The generated id is not predictable, so only its length of eight is checked.
  EXPECT_EQ(content[0].at("id").get<std::string>().size(), 8u);
  EXPECT_EQ(content[1].at("id"), "keep1234");
  EXPECT_EQ(reply_of("list_annotations", {{"mediaId", "m"}}).size(), 2u);

  auto updated = reply_of("update_annotation", {{"id", tasks->id}, {"contentJson", R"([{"id":"x1","text":"done"}])"}});
  // The new content is kept exactly as sent, including an id shorter than the generated ones. The
  // kind comes from the row, since the command is not given one.
  EXPECT_EQ(updated.at("contentJson"), R"([{"id":"x1","text":"done"}])");
  EXPECT_EQ(updated.at("kind"), "tasks");

  // Read before the refused call, so that the later comparison shows the row was left untouched.
  const auto before = text("SELECT content_json FROM media_annotations WHERE id = '" + tasks->id + "'");
  Answer refused = invoke("update_annotation", nlohmann::json{{"id", tasks->id}, {"contentJson", "{not json"}}.dump());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text("SELECT content_json FROM media_annotations WHERE id = '" + tasks->id + "'"), before);
  EXPECT_EQ(invoke("update_annotation", R"({"id":"nope","contentJson":"[]"})"), error("not found: annotation nope"));
  EXPECT_FALSE(invoke("update_annotation", R"({"id":"nope"})").ok) << "contentJson is required";
}

TEST_F(NoteCommandsTest, NoteCountsPairsEachItemWithItsLiveRecordingNotes) {
  EXPECT_EQ(invoke("note_counts"), ok("[]"));
  add_recording_note("a", 0, "1");
  // The id is kept because this is the only note of b, and deleting it later has to take b out of
  // the counts.
  std::string last_of_b = add_recording_note("b", 0, "1");
  add_recording_note("a", 10, "2");
  reply_of("save_note", {{"mediaId", "c"}, {"text", "an item note is not counted"}});

  auto counts = reply_of("note_counts", nlohmann::json::object());
  // Each entry is a pair of item id and count, with a before b. Item a has two notes, at offsets 0
  // and 10; item c is missing because save_note writes an annotation, not a recording note.
  EXPECT_EQ(counts, nlohmann::json::parse(R"([["a",2],["b",1]])"));

  reply_of("delete_recording_note", {{"id", last_of_b}});
  // An item whose count falls to zero is left out instead of being listed with 0.
  EXPECT_EQ(invoke("note_counts"), ok(R"([["a",2]])")) << "an item without live notes drops out";
}

TEST_F(NoteCommandsTest, ArgumentErrorsRejectBeforeTheStoreIsTouched) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // An absent key, one spelled media_id and arguments given as a list all end in the missing-key
  // text. A value of the wrong type under the right key gets the type text instead, which names
  // what was found: null, an integer or a sequence.
  const std::vector<Case> cases = {
      {"save_note", R"({"text":"x"})", "invalid args `mediaId` for command `save_note`: command save_note missing required key mediaId"},
      {"save_note", R"({"media_id":"m","text":"x"})", "invalid args `mediaId` for command `save_note`: command save_note missing required key mediaId"},
      {"save_note", R"({"mediaId":"m"})", "invalid args `text` for command `save_note`: command save_note missing required key text"},
      {"save_summary", R"({"mediaId":"m","text":5})", "invalid args `text` for command `save_summary`: invalid type: integer `5`, expected a string"},
      {"update_note", R"({"text":"x"})", "invalid args `id` for command `update_note`: command update_note missing required key id"},
      {"delete_note", R"({"id":null})", "invalid args `id` for command `delete_note`: invalid type: null, expected a string"},
      {"list_notes", "{}", "invalid args `mediaId` for command `list_notes`: command list_notes missing required key mediaId"},
      {"get_notes", R"({"mediaId":["m"]})", "invalid args `mediaId` for command `get_notes`: invalid type: sequence, expected a string"},
      {"update_recording_note", R"({"id":"n"})", "invalid args `text` for command `update_recording_note`: command update_recording_note missing required key text"},
      {"delete_recording_note", "[]", "invalid args `id` for command `delete_recording_note`: command delete_recording_note missing required key id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), error(c.error)) << c.command << " " << c.args;
  }
  // Four of the cases are saves, so a command that wrote before checking its arguments would leave
  // a row here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_annotations"), 0);
  EXPECT_TRUE(library_changes().empty());
}

}  // namespace
