// The image readers' fuzz check: whatever a reader accepts is a well-formed
// image within the two banks; whatever it refuses, it says why. The file
// name picks the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image/image.h"

inline void checkImageReader(const char* name, const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    for (unsigned long long base : {0ULL, 0x8000ULL}) {
        image::ReadOptions o;
        o.base = base;
        o.baseGiven = base != 0;
        image::Image img;
        std::string why;
        if (!image::Parse(name, content, o, &img, &why)) {
            if (why.empty()) std::abort();
            continue;
        }
        if (img.bytes.empty() || img.size() > IMAGE_MAX_SIZE || img.sha256.size() != 64) std::abort();
        if (img.format != image::Format::Raw && (img.low < 0 || img.low >= img.size())) std::abort();
        for (const auto& g : img.gaps)
            if (g.from < 0 || g.to > img.size() || g.from >= g.to) std::abort();
    }
}
