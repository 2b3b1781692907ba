// The exact cells of the coverage table (tools/coverage): fault classes a
// named test must find in every trial, so the table cannot silently rot.
// A few trials per class over a 256 KiB share (no table test there; what
// it finds of these classes it finds by chance), two threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_campaign.h"

namespace {

using namespace fault_campaign;

constexpr uint32_t TRIALS = 3;
constexpr uint32_t SHARE = 256u << 10;

// The classes whose name contains any of the words, each run TRIALS
// times; for each class the columns that found every one of its trials.
std::vector<std::pair<std::string, uint32_t>> always_found(const std::vector<std::string>& words,
                                                           uint32_t columns = SHIPPED) {
  std::vector<FaultClass> classes;
  for (const FaultClass& c : fault_classes())
    for (const std::string& w : words)
      if (c.name.find(w) != std::string::npos) {
        classes.push_back(c);
        break;
      }
  Plan plan{0x5eed, SHARE, {}, 2};
  for (uint32_t c = 0; c < COLUMNS; ++c) plan.trials[c] = bit(static_cast<Column>(c)) & columns ? TRIALS : 0;
  const auto results = run_campaign(classes, plan);
  std::vector<std::pair<std::string, uint32_t>> out;
  for (size_t k = 0; k < classes.size(); ++k) {
    uint32_t every = columns;
    for (const Trial& t : results[k]) every &= t.found;
    out.emplace_back(classes[k].name, every);
  }
  return out;
}

// What the default pass finds for sure: a stuck bit, by the fixed value and
// its inverse in every word; a decoder fault, by each word's own number.
TEST(Coverage, ThePassAlwaysFindsStuckBitsAndDecoderFaults) {
  const auto classes = always_found({"stuck-at", "decoder"});
  ASSERT_EQ(classes.size(), 10u);
  for (const auto& [name, every] : classes) {
    const Column test = name.starts_with("stuck-at") ? SPECIFIC : ARITHMETIC;
    EXPECT_TRUE(every & bit(test)) << name << ": not always found by " << COLUMN_NAMES[test];
  }
}

// The thorough run finds every class but the neighbourhood disturbance and
// a weak cell that holds its value longer than the pause; its March test
// every coupling between two words, either side, linked ones in every
// arrangement, a read that quietly disturbs its cell (both polarities) and
// every decoder fault whatever an address without a cell reads; its
// retention test every weak cell up to the pause; March and backgrounds
// together a coupling inside one word.
TEST(Coverage, TheThoroughRunFindsEveryClassItClaims) {
  for (const auto& [name, every] : always_found({""})) {
    SCOPED_TRACE(name);
    if (name == "neighbourhood disturbance" || name == "data retention, past the pause") continue;
    EXPECT_TRUE(every & bit(THOROUGH));
    const bool coupling = name.starts_with("coupling") || name.starts_with("linked");
    if ((coupling && name.find("same word") == std::string::npos) || name == "read disturb, deceptive" ||
        name.starts_with("decoder")) {
      EXPECT_TRUE(every & bit(THOROUGH_MARCH));
    }
    if (name == "data retention, up to the pause") {
      EXPECT_TRUE(every & bit(THOROUGH_RETENTION));
    }
  }
}

// The hammer test finds the neighbourhood disturbance, which nothing else
// does for sure, with its rows by physical address in a share whose pages
// lie scattered among the pool's.
TEST(Coverage, TheHammerFindsTheNeighbourhoodDisturbance) {
  const auto classes = always_found({"neighbourhood"}, bit(HAMMER) | bit(THOROUGH));
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_TRUE(classes[0].second & bit(HAMMER));
}

// Partial cells that follow from the drawn fault alone, trial by trial: an
// address that reaches no cell escapes every test that reads one value in
// every word (the specific-value test, the backgrounds, the retention tests,
// March C-) exactly when it reads the previous read's value; a weak cell
// past the pause escapes every test, and every one up to it is found by the
// thorough retention test.
TEST(Coverage, PartialCellsWhereTheyAreExact) {
  constexpr uint32_t CASES = 24;
  Region r(SHARE);
  QuietReports quiet;
  const uint32_t one_value = bit(SPECIFIC) | bit(THOROUGH_BACKGROUNDS) | bit(THOROUGH_RETENTION) | bit(MARCH_C);
  for (const FaultClass& c : fault_classes()) {
    const bool no_cell = c.shape == FaultClass::DECODER && c.kind == FaultKind::NO_CELL;
    if (!no_cell && c.shape != FaultClass::RETENTION_FAULT) continue;
    for (uint32_t t = 0; t < CASES; ++t) {
      SCOPED_TRACE(c.name + ", trial " + std::to_string(t));
      const uint64_t seed = trial_seed(0x5eed, c.name, t);
      Rng rng{seed};
      const Instance in = draw(c, rng, r.place());
      const uint32_t found = run_trial(c, seed, r, SHIPPED | bit(MARCH_C)).found;
      if (no_cell) {
        const bool previous = in.faults[0].floating == faulty_memory::Floating::PREVIOUS;
        EXPECT_EQ(found & one_value, previous ? 0 : one_value);
      } else if (c.past_pause) {
        EXPECT_EQ(found, 0u);
      } else {
        EXPECT_TRUE(found & bit(THOROUGH_RETENTION));
      }
    }
  }
  FaultyWords::clear();
  FaultyWords::unwatch();
  FaultyWords::set_timing(0, 0);
}

// The model's fast path (pages without a fault) changes nothing: every
// class gives the same findings, memory and operation count with every
// access taking the slow path; a block copy the same memory whether it
// touches a faulty page or not.
TEST(Coverage, TheModelsFastPathChangesNothing) {
  Region small(32 << 10);
  const auto classes = fault_classes();
  for (uint32_t k = 0; k < classes.size(); ++k) {
    for (uint32_t t = 0; t < 3; ++t) {
      SCOPED_TRACE(classes[k].name + ", trial " + std::to_string(t));
      const uint64_t seed = trial_seed(1, classes[k].name, t);
      std::vector<uint32_t> memory[2];
      uint32_t found[2];
      uint64_t ops[2];
      for (int watched = 0; watched < 2; ++watched) {
        small.set_watch(watched);
        QuietReports quiet;  // gtest's own lines still come after it
        // The hammer's fast path too, on the class it is for (elsewhere
        // its slow path would take minutes).
        const uint32_t columns = classes[k].shape == FaultClass::DISTURBANCE_FAULT ? SHIPPED | bit(HAMMER) : SHIPPED;
        found[watched] = run_trial(classes[k], seed, small, columns).found;
        ops[watched] = FaultyWords::ops();
        const auto* w = reinterpret_cast<const uint32_t*>(small.base());
        memory[watched].assign(w, w + small.place().n);
      }
      EXPECT_EQ(found[0], found[1]);
      EXPECT_EQ(ops[0], ops[1]);
      EXPECT_TRUE(memory[0] == memory[1]);
    }
  }

  // Copies of 8 KiB into, out of and away from a faulty word's page, whose
  // writes flip a word beyond every copy.
  Region r(64 << 10);
  const Place p = r.place();
  const uint32_t faulty = 5000;
  for (uint32_t src : {0u, 4096u, 8192u}) {
    for (uint32_t dst : {4096u, 12288u}) {
      if (src == dst) continue;
      std::vector<uint32_t> memory[2];
      for (int watched = 0; watched < 2; ++watched) {
        r.set_watch(watched);
        Instance in;
        in.faults[0] = {FaultKind::COUPLING, p.word(faulty), 1, p.word(15000)};
        r.prepare(in);
        auto* w = reinterpret_cast<uint32_t*>(r.base());
        for (uint32_t i = 0; i < p.n; ++i) w[i] = i * 2654435761u;
        FaultyWords::copy(p.word(dst), p.word(src), 8192);
        memory[watched].assign(w, w + p.n);
      }
      EXPECT_TRUE(memory[0] == memory[1]) << src << " to " << dst;
    }
  }
  FaultyWords::clear();
  FaultyWords::unwatch();
  FaultyWords::set_timing(0, 0);
}

}  // namespace
