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
std::vector<std::pair<std::string, uint32_t>> always_found(const std::vector<std::string>& words) {
  std::vector<FaultClass> classes;
  for (const FaultClass& c : fault_classes())
    for (const std::string& w : words)
      if (c.name.find(w) != std::string::npos) {
        classes.push_back(c);
        break;
      }
  Plan plan{0x5eed, SHARE, {}, 2};
  for (uint32_t c = 0; c < COLUMNS; ++c) plan.trials[c] = bit(static_cast<Column>(c)) & SHIPPED ? TRIALS : 0;
  const auto results = run_campaign(classes, plan);
  std::vector<std::pair<std::string, uint32_t>> out;
  for (size_t k = 0; k < classes.size(); ++k) {
    uint32_t every = SHIPPED;
    for (uint32_t found : results[k]) every &= found;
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

// The thorough run finds every class but the neighbourhood disturbance,
// which no test of the table finds for sure; its March test every coupling
// between two words, either side, and a read that quietly disturbs its
// cell; its retention test every weak cell; March and backgrounds together
// a coupling inside one word.
TEST(Coverage, TheThoroughRunFindsEveryClassItClaims) {
  for (const auto& [name, every] : always_found({""})) {
    SCOPED_TRACE(name);
    if (name == "neighbourhood disturbance") continue;
    EXPECT_TRUE(every & bit(THOROUGH));
    const bool coupling = name.starts_with("coupling") || name.starts_with("linked");
    if ((coupling && name.find("same word") == std::string::npos) || name == "read disturb, deceptive") {
      EXPECT_TRUE(every & bit(THOROUGH_MARCH));
    }
    if (name == "data retention") {
      EXPECT_TRUE(every & bit(THOROUGH_RETENTION));
    }
  }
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
        found[watched] = run_trial(classes[k], seed, small, SHIPPED);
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
}

}  // namespace
