// Replays the committed fuzz seed corpus through the fuzz entry points, with cut and bit-flipped variants of each
// seed, so that the ordinary and the sanitizer builds exercise what the fuzzers start from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/demo_parser/entry_points.hpp"
#include "seed_demos.hpp"

namespace {

// Reads every file under the corpus subdirectory as raw bytes; the order is whatever the directory
// iterator yields, and a missing directory makes the iterator throw.
std::vector<std::string> corpus(const char* sub) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(DEMO_PARSER_CORPUS_DIR) / sub)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Feeds the entry point each seed whole, then every proper prefix from empty up to one byte short,
// then one copy per byte with a single bit flipped; no result is checked, so the replay passes as
// long as no call crashes or trips a sanitizer.
template <class F>
void replay(const std::vector<std::string>& seeds, F entry) {
  for (const std::string& s : seeds) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    entry(p, s.size());
    // Every cut, then one flipped bit per byte position.
    for (size_t n = 0; n < s.size(); ++n) entry(p, n);
    std::string flipped = s;
    for (size_t i = 0; i < flipped.size(); ++i) {
      // Byte i flips bit i % 8, and the byte is restored right after, so each call differs from
      // the seed by exactly one bit.
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
      entry(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size());
      flipped[i] = s[i];
    }
  }
}

TEST(FuzzCorpus, ParserSeedsReplay) {
  const auto seeds = corpus("parser");
  // Without this minimum, an empty or misplaced corpus would let the replay pass without running
  // anything.
  ASSERT_GE(seeds.size(), 3u);
  replay(seeds, demo_parser::fuzz::parse_demo);
}

TEST(FuzzCorpus, WireSeedsReplay) {
  const auto seeds = corpus("wire");
  ASSERT_GE(seeds.size(), 5u);
  replay(seeds, demo_parser::fuzz::decode_message);
}

// The committed corpus is what the seed builders make today.
TEST(FuzzCorpus, CommittedSeedsAreCurrent) {
  // Compares each builder output with the committed file of the same name; a missing file reads as
  // empty and fails, while extra committed files go unchecked.
  for (const auto& [name, bytes] : demo_parser_seeds::parser_seeds()) {
    std::ifstream in(std::filesystem::path(DEMO_PARSER_CORPUS_DIR) / "parser" / name, std::ios::binary);
    const std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(committed, bytes) << name << ": regenerate with demo_parser_make_seeds";
  }
}

}  // namespace

#include "demo_parser/parser/parser.hpp"

namespace {

// The main seed is a well-formed demo: it must parse to the end, so that mutations start from deep paths.
TEST(FuzzCorpus, MatchSeedParsesCleanly) {
  // Subscribes to every interest and keeps two logs: game event names, and entity notifications as
  // event code and entity index.
  struct Count : demo_parser::Observer {
    demo_parser::Interests interests() override { return ~demo_parser::Interests{0}; }
    demo_parser::ObserverResult on_game_event(const demo_parser::Context&,
                                              const demo_parser::event::GameEvent& e) override {
      names += e.name() + ";";
      return {};
    }
    demo_parser::ObserverResult on_entity(const demo_parser::Context&, demo_parser::entity::EntityEvent e,
                                          const demo_parser::entity::Entity& ent) override {
      entities += std::to_string(static_cast<int>(e)) + ":" + std::to_string(ent.index) + ";";
      return {};
    }
    std::string names;
    std::string entities;
  };
  for (const auto& [name, bytes] : demo_parser_seeds::parser_seeds()) {
    if (name != "match.dem") continue;
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    auto p = demo_parser::Parser::from_reader(std::make_unique<demo_parser::stream::MemorySource>(std::move(b)));
    ASSERT_TRUE(p.has_value()) << p.error().text();
    auto c = (*p)->add_observer(std::make_shared<Count>());
    auto r = (*p)->run_to_end();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(c->names, "player_death;player_death;player_death;player_death;player_death;player_death;round_end;");
    EXPECT_EQ((*p)->context().string_tables.get_by_name("userinfo")->rows.size(), 1u);
    EXPECT_EQ((*p)->context().classes.class_id_bits, 11u);
    EXPECT_EQ((*p)->context().baselines.raw.size(), 3u);
    EXPECT_EQ(c->entities, "0:1;0:5;1:1;1:5;1:1;1:5;1:1;1:5;1:1;2:5;1:1;1:-1;");
    // Properties are looked up by flattened name, with array elements as a four-digit suffix.
    const auto& ent = (*p)->context().entities.slots[1];
    EXPECT_EQ(ent.get_property_by_name("m_iszName").value()->debug_text(), "String(\"" + std::string(40, 'b') + "\")");
    EXPECT_EQ(ent.get_property_by_name("m_arr.0004").value()->debug_text(), "Unsigned16(106)");
  }
}

}  // namespace
