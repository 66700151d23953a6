#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/media_scheme.hpp"

namespace fs = std::filesystem;
using quorvane::MediaRequest;
using quorvane::MediaResponse;

namespace {

constexpr std::uint64_t kBigSize = 10'485'760;
constexpr char kSmall[] = "0123456789abcdefghij";  // 20 bytes

char big_byte(std::uint64_t i) { return static_cast<char>((i * 7 + i / 4093) % 251); }

std::string big_bytes(std::uint64_t first, std::uint64_t count) {
  std::string out(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) out[i] = big_byte(first + i);
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the body the way the shells do: fixed-size chunks until 0.
std::string drain(MediaResponse& response) {
  std::string out;
  char chunk[4000];
  for (;;) {
    auto got = response.body.read(chunk);
    EXPECT_TRUE(got.has_value()) << got.error();
    if (!got || *got == 0) return out;
    out.append(chunk, *got);
  }
}

using Headers = std::map<std::string, std::string>;

Headers headers_of(const MediaResponse& response) {
  Headers out;
  for (const auto& [key, value] : response.headers) out[key] = value;
  EXPECT_EQ(out.size(), response.headers.size()) << "a header appears twice";
  return out;
}

// A library folder with movies, side files, links and a folder outside it that must stay unreachable.
class MediaScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "media-scheme-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    lib_ = base_ / "lib";
    outside_ = base_ / "outside";

    write_file(lib_ / "clip.mp4", big_bytes(0, kBigSize));
    write_file(lib_ / "small.txt", kSmall);
    write_file(lib_ / "empty.bin", "");
    write_file(lib_ / "thumbnails" / "abc.JPG", "jpeg");
    write_file(lib_ / "README", "readme");
    write_file(lib_ / "Wait... what.mp4", "dots");
    write_file(lib_ / "my clip.webm", "spaces");
    write_file(lib_ / "café é.m4a", "accents");
    write_file(lib_ / "100%.json", "{}");
    // Names that are not UTF-8 exist on disk, yet are never served.
    write_file(lib_ / "caf\xC3.m4a", "bad");
    write_file(lib_ / "bad\xFF\xFE.mp4", "bad");
    write_file(lib_ / "\xED\xA0\x80.mp4", "bad");
    write_file(lib_ / "sub" / "deep" / "frame.png", "png");
    write_file(outside_ / "secret.txt", "secret");
    fs::create_directories(outside_ / "dir");
    write_file(outside_ / "dir" / "secret.txt", "secret");

    fs::create_symlink("small.txt", lib_ / "link-small.txt");
    fs::create_symlink(lib_ / "small.txt", lib_ / "abs-link.txt");
    fs::create_symlink("../small.txt", lib_ / "sub" / "up-link.txt");
    fs::create_symlink(outside_ / "secret.txt", lib_ / "escape.txt");
    fs::create_symlink("../outside/secret.txt", lib_ / "escape-rel.txt");
    fs::create_symlink(outside_ / "dir", lib_ / "escape-dir");
    fs::create_symlink("nothing-here.mp4", lib_ / "dangling.mp4");
    ASSERT_EQ(::mkfifo((lib_ / "pipe.mp4").c_str(), 0600), 0);
  }

  void TearDown() override { fs::remove_all(base_); }

  MediaResponse get(const std::string& uri, std::optional<std::string> range = std::nullopt,
                    std::uint64_t max_slice = quorvane::kMediaMaxSlice) {
    return quorvane::media_scheme_response(MediaRequest{"GET", uri, std::move(range), max_slice}, lib_);
  }

  fs::path base_, lib_, outside_;
};

TEST_F(MediaScheme, WholeFilesAreServedWithTheirTypeAndSize) {
  struct Case {
    std::string uri;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"media://localhost/small.txt", "application/octet-stream", kSmall},
      {"media://localhost/thumbnails/abc.JPG", "image/jpeg", "jpeg"},
      {"media://localhost/README", "application/octet-stream", "readme"},
      {"media://localhost/Wait...%20what.mp4", "video/mp4", "dots"},
      {"media://localhost/my%20clip.webm", "video/webm", "spaces"},
      {"media://localhost/caf%C3%A9%20%C3%A9.m4a", "audio/mp4", "accents"},
      {"media://localhost/%63lip%2Emp4", "video/mp4", big_bytes(0, kBigSize)},
      {"media://localhost/100%25.json", "application/json", "{}"},
      {"media://localhost/100%.json", "application/json", "{}"},  // a stray '%' is kept as it is
      {"media://localhost/sub/deep/frame.png", "image/png", "png"},
      {"media://localhost/sub%2Fdeep%2Fframe.png", "image/png", "png"},  // decoded before splitting
      {"media://localhost//sub//deep/frame.png", "image/png", "png"},
      {"media://localhost/small.txt?t=5#x", "application/octet-stream", kSmall},
      {"media://another-host/README", "application/octet-stream", "readme"},  // the host is not used
      {"media://localhost/empty.bin", "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto response = get(c.uri);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(headers_of(response), (Headers{{"Content-Type", c.type},
                                             {"Accept-Ranges", "bytes"},
                                             {"Content-Length", std::to_string(c.body.size())}}));
    EXPECT_EQ(response.body.size(), c.body.size());
    EXPECT_EQ(drain(response), c.body);
  }
}

TEST_F(MediaScheme, RangesOfASmallFile) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty: no such header
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-", 206, "bytes 0-19/20", kSmall},
      {"bytes=5-9", 206, "bytes 5-9/20", "56789"},
      {"bytes=5-5", 206, "bytes 5-5/20", "5"},
      {"bytes=+5-+9", 206, "bytes 5-9/20", "56789"},
      {"bytes=15-100", 206, "bytes 15-19/20", "fghij"},
      {"bytes=0-18446744073709551615", 206, "bytes 0-19/20", kSmall},
      {"bytes=-5", 206, "bytes 15-19/20", "fghij"},
      {"bytes=-100", 206, "bytes 0-19/20", kSmall},
      // Understood but naming no byte of the file.
      {"bytes=20-", 416, "bytes */20", ""},
      {"bytes=99999999-", 416, "bytes */20", ""},
      {"bytes=-0", 416, "bytes */20", ""},
      // Not understood: the header is ignored and the whole file is sent.
      {"bytes=10-5", 200, "", kSmall},
      {"items=0-5", 200, "", kSmall},
      {"Bytes=0-5", 200, "", kSmall},
      {"bytes=5", 200, "", kSmall},
      {"bytes=-", 200, "", kSmall},
      {"bytes=abc-", 200, "", kSmall},
      {"bytes= 0-5", 200, "", kSmall},
      {"bytes=0-5,10-12", 200, "", kSmall},
      {"bytes=18446744073709551616-", 200, "", kSmall},
      {"bytes=+-5", 200, "", kSmall},
      {"bytes=0-5\x01", 200, "", kSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto response = get("media://localhost/small.txt", c.range);
    EXPECT_EQ(response.status, c.status);
    Headers expected;
    if (c.status == 416) {
      expected = {{"Content-Range", c.content_range}};
    } else {
      expected = {{"Content-Type", "application/octet-stream"},
                  {"Accept-Ranges", "bytes"},
                  {"Content-Length", std::to_string(c.body.size())}};
      if (!c.content_range.empty()) expected["Content-Range"] = c.content_range;
    }
    EXPECT_EQ(headers_of(response), expected);
    EXPECT_EQ(drain(response), c.body);
  }
}

TEST_F(MediaScheme, RangesOfAnEmptyFileAreUnsatisfiable) {
  for (const std::string range : {"bytes=0-0", "bytes=0-", "bytes=-5"}) {
    SCOPED_TRACE(range);
    auto response = get("media://localhost/empty.bin", range);
    EXPECT_EQ(response.status, 416);
    EXPECT_EQ(headers_of(response), (Headers{{"Content-Range", "bytes */0"}}));
    EXPECT_EQ(response.body.size(), 0u);
  }
}

TEST_F(MediaScheme, RangesOfALargeFileAreCappedAndCarryTheRightBytes) {
  constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string range;
    std::uint64_t first;
    std::uint64_t last;
    std::uint64_t max_slice = quorvane::kMediaMaxSlice;
  };
  const std::vector<Case> cases = {
      {"bytes=0-", 0, 2'097'151},
      {"bytes=100-199", 100, 199},
      {"bytes=10485700-99999999", 10'485'700, 10'485'759},
      {"bytes=5000001-", 5'000'001, 7'097'152},
      {"bytes=-3000000", 7'485'760, 9'582'911},
      {"bytes=-60", 10'485'700, 10'485'759},
      // Served whole where the player needs that (no overflow at the largest limit).
      {"bytes=0-", 0, 10'485'759, kWhole},
      {"bytes=5000001-", 5'000'001, 10'485'759, kWhole},
      {"bytes=-3000000", 7'485'760, 10'485'759, kWhole},
      {"bytes=100-199", 100, 199, kWhole},
      {"bytes=100-", 100, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " at most " + std::to_string(c.max_slice));
    auto response = get("media://localhost/clip.mp4", c.range, c.max_slice);
    EXPECT_EQ(response.status, 206);
    const std::uint64_t length = c.last - c.first + 1;
    EXPECT_EQ(headers_of(response),
              (Headers{{"Content-Type", "video/mp4"},
                       {"Accept-Ranges", "bytes"},
                       {"Content-Range", "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) +
                                             "/10485760"},
                       {"Content-Length", std::to_string(length)}}));
    EXPECT_EQ(drain(response), big_bytes(c.first, length));
  }
}

TEST_F(MediaScheme, PathsThatLeaveTheLibraryOrNameNoRegularFileAre404) {
  const std::vector<std::string> paths = {
      "",
      "/",
      "%2F",
      "../outside/secret.txt",
      "%2e%2e/outside/secret.txt",
      "%2E%2e%2Foutside%2Fsecret.txt",
      "sub/..%2F..%2Foutside%2Fsecret.txt",
      "sub/../small.txt",  // refused even though it would stay inside
      "./small.txt",
      "sub/./deep/frame.png",
      "%2F" + (outside_ / "secret.txt").string().substr(1),
      "%2Fetc%2Fpasswd",
      "missing.mp4",
      "thumbnails",
      "thumbnails/",
      "small.txt/",
      "caf%C3.m4a",       // invalid UTF-8 once decoded
      "bad%FF%FE.mp4",
      "%ED%A0%80.mp4",    // an encoded surrogate
      "small.txt%00.mp4",
      "escape.txt",       // links leading outside, absolute and relative
      "escape-rel.txt",
      "escape-dir/secret.txt",
      "dangling.mp4",
      "pipe.mp4",         // a FIFO: refused without blocking
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto response = get("media://localhost/" + path, "bytes=0-");
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(response.body.size(), 0u);
  }
}

TEST_F(MediaScheme, LinksThatStayInsideTheLibraryAreServed) {
  for (const std::string path : {"link-small.txt", "abs-link.txt", "sub/up-link.txt"}) {
    SCOPED_TRACE(path);
    auto response = get("media://localhost/" + path, "bytes=10-");
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.header("content-range"), "bytes 10-19/20");
    EXPECT_EQ(drain(response), "abcdefghij");
  }
}

TEST_F(MediaScheme, TheLibraryFolderMayItselfBeALink) {
  fs::create_symlink(lib_, base_ / "lib-link");
  auto response = quorvane::media_scheme_response({"GET", "media://localhost/small.txt", std::nullopt},
                                                  base_ / "lib-link");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(drain(response), kSmall);

  // A link inside that leads to the real folder's files is still inside.
  auto via_abs = quorvane::media_scheme_response({"GET", "media://localhost/abs-link.txt", std::nullopt},
                                                 base_ / "lib-link");
  EXPECT_EQ(via_abs.status, 200);

  auto missing = quorvane::media_scheme_response({"GET", "media://localhost/small.txt", std::nullopt},
                                                 base_ / "no-such-library");
  EXPECT_EQ(missing.status, 404);
}

TEST_F(MediaScheme, TheMethodIsNotLookedAt) {
  for (const std::string method : {"GET", "HEAD", "POST", ""}) {
    auto response =
        quorvane::media_scheme_response(MediaRequest{method, "media://localhost/small.txt", "bytes=5-9"}, lib_);
    EXPECT_EQ(response.status, 206) << method;
    EXPECT_EQ(drain(response), "56789") << method;
  }
}

TEST_F(MediaScheme, TheBodyIsReadFromTheFileAfterTheAnswerIsMade) {
  // Growth after the answer: the body keeps to the length the headers announced.
  auto grown = get("media://localhost/small.txt");
  write_file(lib_ / "small.txt", std::string(kSmall) + "EXTRA");
  EXPECT_EQ(drain(grown), kSmall);

  // Shrinking after the answer: the missing bytes are an error, never a short body.
  auto shrunk = get("media://localhost/small.txt", "bytes=10-19");
  ASSERT_EQ(shrunk.status, 206);
  ASSERT_EQ(::truncate((lib_ / "small.txt").c_str(), 12), 0);
  char chunk[64];
  auto first = shrunk.body.read(chunk);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(chunk, *first), "ab");
  EXPECT_FALSE(shrunk.body.read(chunk).has_value());
}

TEST_F(MediaScheme, ABodyOutlivesItsResponseAndClosesItsFile) {
  const auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_fds();
  {
    quorvane::MediaBody body;
    {
      auto response = get("media://localhost/small.txt", "bytes=0-3");
      body = std::move(response.body);
    }
    char chunk[8];
    auto got = body.read(chunk);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(chunk, *got), "0123");
    for (int i = 0; i < 5; ++i) (void)get("media://localhost/pipe.mp4");
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(MediaContentType, ExtensionsAreComparedWithoutCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.jpg", "image/jpeg"},     {"a.JPEG", "image/jpeg"},       {"a.png", "image/png"},
      {"a.gif", "image/gif"},      {"a.webp", "image/webp"},       {"a.Mp4", "video/mp4"},
      {"a.mov", "video/quicktime"}, {"a.m4v", "video/x-m4v"},      {"a.webm", "video/webm"},
      {"a.mp3", "audio/mpeg"},     {"a.wav", "audio/wav"},         {"a.m4a", "audio/mp4"},
      {"a.aac", "audio/aac"},      {"a.ogg", "audio/ogg"},         {"a.FLAC", "audio/flac"},
      {"a.json", "application/json"}, {"dir.mp4/README", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"}, {"movie.", "application/octet-stream"},
      {".mp4", "application/octet-stream"},    {"..mp4", "video/mp4"},
      {"a.mp4x", "application/octet-stream"},  {"a.\xC3\xA9", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(quorvane::media_content_type(name), type) << name;
}

TEST(MediaSchemeNotReady, Answers503WithNothingElse) {
  auto response = quorvane::media_scheme_not_ready();
  EXPECT_EQ(response.status, 503);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(response.body.size(), 0u);
}

}  // namespace
