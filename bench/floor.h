// The pacing that the target needs, the floor that a download's wall time is
// measured against.
#pragma once

#include <algorithm>
#include <cstdio>

// One bank of n bytes: a 1 ms pause after every fifth byte, five resets of
// 0.51 s, the 1.0 s erase pause and three 0.01 s waits.
inline double bankFloor(long n) { return ((n + 4) / 5) * 0.001 + 5 * 0.51 + 1.0 + 3 * 0.01; }

// A whole image of `size` bytes (one or two banks) and the 1.0 s before the
// run command.
inline double downloadFloor(long size) {
    return bankFloor(std::min(size, 65536L)) + (size > 65536 ? bankFloor(size - 65536) : 0) + 1.0;
}

// A download faster than the target's pacing has lost pauses: that is a
// fault, not a faster tool. Says so on standard error; true when `wall` is
// below the floor (the figure must then not be reported as met).
inline bool belowFloor(double wall, double floor) {
    if (wall >= floor) return false;
    std::fprintf(stderr,
                 "refused: the download took %.3f s, less than the %.3f s that the target's pacing needs "
                 "(ratio %.4f): pauses are missing\n",
                 wall, floor, wall / floor);
    return true;
}
