// Sharing's pure rules: the public-host rule and its address table, received link analysis,
// speaker names of received segments, which delete failures the sweep gives up on, and how
// upload progress is counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "share/received_links.hpp"
#include "share/share_expiry.hpp"
#include "share/share_hosts.hpp"
#include "share/share_upload.hpp"

namespace quorvane::share {
namespace {

TEST(ShareHosts, PrivateAndInternalAddressTable) {
  struct Case {
    const char* address;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},         {"10.1.2.3", true},       {"172.31.0.1", true},     {"100.100.0.1", true},
      {"169.254.1.1", true},       {"192.168.0.1", true},    {"0.0.0.0", true},        {"0.1.2.3", true},
      {"224.0.0.1", true},         {"255.255.255.255", true}, {"240.0.0.1", true},     {"192.0.0.8", true},
      {"198.18.0.1", true},        {"::1", true},            {"::", true},             {"fd00::1", true},
      {"fe80::1", true},           {"fec0::1", true},        {"ff02::1", true},        {"::ffff:192.168.0.1", true},
      {"::ffff:127.0.0.1", true},  {"::127.0.0.1", true},    {"64:ff9b::10.0.0.1", true}, {"2002:7f00:1::", true},
      {"172.32.0.1", false},       {"100.128.0.1", false},   {"11.0.0.1", false},      {"203.0.113.7", false},
      {"::ffff:8.8.8.8", false},   {"64:ff9b::8.8.8.8", false}, {"2002:0808:0808::", false}, {"2606:4700::1", false},
  };
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_private_or_internal_address(*address), c.refused) << c.address;
  }
}

TEST(ShareHosts, LinkHostAndTheRuleOverAResolver) {
  EXPECT_EQ(share_link_host("  https://User@Pub.Example.COM:8443/a?b"), "pub.example.com");
  EXPECT_EQ(share_link_host("https://[::1]:443/x"), "::1");
  EXPECT_EQ(share_link_host("https://u:p@[::1]:9/x"), "::1");
  EXPECT_EQ(share_link_host("https://host:port/x"), "host:port");
  EXPECT_EQ(share_link_host("http://host/x"), std::nullopt);
  EXPECT_EQ(share_link_host("https://[::1/x"), std::nullopt);
  EXPECT_EQ(share_link_host("https:///x"), std::nullopt);

  std::map<std::string, std::vector<std::string>> dns = {{"good.test", {"203.0.113.7"}},
                                                         {"mixed.test", {"203.0.113.7", "10.0.0.1"}},
                                                         {"none.test", {}}};
  HostResolver resolver = [&](const std::string& host) -> Result<std::vector<IpAddress>> {
    if (host == "::1") return std::vector<IpAddress>{*IpAddress::parse("::1")};
    auto found = dns.find(host);
    if (found == dns.end()) return fail("Name or service not known");
    std::vector<IpAddress> out;
    for (const auto& text : found->second) out.push_back(*IpAddress::parse(text));
    return out;
  };
  const std::string prefix = "sync transport: ";
  struct Case {
    std::string link;
    std::string error;  // empty: passes
  };
  for (const auto& c : std::vector<Case>{
           {"https://good.test/k", ""},
           {"https://mixed.test/k", "refusing to fetch a share link that resolves to a private or internal address"},
           {"https://u@[::1]:8443/k", "refusing to fetch a share link that resolves to a private or internal address"},
           {"https://none.test/k", "could not resolve share host"},
           {"https://gone.test/k", "could not resolve share host: Name or service not known"},
           {"http://good.test/k", "a share link must start with https:// and name a host"},
       }) {
    auto checked = resolve_public_share_host(c.link, resolver);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.link << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.link;
      EXPECT_EQ(checked.error().text(), prefix + c.error) << c.link;
    }
  }
}

TEST(ReceivedLinks, LinkAnalysisTable) {
  const std::string hash = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  auto parsed = parse_received_share_link("  https://pub.example.com/media/" + hash + ".MP4 \n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->url, "https://pub.example.com/media/" + hash + ".MP4");
  EXPECT_EQ(parsed->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(parsed->extension, "mp4");
  EXPECT_EQ(parsed->manifest_url, "https://pub.example.com/media/" + parsed->sha256 + ".manifest.json");
  auto bare = parse_received_share_link("https://h/" + hash);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->extension, "");

  const std::string not_hash = "not a share link \u2014 the object key is not a sha256 content address";
  struct Case {
    std::string link;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"http://h/" + hash + ".mp4", "a share link must start with https://"},
           {"https://h", "not a share link \u2014 no object key in the URL"},
           {"https://h/", "not a share link \u2014 no object key in the URL"},
           {"https://h/" + hash + ".manifest.json", "that is the manifest URL \u2014 paste the share link itself"},
           {"https://h/page.html",
            "that's a viewer-page link (for opening in a browser). To import into your library, use the direct file "
            "link shown under 'direct file link' in the sharer's app"},
           {"https://h/" + hash.substr(1) + ".mp4", not_hash},
           {"https://h/" + hash + "0.mp4", not_hash},
           {"https://h/" + hash.substr(1) + "g.mp4", not_hash},
       }) {
    auto result = parse_received_share_link(c.link);
    ASSERT_FALSE(result) << c.link;
    EXPECT_EQ(result.error().text(), "sync transport: " + c.error) << c.link;
  }
}

TEST(ReceivedLinks, SpeakersByNameBecomeNumberedWithANameMap) {
  auto segments = nlohmann::json::parse(R"([
    {"start": 0, "speaker": "Alice", "text": "a"},
    {"start": 1, "speaker": "alice ", "text": "b"},
    {"start": 2, "speaker": "Speaker 3", "text": "c"},
    {"start": 3, "speaker": "  ", "text": "d"},
    {"start": 4, "speaker": 7, "text": "e"},
    "not an object"
  ])");
  auto [converted, names] = convert_manifest_segments(segments);
  ASSERT_TRUE(converted);
  auto out = nlohmann::json::parse(*converted);
  EXPECT_EQ(out[0]["speaker"], 0);
  EXPECT_EQ(out[1]["speaker"], 0);
  EXPECT_EQ(out[2]["speaker"], 1);
  EXPECT_FALSE(out[3].contains("speaker"));
  EXPECT_EQ(out[4]["speaker"], 7) << "a number passes unchanged";
  EXPECT_EQ(names, R"({"0":"Alice"})") << "a generic label names nobody";
  EXPECT_EQ(convert_manifest_segments(nlohmann::json::array()), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_EQ(convert_manifest_segments(nlohmann::json::object()).first, std::nullopt);
}

TEST(ShareExpiry, WhichDeleteFailuresAreGivenUp) {
  struct Case {
    const char* text;
    bool terminal;
  };
  for (const auto& c : std::vector<Case>{
           {"sync transport: R2 DELETE k failed (400): bad", true},
           {"sync transport: Worker DELETE k failed (413): too big", true},
           {"sync transport: Worker DELETE k failed (abc) then (413)", true},
           {"sync transport: Worker DELETE k failed (401): {\"ok\":false}", false},
           {"sync transport: R2 DELETE k failed (403): denied", false},
           {"sync transport: R2 DELETE k failed (500): down", false},
           {"sync transport: Worker DELETE k request failed: could not connect", false},
           {"(12) then (4000) then (500)", false},
       }) {
    EXPECT_EQ(delete_failure_is_terminal(c.text), c.terminal) << c.text;
  }
}

TEST(UploadProgress, ReportsEachWholePercentOnceAndReachesTheTotal) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  UploadProgress progress(1000, [&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); });
  for (int i = 0; i < 1000; ++i) progress.add(1);
  ASSERT_EQ(reports.size(), 100u);
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{10}, std::uint64_t{1000}));
  EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));

  std::vector<std::uint64_t> sent;
  UploadProgress big(3, [&](std::uint64_t s, std::uint64_t) { sent.push_back(s); });
  big.add(3);
  EXPECT_EQ(sent, std::vector<std::uint64_t>{3});
}

}  // namespace
}  // namespace quorvane::share
