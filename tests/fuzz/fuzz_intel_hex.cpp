// Fuzz target: the Intel HEX reader.
#include "tests/fuzz/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkImageReader("fuzz.hex", data, size);
    return 0;
}
