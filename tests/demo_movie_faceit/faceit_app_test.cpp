// A packed FACEIT demo in the Downloads folder, through the real binary: listed with its map, then opened with
// progress events into a demo id that names the unpacked file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "demo_movie_faceit/packing.hpp"
#include "support/app_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A well-formed key: a lower-case UUID followed by two dash-separated numbers; the file name below
// wraps it in a "1-" prefix, a " (1)" copy number and a packed ending.
const std::string kKey = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d-1-2";

TEST(FaceitApp, ListsAndOpensAPackedDemo) {
  testing_support::TempHome home;
  // Random padding keeps the packed file large enough for several progress steps.
  std::mt19937 rng(7);
  std::string noise(2'000'000, '\0');
  // The fixed seed gives the same noise on every run, and random bytes barely compress, so the
  // packed file stays close to 2 MB.
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string demo = packing::demo("de_mirage", 0) + noise;
  const fs::path packed = home.root() / "Downloads" / ("1-" + kKey + " (1).dem.zst");
  fs::create_directories(packed.parent_path());
  std::ofstream(packed, std::ios::binary) << packing::zstd(demo);
  // A plain demo without the FACEIT name shape is not listed, so the listing below expects exactly
  // one entry.
  std::ofstream(home.root() / "Downloads" / "holiday.dem") << "not faceit";

  testing_support::AppProcess app({}, home.env());
  auto listed = app.command("demo_movie_faceit_demos");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  const json& entry = listed["ok"][0];
  EXPECT_EQ(entry["key"], kKey);
  EXPECT_EQ(entry["map"], "de_mirage");
  EXPECT_EQ(entry["packed"], true);
  // In the listing, sizeBytes is the packed file's size; after opening, it is the unpacked demo's
  // size.
  EXPECT_EQ(entry["sizeBytes"], fs::file_size(packed));

  // A key one character longer is not in the listing, so the open is refused before any unpacking.
  EXPECT_EQ(app.command("demo_movie_faceit_open", {{"key", kKey + "9"}})["err"], "demoNotFound");
  // Unpacking about 2 MB can take a while, so this call gets a 60 s timeout.
  auto opened = app.command("demo_movie_faceit_open", {{"key", kKey}}, 60s);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_EQ(opened["ok"]["name"], "faceit-" + kKey + ".dem");
  EXPECT_EQ(opened["ok"]["sizeBytes"], demo.size());
  EXPECT_EQ(opened["ok"]["demoId"].get<std::string>().size(), 32u);
  std::optional<json> event;
  // Takes events until one is exactly 1.0; a 10 s gap with no event ends the loop with an empty
  // optional, and the next assertion catches that.
  while ((event = app.wait_event("demo-movie://download", 10s)) && *event != 1.0) {
  }
  ASSERT_TRUE(event) << "no final progress event";
  auto progress = app.events("demo-movie://download");
  ASSERT_GE(progress.size(), 3u);
  // The fraction must never go down from one event to the next.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].get<double>(), progress[i].get<double>());
  EXPECT_EQ(progress.back(), 1.0);
  const fs::path unpacked = home.local_data() / "demos" / ("faceit-" + kKey + ".dem");
  EXPECT_EQ(fs::file_size(unpacked), demo.size());
  // The temporary .part file must be gone once unpacking has finished.
  EXPECT_FALSE(fs::exists(unpacked.native() + ".part"));
}

}  // namespace
