// FACEIT demos: the Downloads scan, the map read from packed and plain headers, and unpacking.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "demo_movie/demo_movie.hpp"
#include "demo_movie/faceit.hpp"
#include "demo_movie/faceit_stream.hpp"
#include "demo_movie_faceit/packing.hpp"
#include "lib/run.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using demo_movie::faceit::Packing;
using namespace std::chrono_literals;

const std::string kUuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// A fixed "now" makes ages exact: every file time in these tests is set relative to it.
const auto kNow = demo_movie::faceit::Time(std::chrono::seconds(1'800'000'000));

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void set_age(const fs::path& p, std::chrono::nanoseconds age) {
  // Converts kNow minus age to the file clock, so the scan sees exactly that age; a negative age
  // puts the file in the future.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(kNow - age));
}

std::string key(int n) { return kUuid + "-1-" + std::to_string(n); }

TEST(FaceitKey, Shape) {
  EXPECT_TRUE(demo_movie::faceit::looks_like_key(kUuid + "-1-2"));
  // Four digits in the middle number are accepted; the bad cases show that five are not.
  EXPECT_TRUE(demo_movie::faceit::looks_like_key(kUuid + "-1234-0"));
  // Each string breaks one rule: a five-digit middle number, an empty or missing last number,
  // upper-case hex, a UUID one character short or with an extra character, no UUID at all, a
  // letter as a number, and a letter that is not hex.
  for (const std::string& bad : std::vector<std::string>{kUuid + "-12345-1", kUuid + "-1-", kUuid + "-1", "0A1B2C3D" + kUuid.substr(8) + "-1-2",
                          kUuid.substr(1) + "-1-2", kUuid + "x-1-2", "-1-2", kUuid + "-a-2", "g" + kUuid.substr(1) + "-1-2"}) {
    EXPECT_FALSE(demo_movie::faceit::looks_like_key(bad)) << bad;
  }
}

TEST(FaceitScan, NamesAgesAndOneFilePerKey) {
  testing_support::TempDir dir;
  const fs::path d = dir.path();
  struct File {
    std::string name;
    std::chrono::nanoseconds age;
  };
  std::string upper = kUuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A name counts only with a "1-" prefix, a well-formed key, an optional numeric copy number and
  // a .dem, .dem.gz or .dem.zst ending, in any case. For each key a plain file beats packed ones,
  // then the newer file wins. Files more than 30 days old are dropped.
  const File files[] = {
      {"1-" + upper + "-1-1 (3).DEM.GZ", 1h},  // copy number and upper case: key 1, packed
      {"1-" + key(2) + ".dem.zst", 2h},        // key 2: the plain copy below wins even though it is older
      {"1-" + key(2) + ".dem", 50h},
      {"1-" + key(3) + ".dem.zst", 3h},        // key 3: two packed copies, the newer wins
      {"1-" + key(3) + " (1).dem.gz", 4h},
      {"1-" + key(4) + " (12345).dem", 1h},    // five-digit copy number stays, so the key is malformed
      {"1-" + key(5) + " (1a).dem", 1h},
      {"1-" + key(6) + ".dem", 30 * 24h},      // exactly at the limit: kept
      {"1-" + key(7) + ".dem", 30 * 24h + 1ns},
      {"2-" + key(8) + ".dem", 1h},
      {key(9) + ".dem", 1h},
      {"1-" + key(10) + ".dem.bz2", 1h},
      {"1-" + key(11) + ".dem", -1h},          // from the future: kept, newest
  };
  // Each file holds one byte, because only names and times matter to the scan.
  for (const auto& f : files) {
    write(d / f.name, "x");
    set_age(d / f.name, f.age);
  }
  fs::create_directories(d / ("1-" + key(12) + ".dem"));  // a folder is no demo
  // A link to a valid packed file is listed under its own key.
  fs::create_symlink(d / ("1-" + key(3) + ".dem.zst"), d / ("1-" + key(13) + ".dem.zst"));

  auto found = demo_movie::faceit::scan(d, kNow);
  std::vector<std::pair<std::string, Packing>> got;
  for (const auto& f : found) got.emplace_back(f.key, f.packing);
  // key 13 follows its link, so it shares key 3's time and sorts by key ("-13" before "-3").
  const std::vector<std::pair<std::string, Packing>> want = {
      {key(11), Packing::Plain}, {key(1), Packing::Gzip}, {key(13), Packing::Zstd},
      {key(3), Packing::Zstd},   {key(2), Packing::Plain}, {key(6), Packing::Plain}};
  // Traced: key 11 (-1h) is newest, then key 1 (1h), then keys 13 and 3 (3h, the tie ordered by
  // key), then key 2's plain copy (50h) and key 6 (30 days). Keys 4, 5, 7, 8, 9, 10 and 12 drop
  // out, and the upper-case name comes back as the lower-case key(1).
  EXPECT_EQ(got, want);
  // With no Downloads folder, or with one that does not exist, the scan returns an empty list
  // instead of failing.
  EXPECT_TRUE(demo_movie::faceit::scan(std::nullopt, kNow).empty());
  EXPECT_TRUE(demo_movie::faceit::scan(d / "missing", kNow).empty());
}

TEST(FaceitScan, KeepsTheTwentyNewestAndOrdersTiesByKey) {
  testing_support::TempDir dir;
  for (int i = 0; i < 21; ++i) {
    const fs::path p = dir.path() / ("1-" + key(100 + i) + ".dem");
    write(p, "x");
    // Ages run 1h, 1h, 2h and so on up to 20h. Key 120, at 20 hours, is the oldest and the only
    // one cut. Keys 100 and 101 tie at 1 hour.
    set_age(p, std::chrono::hours(i < 2 ? 1 : i));  // keys 100 and 101 share a time
  }
  auto found = demo_movie::faceit::scan(dir.path(), kNow);
  ASSERT_EQ(found.size(), 20u);
  // The tie between keys 100 and 101 is settled in ascending key order.
  EXPECT_EQ(found[0].key, key(100));
  EXPECT_EQ(found[1].key, key(101));
  EXPECT_EQ(found[19].key, key(119));
}

TEST(FaceitHeader, MapNameRules) {
  using demo_movie::faceit::map_from_header;
  EXPECT_EQ(map_from_header(packing::demo("de_mirage")), "de_mirage");
  // Slashes, digits, dashes and dots are allowed in a map name.
  EXPECT_EQ(map_from_header(packing::demo("workshop/123/de-x.v2")), "workshop/123/de-x.v2");
  // 64 characters is the longest name kept; the loop below shows that 65 is refused.
  EXPECT_EQ(map_from_header(packing::demo(std::string(64, 'm'))), std::string(64, 'm'));
  // Refused: one character too long, a space, empty, and bytes outside ASCII.
  for (const auto& bad : {std::string(65, 'm'), std::string("de mirage"), std::string(""), std::string("de\xC3\xA9")}) {
    EXPECT_EQ(map_from_header(packing::demo(bad)), std::nullopt) << bad;
  }
  // A header without the map field gives no map rather than an empty one.
  EXPECT_EQ(map_from_header(packing::demo(std::nullopt)), std::nullopt);
  const std::string good = packing::demo("de_nuke");
  EXPECT_EQ(map_from_header(good.substr(0, 20)), std::nullopt);  // the header message is cut
  // Swapping the first seven bytes for "PBDEMS1" breaks the file magic, so no map is read.
  EXPECT_EQ(map_from_header("PBDEMS1" + good.substr(7)), std::nullopt);
  std::string compressed = good;
  compressed[16] = static_cast<char>(1 | 0x40);  // the first command flagged as compressed
  EXPECT_EQ(map_from_header(compressed), std::nullopt);
}

TEST(FaceitHeader, ReadsTheMapThroughEachPacking) {
  testing_support::TempDir dir;
  const std::string demo = packing::demo("de_inferno", 100'000);  // longer than the 64 KiB peek
  const std::string half_a = demo.substr(0, 20), half_b = demo.substr(20);  // the header message is split
  struct Case {
    const char* name;
    Packing packing;
    std::string bytes;
    bool map;
  };
  // The window descriptors follow the zstd format. The top five bits give 2^(10+exponent) bytes,
  // and each step of the low three bits adds an eighth. So 0x50 is 1 MiB, 0x88 is exactly 128 MiB,
  // and 0x89 is 144 MiB, just over the cap. Only the first zstd frame is peeked, so a header split
  // across two frames gives no map, while gzip reading goes on into the next member.
  const Case cases[] = {
      {"plain", Packing::Plain, demo, true},
      {"zstd", Packing::Zstd, packing::zstd(demo), true},
      {"zstd by hand", Packing::Zstd, packing::raw_frame(demo, 0x50), true},  // 1 MiB window
      {"zstd, window at the 128 MiB cap", Packing::Zstd, packing::raw_frame(demo, 0x88), true},
      {"zstd, window over the cap", Packing::Zstd, packing::raw_frame(demo, 0x89), false},
      {"zstd, dictionary", Packing::Zstd, packing::raw_frame(demo, 0x50, 7), false},
      {"zstd, skippable first", Packing::Zstd, packing::skippable("x") + packing::zstd(demo), false},
      {"zstd, garbage", Packing::Zstd, demo, false},
      // The peek stops at 64 KiB, before a checksum at the end of the frame could be seen.
      {"zstd, bad checksum past the peek", Packing::Zstd, packing::bad_checksum(packing::zstd(demo)), true},
      {"zstd, only the first frame", Packing::Zstd, packing::zstd(half_a) + packing::zstd(half_b), false},
      {"gzip", Packing::Gzip, packing::gzip(demo), true},
      {"gzip, two members", Packing::Gzip, packing::gzip(half_a) + packing::gzip(half_b), true},
      {"gzip, bad checksum in a short demo", Packing::Gzip, packing::bad_crc(packing::gzip(packing::demo("de_nuke"))),
       false},
      {"gzip, cut short", Packing::Gzip, packing::gzip(packing::demo("de_nuke")).substr(0, 30), false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / "demo";
    write(p, c.bytes);
    // read_header returns nothing when the packing cannot be read, and map_from_header is then
    // skipped, so a failure in either step counts as no map.
    auto bytes = demo_movie::faceit::read_header(p, c.packing);
    std::optional<std::string> map;
    if (bytes) map = demo_movie::faceit::map_from_header(*bytes);
    EXPECT_EQ(map.has_value(), c.map) << c.name;
    if (c.map && map) {
      EXPECT_EQ(*map, "de_inferno") << c.name;
    }
    if (bytes) {
      // Whatever comes back stays within the 64 KiB peek, even for the 100 000-byte padded demo.
      EXPECT_LE(bytes->size(), 65536u) << c.name;
    }
  }
}

TEST(FaceitListing, CachesHeadersAndKeepsOnlyTheLatestKeys) {
  testing_support::TempDir dir;
  const fs::path a = dir.path() / ("1-" + key(1) + ".dem.zst");
  const fs::path b = dir.path() / ("1-" + key(2) + ".dem");
  write(a, packing::zstd(packing::demo("de_dust2")));
  // The space in this map name makes map_from_header refuse it, so this entry has no map.
  write(b, packing::demo("de_ancient map"));
  set_age(a, 1h);
  set_age(b, 2h);
  demo_movie::faceit::Listed listed;
  auto first = listed.list(dir.path(), kNow);
  ASSERT_EQ(first.size(), 2u);
  // time is kNow in whole seconds minus the one-hour age, sizeBytes is the packed file's own size,
  // and packed follows from the .zst ending.
  EXPECT_EQ(first[0].to_json().dump(),
            R"({"key":")" + key(1) + R"(","time":)" + std::to_string(1'800'000'000 - 3600) + R"(,"sizeBytes":)" +
                std::to_string(fs::file_size(a)) + R"(,"map":"de_dust2","packed":true})");
  EXPECT_EQ(first[1].map, std::nullopt);
  EXPECT_FALSE(first[1].packed);
  // The first listing reads each file's header once.
  EXPECT_EQ(listed.header_reads(), 2u);

  listed.list(dir.path(), kNow);
  EXPECT_EQ(listed.header_reads(), 2u);  // nothing changed, nothing read
  set_age(b, 90min);                      // touched: read again
  listed.list(dir.path(), kNow);
  // Only the touched file is read again, which adds exactly one read.
  EXPECT_EQ(listed.header_reads(), 3u);

  // path() answers only for keys in the latest listing; an unknown key gives nothing.
  EXPECT_TRUE(listed.path(key(2)));
  EXPECT_FALSE(listed.path(key(2) + "x"));
  fs::remove(b);
  listed.list(dir.path(), kNow);
  EXPECT_TRUE(listed.path(key(1)));
  EXPECT_FALSE(listed.path(key(2)));  // listed before, gone from the latest listing
}

// Unpacking: one fixture per case, the demos folder inside a temporary folder.
class FaceitOpen : public ::testing::Test {
 protected:
  // Every source is named for key(1), so each call replaces the previous file with the new bytes
  // and ending.
  fs::path source(std::string_view bytes, const char* ending = ".dem.zst") {
    const fs::path p = dir_.path() / ("1-" + key(1) + ending);
    write(p, bytes);
    return p;
  }
  // Sends the fixture's demos folder as the target and records each progress fraction in
  // progress_.
  base::Result<fs::path> open(const fs::path& p, Packing packing, demo_movie::faceit::OpenOptions options = {}) {
    return demo_movie::faceit::open(p, packing, key(1), demos(), [this](double f) { progress_.push_back(f); },
                                    options);
  }
  fs::path demos() const { return dir_.path() / "local" / "demos"; }
  fs::path target() const { return demos() / ("faceit-" + key(1) + ".dem"); }
  // The temporary file sits next to the target with ".part" appended; every open must leave it
  // gone.
  bool part_left() const { return fs::exists(demos() / ("faceit-" + key(1) + ".dem.part")); }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir dir_;
  std::vector<double> progress_;
};

TEST_F(FaceitOpen, UnpacksConcatenatedFramesAndMembers) {
  const std::string demo = packing::demo("de_vertigo", 300'000);
  const std::string a = demo.substr(0, 1000), b = demo.substr(1000);
  struct Case {
    const char* name;
    Packing packing;
    std::string bytes;
  };
  // The second zstd frame has no content checksum. The 256 MiB window (descriptor 0x90) is over
  // the header peek's 128 MiB cap but within the 512 MiB allowed when unpacking.
  const Case cases[] = {
      {"zstd, two frames", Packing::Zstd, packing::zstd(a) + packing::zstd(b, false)},
      {"zstd, window of 256 MiB", Packing::Zstd, packing::raw_frame(demo, 0x90)},
      {"gzip, two members", Packing::Gzip, packing::gzip(a) + packing::gzip(b)},
  };
  for (const auto& c : cases) {
    // Clearing the demos folder matters: otherwise the finished target from the previous case
    // would be reused instead of unpacked.
    fs::remove_all(demos());
    progress_.clear();
    auto got = open(source(c.bytes), c.packing);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, target()) << c.name;
    EXPECT_EQ(read(*got), demo) << c.name;
    EXPECT_FALSE(part_left()) << c.name;
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), 1.0);
    // Fractions only ever rise or stay level.
    EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end())) << c.name;
  }
}

TEST_F(FaceitOpen, RefusesWhatItMustNotTrust) {
  const std::string demo = packing::demo("de_vertigo", 5000);
  struct Case {
    const char* name;
    Packing packing;
    std::string bytes;
  };
  // Every case must end in demoUnreadable, with neither the part file nor the target left behind.
  // A skippable frame or "junk" after a good frame fails the whole open. Descriptor 0x99 is a 576
  // MiB window. "no demo inside" decompresses fine but is not a demo.
  const Case cases[] = {
      {"bad content checksum", Packing::Zstd, packing::bad_checksum(packing::zstd(demo))},
      {"skippable frame", Packing::Zstd, packing::zstd(demo) + packing::skippable("x")},
      {"dictionary", Packing::Zstd, packing::raw_frame(demo, 0x50, 9)},
      {"window over 512 MiB", Packing::Zstd, packing::raw_frame(demo, 0x99)},
      {"cut short", Packing::Zstd, packing::zstd(demo).substr(0, 50)},
      {"trailing garbage", Packing::Zstd, packing::zstd(demo) + "junk"},
      {"bad gzip checksum", Packing::Gzip, packing::bad_crc(packing::gzip(demo))},
      {"gzip then garbage", Packing::Gzip, packing::gzip(demo) + "junk"},
      {"no demo inside", Packing::Zstd, packing::zstd("not a demo at all")},
      {"empty", Packing::Zstd, ""},
  };
  for (const auto& c : cases) {
    auto got = open(source(c.bytes), c.packing);
    EXPECT_EQ(got, base::Result<fs::path>(base::fail("demoUnreadable"))) << c.name;
    EXPECT_FALSE(part_left()) << c.name;
    EXPECT_FALSE(fs::exists(target())) << c.name;
  }
  // A plain file is used in place when it is a demo.
  progress_.clear();
  const fs::path plain = source(demo, ".dem");
  // A plain demo is returned at its own path, without copying, so no progress is reported.
  EXPECT_EQ(open(plain, Packing::Plain), base::Result<fs::path>(plain));
  EXPECT_TRUE(progress_.empty());
  // The seven magic bytes alone do not make a readable demo.
  write(plain, "PBDEMS1");
  EXPECT_EQ(open(plain, Packing::Plain), base::Result<fs::path>(base::fail("demoUnreadable")));
  // A missing source is demoNotFound, not demoUnreadable.
  EXPECT_EQ(open(dir_.path() / "gone.dem.zst", Packing::Zstd), base::Result<fs::path>(base::fail("demoNotFound")));
  // A network-share path also gives demoNotFound.
  EXPECT_EQ(open("\\\\server\\share\\x.dem", Packing::Plain), base::Result<fs::path>(base::fail("demoNotFound")));
}

TEST_F(FaceitOpen, OutputCapIsInclusive) {
  const std::string demo = packing::demo("de_train", 2000);
  const fs::path p = source(packing::zstd(demo));
  demo_movie::faceit::OpenOptions options;
  // One byte below the unpacked size fails and the exact size succeeds, so a demo exactly at the
  // limit is allowed.
  options.max_output = demo.size() - 1;
  EXPECT_EQ(open(p, Packing::Zstd, options), base::Result<fs::path>(base::fail("demoUnreadable")));
  EXPECT_FALSE(part_left());
  options.max_output = demo.size();
  EXPECT_TRUE(open(p, Packing::Zstd, options));
}

// Writes through to the part file until `budget` bytes, then fails with `err`.
class FailingWriter : public demo_movie::faceit::Writer {
 public:
  // fd is the part file's descriptor, handed in through make_writer; budget is how many bytes may
  // pass before err is returned.
  FailingWriter(int fd, std::size_t budget, int err) : fd_(fd), budget_(budget), err_(err) {}
  int write(const char* data, std::size_t size) override {
    // A chunk that would cross the budget fails as a whole, and none of it is written.
    if (size > budget_) return err_;
    budget_ -= size;
    // Returns 0 on a full write; a short or failed write reports errno.
    return ::write(fd_, data, size) == static_cast<ssize_t>(size) ? 0 : errno;
  }
  // Nothing is buffered, so finishing always succeeds.
  int finish() override { return 0; }

 private:
  int fd_;
  std::size_t budget_;
  int err_;
};

TEST_F(FaceitOpen, FullDiskAndOtherWriteErrors) {
  const std::string demo = packing::demo("de_train", 3'000'000);  // several copy rounds
  const fs::path p = source(packing::gzip(demo), ".dem.gz");
  // ENOSPC maps to diskFull; any other write error, such as EIO, maps to demoUnreadable.
  for (auto [err, want] : {std::pair{ENOSPC, "diskFull"}, std::pair{EIO, "demoUnreadable"}}) {
    demo_movie::faceit::OpenOptions options;
    // The init-capture copies err because a lambda cannot capture a structured binding before
    // C++20. The 1 MiB budget (1u << 20) makes the write fail partway through the 3 MB demo.
    options.make_writer = [err = err](int fd) { return std::make_unique<FailingWriter>(fd, 1u << 20, err); };
    EXPECT_EQ(open(p, Packing::Gzip, options), base::Result<fs::path>(base::fail(want)));
    EXPECT_FALSE(part_left());
    EXPECT_FALSE(fs::exists(target()));
  }
}

TEST_F(FaceitOpen, ReusesAFinishedTargetButNotADamagedOne) {
  const std::string demo = packing::demo("de_overpass", 100);
  const fs::path p = source(packing::zstd(demo));
  // A file at the target that is not this demo is not reused.
  write(target(), "damaged");
  ASSERT_TRUE(open(p, Packing::Zstd));
  EXPECT_EQ(read(target()), demo);  // unpacked again over the damaged file
  progress_.clear();
  fs::remove(p);
  // The source now holds other bytes, so reading back the old demo shows the target was reused.
  write(p, packing::zstd("other bytes"));
  ASSERT_TRUE(open(p, Packing::Zstd));
  EXPECT_EQ(read(target()), demo);  // reused, not unpacked
  // Reuse reports a single 1.0.
  EXPECT_EQ(progress_, std::vector<double>{1.0});
}

// Two opens of the same key at once: one unpacks, the other waits and reuses its file.
TEST(FaceitOpenCommand, SameKeyTwiceAtOnceUnpacksOnce) {
  testing_support::TempHome home;
  shell::App app(home.folders());
  // register_state creates the DemoMovie state that state<> reads below.
  lib::register_state(app);
  std::mutex mu;
  std::vector<double> events;
  // The sink can be called from both threads, hence the lock.
  app.set_event_sink([&](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name != "demo-movie://download") return;
    std::lock_guard lock(mu);
    events.push_back(payload.get<double>());
  });
  // A 4 MB demo gives the unpacking several progress events.
  const std::string demo = packing::demo("de_anubis", 4'000'000);
  const fs::path downloads = home.root() / "Downloads";
  write(downloads / ("1-" + key(1) + ".dem.zst"), packing::zstd(demo));
  auto& state = app.state<demo_movie::DemoMovie>();
  EXPECT_EQ(demo_movie::demo_movie_faceit_open(app, key(1)), base::fail("demoNotFound"));  // not listed yet
  // Listing records the key, so the opens below can find it.
  ASSERT_EQ(demo_movie::demo_movie_faceit_demos(state).size(), 1u);

  base::Result<nlohmann::ordered_json> results[2];
  std::thread a([&] { results[0] = demo_movie::demo_movie_faceit_open(app, key(1)); });
  std::thread b([&] { results[1] = demo_movie::demo_movie_faceit_open(app, key(1)); });
  a.join();
  b.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["name"], "faceit-" + key(1) + ".dem");
    EXPECT_EQ((*r)["sizeBytes"], demo.size());
  }
  // Each open gets its own demo id, even though both name the same file.
  EXPECT_NE((*results[0])["demoId"], (*results[1])["demoId"]);
  // One unpacking reports its way up to 1.0 and the other open reports the reuse; two unpackings at once would
  // interleave their fractions.
  std::lock_guard lock(mu);
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));
  // The unpacker's final 1.0 and the reusing open's single 1.0 end the sequence.
  EXPECT_EQ(events[events.size() - 1], 1.0);
  EXPECT_EQ(events[events.size() - 2], 1.0);
  std::ifstream in(home.local_data() / "demos" / ("faceit-" + key(1) + ".dem"), std::ios::binary);
  // The target holds the demo exactly once, neither doubled nor mixed.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), demo);
}

}  // namespace
