#include "image/image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "image/records.h"
#include "platform/os/files.h"

namespace image {

const char* FormatName(Format format) {
    switch (format) {
        case Format::Raw: return "raw binary";
        case Format::IntelHex: return "Intel HEX";
        case Format::SRecord: return "Motorola S-record";
    }
    return "image";
}

std::string Hex(unsigned long long value, int digits) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*llX", digits, value);
    return b;
}

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string extension(const std::string& name) {
    const auto dot = name.find_last_of('.');
    const auto slash = name.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(name.substr(dot + 1));
}

bool isHexExtension(const std::string& e) { return e == "hex" || e == "ihx"; }
bool isSRecordExtension(const std::string& e) {
    return e == "s19" || e == "s28" || e == "s37" || e == "srec" || e == "mot";
}

// Text of records: printable characters and line ends only.
bool looksLikeText(const std::string& content) {
    const size_t n = std::min<size_t>(content.size(), 512);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(content[i]);
        if (!(c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
    }
    return n > 0;
}

}  // namespace

Format Detect(const std::string& name, const std::string& content) {
    if (extension(name) == "bin" || !looksLikeText(content)) return Format::Raw;
    size_t i = content.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return Format::Raw;
    if (content[i] == ':') return Format::IntelHex;
    if (content[i] == 'S' && i + 1 < content.size() && std::isdigit(static_cast<unsigned char>(content[i + 1])))
        return Format::SRecord;
    return Format::Raw;
}

std::string Describe(const Image& img) {
    std::string s = img.name + ": " + FormatName(img.format) + ", " + std::to_string(img.size()) + " bytes";
    if (img.format != Format::Raw) s += " at " + Hex(static_cast<unsigned long long>(img.low)) + "-" + Hex(img.size() - 1);
    s += ", SHA-256 " + img.sha256;
    if (!img.header.empty()) {
        std::string shown;
        for (char c : img.header) shown.push_back(c >= 0x20 && c < 0x7F ? c : '.');
        s += "; header \"" + shown + "\"";
    }
    if (img.startAddress) s += "; its start address record is read and ignored";
    return s;
}

Format DetectFile(const std::string& path) {
    std::string content, why;
    if (!platform::fileStatus(path).regular ||
        !platform::readSmallFile(path, static_cast<size_t>(kMaxTextFile), &content, &why))
        return Format::Raw;
    return Detect(path, content);
}

bool Parse(const std::string& name, const std::string& content, const ReadOptions& options, Image* out,
           std::string* why) {
    Image img;
    img.name = name;
    img.fileSize = static_cast<long long>(content.size());
    img.format = Detect(name, content);
    const std::string ext = extension(name);
    if (img.format == Format::Raw) {
        // A file named as records that holds none is a mistake, not a raw image.
        if (isHexExtension(ext) || isSRecordExtension(ext)) {
            *why = name + " is named like " + (isHexExtension(ext) ? "an Intel HEX" : "a Motorola S-record") +
                   " file but does not hold such records";
            return false;
        }
        if (options.baseGiven) {
            *why = name + " is a raw binary image, which has no addresses: --base is for Intel HEX and S-record "
                          "images";
            return false;
        }
        if (content.empty()) {
            *why = "the image file is empty: " + name;
            return false;
        }
        if (static_cast<long long>(content.size()) > kMaxImage) {
            *why = "the image holds " + std::to_string(content.size()) + " bytes, more than the " +
                   std::to_string(kMaxImage) + " bytes (two banks of 64 KB) the target takes";
            return false;
        }
        img.bytes.assign(content.begin(), content.end());
    } else {
        detail::Placer placer(name, options);
        const bool ok = img.format == Format::IntelHex ? detail::ParseIntelHex(name, content, placer, &img, why)
                                                        : detail::ParseSRecord(name, content, placer, &img, why);
        if (!ok || !placer.finish(&img, why)) return false;
    }
    img.sha256 = Sha256(img.bytes.data(), img.bytes.size());
    *out = std::move(img);
    return true;
}

bool Load(const std::string& path, const ReadOptions& options, Image* out, std::string* why) {
    const platform::FileStatus st = platform::fileStatus(path);
    if (!st.exists) {
        *why = st.notFound ? "image file not found: " + path : "cannot open the image file " + path + ": " + st.error;
        return false;
    }
    if (!st.regular) {
        *why = "not a regular file: " + path;
        return false;
    }
    if (st.size > kMaxTextFile || (st.size > kMaxImage && extension(path) == "bin")) {
        *why = "the image holds " + std::to_string(st.size) + " bytes, more than the " + std::to_string(kMaxImage) +
               " bytes (two banks of 64 KB) the target takes";
        return false;
    }
    std::string content(static_cast<size_t>(st.size), '\0');
    const int r = platform::readWholeFile(path, content.data(), content.size());
    if (r == platform::kFileChanged) {
        *why = "the image file " + path + " changed while it was read; nothing was sent";
        return false;
    }
    if (r < 0) {
        *why = "the image file " + path + " could not be read whole; nothing was sent";
        return false;
    }
    return Parse(path, content, options, out, why);
}

}  // namespace image
