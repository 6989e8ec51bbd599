// A job file: what a line programs, packed by an engineer so that an
// operator runs it as it was packed. TOML, beside its image:
//
//   name = "main-board"            # letters, digits, '.', '_', '-'
//   revision = 3                   # a number or a text
//   part = "1234-567"              # the product or part number
//   image = "fw/main-board-3.hex"  # relative to the job file
//   sha256 = "9f86d081..."         # of the image file as it lies on disk
//   serial-pattern = "^SN-[0-9]{6}$"
//   cycle-limit = 500              # at most this many boards (optional)
//   mac-pool = "line-a"            # and the settings of the job itself
//
// Of the settings file's keys a job holds those that say how its boards are
// programmed (JobSettingKeys); where a station runs it (its ports, its
// database, its name) stays the station's.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"

namespace config {

struct JobFile {
    std::string path;        // the file read
    std::string name, revision, part;
    std::string image;       // as the file writes it
    std::string imagePath;   // found from the job file's folder
    std::string sha256;      // lower case
    std::string serialPattern;  // "" for none
    long long cycleLimit = 0;   // 0: no limit
    Settings settings;          // the settings it holds, each with its line
};

// The settings file's keys that a job may hold.
const std::vector<std::string>& JobSettingKeys();

// Reads and checks a job file: every key known and of its type, the
// settings' values as their options check them, the name one word, the
// SHA-256 64 hexadecimal digits, the serial pattern a regular expression
// (ECMAScript); refused with the file, the line and the key. The image is
// not read here.
bool ReadJob(const std::string& path, JobFile* out, std::string* why);

// The same for a job's text as released (`origin` names it in messages;
// its imagePath means nothing: a released job's image is in the database).
bool ParseJob(const std::string& text, const std::string& origin, JobFile* out, std::string* why);

// A station's settings with a job's: the keys a job may hold are the job's
// alone (what it does not set is the default, whatever the station's file
// says), each named as given by `origin`.
Settings WithJob(const Settings& station, const JobFile& job, const std::string& origin);

// Whether a serial number matches the job's pattern (the whole of it); one
// that is no serial number (config/serial_number.h) never does.
bool SerialMatches(const JobFile& job, const std::string& serial);
// The same for a pattern as a job holds it ("" matches every serial number).
bool SerialMatches(const std::string& pattern, const std::string& serial);

}  // namespace config
