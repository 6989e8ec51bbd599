// Writes a deterministic sample firmware image: make_sample_image OUT SIZE.
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_sample_image OUT SIZE\n");
        return 2;
    }
    long size = std::atol(argv[2]);
    if (size <= 0) return 2;
    std::vector<unsigned char> data(static_cast<size_t>(size));
    // The fixed seed makes the same size give the same bytes on each run.
    unsigned x = 0x12345678u;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands first so that the file is closed even after a short write; a failure while
    // flushing also gives 1.
    return (std::fclose(f) == 0 && ok) ? 0 : 1;
}
