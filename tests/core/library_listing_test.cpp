// Library listings: cursor paging, limits, file flags, speaker names, tag ids, trash, counts,
// and the query plan behind the listing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "core/file_presence_cache.hpp"
#include "core/library_listing.hpp"
#include "core/share_rows.hpp"
#include "core/startup_upkeep.hpp"
#include "core/media_naming.hpp"
#include "core/names_and_tags.hpp"
#include "core/store_fixture.hpp"
#include "core/tags.hpp"
#include "core/transcript_jobs.hpp"

namespace quorvane::core {
namespace {

using testing::MediaRow;
using testing::StoreTest;

// The ids keep the order of the items, so comparing the result with a vector checks the order of a
// listing as well as its members.
std::vector<std::string> ids_of(const std::vector<MediaItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// The expected ids are collected in listing order while the rows are inserted: newest time first
// and, within one time, the highest id first. That order is total, which is what lets a page be
// continued from its last item.
TEST_F(StoreTest, PagesAreDisjointAndGaplessWhenManyItemsShareATime) {
  // 120 items in one second, plus older and newer ones, and trashed ones in between.
  std::vector<std::string> expected;
  insert_media({.id = "zz-newest", .created_at = "2024-05-01 00:00:00"});
  expected.push_back("zz-newest");
  // The loop counts down because equal times list by id descending. The zero padding makes text
  // order match number order: "same-100" sorts after "same-099", but would sort before an unpadded
  // "same-99".
  for (int i = 119; i >= 0; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "same-%03d", i);
    insert_media({.id = id, .created_at = "2024-04-01 12:00:00"});
    expected.push_back(id);
  }
  // These share the second of the 120 live items, and their ids sort above every "same-" id. If
  // the listing did not leave trashed rows out, they would show up between "zz-newest" and
  // "same-119".
  for (int i = 0; i < 10; ++i) {
    insert_media({.id = "trash-" + std::to_string(i), .created_at = "2024-04-01 12:00:00",
                  .deleted_at = "2024-06-01 00:00:00"});
  }
  insert_media({.id = "aa-oldest", .created_at = "2023-01-01 00:00:00"});
  expected.push_back("aa-oldest");

  // There are 122 live items. Limit 1 puts a page break between every two of them, 7 gives 17 full
  // pages and one of 3, 50 gives 50, 50 and 22, and 500 takes them in one page.
  for (std::int64_t limit : {1, 7, 50, 500}) {
    std::vector<std::string> seen;
    PageCursor cursor;
    // An empty page is the normal end. Limit 1 needs 122 pages and the empty one, so 200 is
    // enough, and it also ends the loop if a cursor failed to move forward.
    for (int pages = 0; pages < 200; ++pages) {
      auto page = list_media_page(store(), limit, cursor);
      ASSERT_TRUE(page) << page.error().text();
      if (page->empty()) break;
      EXPECT_LE(static_cast<std::int64_t>(page->size()), limit);
      for (const auto& item : *page) seen.push_back(item.id);
      // Both the time and the id of the last item are needed. With the time alone, a page ending
      // inside the 120 equal times could only repeat that whole second or skip the rest of it.
      cursor = {page->back().created_at, page->back().id};
    }
    // Comparing the whole sequence catches an item given twice, one left out and one out of order,
    // wherever the page breaks fall.
    EXPECT_EQ(seen, expected) << "limit " << limit;
  }
}

TEST_F(StoreTest, ThreeItemsOfOneTimePageByIdDescending) {
  for (const char* id : {"a", "b", "c"}) insert_media({.id = id, .created_at = "2024-01-01 00:00:00"});
  EXPECT_EQ(ids_of(*list_media_page(store(), 2)), (std::vector<std::string>{"c", "b"}));
  // The cursor names the last item already seen and is exclusive: after "b" only "a" is left,
  // although the limit would allow two.
  EXPECT_EQ(ids_of(*list_media_page(store(), 2, {"2024-01-01 00:00:00", "b"})), std::vector<std::string>{"a"});
  // Half a cursor is no cursor.
  EXPECT_EQ(ids_of(*list_media_page(store(), 2, {"2024-01-01 00:00:00", std::nullopt})),
            (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(ids_of(*list_media_page(store(), 2, {std::nullopt, "b"})), (std::vector<std::string>{"c", "b"}));
}

TEST_F(StoreTest, PageLimitIsClampedToOneAndFiveHundred) {
  // One recursive statement makes 600 rows, more than the largest page. The hexadecimal number
  // gives each a distinct id, such as 000000000258 for 600, and deleted_at is not set, so they
  // count as live.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO media_items (id, sha256, rel_path, kind, mime, source, created_at, updated_at) "
       "SELECT printf('%012x', i), 'h', '', 'video', 'video/mp4', 'import', '2024-01-01', '2024-01-01' FROM n");
  // Each pair is a requested limit and the page size it must give: 0 is raised to 1, 10000 is cut
  // to 500, and 499 and 500 lie within the range and stay as they are.
  for (const auto& [limit, size] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {0, 1}, {1, 1}, {499, 499}, {500, 500}, {10000, 500}}) {
    EXPECT_EQ(list_media_page(store(), limit)->size(), size) << limit;
  }
  // The clamp belongs to the page alone. The count and the whole list still cover all 600 rows.
  EXPECT_EQ(*media_count(store()), 600);
  EXPECT_EQ(list_media(store())->size(), 600u);
}

TEST_F(StoreTest, FileFlagsTellRemoteFromMissing) {
  std::ofstream(media_root_ / "here.mp4") << "x";
  struct Case {
    MediaRow row;
    bool remote;
    bool missing;
  };
  // An item is remote only when it has a link and no file path. The same link beside a file that
  // is there leaves both flags off, and having neither path nor link makes the item missing, not
  // remote.
  const std::vector<Case> cases = {
      {{.id = "local", .rel_path = "here.mp4"}, false, false},
      {{.id = "gone", .rel_path = "gone.mp4"}, false, true},
      {{.id = "link-only", .rel_path = "", .shared_from_url = "https://example.invalid/v"}, true, false},
      {{.id = "no-file-no-link", .rel_path = ""}, false, true},
      {{.id = "local-with-link", .rel_path = "here.mp4", .shared_from_url = "https://example.invalid/v"}, false, false},
  };
  for (const auto& c : cases) insert_media(c.row);
  for (const auto& c : cases) {
    // The result has two layers: the outer one tells whether the read succeeded, the inner one
    // whether such an item exists. Both have to be checked before the item is used.
    auto item = get_media_item(store(), c.row.id);
    ASSERT_TRUE(item && *item) << c.row.id;
    EXPECT_EQ((*item)->remote_playback, c.remote) << c.row.id;
    EXPECT_EQ((*item)->media_missing, c.missing) << c.row.id;
  }
  std::filesystem::remove(media_root_ / "here.mp4");
  // The row was not touched between the two reads, only the file. The flag therefore has to come
  // from the disk at the time of the read and not from anything stored with the item.
  EXPECT_TRUE((*get_media_item(store(), "local"))->media_missing);
}

// A list looks its files up from the library folder opened once; every listing must flag them
// as the one-item check does: files in subfolders, through links, by absolute path, and all
// of them once the folder itself is gone; the same once the folder's names are held in memory.
TEST_F(StoreTest, EveryListingFlagsFilesAsTheOneItemCheckDoes) {
  namespace fs = std::filesystem;
  // This file lies beside the library folder, not in it, so it stays where it is when the folder
  // is renamed further down. It serves both as an absolute path and as the target of a link.
  const fs::path outside = media_root_.parent_path() / "outside.mp4";
  std::ofstream(outside) << "x";
  std::ofstream(media_root_ / "here.mp4") << "x";
  fs::create_directories(media_root_ / "sub");
  std::ofstream(media_root_ / "sub" / "deep.mp4") << "x";
  fs::create_symlink(outside, media_root_ / "link.mp4");
  // The target is never created. The folder does have an entry named dangling.mp4, but presence is
  // judged through the link, so the item must count as missing.
  fs::create_symlink(media_root_ / "nowhere.mp4", media_root_ / "dangling.mp4");
  const std::vector<MediaRow> rows = {
      {.id = "here", .rel_path = "here.mp4"},
      {.id = "deep", .rel_path = "sub/deep.mp4"},
      {.id = "up-and-back", .rel_path = "../library/here.mp4"},
      {.id = "link", .rel_path = "link.mp4"},
      {.id = "dangling", .rel_path = "dangling.mp4"},
      {.id = "absolute", .rel_path = outside.string()},
      {.id = "absolute-gone",
       .rel_path = (media_root_ / "gone.mp4").string(),
       .shared_from_url = "https://example.invalid/v"},
      {.id = "gone", .rel_path = "gone.mp4"},
      {.id = "dir", .rel_path = "sub"},
      {.id = "empty", .rel_path = ""},
  };
  for (const auto& row : rows) insert_media(row);
  // What each path leads to while the library folder is in place. A directory counts as present,
  // as "dir" shows, and an empty path never does.
  const std::map<std::string, bool> present = {{"here", true}, {"deep", true}, {"up-and-back", true}, {"link", true},
                                               {"dangling", false}, {"absolute", true}, {"absolute-gone", false},
                                               {"gone", false}, {"dir", true}, {"empty", false}};

  // Checks both listings against the one-item read. A failed ASSERT in here leaves only this
  // lambda, so the later rounds of the test still run.
  const auto expect_listings_agree = [&](bool folder_there) {
    auto page = list_media_page(store(), 50);
    auto all = list_media(store());
    ASSERT_TRUE(page && all);
    ASSERT_EQ(page->size(), rows.size());
    ASSERT_EQ(all->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The listing decides the order, so what is expected is looked up by the listed id and not
      // by the position in rows. The index is shared only between the page and the whole list,
      // which must have the same order.
      const auto& listed = (*page)[i];
      SCOPED_TRACE(listed.id);
      auto one = get_media_item(store(), listed.id);
      ASSERT_TRUE(one && *one);
      // With the folder away, only the "absolute" item can still be found. For "deep", present is
      // true but folder_there is false, so it is missing; "link" is lost too, because the link
      // itself lies in the folder that moved.
      const bool missing = !(present.at(listed.id) && (folder_there || listed.id == "absolute"));
      // The table says only whether the file is there. "absolute-gone" also has a link, so either
      // flag is accepted here, and the checks below then hold both listings to the same choice,
      // flag by flag.
      EXPECT_EQ((*one)->media_missing || (*one)->remote_playback, missing);
      const MediaItem* listings[] = {&listed, &(*all)[i]};
      for (const MediaItem* item : listings) {
        EXPECT_EQ(item->media_missing, (*one)->media_missing);
        EXPECT_EQ(item->remote_playback, (*one)->remote_playback);
      }
    }
  };
  expect_listings_agree(true);
  // Up to here the names are not held in memory, since start() has not been called. This round
  // covers the lookup on the disk, and the folder is put back before the next one.
  fs::rename(media_root_, media_root_.parent_path() / "moved-away");
  expect_listings_agree(false);
  // The same with the folder's names held in memory, and once the watched folder moves away.
  fs::rename(media_root_.parent_path() / "moved-away", media_root_);
  // start() has to come before the wait, and the wait before the check; otherwise the listings
  // might still be answered from the disk and the round would not test the names in memory. Ten
  // seconds is only an upper bound.
  store().file_presence().start();
  ASSERT_TRUE(store().file_presence().wait_whole(std::chrono::seconds(10)));
  expect_listings_agree(true);
  fs::rename(media_root_, media_root_.parent_path() / "moved-away");
  expect_listings_agree(false);
}

TEST_F(StoreTest, ListingsAttachNamesAndTagsButGetMediaOnlyTags) {
  insert_media({.id = "m1"});
  insert_media({.id = "m2", .created_at = "2023-01-01 00:00:00"});
  // For m1 only t1 is live: t0 carries names as well but is trashed, so "Old" must not show. For
  // m2 there is a live transcript without names, which must read as no names at all.
  exec("INSERT INTO transcripts (id, media_id, text, speaker_names_json, created_at, updated_at, deleted_at) VALUES "
       "('t1', 'm1', 'x', '{\"0\":\"Ann\"}', 'x', 'x', NULL), ('t0', 'm1', 'x', '{\"0\":\"Old\"}', 'x', 'x', 'x'),"
       "('t2', 'm2', 'x', NULL, 'x', 'x', NULL)");
  // The tags are created and attached with beta first, so finding alpha first in the result shows
  // that the order comes from the names and not from when the tags were made or linked.
  auto beta = create_tag(store(), "beta", "#6e9ec4");
  auto alpha = create_tag(store(), "Alpha", "#6e9ec4");
  auto gone = create_tag(store(), "gone", "#6e9ec4");
  ASSERT_TRUE(beta && alpha && gone);
  ASSERT_TRUE(set_media_tag(store(), {"m1"}, beta->id));
  ASSERT_TRUE(set_media_tag(store(), {"m1"}, alpha->id));
  ASSERT_TRUE(set_media_tag(store(), {"m2"}, gone->id));
  // The tag is deleted after it was attached to m2. The item must then show no tag, whatever
  // becomes of the link row.
  ASSERT_TRUE(delete_tag(store(), gone->id));

  auto listed = list_media(store());
  ASSERT_TRUE(listed);
  ASSERT_EQ(ids_of(*listed), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ((*listed)[0].speaker_names_json, R"({"0":"Ann"})");
  EXPECT_EQ((*listed)[0].tag_ids, (std::vector<std::string>{alpha->id, beta->id}));
  EXPECT_EQ((*listed)[1].speaker_names_json, std::nullopt);
  EXPECT_TRUE((*listed)[1].tag_ids.empty());
  EXPECT_EQ(list_media_page(store(), 1)->front().speaker_names_json, R"({"0":"Ann"})");

  auto one = get_media_item(store(), "m1");
  ASSERT_TRUE(one && *one);
  // m1 does have named speakers, as the listings above show. The one-item read leaves them empty,
  // so a caller must not take an empty value from it to mean that there are none.
  EXPECT_EQ((*one)->speaker_names_json, std::nullopt);
  EXPECT_EQ((*one)->tag_ids.size(), 2u);
}

// Every reader of names and tags (the whole list, a page, a list the search fills) gives the
// same answer: the last live named transcript's names, and live tags by name then id.
TEST_F(StoreTest, EveryListingReadsTheSameNamesAndTags) {
  insert_media({.id = "m1"});
  insert_media({.id = "m2", .created_at = "2023-01-01 00:00:00"});
  insert_media({.id = "m3", .created_at = "2022-01-01 00:00:00"});
  // For m1, t1 and t3 are both live and named and have equal times, so the time cannot decide
  // between them: the later row, t3, wins. The row after it, t4, is trashed and must be passed
  // over.
  exec("INSERT INTO transcripts (id, media_id, text, speaker_names_json, created_at, updated_at, deleted_at) VALUES "
       "('t1', 'm1', 'x', '{\"0\":\"First\"}', 'x', 'x', NULL), ('t2', 'm2', 'x', '{\"0\":\"Bo\"}', 'x', 'x', NULL),"
       "('t3', 'm1', 'x', '{\"0\":\"Last\"}', 'x', 'x', NULL), ('t4', 'm1', 'x', '{\"0\":\"Gone\"}', 'x', 'x', 'x')");
  // The mixed case matters: by plain byte order "Beta" would come before "alpha". The expected
  // order alpha, Beta, zed holds only if the case of the names is ignored.
  auto zed = create_tag(store(), "zed", "#6e9ec4");
  auto beta = create_tag(store(), "Beta", "#6e9ec4");
  auto alpha = create_tag(store(), "alpha", "#6e9ec4");
  ASSERT_TRUE(zed && beta && alpha);
  ASSERT_TRUE(set_media_tag(store(), {"m1", "m3"}, zed->id));
  ASSERT_TRUE(set_media_tag(store(), {"m1"}, alpha->id));
  ASSERT_TRUE(set_media_tag(store(), {"m1"}, beta->id));
  // Names and tags are given by position for m1, m2 and m3, the order checked by id before they
  // are compared. m2 has names but no tags, m3 a tag but no names, so neither may depend on the
  // other.
  const std::vector<std::optional<std::string>> names = {R"({"0":"Last"})", R"({"0":"Bo"})", std::nullopt};
  const std::vector<std::vector<std::string>> tags = {{alpha->id, beta->id, zed->id}, {}, {zed->id}};

  struct Reader {
    const char* name;
    std::function<CoreResult<std::vector<MediaItem>>()> read;
  };
  const Reader readers[] = {
      {"list_media", [&] { return list_media(store()); }},
      {"list_media_page", [&] { return list_media_page(store(), 10); }},
      {"names_and_tags_by_media", [&]() -> CoreResult<std::vector<MediaItem>> {
         // This reader takes items that hold nothing but an id and fills them in place, as opposed
         // to the listings, which fetch the items themselves.
         std::vector<MediaItem> items(3);
         items[0].id = "m1";
         items[1].id = "m2";
         items[2].id = "m3";
         if (auto filled = names_and_tags_by_media(store(), items); !filled) return core_fail(filled.error());
         return items;
       }},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    auto items = reader.read();
    ASSERT_TRUE(items);
    ASSERT_EQ(ids_of(*items), (std::vector<std::string>{"m1", "m2", "m3"}));
    for (std::size_t i = 0; i < items->size(); ++i) {
      EXPECT_EQ((*items)[i].speaker_names_json, names[i]) << (*items)[i].id;
      EXPECT_EQ((*items)[i].tag_ids, tags[i]) << (*items)[i].id;
    }
  }
}

// The listings keep every item's names and tags in memory between calls. Each change that
// alters what an item shows, made by this store or by another connection to the file, is seen by
// the next listing, which then agrees with a fresh read of the rows; a write that alters no
// name or tag keeps what is held.
TEST_F(StoreTest, ListingsSeeEveryChangeOfNamesAndTags) {
  insert_media({.id = "m1"});
  insert_media({.id = "m2", .created_at = "2023-01-01 00:00:00"});
  insert_media({.id = "m3", .created_at = "2022-01-01 00:00:00"});
  exec("INSERT INTO tags (id, name, color, created_at, updated_at) VALUES ('a', 'alpha', '#6e9ec4', 'x', 'x'),"
       "('b', 'beta', '#6e9ec4', 'x', 'x');"
       "INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('m1', 'a', 'x');"
       "INSERT INTO transcripts (id, media_id, text, speaker_names_json, created_at, updated_at) VALUES "
       "('t1', 'm1', 'x', '{\"0\":\"Ann\"}', 'x', 'x')");

  // The third listing passes a cursor with a time far ahead, so the query that continues after a
  // cursor is checked as well as the one for a first page.
  const std::function<CoreResult<std::vector<MediaItem>>()> listings[] = {
      [&] { return list_media(store()); },
      [&] { return list_media_page(store(), 10); },
      [&] { return list_media_page(store(), 10, {"2099-01-01 00:00:00", "z"}); },
  };
  // Compares each listing with items filled anew from the ids alone. No expected values are
  // written down, so a new step needs only its SQL; the step's text is put in the message to tell
  // which change went unseen.
  const auto expect_listings_agree = [&](const std::string& step) {
    for (std::size_t l = 0; l < std::size(listings); ++l) {
      auto listed = listings[l]();
      ASSERT_TRUE(listed) << step;
      std::vector<MediaItem> fresh(listed->size());
      for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i].id = (*listed)[i].id;
      ASSERT_TRUE(names_and_tags_by_media(store(), fresh));
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ((*listed)[i].speaker_names_json, fresh[i].speaker_names_json) << step << ", listing " << l;
        EXPECT_EQ((*listed)[i].tag_ids, fresh[i].tag_ids) << step << ", listing " << l;
      }
    }
  };
  expect_listings_agree("at first");
  // Taken after the first listings, so that the first build is already counted. It must be above
  // zero, or the comparison below would also hold if nothing were ever kept.
  const auto builds = store().names_and_tags().builds();
  ASSERT_GT(builds, 0u);
  // Both statements write to tables the listings read, but to columns that carry neither names nor
  // tags. Dropping what is held on any write to these tables would raise the count of builds and
  // fail the check.
  exec("UPDATE media_items SET title = 'Renamed' WHERE id = 'm1';"
       "UPDATE transcripts SET text = 'y' WHERE id = 't1'");
  expect_listings_agree("after writes that touch no name or tag");
  EXPECT_EQ(store().names_and_tags().builds(), builds) << "names and tags were read again without a change";

  // The steps build on one another, so their order matters. For example, m2 is linked to "later"
  // before that tag exists, so the next step, which adds only the tag, must make it appear on m2;
  // and t3 is trashed so that t2's "Bo" comes back into view.
  const char* steps[] = {
      "INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('m1', 'b', 'x'), ('m3', 'b', 'x')",
      "UPDATE tags SET name = 'zulu' WHERE id = 'a'",
      "UPDATE tags SET deleted_at = 'x' WHERE id = 'b'",
      "UPDATE tags SET deleted_at = NULL WHERE id = 'b'",
      "INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('m2', 'later', 'x')",
      "INSERT INTO tags (id, name, color, created_at, updated_at) VALUES ('later', 'Later', '#6e9ec4', 'x', 'x')",
      "UPDATE tags SET id = 'b2' WHERE id = 'b'",
      "DELETE FROM tags WHERE id = 'later'",
      "DELETE FROM media_tags WHERE media_id = 'm1' AND tag_id = 'a'",
      "UPDATE media_tags SET media_id = 'm2' WHERE media_id = 'm3'",
      "INSERT INTO transcripts (id, media_id, text, speaker_names_json, created_at, updated_at) VALUES "
      "('t2', 'm2', 'x', '{\"0\":\"Bo\"}', 'x', 'x'), ('t3', 'm2', 'x', '{\"0\":\"Cy\"}', 'x', 'x')",
      "UPDATE transcripts SET deleted_at = 'x' WHERE id = 't3'",
      "UPDATE transcripts SET speaker_names_json = '{\"0\":\"Di\"}' WHERE id = 't2'",
      "UPDATE transcripts SET media_id = 'm3' WHERE id = 't2'",
      "UPDATE transcripts SET speaker_names_json = NULL WHERE id = 't1'",
      "DELETE FROM transcripts WHERE id = 't2'",
  };
  for (const char* step : steps) {
    exec(step);
    expect_listings_agree(step);
  }

  // Another program writing the same file.
  sqlite3* other = nullptr;
  // A connection of its own, opened with plain SQLite, bypasses the store altogether. The listings
  // can learn of these rows only from the database file, not from the store's own write path.
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  const char* elsewhere = "INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('m3', 'a', 'x');"
                          "INSERT INTO transcripts (id, media_id, text, speaker_names_json, created_at, updated_at) "
                          "VALUES ('t4', 'm1', 'x', '{\"0\":\"Ed\"}', 'x', 'x')";
  // This is an EXPECT and not an ASSERT so that a failure still reaches the close below and does
  // not leave the second connection open.
  EXPECT_EQ(sqlite3_exec(other, elsewhere, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  sqlite3_close(other);
  expect_listings_agree("after another connection's write");
  auto page = list_media_page(store(), 10);
  ASSERT_TRUE(page && page->size() == 3u);
  EXPECT_EQ((*page)[0].speaker_names_json, R"({"0":"Ed"})");
  // m3 shows only "a": its link to "b" was moved to m2 in an earlier step, while tag "a" is still
  // live under the name "zulu".
  EXPECT_EQ((*page)[2].tag_ids, (std::vector<std::string>{"a"}));
}

// Tag ids travel to the page inside a JSON array: ids with quotes, backslashes, commas,
// brackets or non-ASCII text come out as they were stored, as the other listings give them.
TEST_F(StoreTest, ThePageReadsTagIdsOfAnyText) {
  // The position of an id also numbers its tag, "tag 0" to "tag 7", so name order is the order of
  // this vector. That holds for up to ten ids; with more, "tag 10" would sort before "tag 2".
  const std::vector<std::string> ids = {"a\"b", "back\\slash", "comma,\"x\"", "[bracket]", "plain,comma", "ünïcødé", "tab\tline\n",
                                        ""};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    insert_media({.id = "m" + std::to_string(i)});
    auto linked = store().write().with([&](sqlite::Database& db) -> CoreStatus {
      for (const char* statement :
           {"INSERT INTO tags (id, name, color, created_at, updated_at) VALUES (?1, 'tag ' || ?2, '#6e9ec4', 'x', 'x')",
            "INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('m' || ?2, ?1, 'x')"}) {
        // The ids are bound as parameters and not pasted into the SQL, so quotes and backslashes
        // reach the tables unchanged. Both statements take the same two values: the tag id, and
        // the number that forms the tag's name or the item's id.
        if (auto done = sql::execute(db, statement, ids[i], static_cast<std::int64_t>(i)); !done) {
          return core_fail(done.error());
        }
      }
      return {};
    });
    ASSERT_TRUE(linked) << linked.error().text();
  }
  // One item holding all of them, in name order.
  insert_media({.id = "all", .created_at = "2020-01-01 00:00:00"});
  // Only links are added here, as the tags themselves exist from the loop above.
  for (const auto& id : ids) {
    ASSERT_TRUE(store().write().with([&](sqlite::Database& db) {
      return sql::execute(db, "INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('all', ?1, 'x')", id);
    }));
  }
  auto page = list_media_page(store(), 50);
  auto all = list_media(store());
  ASSERT_TRUE(page && all);
  ASSERT_EQ(page->size(), ids.size() + 1);
  for (std::size_t i = 0; i < page->size(); ++i) {
    const auto& item = (*page)[i];
    EXPECT_EQ(item.tag_ids, (*all)[i].tag_ids) << item.id;
    if (item.id == "all") {
      EXPECT_EQ(item.tag_ids, ids);
    } else {
      // The digits after the "m" are the index of the item's single tag: "m3" gives 3, which is
      // "[bracket]".
      EXPECT_EQ(item.tag_ids, std::vector<std::string>{ids[std::stoul(item.id.substr(1))]}) << item.id;
    }
  }
}

// The page's tag list counts each id's bytes before it: ids made of digits and colons, and
// ids of multi-byte text, must come out whole and in name order.
TEST_F(StoreTest, ThePageReadsTagIdsMadeOfDigitsAndColons) {
  // "3:abc" itself looks like a length followed by text, so a reader that searched for a colon
  // would split it wrongly. "é:ü" has 3 characters but 5 bytes in UTF-8, so a count of characters
  // would cut it short.
  const std::vector<std::string> ids = {"3:abc", ":", "12", "0:", "1:1:", "é:ü", "9"};
  insert_media({.id = "m"});
  auto linked = store().write().with([&](sqlite::Database& db) -> CoreStatus {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The number is appended to created_at in the second statement so that both statements use
      // ?1 and ?2 and can share one call with the same bindings.
      for (const char* statement :
           {"INSERT INTO tags (id, name, color, created_at, updated_at) VALUES (?1, 'tag ' || ?2, '#6e9ec4', 'x', 'x')",
            "INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('m', ?1, 'x' || ?2)"}) {
        if (auto done = sql::execute(db, statement, ids[i], static_cast<std::int64_t>(i)); !done) {
          return core_fail(done.error());
        }
      }
    }
    return {};
  });
  ASSERT_TRUE(linked) << linked.error().text();
  auto page = list_media_page(store(), 5);
  ASSERT_TRUE(page && page->size() == 1u);
  EXPECT_EQ(page->front().tag_ids, ids);
}

TEST_F(StoreTest, TrashIsListedApartNewestTrashedFirst) {
  EXPECT_EQ(*media_count(store()), 0);
  EXPECT_EQ(*trash_count(store()), 0u);
  insert_media({.id = "live"});
  insert_media({.id = "t-early", .deleted_at = "2024-02-01 00:00:00"});
  insert_media({.id = "t-late", .deleted_at = "2024-03-01 00:00:00"});
  // A trashed id is not an error for the one-item read: the call succeeds and holds no item, just
  // as for something that is not there.
  EXPECT_EQ(*get_media_item(store(), "t-late"), std::nullopt);
  auto trashed = list_trashed_media(store());
  ASSERT_TRUE(trashed);
  // t-early was inserted first, so the result follows the time of trashing and not the order of
  // the rows.
  EXPECT_EQ(ids_of(*trashed), (std::vector<std::string>{"t-late", "t-early"}));
  EXPECT_EQ(trashed->front().deleted_at, "2024-03-01 00:00:00");
  // For a trashed item the JSON ends with the time it was trashed. A live item has no such entry;
  // its last key is updatedAt.
  EXPECT_EQ(media_item_json(trashed->front()).back(), "2024-03-01 00:00:00");
  EXPECT_EQ(*media_count(store()), 1);
  EXPECT_EQ(*trash_count(store()), 2u);
}

TEST_F(StoreTest, TheLiveCountFollowsEveryWayAnItemComesAndGoes) {
  insert_media({.id = "a"});
  insert_media({.id = "b"});
  insert_media({.id = "c", .deleted_at = "2024-02-01 00:00:00"});
  // live is the count expected after the step, and each step starts from what the last one left.
  // It begins at 2 (a and b), falls to 1 when a is trashed, returns to 2 when c is restored, stays
  // there when the trashed a is deleted, and ends at 1 with only c.
  struct Step {
    const char* sql;
    std::int64_t live;
  } steps[] = {
      {"UPDATE media_items SET deleted_at = 'x' WHERE id = 'a'", 1},
      {"UPDATE media_items SET deleted_at = 'y' WHERE id = 'a'", 1},  // trashed again: no change
      {"UPDATE media_items SET deleted_at = NULL, title = 'T' WHERE id = 'c'", 2},
      {"UPDATE media_items SET title = 'U'", 2},
      {"DELETE FROM media_items WHERE id = 'a'", 2},
      {"DELETE FROM media_items WHERE id = 'b'", 1},
      {"BEGIN; DELETE FROM media_items; ROLLBACK", 1},
  };
  EXPECT_EQ(*media_count(store()), 2);
  for (const auto& step : steps) {
    exec(step.sql);
    EXPECT_EQ(*media_count(store()), step.live) << step.sql;
    // The count the store reports is also held against the rows themselves, so a wrong number in
    // the table of steps cannot hide a count that has drifted.
    EXPECT_EQ(*media_count(store()), count("SELECT COUNT(*) FROM media_items WHERE deleted_at IS NULL"));
  }
  // A count gone wrong (a program without the triggers) is put right by the recount after the
  // next opening, and only a wrong one is written.
  auto reader = sqlite::Database::open(db_path_, sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(reader);
  // The result tells whether a correction was written. Here the kept count is already right, so it
  // must be false.
  EXPECT_EQ(recount_live_items(store(), *reader), false);
  exec("UPDATE library_counters SET value = 40 WHERE name = 'live_items'");
  auto reopened = open_store(db_path_, media_root_);
  ASSERT_TRUE(reopened);
  // The kept value 40 is replaced by the real count of 1, which is item c. The second recount
  // below then finds nothing to correct and returns false.
  EXPECT_EQ(recount_live_items(**reopened, *reader), true);
  EXPECT_EQ(*media_count(**reopened), 1);
  EXPECT_EQ(recount_live_items(**reopened, *reader), false);
  // A library whose count was never kept is counted at the opening.
  exec("DELETE FROM library_counters WHERE name = 'live_items'");
  // No recount is called this time: opening the store must itself restore the row that was
  // removed.
  auto counted = open_store(db_path_, media_root_);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*media_count(**counted), 1);
}

TEST_F(StoreTest, MediaItemJsonWritesItsKeysInOrder) {
  insert_media({.id = "m1", .title = std::nullopt});
  auto item = get_media_item(store(), "m1");
  ASSERT_TRUE(item && *item);
  auto json = media_item_json(**item);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sha256", "relPath", "kind", "mime", "sizeBytes", "durationMs",
                                            "width", "height", "title", "source", "thumbPath", "sharerName",
                                            "sharedFromUrl", "remotePlayback", "mediaMissing", "speakerNamesJson",
                                            "tagIds", "createdAt", "updatedAt"}));
  // A missing title is still written, as a null, so a reader of the JSON can rely on the key being
  // there.
  EXPECT_TRUE(json["title"].is_null());
  EXPECT_TRUE(json["tagIds"].is_array());
}

// A single row that cannot be read fails the whole listing with an SQLite error; it is not
// skipped, and no shortened list is returned.
TEST_F(StoreTest, ARowWithoutASourceCannotBeRead) {
  insert_media({.id = "m1", .source = std::nullopt});
  auto listed = list_media(store());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), CoreError::Kind::Sqlite);
}

// Collects into `ran` every statement reading media_items that the connections run; a null
// `ran` stops collecting.
void trace_media_statements(std::initializer_list<sqlite::Connection*> connections, std::set<std::string>* ran) {
  // For this kind of event SQLite passes the prepared statement as the third argument. sqlite3_sql
  // gives its text with the placeholders still in it, so runs with different values count once in
  // the set, and the text can be put behind EXPLAIN QUERY PLAN later.
  const auto trace = [](unsigned, void* context, void* statement, void*) -> int {
    std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql.find("FROM media_items") != std::string::npos) static_cast<std::set<std::string>*>(context)->insert(sql);
    return 0;
  };
  for (auto* connection : connections) {
    (void)connection->with([&](sqlite::Database& db) {
      // A zero mask with a null callback turns tracing off. The plus turns the lambda into the
      // plain function pointer that SQLite takes. The connection keeps the pointer to the set, so
      // tracing has to be turned off before the set goes out of scope.
      return sqlite3_trace_v2(db.handle(), ran ? SQLITE_TRACE_STMT : 0, ran ? +trace : nullptr, ran);
    });
  }
}

// SQLite's plan for `query`, one line per step.
std::string query_plan(Store& store, const std::string& query) {
  // Column 3 of EXPLAIN QUERY PLAN holds the text of a step. The query is only planned and not
  // run, so its placeholders can stay unbound.
  std::string plan;
  auto walked = store.read().with([&](sqlite::Database& db) {
    return sql::each_row(db, "EXPLAIN QUERY PLAN " + query,
                         [&](sqlite::Statement& row) { plan += row.get<std::string>(3) + "\n"; });
  });
  EXPECT_TRUE(walked) << walked.error().text();
  return plan;
}

// The listing runs after every library change: it must walk idx_media_created, never sort. The
// statements are the ones the listings run, caught as the read connection runs them.
TEST_F(StoreTest, ListingQueriesUseTheCreatedIndexWithoutSorting) {
  for (int i = 0; i < 50; ++i) insert_media({.id = "m" + std::to_string(i)});
  // ANALYZE gives the planner statistics on the rows, so the plans checked below are chosen with
  // knowledge of the table's contents.
  exec("ANALYZE");

  std::set<std::string> ran;
  const auto set_trace = [&](bool on) { trace_media_statements({&store().read()}, on ? &ran : nullptr); };
  set_trace(true);
  auto first = list_media_page(store(), 20);
  ASSERT_TRUE(first && first->size() == 20);
  auto next = list_media_page(store(), 20, {first->back().created_at, first->back().id});
  ASSERT_TRUE(next && next->size() == 20);
  ASSERT_TRUE(list_media(store()));
  // Tracing must stop before the plans are asked for: those statements contain the same text and
  // would be added to the set while the loop below walks it.
  set_trace(false);
  ASSERT_EQ(ran.size(), 3u) << "the first page, the next page and the whole list";

  for (const auto& query : ran) {
    const std::string plan = query_plan(store(), query);
    EXPECT_NE(plan.find("USING INDEX idx_media_created"), std::string::npos) << query << "\n" << plan;
    // SQLite reports a sort of its own as a step with "TEMP B-TREE". Its absence shows that the
    // rows already leave the index in listing order, so a page can stop at its limit without
    // reading the rest.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << query << "\n" << plan;
    // A page after a cursor starts at the whole (createdAt, id) pair in the index instead of
    // reading up to it.
    if (query.find("?2") != std::string::npos) {
      EXPECT_NE(plan.find("SEARCH media_items USING INDEX idx_media_created (deleted_at=? AND (created_at,id)<(?,?))"),
                std::string::npos)
          << query << "\n" << plan;
    }
  }
}

// What the start and the window's first view ask of a large library besides the page: the
// shared items and the recent items without a transcript. Neither may walk every item. The
// statements are the ones the functions run, caught on both connections.
TEST_F(StoreTest, SharesAndTheTranscriptionBacklogReadOnlyTheirOwnRows) {
  for (int i = 0; i < 50; ++i) insert_media({.id = "m" + std::to_string(i)});
  // One shared item among 50 lets the result show that the other 49 are left out. The backlog, on
  // the other hand, is expected to hold all 50, since none has a transcript.
  exec("UPDATE media_items SET r2_state = 'synced' WHERE id = 'm7'");
  exec("ANALYZE");

  std::set<std::string> ran;
  const auto set_trace = [&](bool on) {
    trace_media_statements({&store().read(), &store().write()}, on ? &ran : nullptr);
  };
  set_trace(true);
  auto shared = list_share_rows(store());
  auto recent = transcription_presence(store(), "2000-01-01");
  set_trace(false);
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ(shared->front().id, "m7");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 50u);
  ASSERT_EQ(ran.size(), 2u);

  for (const auto& query : ran) {
    const std::string plan = query_plan(store(), query);
    // Only the statement for the shares mentions r2_state, which is how the two are told apart, as
    // the set is ordered by text and not by which ran first. The backlog's plan must also show the
    // date used as a lower bound in the index, not merely the index's name.
    const bool shares = query.find("r2_state") != std::string::npos;
    const char* wanted = shares ? "USING INDEX idx_media_shared"
                                : "SEARCH m USING INDEX idx_media_created (deleted_at=? AND created_at>?)";
    EXPECT_NE(plan.find(wanted), std::string::npos) << query << "\n" << plan;
  }
}

// The start-up steps that run before the first view on every start: the ".qoz" title repair
// and the marking of uploads a previous run left. Each finds its few rows through an index of
// its own instead of walking every item of a large library.
TEST_F(StoreTest, StartUpStepsReadOnlyTheirOwnRows) {
  // Each of the two steps gets exactly one row to find among the 50, so a wrong result shows in
  // the numbers as well as in the plan.
  for (int i = 0; i < 50; ++i) insert_media({.id = "m" + std::to_string(i)});
  exec("UPDATE media_items SET title = 'Demo.qoz' WHERE id = 'm3'");
  exec("UPDATE media_items SET r2_state = 'uploading' WHERE id = 'm9'");
  exec("ANALYZE");

  std::set<std::string> ran;
  const auto trace = [](unsigned, void* context, void* statement, void*) -> int {
    std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    // This looks for the table's name anywhere and not for "FROM media_items", so statements that
    // update the table are caught too.
    if (sql.find("media_items") != std::string::npos) static_cast<std::set<std::string>*>(context)->insert(sql);
    return 0;
  };
  const auto set_trace = [&](bool on) {
    (void)store().write().with([&](sqlite::Database& db) {
      return sqlite3_trace_v2(db.handle(), on ? SQLITE_TRACE_STMT : 0, on ? +trace : nullptr, on ? &ran : nullptr);
    });
  };
  set_trace(true);
  // The steps run before the plans are read, and their results are checked first: one title loses
  // its suffix and becomes "Demo", and the one upload left unfinished is returned by its id.
  auto repaired = repair_compressed_suffix_titles(store());
  auto interrupted = mark_interrupted_uploads(store());
  set_trace(false);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, 1u);
  EXPECT_EQ(get_media_item(store(), "m3")->value().title, "Demo");
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(*interrupted, (std::vector<std::string>{"m9"}));

  struct Wanted {
    const char* statement;  // a piece of the statement's text
    const char* plan;
  } const wanted[] = {
      {"LIKE '%.qoz'", "INDEX idx_media_qoz_title"},
      {"r2_state = 'uploading'", "INDEX idx_media_shared"},
  };
  for (const auto& want : wanted) {
    auto found = std::find_if(ran.begin(), ran.end(),
                              [&](const std::string& query) { return query.find(want.statement) != std::string::npos; });
    // An ASSERT is needed because the iterator is dereferenced below; without a match it would
    // point past the end of the set.
    ASSERT_NE(found, ran.end()) << want.statement;
    std::string plan;
    // The plan is asked for on the write connection, the one that ran the statement. EXPLAIN QUERY
    // PLAN does not carry out an update, so the rows stay as they are.
    auto walked = store().write().with([&](sqlite::Database& db) {
      return sql::each_row(db, "EXPLAIN QUERY PLAN " + *found,
                           [&](sqlite::Statement& row) { plan += row.get<std::string>(3) + "\n"; });
    });
    ASSERT_TRUE(walked) << walked.error().text();
    EXPECT_NE(plan.find(want.plan), std::string::npos) << *found << "\n" << plan;
    // The line break is part of the search: a step that goes through an index continues with
    // "USING" after the table's name and does not match, so only a bare scan of the table fails.
    EXPECT_EQ(plan.find("SCAN media_items\n"), std::string::npos) << *found << "\n" << plan;  // the whole table
  }
}

}  // namespace
}  // namespace quorvane::core
