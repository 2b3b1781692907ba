// The hammer test over the whole pool (docs/engine.md#the-hammer-test),
// opt-in with the argument hammer:CYCLES[:SLOTS]: built with its cache
// flushes for the arm64 phones only. Every other build, and a kernel that
// does not let the program flush a line or see its frames, refuses it.
#pragma once

#include <cstdint>

// Why this build, processor or kernel cannot run the hammer test, as a
// line's text; nullptr when it can. The first call on arm64 tries the
// flush instruction in a child process and reads the page map.
const char* hammer_refusal();

// The hammer test over the pool's slots (each slot_bytes long):
// keep_going(slots) is called before each victim row and stops the test
// when it returns false. Failure lines go to the log and the console as the
// word tests' do, then one line says how many rows were hammered and
// skipped. 0 when no victim failed, -1 when one did (the log flushed and
// synced), -3 when keep_going stopped it, -2 when it is refused here.
int32_t hammer_pool(void** slots, uint32_t count, uint32_t slot_bytes, bool (*keep_going)(void** slots));
