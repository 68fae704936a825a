// How many threads a run's pool takes: AheadWorkers (nbkAhead.h) asks for the cores free when
// the run starts (those the process may use, less the threads of other work ready to run), at
// least one, so that on a busy machine a run takes fewer threads instead of crowding the cores
// with threads that wait for each other.
#pragma once

namespace kv {

// The pool's size for CORES usable cores when RUNNABLE threads are ready to run, the asking
// one among them (0: not known, all cores taken as free).
unsigned FreeCoreWorkers(unsigned cores, unsigned runnable);

} // namespace kv
