#include "app/window_settings.h"

#include <cstdlib>

#include "app/window_records.h"
#include "config/settings.h"
#include "loader/loader.h"

namespace {
image::ReadOptions g_image;

std::string text(const config::Settings& s, const char* key, const std::string& otherwise) {
    const config::Value* v = s.find(key);
    return v && !v->texts.empty() ? v->texts.front() : otherwise;
}
}  // namespace

const image::ReadOptions& WindowImageOptions() { return g_image; }

bool LoadWindowSettings(std::string* why) {
    config::Settings s;
    if (!config::Load("", &s, why)) return false;
    loader::ResetWiring w;
    const std::string line = text(s, "reset-line", "dtr"), mode = text(s, "reset", "pulse");
    if (!loader::ParseResetLine(line, &w.line)) {
        *why = s.path + ": reset-line takes dtr or rts, not \"" + line + "\"";
        return false;
    }
    if (!loader::ParseResetMode(mode, &w.mode)) {
        *why = s.path + ": reset takes pulse, manual or none, not \"" + mode + "\"";
        return false;
    }
    if (const config::Value* v = s.find("reset-invert")) w.inverted = v->flag;
    if (const config::Value* v = s.find("reset-wait"); v && !v->texts.empty())
        w.manualWaitSeconds = std::strtod(v->texts.front().c_str(), nullptr);
    unsigned long long n = 0;
    if (const config::Value* v = s.find("base"); v && !v->texts.empty()) {
        if (!config::ParseUnsigned(v->texts.front(), 0xFFFFFFFFULL, &n)) {
            *why = s.path + ": base takes an address, not \"" + v->texts.front() + "\"";
            return false;
        }
        g_image.base = n;
        g_image.baseGiven = true;
    }
    if (const config::Value* v = s.find("fill"); v && !v->texts.empty()) {
        if (!config::ParseUnsigned(v->texts.front(), 0xFF, &n)) {
            *why = s.path + ": fill takes a byte, not \"" + v->texts.front() + "\"";
            return false;
        }
        g_image.fill = static_cast<unsigned char>(n);
    }
    loader::SetResetWiring(w);
    // The record database, as for the command line: the environment wins
    // over the file; none named, none kept.
    auto env = [](const char* name, const std::string& otherwise) {
        const char* v = std::getenv(name);
        return v && *v ? std::string(v) : otherwise;
    };
    SetWindowDatabase(env("VESK_DB", text(s, "db", "")), env("VESK_STATION", text(s, "station", "")));
    return true;
}
