// The --trace transcript: every byte on the line with its time, one line per
// read, write or DTR change.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace cli {

class TraceFile {
public:
    ~TraceFile();
    // Creates the file and writes its first line, so that a file that cannot
    // be written is found before anything is sent. False with the reason.
    bool open(const std::string& path, std::string* why);
    // Starts recording the traffic of every port.
    void attach();
    // Ends the transcript with a whole line (also after an interruption).
    void close(const std::string& lastWords = "");
    // A line of its own in the transcript ("# try 2 of 3 for bank 40").
    void note(const std::string& text) {
        if (file_) write("# " + text + "\n");
    }

private:
    void write(const std::string& line);
    std::string path_;
    FILE* file_ = nullptr;
    bool failed_ = false;
    bool midLine_ = false;
};

}  // namespace cli
