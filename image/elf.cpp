// ELF files as a build's linker writes them: the loadable segments that hold
// bytes (PT_LOAD with a file size), each placed at its physical address, the
// load address in flash (a data section's initial values sit there, apart
// from where they run). What only takes room when the program runs (.bss)
// holds no bytes and is not sent.
#include <cstdint>

#include "image/records.h"

namespace image::detail {
namespace {

constexpr uint32_t kLoad = 1;  // PT_LOAD

class Reader {
public:
    Reader(const std::string& content, bool bigEndian) : c_(content), big_(bigEndian) {}
    // `n` bytes at `at` as a number in the file's byte order; false past the end.
    bool get(uint64_t at, unsigned n, uint64_t* out) const {
        if (at > c_.size() || n > c_.size() - at) return false;
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            const uint64_t b = static_cast<unsigned char>(c_[static_cast<size_t>(at + (big_ ? i : n - 1 - i))]);
            v = (v << 8) | b;
        }
        *out = v;
        return true;
    }

private:
    const std::string& c_;
    bool big_;
};

}  // namespace

bool ParseElf(const std::string& name, const std::string& content, Placer& placer, Image* out, std::string* why) {
    const auto refuse = [&](const std::string& what) {
        *why = name + " is not an ELF file this tool can read: " + what;
        return false;
    };
    if (content.size() < 52) return refuse("it is cut short");
    const unsigned cls = static_cast<unsigned char>(content[4]), order = static_cast<unsigned char>(content[5]);
    if (cls != 1 && cls != 2) return refuse("its class is neither 32 nor 64 bits");
    if (order != 1 && order != 2) return refuse("its byte order is neither little nor big endian");
    const bool wide = cls == 2;
    const Reader r(content, order == 2);
    uint64_t phoff = 0, phentsize = 0, phnum = 0;
    if (!r.get(wide ? 32 : 28, wide ? 8 : 4, &phoff) || !r.get(wide ? 54 : 42, 2, &phentsize) ||
        !r.get(wide ? 56 : 44, 2, &phnum))
        return refuse("its header is cut short");
    if (phnum > 0 && phentsize < (wide ? 56u : 32u)) return refuse("its program headers are too small");
    long loaded = 0;
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint64_t h = phoff + i * phentsize;
        uint64_t type = 0, offset = 0, paddr = 0, filesz = 0;
        if (!r.get(h, 4, &type) || !r.get(h + (wide ? 8 : 4), wide ? 8 : 4, &offset) ||
            !r.get(h + (wide ? 24 : 12), wide ? 8 : 4, &paddr) || !r.get(h + (wide ? 32 : 16), wide ? 8 : 4, &filesz))
            return refuse("program header " + std::to_string(i + 1) + " lies beyond the end of the file");
        if (type != kLoad || filesz == 0) continue;
        if (offset > content.size() || filesz > content.size() - offset) {
            *why = name + " segment " + std::to_string(i + 1) + ": its " + std::to_string(filesz) +
                   " bytes lie beyond the end of the file (cut short?)";
            return false;
        }
        ++loaded;
        for (uint64_t k = 0; k < filesz; ++k)
            if (!placer.put(paddr + k, static_cast<unsigned char>(content[static_cast<size_t>(offset + k)]),
                            static_cast<long>(i + 1), why))
                return false;
    }
    if (loaded == 0) {
        *why = name + " is an ELF file with nothing to load: no program segment holds bytes (an object file, or a "
                      "build that placed nothing in flash?)";
        return false;
    }
    out->records = loaded;
    return true;
}

}  // namespace image::detail
