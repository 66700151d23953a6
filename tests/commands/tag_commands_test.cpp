// The tag commands through the dispatcher: replies in the Tag form, the store's texts passed on
// unchanged, and "library:changed" with reason "tag" after every change and never after a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_fixture.hpp"
#include "commands/tag_commands.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

class TagCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    commands::register_tag_commands(dispatcher_);
  }

  // Creates a tag through the command and answers its id.
  std::string create(const std::string& name, const std::string& color = "#6e9ec4") {
    Answer a = invoke("create_tag", nlohmann::json{{"name", name}, {"color", color}}.dump());
    EXPECT_TRUE(a.ok) << a;
    return a.ok ? nlohmann::json::parse(a.json).at("id").get<std::string>() : "";
  }

  std::int64_t links(const std::string& tag_id) {
    return count("SELECT COUNT(*) FROM media_tags WHERE tag_id = '" + tag_id + "'");
  }

  // The Tag record of one live tag as list_tags answers it.
  nlohmann::ordered_json listed(const std::string& tag_id) {
    Answer a = invoke("list_tags");
    EXPECT_TRUE(a.ok) << a;
    for (const auto& tag : nlohmann::ordered_json::parse(a.json)) {
      if (tag.at("id") == tag_id) return tag;
    }
    return nullptr;
  }
};

TEST_F(TagCommandsTest, CreateAnswersTheTrimmedTagInItsFormAndAnnounces) {
  Answer a = invoke("create_tag", R"({"name":"  Review  ","color":"#7fae8b","extra":true})");
  ASSERT_TRUE(a.ok) << a;
  auto tag = nlohmann::ordered_json::parse(a.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : tag.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "color", "videoCount", "createdAt", "updatedAt"}));
  EXPECT_EQ(tag["name"], "Review");
  EXPECT_EQ(tag["color"], "#7fae8b");
  EXPECT_EQ(tag["videoCount"], 0);
  EXPECT_EQ(tag["id"].get<std::string>().size(), 36u);  // hyphenated UUID
  // The reply is the stored row, byte for byte what list_tags gives for it.
  EXPECT_EQ(a.json, listed(tag["id"]).dump());
  EXPECT_EQ(library_changes(), std::vector<std::string>{"tag"});
}

TEST_F(TagCommandsTest, RefusalsPassTheStoreTextAndAnnounceNothing) {
  create("Alpha");
  const std::string beta = create("Beta", "#c58a76");
  const auto update_beta = [&](const std::string& name, const std::string& color) {
    return nlohmann::json{{"id", beta}, {"name", name}, {"color", color}}.dump();
  };
  const std::string sixty_five(65, 'n');
  struct Case {
    const char* command;
    std::string args;
    std::string text;
  };
  const Case cases[] = {
      {"create_tag", R"({"name":"   ","color":"#6e9ec4"})", "invalid tag: a tag name cannot be empty"},
      {"create_tag", nlohmann::json{{"name", sixty_five}, {"color", "#6e9ec4"}}.dump(),
       "invalid tag: tag name is 65 bytes, over the 64-byte cap"},
      {"create_tag", R"({"name":"Fine","color":"#6E9EC4"})", R"(invalid tag: unknown tag color: "#6E9EC4")"},
      {"create_tag", R"({"name":"alpha","color":"#6e9ec4"})", R"(invalid tag: a tag named "alpha" already exists)"},
      {"update_tag", R"({"id":"no-such-tag","name":"X","color":"#6e9ec4"})", "not found: tag no-such-tag"},
      {"update_tag", update_beta(" \t ", "#6e9ec4"), "invalid tag: a tag name cannot be empty"},
      {"update_tag", update_beta(sixty_five, "#6e9ec4"), "invalid tag: tag name is 65 bytes, over the 64-byte cap"},
      {"update_tag", update_beta("Beta", "#C58A76"), R"(invalid tag: unknown tag color: "#C58A76")"},
      {"update_tag", update_beta(" ALPHA ", "#6e9ec4"), R"(invalid tag: a tag named "ALPHA" already exists)"},
      {"delete_tag", R"({"id":"system-devtools"})", "invalid tag: the DevTools tag is managed by the app"},
      {"delete_tag", R"({"id":"system-shared"})", "invalid tag: the Shared tag is managed by the app"},
      {"add_tag_to_media", R"({"mediaIds":["m1"],"tagId":"no-such-tag"})", "not found: tag no-such-tag"},
      // Argument errors come before the body.
      {"create_tag", R"({"name":"Beta"})",
       "invalid args `color` for command `create_tag`: command create_tag missing required key color"},
      {"create_tag", R"({"name":7,"color":"#6e9ec4"})",
       "invalid args `name` for command `create_tag`: invalid type: integer `7`, expected a string"},
      {"add_tag_to_media", R"({"mediaIds":"m1","tagId":"t"})",
       "invalid args `mediaIds` for command `add_tag_to_media`: invalid type: string \"m1\", expected a sequence"},
      {"add_tag_to_media", R"({"mediaIds":["m1",2],"tagId":"t"})",
       "invalid args `mediaIds` for command `add_tag_to_media`: invalid type: integer `2`, expected a string"},
      {"remove_tag_from_media", R"({"mediaIds":["m1"],"tagId":"t"})",
       "invalid args `mediaId` for command `remove_tag_from_media`: command remove_tag_from_media missing required "
       "key mediaId"},
      {"update_tag", R"({"id":"x","name":"X"})",
       "invalid args `color` for command `update_tag`: command update_tag missing required key color"},
  };
  const auto before = library_changes().size();
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), error(c.text)) << c.command << " " << c.args;
  }
  EXPECT_EQ(library_changes().size(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE id IN ('system-devtools', 'system-shared') AND deleted_at IS NULL"),
            2);
  EXPECT_EQ(listed(beta).at("name"), "Beta");
  EXPECT_EQ(listed(beta).at("color"), "#c58a76");
}

TEST_F(TagCommandsTest, UpdateRenamesAndRecoloursAndAnnounces) {
  std::string id = create("draft");
  Answer a = invoke("update_tag", nlohmann::json{{"id", id}, {"name", " Draft "}, {"color", "#8f9bb3"}}.dump());
  ASSERT_TRUE(a.ok) << a;
  auto tag = nlohmann::json::parse(a.json);
  EXPECT_EQ(tag["name"], "Draft");  // a change of letter case only is no clash with itself
  EXPECT_EQ(tag["color"], "#8f9bb3");
  EXPECT_EQ(a.json, listed(id).dump());
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"tag", "tag"}));
}

TEST_F(TagCommandsTest, DeletesAreIdempotentAndStillAnnounce) {
  insert_media({.id = "m1"});
  std::string doomed = create("Doomed");
  std::string kept = create("Kept");
  ASSERT_TRUE(invoke("add_tag_to_media", nlohmann::json{{"mediaIds", {"m1"}}, {"tagId", doomed}}.dump()).ok);
  ASSERT_TRUE(invoke("add_tag_to_media", nlohmann::json{{"mediaIds", {"m1"}}, {"tagId", kept}}.dump()).ok);

  struct Case {
    std::string command;
    std::string args;
  };
  const Case cases[] = {
      {"delete_tag", nlohmann::json{{"id", doomed}}.dump()},
      {"delete_tag", nlohmann::json{{"id", doomed}}.dump()},  // already deleted
      {"delete_tag", R"({"id":"never-existed"})"},
      {"delete_tag", R"({"id":"SYSTEM-DEVTOOLS"})"},  // another letter case is an ordinary id
      {"remove_tag_from_media", R"({"mediaId":"m1","tagId":"never-linked"})"},
      {"remove_tag_from_media", R"({"mediaId":"ghost","tagId":"ghost"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), ok("null")) << c.command << " " << c.args;
  EXPECT_EQ(library_changes().size(), 4u + std::size(cases));

  EXPECT_EQ(links(doomed), 0) << "deleting a tag removes every link to it";
  EXPECT_EQ(listed(doomed), nullptr);
  EXPECT_EQ(listed(kept).at("videoCount"), 1) << "other tags keep their counts";
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE id = 'system-devtools' AND deleted_at IS NULL"), 1);
  // The name is free again once its tag is deleted.
  EXPECT_TRUE(invoke("create_tag", R"({"name":"doomed","color":"#6e9ec4"})").ok);
}

TEST_F(TagCommandsTest, LinksAreAddedOnceCountLiveItemsAndComeOffOneAtATime) {
  insert_media({.id = "m1"});
  insert_media({.id = "m2"});
  std::string id = create("Demo day");
  const std::string add = nlohmann::json{{"mediaIds", {"m1", "m2", "m1"}}, {"tagId", id}}.dump();
  EXPECT_EQ(invoke("add_tag_to_media", add), ok("null"));
  EXPECT_EQ(invoke("add_tag_to_media", add), ok("null"));
  EXPECT_EQ(links(id), 2);
  EXPECT_EQ(listed(id).at("videoCount"), 2);

  // An empty list checks the tag, changes nothing and still announces.
  EXPECT_EQ(invoke("add_tag_to_media", nlohmann::json{{"mediaIds", nlohmann::json::array()}, {"tagId", id}}.dump()),
            ok("null"));
  EXPECT_EQ(links(id), 2);

  exec("UPDATE media_items SET deleted_at = datetime('now') WHERE id = 'm2'");
  EXPECT_EQ(listed(id).at("videoCount"), 1) << "an item in the trash is not counted";
  exec("UPDATE media_items SET deleted_at = NULL WHERE id = 'm2'");
  EXPECT_EQ(listed(id).at("videoCount"), 2);

  EXPECT_EQ(invoke("remove_tag_from_media", nlohmann::json{{"mediaId", "m1"}, {"tagId", id}}.dump()), ok("null"));
  EXPECT_EQ(links(id), 1);
  EXPECT_EQ(library_changes(), std::vector<std::string>(5, "tag"));
}

TEST_F(TagCommandsTest, ListTagsAnswersLiveTagsByNameWithoutAnnouncing) {
  create("zebra");
  std::string deleted = create("Gone");
  ASSERT_TRUE(invoke("delete_tag", nlohmann::json{{"id", deleted}}.dump()).ok);
  const auto before = library_changes().size();

  Answer a = invoke("list_tags", R"("not an object")");
  ASSERT_TRUE(a.ok) << a;
  std::vector<std::string> names;
  for (const auto& tag : nlohmann::json::parse(a.json)) names.push_back(tag.at("name"));
  // The seeded tags and "zebra", ordered without regard to letter case; "Gone" is not listed.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return lower(x) < lower(y);
  }));
  EXPECT_EQ(std::count(names.begin(), names.end(), "zebra"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Gone"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Bug"), 1);
  EXPECT_EQ(library_changes().size(), before);
}

// The front end's tests answer list_tags with a recording of this reply (user tag ids and times
// made stable); when the reply changes, the recording must change with it.
TEST_F(TagCommandsTest, TheFrontEndsRecordedTagListIsTheRealReply) {
  Answer a = invoke("list_tags");
  ASSERT_TRUE(a.ok) << a;
  auto real = nlohmann::ordered_json::parse(a.json);
  for (auto& tag : real) {
    std::string id = tag.at("id");
    if (!id.starts_with("system-")) {
      std::string name = tag.at("name");
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      tag["id"] = "tag-" + name;
    }
    tag["createdAt"] = tag["updatedAt"] = "2024-05-01 10:00:00";
  }
  const std::filesystem::path recording = QUORVANE_RECORDED_REPLIES "/list_tags.json";
  std::ifstream in(recording);
  ASSERT_TRUE(in) << recording;
  EXPECT_EQ(real, nlohmann::ordered_json::parse(in)) << recording << " no longer matches the real reply";
}

}  // namespace
