// Fuzz target: the Motorola S-record reader.
#include "tests/fuzz/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkImageReader("fuzz.s19", data, size);
    return 0;
}
