// A PostgreSQL server of the tests' own for the Windows build's record tests
// (scripts/test-windows): started on 127.0.0.1, its URL on standard output,
// stopped and removed on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "tests/pg_server.h"

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    test::PgServer server(true);
    if (!server.running()) {
        std::fprintf(stderr, "pg_server: %s\n", server.why().c_str());
        return 1;
    }
    std::cout << server.tcpUrl() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
