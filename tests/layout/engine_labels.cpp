// Prints the labels under which the engine's word tests report, one per
// line, in the registry's order, and the hammer test's: what the run report
// must know.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/hammer_loops.h"
#include "engine/pattern_registry.h"
#include "engine/word_access.h"

int main() {
  using pattern_loops::PATTERN_TESTS;
  const auto& tests = PATTERN_TESTS<AlignedWords>;
  for (size_t i = 0; i < std::size(tests); ++i) {
    if (tests[i].reported != pattern_loops::Reported::WORDS) continue;
    bool printed = false;  // the retention test's two checks share one label
    for (size_t j = 0; j < i; ++j)
      printed |= tests[j].reported == pattern_loops::Reported::WORDS && strcmp(tests[j].label, tests[i].label) == 0;
    if (!printed) puts(tests[i].label);
  }
  // The hammer test, a test of the pool of its own, reports its words alike.
  puts(hammer::LABEL_HAMMER);
  return 0;
}
