/*
 * Checks the logger through a replaced sink: each test installs a lambda that captures a local,
 * logs through it, and puts an empty sink back before reading what was caught.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/log.hpp"

using quorvane::logging::Area;

TEST(Logging, EachAreaWritesItsPrefixAndOneLine) {
  struct Case { Area area; const char* expected; };
  const Case cases[] = {
      {Area::App, "[quorvane] hello 7\n"},   {Area::Whisper, "[whisper] hello 7\n"},
      {Area::Diarize, "[diarize] hello 7\n"}, {Area::Enrich, "[enrich] hello 7\n"},
      {Area::UrlIntake, "[url-intake] hello 7\n"}, {Area::Core, "quorvane-core: hello 7\n"},
      {Area::Tasks, "quorvane: hello 7\n"},
      {Area::Scene, "[scene] hello 7\n"},
  };
  for (const auto& c : cases) {
    std::string seen;
    quorvane::logging::set_sink([&](std::string_view line) { seen += line; });
    quorvane::logging::log(c.area, "hello {}", 7);
    // The sink refers to `seen`, which dies with this pass of the loop, so it is taken out first.
    quorvane::logging::set_sink({});
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(Logging, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::string> lines;
  // The vector has no lock of its own, so this relies on the logger calling the sink for one line
  // at a time.
  quorvane::logging::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) quorvane::logging::log(Area::App, "thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  quorvane::logging::set_sink({});
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("[quorvane] thread ")) << line;
    // The first newline must also be the last character, so two messages run together fail here.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}
