// Controls of the host platform layer for km-host and the tests: failure
// injection, the settable clock and the console capture. The TA never
// includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace host {

// Heap: the n-th allocation from now (0 = the next one) fails, once;
// -1 turns it off.
void heap_fail_nth(long n);
// Every allocation fails while set.
void heap_fail_all(bool on);
// Bytes currently allocated from the TEE heap.
size_t heap_live_bytes();
// Allocations asked of the TEE heap so far (failed ones included): the steps
// a failure can be injected at.
uint64_t heap_alloc_count();
// While set, sees every block TEE_Free releases, as the caller left it (before
// the heap's own wipe): tests check that secrets were wiped first.
void heap_set_free_observer(std::function<void(const uint8_t *data, size_t size)> observer);

// Clock: a fixed system time in milliseconds replaces the real clock while
// set; clock_clear() goes back to the real clock.
void clock_set_ms(uint64_t ms);
void clock_advance_ms(uint64_t ms);
void clock_clear();
uint64_t clock_now_ms();

// TEE generator: the setting tee_random ("real", the default: the kernel's
// generator; else hex bytes handed out in order, from the start again when
// they run out; a changed text starts from its first byte). This counts the
// bytes TEE_GenerateRandom has served since the process started.
uint64_t tee_random_served();
// The kernel's generator whatever tee_random says: the host's own secrets
// (the default root key) never come from a script.
void kernel_random(void *buf, size_t len);

// Console: while a sink is set, every line the TA prints goes to it instead
// of standard error.
void console_set_sink(std::function<void(const std::string &)> sink);
void console_clear_sink();
// While set, the lines the TA prints go nowhere (km-bench, which measures the
// TA and not a console).
void console_discard(bool on);

// Panic: called instead of ending the process when set (tests); the hook must
// not return (it may throw or longjmp).
void panic_set_hook(std::function<void(uint32_t code, const char *file, int line)> hook);

}  // namespace host
