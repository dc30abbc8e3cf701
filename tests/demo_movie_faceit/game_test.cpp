// The tool pin, the game check and the start-up restore of the game's settings.
#include <gtest/gtest.h>

#include <fstream>

#include "demo_movie/demo_movie.hpp"
#include "demo_movie/game.hpp"
#include "lib/config.hpp"
#include "lib/run.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using demo_movie::hlae::Pin;

// The default configuration's release prefix, so these cases match what a default setup accepts.
const std::string kPrefix = lib::DemoMovieConfig{}.hlae_release_prefix;
// A digest of exactly 64 hex characters; the cases show that 63, 65 or a non-hex character fail.
const std::string kDigest(64, 'a');

std::string address(const std::string& version) {
  // Builds the address shape set_remote expects: the prefix, then "v" plus the version as the
  // folder, then hlae_<version>.zip.
  return kPrefix + "v" + version + "/hlae_" + version + ".zip";
}

TEST(HlaePin, Validation) {
  // Pins the default prefix's length, so any change to it shows up here.
  EXPECT_EQ(kPrefix.size(), 59u);
  // version_parts splits on dots into numbers, so versions are compared part by part.
  EXPECT_EQ(demo_movie::hlae::version_parts("2.193.10"), (std::vector<std::uint32_t>{2, 193, 10}));
  struct Case {
    Pin pin;
    bool ok;
  };
  std::string upper(64, 'F');
  const Case cases[] = {
      {{"2.193.2", address("2.193.2"), kDigest}, true},
      {{"2.194", address("2.194"), kDigest}, true},
      {{"2.193.1.0", address("2.193.1.0"), kDigest}, true},
      {{"3", address("3"), upper}, true},
      {{"2.193.1", address("2.193.1"), kDigest}, false},  // not newer
      {{"2.192.9", address("2.192.9"), kDigest}, false},
      {{"v2.194", address("v2.194"), kDigest}, false},
      {{"2..194", address("2..194"), kDigest}, false},
      {{"2.1940000", address("2.1940000"), kDigest}, false},
      {{"", address(""), kDigest}, false},
      {{"2.194", address("2.195"), kDigest}, false},  // names another version
      {{"2.194", kPrefix + "v2.194/hlae.tar", kDigest}, false},
      {{"2.194", kPrefix + "v2.194/../hlae.zip", kDigest}, false},
      {{"2.194", kPrefix + "v2.194/hl ae.zip", kDigest}, false},
      {{"2.194", kPrefix + "v2.194/hlae.zip?.zip", kDigest}, false},
      {{"2.194", kPrefix + "v2.194/x#.zip", kDigest}, false},
      {{"2.194", kPrefix + "v2.194/x@.zip", kDigest}, false},
      {{"2.194", kPrefix + "v2.194/x\\.zip", kDigest}, false},
      {{"2.194", "http://github.com/advancedfx/advancedfx/releases/download/v2.194/a.zip", kDigest}, false},
      {{"2.194", "https://example.com/advancedfx/advancedfx/releases/download/v2.194/a.zip", kDigest}, false},
      {{"2.194", address("2.194"), std::string(63, 'a')}, false},
      {{"2.194", address("2.194"), std::string(65, 'a')}, false},
      {{"2.194", address("2.194"), std::string(63, 'a') + "g"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(demo_movie::hlae::set_remote(c.pin, kPrefix), c.ok) << c.pin.version << " " << c.pin.url;
    // remote() follows the last call: a refused pin leaves no remote, not the previous one.
    EXPECT_EQ(demo_movie::hlae::remote().has_value(), c.ok) << c.pin.version;
  }
  ASSERT_TRUE(demo_movie::hlae::set_remote(cases[0].pin, kPrefix));
  // The stored pin keeps the address exactly as given.
  EXPECT_EQ(demo_movie::hlae::remote()->url, cases[0].pin.url);
  // A prefix that is not an https address keeps nothing.
  EXPECT_FALSE(demo_movie::hlae::set_remote({"2.194", "http://x/v2.194/a.zip", kDigest}, "http://x/"));
  // Only set_remote ran here, so no job process may have started.
  EXPECT_FALSE(demo_movie::job::process_running());
}

// The release prefix reaches the command from the configuration.
TEST(HlaePin, PrefixComesFromTheConfiguration) {
  testing_support::TempDir dir;
  // Every folder the app needs points at the same temporary directory.
  shell::App app(shell::Folders{dir.path(), dir.path(), dir.path(), dir.path(), dir.path()});
  lib::DemoMovieConfig config;
  config.hlae_release_prefix = "https://mirror.example/releases/";
  lib::register_state(app, config);
  auto& state = app.state<demo_movie::DemoMovie>();
  // A pin under the configured mirror prefix is accepted, and one under the default prefix is
  // refused, so the command checks against the configuration.
  EXPECT_TRUE(demo_movie::demo_movie_set_hlae_pin(state, {"2.194", "https://mirror.example/releases/v2.194/a.zip", kDigest}));
  EXPECT_FALSE(demo_movie::demo_movie_set_hlae_pin(state, {"2.194", address("2.194"), kDigest}));
}

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SettingsRestore : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path() / "cfg"; }
  fs::path backup() const { return dir_.path() / "cs2-settings-backup.json"; }
  void backup_with(const nlohmann::json& files, const std::string& dir = "") {
    // The backup names the game folder and maps file names to contents; the extra "x" key shows
    // that unknown fields are ignored.
    write(backup(), nlohmann::json({{"dir", dir.empty() ? game().native() : dir}, {"files", files}, {"x", 1}}).dump());
  }
  testing_support::TempDir dir_;
};

TEST_F(SettingsRestore, PutsFilesBackAndRemovesStrays) {
  write(game() / "cs2_video.txt", "changed");
  write(game() / "cs2_machine_convars.vcfg", "same");
  write(game() / "cs2_extra.cfg", "left by filming");
  write(game() / "other.cfg", "not ours");
  fs::create_directories(game() / "cs2_folder");
  const auto same_time = fs::last_write_time(game() / "cs2_machine_convars.vcfg");
  // Backdating by an hour means any rewrite would show as a changed time.
  fs::last_write_time(game() / "cs2_machine_convars.vcfg", same_time - std::chrono::hours(1));
  // The video file differs, the convars file is equal, and cs2_new.cfg is missing from the folder;
  // cs2_extra.cfg is not in the backup at all.
  backup_with({{"cs2_video.txt", "original"}, {"cs2_machine_convars.vcfg", "same"}, {"cs2_new.cfg", "made"}});

  ASSERT_TRUE(demo_movie::player_config::restore(backup()));
  EXPECT_EQ(read(game() / "cs2_video.txt"), "original");
  EXPECT_EQ(read(game() / "cs2_new.cfg"), "made");
  // An equal file is not written again.
  EXPECT_EQ(fs::last_write_time(game() / "cs2_machine_convars.vcfg"), same_time - std::chrono::hours(1));
  // A cs2_ file that is not in the backup is removed, while other names and folders stay.
  EXPECT_FALSE(fs::exists(game() / "cs2_extra.cfg"));
  EXPECT_TRUE(fs::exists(game() / "other.cfg"));
  EXPECT_TRUE(fs::is_directory(game() / "cs2_folder"));
  // A finished restore deletes the backup.
  EXPECT_FALSE(fs::exists(backup()));
  // A backup that vanished is nothing to do.
  EXPECT_TRUE(demo_movie::player_config::restore(backup()));
}

TEST_F(SettingsRestore, UnreadableOrUnsafeBackupsAreRemovedUntouched) {
  write(game() / "cs2_video.txt", "current");
  // Each text is unusable: not JSON, no files, files not an object, content that is not a string,
  // and text after the JSON.
  const std::string bad[] = {
      "not json",
      R"({"dir": "/tmp"})",
      R"({"dir": "/tmp", "files": []})",
      R"({"dir": "/tmp", "files": {"a": 1}})",
      R"({"dir": "/tmp", "files": {}} trailing)",
  };
  for (const auto& text : bad) {
    write(backup(), text);
    // An unusable backup still counts as done and is deleted, and the game folder is left as it
    // was.
    EXPECT_TRUE(demo_movie::player_config::restore(backup())) << text;
    EXPECT_FALSE(fs::exists(backup())) << text;
  }
  // Names that would leave the folder, and a folder that is not absolute.
  const nlohmann::json planted[] = {
      {{"../escape.txt", "x"}}, {{"sub/cs2_video.txt", "x"}}, {{"..", "x"}}, {{".", "x"}}, {{"", "x"}},
      {{std::string("a\0b", 3), "x"}},
  };
  for (const auto& files : planted) {
    backup_with(files);
    EXPECT_TRUE(demo_movie::player_config::restore(backup())) << files.dump();
    EXPECT_FALSE(fs::exists(backup())) << files.dump();
  }
  // A relative game folder is refused in the same way as a bad name.
  backup_with({{"cs2_video.txt", "x"}}, "relative/cfg");
  EXPECT_TRUE(demo_movie::player_config::restore(backup()));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  // Nothing was written, inside the folder or outside it.
  EXPECT_EQ(read(game() / "cs2_video.txt"), "current");
}

TEST_F(SettingsRestore, DoesNotFollowLinks) {
  const fs::path outside = dir_.path() / "outside.txt";
  write(outside, "precious");
  fs::create_directories(game());
  fs::create_symlink(outside, game() / "cs2_video.txt");
  fs::create_symlink(outside, game() / "cs2_link.cfg");
  backup_with({{"cs2_video.txt", "original"}});
  auto done = demo_movie::player_config::restore(backup());
  EXPECT_FALSE(done);  // the link is not written through; the backup stays for a later start
  EXPECT_EQ(read(outside), "precious");
  EXPECT_TRUE(fs::exists(backup()));
  // With the link gone the restore goes through; a stray link is not a regular file and stays.
  fs::remove(game() / "cs2_video.txt");
  ASSERT_TRUE(demo_movie::player_config::restore(backup()));
  EXPECT_EQ(read(game() / "cs2_video.txt"), "original");
  EXPECT_TRUE(fs::is_symlink(game() / "cs2_link.cfg"));
  EXPECT_EQ(read(outside), "precious");
}

// recover_settings looks for the backup in the app's local data folder and restores it at start.
TEST(SettingsRecovery, RunsAtStartFromTheLocalDataFolder) {
  testing_support::TempHome home;
  shell::App app(home.folders());
  const fs::path cfg = home.root() / "game" / "cfg";
  write(cfg / "cs2_video.txt", "changed");
  write(home.local_data() / "cs2-settings-backup.json",
        nlohmann::json({{"dir", cfg.native()}, {"files", {{"cs2_video.txt", "original"}}}}).dump());
  demo_movie::job::recover_settings(app);
  EXPECT_EQ(read(cfg / "cs2_video.txt"), "original");
  EXPECT_FALSE(fs::exists(home.local_data() / "cs2-settings-backup.json"));
}

}  // namespace
