// Ctrl-C and the other requests to stop (SIGTERM; Ctrl-Break on Windows): a
// job ends at its next safe point instead of dying in the middle of an
// exchange.
#pragma once

#include <functional>

namespace cli {

// Catches requests to stop from now on; `onSignal` (optional) runs inside
// the handler, so it may only do what a signal handler may.
void catchInterrupts(void (*onSignal)() = nullptr);
bool interrupted();
// True once a board's job must stop at its next safe point: at the first
// request, or (after finishBoards) at the second, the first only ending
// the station once its boards are done.
bool cancelRequested();
void finishBoards(bool on);
// How many requests to stop have come (a second Ctrl-C means "now").
int stopRequests();
// A request to stop that came another way (Ctrl-C read as a key, with the
// terminal's signals off), counted as the signal's.
void requestStop();

}  // namespace cli
