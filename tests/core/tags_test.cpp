// Tag rules: names, palette, case-folded uniqueness among live tags, system tags, links.
#include <gtest/gtest.h>

#include "core/store_fixture.hpp"
#include "core/tags.hpp"

namespace quorvane::core {
namespace {

using testing::MediaRow;
using testing::StoreTest;

// The cap is measured in UTF-8 bytes and applied after trimming. Thirty-two two-byte "é" make
// exactly 64 bytes and pass. Two spaces, 64 "y" and a three-byte U+3000 come to 69 bytes raw, yet
// pass because trimming leaves 64. A name of nothing but whitespace gets the same error as an
// empty one.
TEST(TagRules, NamesAreTrimmedAndCappedAt64Bytes) {
  struct Case {
    std::string name;
    std::string expected;  // trimmed name, or the error text
  };
  const std::vector<Case> cases = {
      {"  Demo \n", "Demo"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), "invalid tag: tag name is 65 bytes, over the 64-byte cap"},
      {[] { std::string s; for (int i = 0; i < 32; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 32; ++i) s += "é"; return s; }()},
      {"  " + std::string(64, 'y') + "\u3000", std::string(64, 'y')},
      {"   ", "invalid tag: a tag name cannot be empty"},
      {"", "invalid tag: a tag name cannot be empty"},
  };
  for (const auto& c : cases) {
    auto result = validate_tag_name(c.name);
    EXPECT_EQ(result ? *result : result.error().text(), c.expected) << c.name;
  }
}

// Colours are compared byte for byte, so "#6E9EC4" is refused although "#6e9ec4" is accepted in
// the tests below. The last check expects palette index 1, because "a" is byte 97 and 97 % 8 is 1.
// The two spaces would add 64, a multiple of 8, and so could not move the index.
TEST(TagRules, ColoursMustBeAPaletteTextExactly) {
  for (auto color : TAG_COLORS) EXPECT_TRUE(validate_tag_color(color)) << color;
  struct Case {
    std::string color;
    std::string error;
  };
  // The error shows the refused text as a quoted string with inner quotes escaped: the input red"
  // comes back as "red\"".
  for (const auto& c : std::vector<Case>{{"#6E9EC4", R"(invalid tag: unknown tag color: "#6E9EC4")"},
                                         {"#4f8cff", R"(invalid tag: unknown tag color: "#4f8cff")"},
                                         {"red\"", R"(invalid tag: unknown tag color: "red\"")"},
                                         {"", R"(invalid tag: unknown tag color: "")"}}) {
    auto result = validate_tag_color(c.color);
    ASSERT_FALSE(result) << c.color;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // System-made tags take the palette entry at (sum of the name's bytes) % 8.
  EXPECT_EQ(tag_color_for_name(" a "), TAG_COLORS[97 % 8]);
}

TEST_F(StoreTest, LiveNamesAreUniqueUnderAsciiCaseFolding) {
  auto demo = create_tag(store(), "  Gamma ", "#6e9ec4");
  ASSERT_TRUE(demo) << demo.error().text();
  EXPECT_EQ(demo->name, "Gamma");
  EXPECT_EQ(demo->video_count, 0);
  // The error quotes the name as requested, "gamma", not the stored spelling "Gamma".
  auto clash = create_tag(store(), "gamma", "#c58a76");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), R"(invalid tag: a tag named "gamma" already exists)");
  // NOCASE folds ASCII only.
  EXPECT_TRUE(create_tag(store(), "Ä", "#6e9ec4"));
  EXPECT_TRUE(create_tag(store(), "ä", "#6e9ec4"));
  // A tag may keep its name or change only its case; not take another's.
  auto recased = update_tag(store(), demo->id, "GAMMA", "#c58a76");
  ASSERT_TRUE(recased) << recased.error().text();
  EXPECT_EQ(recased->name, "GAMMA");
  EXPECT_EQ(recased->color, "#c58a76");
  // Nothing in this test creates "bug", so the check relies on a fresh store already holding a tag
  // whose folded name matches it.
  auto taken = update_tag(store(), demo->id, "bug", "#c58a76");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), R"(invalid tag: a tag named "bug" already exists)");
  // "Fresh" and the colour are both acceptable, so the unknown id is the only reason left to
  // refuse.
  auto missing = update_tag(store(), "no-such-id", "Fresh", "#c58a76");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found: tag no-such-id");
}

TEST_F(StoreTest, DeletedTagsFreeTheirNameAndLoseTheirLinks) {
  insert_media({.id = "m1"});
  auto first = create_tag(store(), "Review", "#6e9ec4");
  ASSERT_TRUE(first);
  ASSERT_TRUE(set_media_tag(store(), {"m1"}, first->id));
  ASSERT_TRUE(delete_tag(store(), first->id));
  // Counting without a filter shows that the link rows are really removed, whereas a deleted tag
  // is only marked through deleted_at.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE tag_id = '" + first->id + "'"), 0);
  auto tags = list_tags(store());
  ASSERT_TRUE(tags);
  for (const auto& tag : *tags) EXPECT_NE(tag.id, first->id);
  // "review" folds to the same name as "Review", so this would clash if deleted tags still took
  // part in the uniqueness check. The differing id shows that a new row is made and the old one is
  // not revived.
  auto again = create_tag(store(), "review", "#6e9ec4");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->id, first->id);
  EXPECT_TRUE(delete_tag(store(), "no-such-id"));  // nothing to delete is not an error
  // A deleted tag is treated like an unknown id here, so no link can be attached to it again.
  auto link_deleted = set_media_tag(store(), {"m1"}, first->id);
  ASSERT_FALSE(link_deleted);
  EXPECT_EQ(link_deleted.error().text(), "not found: tag " + first->id);
}

TEST_F(StoreTest, SystemTagsCannotBeDeletedButCanBeRenamed) {
  struct Case {
    std::string id;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"system-shared", "invalid tag: the Shared tag is managed by the app"},
                                         {"system-devtools", "invalid tag: the DevTools tag is managed by the app"}}) {
    auto deleted = delete_tag(store(), c.id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), c.error);
    // A refused delete must leave the row live, not merely return an error.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE id = '" + c.id + "' AND deleted_at IS NULL"), 1);
    // Putting the id into the new name keeps the two renamed tags distinct, so the second rename
    // cannot hit the uniqueness rule.
    EXPECT_TRUE(update_tag(store(), c.id, "Renamed " + c.id, "#7fae8b"));
  }
}

TEST_F(StoreTest, VideoCountCountsLiveItemsOnceEach) {
  insert_media({.id = "live"});
  insert_media({.id = "trashed", .deleted_at = "2024-01-01 00:00:00"});
  auto tag = create_tag(store(), "Counted", "#6e9ec4");
  ASSERT_TRUE(tag);
  // Links are stored without checking the media ids: the trashed item and an id with no media row
  // both get one.
  ASSERT_TRUE(set_media_tag(store(), {"live", "trashed", "not-an-item"}, tag->id));
  // Linking the same pair again succeeds without a second row, and the empty list on the next line
  // succeeds without writing, so the total stays at 3.
  ASSERT_TRUE(set_media_tag(store(), {"live"}, tag->id));
  ASSERT_TRUE(set_media_tag(store(), {}, tag->id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE tag_id = '" + tag->id + "'"), 3);
  auto tags = list_tags(store());
  ASSERT_TRUE(tags);
  auto found = std::find_if(tags->begin(), tags->end(), [&](const Tag& t) { return t.id == tag->id; });
  ASSERT_NE(found, tags->end());
  // Three links exist but the count is 1, since only "live" has a media row that is not trashed.
  EXPECT_EQ(found->video_count, 1);
  ASSERT_TRUE(remove_tag_from_media(store(), "live", tag->id));
  ASSERT_TRUE(remove_tag_from_media(store(), "live", tag->id));  // removing twice is fine
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = 'live'"), 0);
}

TEST_F(StoreTest, LinkingIsAllOrNothing) {
  auto tag = create_tag(store(), "Atomic", "#6e9ec4");
  ASSERT_TRUE(tag);
  // The trigger refuses the second of three ids, so "ok-1" would stay linked if the inserts did
  // not share one transaction.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON media_tags WHEN NEW.media_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto linked = set_media_tag(store(), {"ok-1", "bad", "ok-2"}, tag->id);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "sqlite: refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE tag_id = '" + tag->id + "'"), 0);
}

TEST_F(StoreTest, TagsListByFoldedNameWithoutDeletedOnes) {
  // Clearing the table first removes the tags a fresh store starts with, so the exact id list
  // below can be checked.
  exec("DELETE FROM tags");
  // The rows tell folded order apart from other orders. Folding gives Alpha, alpha2, beta, Zed,
  // hence ids 2, 1, 3, 5. A plain byte comparison would put Zed second, because capitals sort
  // before small letters.
  exec("INSERT INTO tags (id, name, color, created_at, updated_at, deleted_at) VALUES "
       "('3', 'beta', '#6e9ec4', 'x', 'x', NULL), ('2', 'Alpha', '#6e9ec4', 'x', 'x', NULL),"
       "('1', 'alpha2', '#6e9ec4', 'x', 'x', NULL), ('5', 'Zed', '#6e9ec4', 'x', 'x', NULL),"
       "('0', 'aardvark', '#6e9ec4', 'x', 'x', 'x')");
  auto tags = list_tags(store());
  ASSERT_TRUE(tags);
  std::vector<std::string> ids;
  for (const auto& tag : *tags) ids.push_back(tag.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "1", "3", "5"}));
  auto json = tag_json(tags->front());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order of the keys is part of the check, not just their presence; sorted keys would start
  // with "color".
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "color", "videoCount", "createdAt", "updatedAt"}));
}

}  // namespace
}  // namespace quorvane::core
