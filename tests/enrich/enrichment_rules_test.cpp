// The pure rules of enrichment: reply records read strictly, chapters and tasks validated into
// annotation items, allowed participant names, transcript sections by characters and by tokens,
// language names, placeholder titles and title cleaning, and the schema grammars.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "enrich/auto_titles.hpp"
#include "enrich/local_enrichment.hpp"
#include "enrich/replies.hpp"
#include "enrich/schema_grammar.hpp"

namespace quorvane::enrich {
namespace {

// Checks functions that turn an engine's raw reply or a transcript into stored or prompted text,
// with no store, tool or model involved. Most tests hold a local table of inputs and expected
// results, loop over it and print the failing input. Replies are followed from strict reading,
// through validation into items, to the length caps; transcripts from segments to sections. The
// tests share no state, so they can run in any order or alone.
std::vector<std::int64_t> starts(const nlohmann::json& items) {
  std::vector<std::int64_t> out;
  for (const auto& item : items) out.push_back(item["startMs"].get<std::int64_t>());
  return out;
}

// A record reads from an object or from an array in field order, and unknown keys such as "extra"
// are ignored. A missing or repeated field fails the whole read.
TEST(ReplyRecords, ReadStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The error column is a fragment of the message, not all of it. 9223372036854775808 is one more
  // than a signed 64-bit integer can hold, so it has to be refused rather than wrapped to a
  // negative start.
  const std::vector<Case> cases = {
      {R"({"summary":"s","chapters":[{"start_ms":0,"title":"a"}],"extra":1})", ""},
      {R"(["s",[[5,"array form"]]])", ""},
      {R"({"summary":"s"})", "missing field `chapters`"},
      {R"({"summary":"s","summary":"t","chapters":[]})", "duplicate field `summary`"},
      {R"({"summary":"s","chapters":[{"start_ms":1.5,"title":"a"}]})", "1.5"},
      {R"({"summary":"s","chapters":[{"start_ms":9223372036854775808,"title":"a"}]})", "9223372036854775808"},
      {R"(["s"])", "ScOut"},
  };
  for (const auto& c : cases) {
    auto read = read_strict<ScOut>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      // ASSERT leaves the test here, because the next line reads error(), which needs a failed
      // result.
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
    }
  }
  // The assigner, assignee and due fields are absent and start_ms is null, yet the record reads: a
  // task's optional fields may be left out, unlike `chapters` above.
  auto tasks = read_strict<TasksOut>(R"({"tasks":[{"text":"t","start_ms":null,"priority":"high"}]})");
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_FALSE(tasks->tasks[0].start_ms);
  EXPECT_EQ(tasks->tasks[0].priority, "high");
}

TEST(ChapterItems, SortedRisingWithinTheDurationAndAtMost24) {
  struct Case {
    std::vector<ChapterOut> chapters;
    std::optional<std::int64_t> duration;
    std::vector<std::int64_t> expected;
  };
  // Thirty valid chapters start at 0, 1000, up to 29000. The cap keeps the earliest 24, so the
  // last one kept starts at 23000.
  std::vector<ChapterOut> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back({i * 1000, "c"});
  std::vector<std::int64_t> first24;
  for (int i = 0; i < 24; ++i) first24.push_back(i * 1000);
  // In the first case the starts 60000, 0, 60000, 120000 are sorted and the second 60000 is
  // dropped. A chapter may start exactly at the duration (90000) but not 1 ms later, and without a
  // duration there is no upper bound. The blank title at 10 is discarded before repeats are
  // judged, so the titled chapter at the same start survives.
  const std::vector<Case> cases = {
      {{{60000, "b"}, {0, "a"}, {60000, "dup"}, {120000, "c"}}, std::nullopt, {0, 60000, 120000}},
      {{{90000, "at end"}, {90001, "past end"}}, 90000, {90000}},
      {{{90000, "at end"}, {90001, "past end"}}, std::nullopt, {90000, 90001}},
      {{{10, "   "}, {10, "kept"}, {-1, "negative"}}, std::nullopt, {10}},
      {thirty, std::nullopt, first24},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto items = build_chapter_items(c.chapters, c.duration);
    EXPECT_EQ(starts(items), c.expected);
    std::set<std::string> ids;
    for (const auto& item : items) {
      EXPECT_EQ(item["id"].get<std::string>().size(), 8u);
      ids.insert(item["id"].get<std::string>());
      // The three keys are id, startMs and title; another key would change the stored form.
      EXPECT_EQ(item.size(), 3u);
    }
    EXPECT_EQ(ids.size(), items.size()) << "ids never repeat within one annotation";
  }
  EXPECT_EQ(build_chapter_items({{5, "  Intro  "}}, std::nullopt)[0]["title"], "Intro");
  // An empty list has to be written as an array; a default-constructed json value would dump as
  // "null".
  EXPECT_EQ(build_chapter_items({}, std::nullopt).dump(), "[]");
}

TEST(TaskItems, KeepValidFieldsAndDropRepeats) {
  const std::set<std::string> allowed = {"Ann", "Speaker 3", "Both"};
  // The fields run text, start, assigner, assignee, priority, due. The second task repeats the
  // first once trimmed and compared without case, and the third is blank, so six tasks give four
  // items and "Negative start" lands at index 1.
  const std::vector<TaskOut> tasks = {
      {"  Send the deck ", 5000, "Ann", "Both", " high ", "2024-06-07"},
      {"send the DECK", 1, {}, {}, {}, {}},
      {"   ", 1, {}, {}, {}, {}},
      {"Negative start", -5, "Bob", "Speaker 3", "High", "2024-02-30"},
      {"Past the end", 90001, {}, {}, "later", "Friday"},
      {"Month only", {}, {}, {}, "medium", "2024-06"},
  };
  const auto items = build_task_items(tasks, 90000, allowed);
  // The count is asserted first because the lines below index up to items[3].
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].size(), 7u);
  EXPECT_EQ(items[0]["text"], "Send the deck");
  EXPECT_EQ(items[0]["assigner"], "Ann");
  EXPECT_EQ(items[0]["assignee"], "Both");
  EXPECT_EQ(items[0]["priority"], "high");
  EXPECT_EQ(items[0]["due"], "2024-06-07");
  EXPECT_EQ(items[0]["startMs"], 5000);
  // A bad optional field costs only that field, not the task: the start of -5 is left out while
  // the text and the valid assignee stay.
  EXPECT_EQ(items[1].dump().find("startMs"), std::string::npos);
  EXPECT_EQ(items[1]["assignee"], "Speaker 3");
  EXPECT_FALSE(items[1].contains("assigner")) << "Bob is not a participant";
  EXPECT_FALSE(items[1].contains("priority")) << "priorities match exactly";
  EXPECT_FALSE(items[1].contains("due")) << "February has no 30th";
  EXPECT_FALSE(items[2].contains("startMs"));
  // Priorities come from a fixed set of exact words: "later" is one of them, while "High" is
  // refused for its capital.
  EXPECT_EQ(items[2]["priority"], "later");
  EXPECT_FALSE(items[3].contains("due"));
  // Keys come out in byte order, the annotation content's written form.
  EXPECT_TRUE(items[0].dump().starts_with(R"({"assignee":"Both","assigner":"Ann","due":"2024-06-07","id":)"));
}

TEST(ReplyCaps, LongTextsAreCutAtAWordWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The ellipsis counts towards the limit. With a limit of 12, "one two three four" has 11
  // characters to spend, "one two thr", and the last space there is at index 7, past the middle,
  // so the cut gives "one two…". In "a bcdef…" the space is at index 1, too early, so the word
  // itself is cut to fill all 10.
  const std::vector<Case> cases = {
      {"  short enough  ", 20, "short enough"},
      {"exactly ten", 11, "exactly ten"},
      {"one two three four", 12, "one two…"},            // cut at the last space in the second half
      {"abcdefghijklmnopqrstuvwxyz", 10, "abcdefghi…"},  // one long word: cut inside it
      {"a bcdefghijklmnopqrstuvwxyz", 10, "a bcdefgh…"}, // a space only in the first half is not used
      {"ééééééééé", 5, "éééé…"},                         // characters, not bytes; none split
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cap_reply_text(c.text, c.limit), c.expected) << c.text;
  }
}

TEST(ReplyCaps, AReadersErrorKeepsItsWordsAndPositionButNotTheReply) {
  const std::string garbage(300, 'z');
  // The quoted "last read" part is where a parser echoes the reply, so it is removed while the
  // position after it is kept.
  EXPECT_EQ(short_reader_error("syntax error while parsing value - invalid literal; last read: '" + garbage +
                               "' at line 1 column 301"),
            "syntax error while parsing value - invalid literal at line 1 column 301");
  EXPECT_EQ(short_reader_error("missing field `summary`"), "missing field `summary`");
  EXPECT_LE(short_reader_error(garbage).size(), 160U * 3);
}

TEST(AllowedParticipants, StoredNamesUnnamedSpeakersAndBoth) {
  // Speaker numbers start at 0 and their labels at 1. Speaker 0 has a name, which is trimmed to
  // "Ann"; speaker 1 has a blank one and becomes "Speaker 2"; speaker 2 has none and becomes
  // "Speaker 3". "Zed" is allowed although no segment uses speaker 7, and the non-text value under
  // "x" adds nothing.
  const std::vector<Seg> segments = {{0, "a", 0}, {1, "b", 2}, {2, "c", std::nullopt}, {3, "d", 1}};
  EXPECT_EQ(allowed_participants(R"({"0":" Ann ","1":"   ","7":"Zed","x":5})", segments),
            (std::set<std::string>{"Ann", "Zed", "Speaker 2", "Speaker 3", "Both"}));
  EXPECT_EQ(allowed_participants("not json", {}), (std::set<std::string>{"Both"}));
  // Adding 1 to the largest 64-bit number would overflow, so the label stays at that number.
  EXPECT_EQ(allowed_participants(std::nullopt, {{0, "a", std::numeric_limits<std::int64_t>::max()}}),
            (std::set<std::string>{"Both", "Speaker 9223372036854775807"}));
}

TEST(TranscriptSections, CutAtTheCharacterAndTokenLimits) {
  // Each line "[0] " + text + "\n": 5 characters around the text.
  const auto line_of = [](std::size_t chars) { return Seg{0, std::string(chars - 5, 'x'), std::nullopt}; };
  struct Case {
    std::vector<Seg> segments;
    std::vector<std::size_t> sizes;  // characters per section
  };
  // Two lines of 8000 fill a section to exactly 16000, and one more character moves the second
  // line to a new section. A line is never split: 20000 characters stay whole in a section of
  // their own. Blank segments give no line, so they give no section either.
  const std::vector<Case> cases = {
      {{line_of(8000), line_of(8000)}, {16000}},
      {{line_of(8000), line_of(8001)}, {8000, 8001}},
      {{line_of(20000), line_of(10)}, {20000, 10}},
      {{{0, "  ", std::nullopt}, {1, "", std::nullopt}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    for (const auto& section : transcript_sections(c.segments)) sizes.push_back(section.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // Lines keep the order of the segments, not of their times, and carry no speaker.
  EXPECT_EQ(transcript_sections({{1500, "  hello  ", std::nullopt}, {2, "x", 0}}),
            (std::vector<std::string>{"[1500] hello\n[2] x\n"}));

  // Characters count, not bytes: 5,000 three-byte characters per line.
  std::string wide;
  // 4995 characters plus the 5 around them make 5000 per line. Three lines are 15000 characters
  // and fit one section, though they take 44970 bytes.
  for (int i = 0; i < 4995; ++i) wide += "\xE4\xBC\x9A";
  EXPECT_EQ(transcript_sections({{0, wide, std::nullopt}, {0, wide, std::nullopt}, {0, wide, std::nullopt}}).size(), 1u);

  // A token limit cuts long before the character limit when each character is a token.
  SectionLimits limits;
  // Each line counts as 5000 tokens here, so a second line would reach 10000 and pass 6000; every
  // line gets its own section.
  limits.max_tokens = 6000;
  limits.count_tokens = [](std::string_view line) {
    std::size_t chars = 0;
    // UTF-8 continuation bytes have 10 as their top two bits, so counting the other bytes counts
    // characters.
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    return chars;
  };
  EXPECT_EQ(transcript_sections({{0, wide, std::nullopt}, {0, wide, std::nullopt}, {0, wide, std::nullopt}}, limits).size(), 3u);
}

TEST(Languages, TenCodesAndTheInstructionWithout) {
  EXPECT_EQ(language_name("EN"), "English");
  EXPECT_EQ(language_name(" en "), "English");
  EXPECT_EQ(language_name("zh"), "Chinese");
  // Only the bare two-letter codes match, after trimming and ignoring case. A region suffix is not
  // stripped, so "en-GB" has no name.
  for (const auto& unknown : std::vector<std::optional<std::string>>{"eng", "en-GB", "sv", std::nullopt}) {
    EXPECT_EQ(language_name(unknown), std::nullopt) << unknown.value_or("(none)");
  }
  EXPECT_EQ(language_instruction("every task", "German"), "Write every task in German, and in no other language.");
  EXPECT_EQ(language_instruction("every task", std::nullopt),
            "Write every task in the language spoken in the transcript below; use one language throughout.");
}

TEST(AutoTitles, PlaceholdersAndCleaning) {
  for (const char* placeholder : {"Recording 2024-05-03 09.07.59", "Recording 2024-02-29 23.59.00"}) {
    EXPECT_TRUE(is_default_title(placeholder)) << placeholder;
  }
  // The whole title has to match, with zero-padded fields and a real date and time: month 13, 29
  // February in the non-leap year 2023 and hour 24 are all refused. A title that merely resembles
  // the placeholder counts as the user's own.
  for (const char* other : {"Recording 2024-05-03 09.07.59 (2)", "Recording ", "", "recording 2024-05-03 09.07.59",
                            "Recording 2024-13-03 09.07.59", "Recording 2023-02-29 10.00.00", "Recording 2024-5-3 9.7.59",
                            "Recording 2024-05-03 24.00.00"}) {
    EXPECT_FALSE(is_default_title(other)) << other;
  }
  struct Case {
    std::string candidate;
    std::string cleaned;
  };
  // The first line that is not blank is used, then "Title:" prefixes, even repeated ones, and
  // surrounding quotes come off. The cut is at 80 characters without an ellipsis: 79 letters, a
  // space and "éé" are cut after the space, which is then trimmed, leaving 79.
  const std::vector<Case> cases = {
      {"\n  \nTitle: \"Quarterly review\"\nmore", "Quarterly review"},
      {"`Deploy notes`", "Deploy notes"},
      {"Title:Title: 'x'", "x"},
      {"  \n \n", ""},
      {std::string(85, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " \xC3\xA9\xC3\xA9", std::string(79, 'a')},
      {std::string(79, 'b') + "\xC3\xA9\xC3\xA9", std::string(79, 'b') + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.candidate), c.cleaned) << c.candidate;
}

TEST(SchemaGrammars, TheReplySchemasBecomeGrammars) {
  for (auto schema : {kSummarySchema, kTasksSchema}) {
    auto grammar = json_schema_to_gbnf(schema);
    ASSERT_TRUE(grammar) << grammar.error();
    EXPECT_NE(grammar->find("root ::= \"{\" space"), std::string::npos) << *grammar;
  }
  // Rule names turn the underscore of start_ms into a hyphen, while the quoted key in the grammar
  // keeps it, since the model has to write the key exactly.
  EXPECT_NE(json_schema_to_gbnf(kSummarySchema)->find(R"(root-chapters-item-start-ms-kv ::= "\"start_ms\"" space ":" space integer)"),
            std::string::npos)
      << *json_schema_to_gbnf(kSummarySchema);
  // A required name with no property, an unsupported keyword and text that is not JSON each come
  // back as an error instead of a partial grammar.
  EXPECT_FALSE(json_schema_to_gbnf(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["b"]})"));
  EXPECT_FALSE(json_schema_to_gbnf(R"({"oneOf":[]})"));
  EXPECT_FALSE(json_schema_to_gbnf("not json"));
}

}  // namespace
}  // namespace quorvane::enrich
