// How long a bounded wait of 65536 polls lasts on the OS back end: the input
// queue length of a pseudo-terminal asked for 65536 times.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/rs232.h"

int main() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    if (OpenComConfig(3, ptsname(master), 115200, 0, 8, 1, 512, 512) < 0) return 1;
    auto t0 = std::chrono::steady_clock::now();
    long sum = 0;
    for (int i = 0; i < 65536; ++i) sum += GetInQLen(3);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("budget_65536_polls_ms=%.2f per_poll_us=%.3f (%ld)\n", s * 1000, s / 65536 * 1e6, sum);
    CloseCom(3);
    close(master);
    return 0;
}
