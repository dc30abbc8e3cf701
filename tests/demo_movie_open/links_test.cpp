/*
 * Tests the deep-link parser, the plain-demo-name check, the lookup of a dropped file across
 * folders and the table of random demo ids. Each test writes its own files of exact sizes into a
 * temporary directory, because find_dropped and find match a name together with an exact byte size
 * and try the folders in the order given. DemoIds gives a new id on every insert, keeps only a
 * bounded number of them, and turns an id back into a path only while a file is still at that
 * path.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "demo_movie/demo_id.hpp"
#include "demo_movie/link.hpp"
#include "support/temp_home.hpp"

namespace {

using demo_movie::link::parse;
using demo_movie::link::plain_demo_name;

// Parent folders are made first, then n 'x' bytes are written, so the file's size is exactly n;
// the lookups below depend on that size.
void write_bytes(const std::filesystem::path& p, std::size_t n) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << std::string(n, 'x');
}

TEST(DeepLink, AcceptsWellFormedLinks) {
  // "%2B" decodes to a literal plus, and a single leading plus is accepted on the size; the
  // unknown key x=y is ignored rather than refused.
  auto r = parse("velmorak://demo?name=match%201.dem&size=%2B1024&player=76561198000000001&round=12&x=y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "match 1.dem");
  EXPECT_EQ(r->size, 1024u);
  EXPECT_EQ(r->player, "76561198000000001");
  EXPECT_EQ(r->round, 12u);
  // "+" is a space, the scheme is case-insensitive, a path after the host is ignored.
  auto spaced = parse("VELMORAK://demo/anything?name=a+b.DEM&size=1&player=76561198000000001&round=200");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->name, "a b.DEM");
}

TEST(DeepLink, RefusesEverythingElse) {
  const std::string player = "76561198000000001";
  // Builds a link from its four values and a host, so each refused entry below differs from a good
  // link in one place.
  auto link = [&](std::string name, std::string size, std::string p, std::string round, std::string host = "demo") {
    return "velmorak://" + host + "?name=" + name + "&size=" + size + "&player=" + p + "&round=" + round;
  };
  // Refused entries: rounds 0 and 201 (200 passes above); sizes zero, negative, a doubled plus, a
  // lone "+" that decodes to a space, and 2^64; players of 16 and 18 digits; names with another
  // extension, an encoded slash, a double dot or a leading dot; a host in other case or another
  // host; a scheme without "//" and another scheme.
  const std::string refused[] = {
      link("a.dem", "1", player, "0"),
      link("a.dem", "1", player, "201"),
      link("a.dem", "0", player, "1"),
      link("a.dem", "-1", player, "1"),
      link("a.dem", "%2B%2B1", player, "1"),
      link("a.dem", "+", player, "1"),
      link("a.dem", "18446744073709551616", player, "1"),
      link("a.dem", "1", "7656119800000000", "1"),
      link("a.dem", "1", "765611980000000012", "1"),
      link("a.txt", "1", player, "1"),
      link("a%2Fb.dem", "1", player, "1"),
      link("a..b.dem", "1", player, "1"),
      link(".a.dem", "1", player, "1"),
      link("a.dem", "1", player, "1", "Demo"),
      link("a.dem", "1", player, "1", "other"),
      "velmorak:demo?name=a.dem&size=1&player=" + player + "&round=1",
      "https://demo?name=a.dem&size=1&player=" + player + "&round=1",
      // The last occurrence decides.
      link("a.dem", "1", player, "1&round=0"),
      link("a.dem", "1", player + "&player=x", "1"),
  };
  for (const auto& address : refused) EXPECT_FALSE(parse(address)) << address;
  // The later player value overrides the bad earlier one, so this link passes.
  EXPECT_TRUE(parse(link("a.dem", "1", "x&player=" + player, "1")));
}

TEST(DeepLink, PlainDemoNames) {
  // The extension is matched without regard to case, and non-ASCII letters are allowed in the
  // name.
  for (const char* good : {"a.dem", "A.DEM", "match_730.Dem", "спорт.dem"}) EXPECT_TRUE(plain_demo_name(good)) << good;
  // Refused: empty, extension only, a second extension, both slashes, colon, question mark, DEL,
  // the C1 control U+0085, a double dot before the extension, and a tab.
  for (const char* bad : {"", ".dem", "a.dem.gz", "a/b.dem", "a\\b.dem", "a:b.dem", "a?.dem", "a\x7f.dem",
                          "a\xc2\x85.dem", "x..dem", "a\tb.dem"}) {
    EXPECT_FALSE(plain_demo_name(bad)) << bad;
  }
  // 197 letters plus ".dem" is 201 bytes and refused, while 196 plus ".dem" is 200 bytes and
  // accepted.
  EXPECT_FALSE(plain_demo_name(std::string(197, 'a').append(".dem")));
  EXPECT_TRUE(plain_demo_name(std::string(196, 'a').append(".dem")));
}

TEST(DeepLink, FindsByExactSizeDownloadsBeforeDesktop) {
  testing_support::TempDir dir;
  auto downloads = dir.path() / "Downloads", desktop = dir.path() / "Desktop";
  write_bytes(downloads / "a.dem", 10);
  write_bytes(desktop / "a.dem", 10);
  write_bytes(desktop / "b.dem", 7);
  std::vector<std::filesystem::path> both = {downloads, desktop};
  // Both folders hold a 10-byte a.dem; the copy in the first folder of the list wins.
  EXPECT_EQ(demo_movie::link::find_dropped("a.dem", 10, both), downloads / "a.dem");
  EXPECT_EQ(demo_movie::link::find_dropped("b.dem", 7, both), desktop / "b.dem");
  // One byte off finds nothing, as does an empty folder list and a name that climbs out of a
  // folder.
  EXPECT_FALSE(demo_movie::link::find_dropped("b.dem", 8, both));
  EXPECT_FALSE(demo_movie::link::find_dropped("b.dem", 7, {}));
  EXPECT_FALSE(demo_movie::link::find_dropped("../Desktop/b.dem", 7, both));
  // The request names a.dem, but neither copy of a.dem has the size it asks for, so find yields
  // nothing.
  demo_movie::link::LinkRequest request{"a.dem", "76561198000000001", 11, 1};
  EXPECT_FALSE(demo_movie::link::find(request, both));
}

TEST(DemoIds, BoundedTableOfRandomIds) {
  testing_support::TempDir dir;
  auto file = dir.path() / "x.dem";
  write_bytes(file, 3);
  demo_movie::demo_id::DemoIds ids;
  auto first = ids.insert(file).value();
  EXPECT_TRUE(demo_movie::demo_id::well_formed(first));
  auto second = ids.insert(file).value();
  // Inserting the same file twice gives two different ids, so an id is not derived from the path.
  EXPECT_NE(first, second);
  EXPECT_EQ(ids.path(second).value(), file);
  // Fifteen more inserts make 17 registrations; the first is evicted while the second remains, so
  // the table holds 16.
  for (int i = 0; i < 15; ++i) ids.insert(file);
  EXPECT_EQ(ids.path(first).error(), "demoNotFound");  // the 17th registration evicted it
  EXPECT_TRUE(ids.path(second));

  // An upper-cased id, one with a character dropped or one with a character added does not
  // resolve: lookup is exact in case and length.
  std::string upper = second;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, second.substr(1), second + "0"}) EXPECT_FALSE(ids.path(bad)) << bad;

  // Resolving checks that the file is still there: moved away, the id fails; moved back, it
  // resolves again.
  std::filesystem::rename(file, dir.path() / "moved.dem");
  EXPECT_FALSE(ids.path(second));
  std::filesystem::rename(dir.path() / "moved.dem", file);
  EXPECT_TRUE(ids.path(second));
}

}  // namespace
