// The coverage table: for every fault class of the model, how often each
// shipped test, the whole pass, each reference algorithm and the thorough
// mode found a fault of that class, over fixed seeds; and what each costs
// in memory operations per word. Writes a Markdown table.
//
//   fault_coverage [--trials N] [--halves-trials N] [--threads N] [--seed S] [--only TEXT] [--word-by-word]
//                  [--pause-sweeps N] [--share-kib N]
//
// Then a second table: what share of each class the default pass has found
// after 1, 2, 3, 5, 10 and 30 cycles of a run.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fault_campaign.h"

namespace {

using namespace fault_campaign;

const char USAGE[] =
    "usage: fault_coverage [--trials N] [--halves-trials N] [--threads N] [--seed S] [--only TEXT] [--word-by-word]\n"
    "                      [--pause-sweeps N] [--share-kib N]\n"
    "  --trials N         trials per fault class (default 500)\n"
    "  --halves-trials N  of them, trials that also run the halves list, whose ~1700 operations per\n"
    "                     word dominate the time (default 50)\n"
    "  --threads N        worker threads, each with its own model (default 8)\n"
    "  --seed S           the master seed; every trial's seed derives from it (default 0x5eed)\n"
    "  --only TEXT        only the classes whose name contains TEXT\n"
    "  --word-by-word     a column more: the default pass with its pattern tests one access per word\n"
    "  --pause-sweeps N   the retention pauses in sweeps of the share (default 1024, the program's 1 s)\n"
    "  --share-kib N      the share's size (default 4608; below 4097 no table test runs)\n";

// Base 0 takes decimal, 0x hex and leading-0 octal, so 010 is 8. The whole text must be a number,
// and errno is cleared first because strtoull sets it on overflow but does not reset it.
bool number(const char* text, unsigned long long* out) {
  char* end = nullptr;
  errno = 0;
  *out = strtoull(text, &end, 0);
  return end != text && *end == '\0' && errno == 0;
}

// A bare 100 or 0 means every trial or no trial. A near miss keeps its decimal even when rounded:
// 2999 of 3000 prints 100.0. Zero trials print a dash, which also avoids dividing by zero.
std::string rate(uint32_t found, uint32_t trials) {
  if (trials == 0) return "–";
  if (found == trials) return "100";
  if (found == 0) return "0";
  char text[16];
  snprintf(text, sizeof text, "%.1f", 100.0 * found / trials);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long trials = 500, halves = 50, threads = 8, seed = 0x5eed, pause = PAUSE_SWEEPS,
                     share_kib = SHARE_BYTES >> 10;
  const char* only = nullptr;
  bool word_by_word = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--word-by-word") == 0) {
      word_by_word = true;
      continue;
    }
    unsigned long long* target = nullptr;
    if (strcmp(argv[i], "--trials") == 0) target = &trials;
    if (strcmp(argv[i], "--halves-trials") == 0) target = &halves;
    if (strcmp(argv[i], "--threads") == 0) target = &threads;
    if (strcmp(argv[i], "--seed") == 0) target = &seed;
    if (strcmp(argv[i], "--pause-sweeps") == 0) target = &pause;
    if (strcmp(argv[i], "--share-kib") == 0) target = &share_kib;
    if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
      continue;
    }
    if (target == nullptr || i + 1 >= argc || !number(argv[++i], target) ||
        (target != &seed && *target == 0 && target != &halves)) {
      fputs(USAGE, strcmp(argv[i], "--help") == 0 ? stdout : stderr);
      return strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  if (halves > trials) halves = trials;
  if (share_kib < 64 || share_kib > (1u << 20)) {
    fputs("fault_coverage: --share-kib takes 64 to 1048576\n", stderr);
    return 2;
  }
  const uint32_t share = static_cast<uint32_t>(share_kib << 10);

  std::vector<FaultClass> classes;
  for (const FaultClass& c : fault_classes())
    if (only == nullptr || c.name.find(only) != std::string::npos) classes.push_back(c);

  Plan plan{seed, share, {}, static_cast<unsigned>(threads), pause};
  for (uint32_t c = 0; c < COLUMNS; ++c) plan.trials[c] = static_cast<uint32_t>(c == HALVES ? halves : trials);
  if (!word_by_word) plan.trials[WORD_BY_WORD] = 0;

  const auto start = std::chrono::steady_clock::now();
  std::vector<double> ops;
  {
    Region r(share);
    QuietReports quiet;
    ops = operations_per_word(r);
    FaultyWords::clear();
    FaultyWords::unwatch();
    FaultyWords::set_timing(0, 0);
  }
  const auto results = run_campaign(classes, plan);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  printf("Fault coverage: percent of the trials of each class in which a test found the fault.\n\n");
  printf(
      "Model: one fault per trial in a %u KiB share%s, "
      "%u-word blocks; retention pauses of %llu sweeps; master seed 0x%llx; %llu trials per class, %llu of them "
      "also run the halves list.\n\n",
      share >> 10, share == SHARE_BYTES ? " (one worker's share of a 36 MiB slot on 8 cores)" : "", BLOCK_WORDS, pause,
      seed, trials, halves);
  // The time on standard error: the table itself is the same on every run.
  fprintf(stderr, "fault_coverage: %.0f s on %llu threads\n", seconds, threads);
  // Columns that ran no trial are left out, and the cycles have a table of
  // their own.
  auto shown = [&](uint32_t c) { return plan.trials[c] > 0 && c != CYCLES; };
  printf("| fault class |");
  for (uint32_t c = 0; c < COLUMNS; ++c)
    if (shown(c)) printf(" %s |", COLUMN_NAMES[c]);
  printf("\n|---|");
  for (uint32_t c = 0; c < COLUMNS; ++c)
    if (shown(c)) printf("---:|");
  printf("\n");
  for (size_t k = 0; k < classes.size(); ++k) {
    printf("| %s |", classes[k].name.c_str());
    for (uint32_t c = 0; c < COLUMNS; ++c) {
      if (!shown(c)) continue;
      uint32_t found = 0;
      for (uint32_t t = 0; t < plan.trials[c]; ++t) found += (results[k][t].found >> c) & 1;
      printf(" %s |", rate(found, plan.trials[c]).c_str());
    }
    printf("\n");
  }
  printf("| operations per word |");
  for (uint32_t c = 0; c < COLUMNS; ++c)
    if (shown(c)) printf(ops[c] < 0.05 ? " <0.1 |" : " %.1f |", ops[c]);
  printf("\n");

  // The curves: how much of a class the pass has found after k cycles,
  // for the classes its first cycle does not find in every trial.
  constexpr uint32_t POINTS[] = {1, 2, 3, 5, 10, MAX_CYCLES};
  printf(
      "\nThe default pass, cycle after cycle: percent of the trials found within k cycles of a run (the classes the "
      "first cycle finds in every trial left out), and of those left unfound after %u the percent whose memory and "
      "fault were the same after a cycle as after the one before it, which no later cycle can change.\n\n",
      MAX_CYCLES);
  printf("| fault class |");
  for (uint32_t k : POINTS) printf(" %u |", k);
  printf(" unfound, repeating |\n|---|");
  for (size_t i = 0; i < std::size(POINTS) + 1; ++i) printf("---:|");
  printf("\n");
  const uint32_t n = plan.trials[CYCLES];
  for (size_t k = 0; k < classes.size() && n > 0; ++k) {
    uint32_t within[std::size(POINTS)] = {}, unfound = 0, repeating = 0;
    for (uint32_t t = 0; t < n; ++t) {
      const Trial& trial = results[k][t];
      for (size_t p = 0; p < std::size(POINTS); ++p)
        within[p] += trial.first_cycle != 0 && trial.first_cycle <= POINTS[p];
      unfound += trial.first_cycle == 0;
      repeating += trial.first_cycle == 0 && trial.repeats_after != 0;
    }
    if (within[0] == n) continue;
    printf("| %s |", classes[k].name.c_str());
    for (uint32_t w : within) printf(" %s |", rate(w, n).c_str());
    printf(" %s |\n", rate(repeating, unfound).c_str());
  }
  return 0;
}
