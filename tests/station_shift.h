// The events of a station shift that goes wrong in most of the ways the
// person at the line must read, for the station view's tests and pictures.
#pragma once

#include <string>
#include <vector>

namespace test {

// What a station of four ports says in a shift that goes wrong in most of
// the ways a person at the line must read: a refusal, a code lost on a port
// whose pool ran out, a port whose device went, long reasons.
inline const std::vector<std::string> kTroubledShift = {
    R"({"event":"ports","ports":["sim#1","fixture-b:latency=100","sim#3","sim#4"]})",
    R"({"port":"sim#1","event":"station","state":"key","board":0,"passed":0,"failed":0})",
    R"({"port":"fixture-b:latency=100","event":"station","state":"key","board":0,"passed":0,"failed":0})",
    R"({"port":"sim#3","event":"station","state":"key","board":0,"passed":0,"failed":0})",
    R"({"port":"sim#4","event":"station","state":"key","board":0,"passed":0,"failed":0})",
    R"({"event":"code","code":"SN-0001","port":"sim#1"})",
    R"({"port":"sim#1","event":"station","state":"programming","board":1,"passed":0,"failed":0})",
    R"({"port":"sim#1","event":"mac","mac":"02:00:5E:10:00:10"})",
    R"({"port":"sim#1","event":"pool","pool":"line3","free":3})",
    R"({"port":"sim#1","event":"result","ok":true,"exit":0,"mac":"02:00:5E:10:00:10"})",
    R"({"port":"sim#1","event":"station","state":"key","board":1,"passed":1,"failed":0})",
    R"({"event":"code","code":"SN-0002","port":"fixture-b:latency=100"})",
    R"({"port":"fixture-b:latency=100","event":"station","state":"programming","board":1,"passed":0,"failed":0})",
    R"({"port":"fixture-b:latency=100","event":"step_failed","bank":65,"step":"CRC check","step_key":"crc_check"})",
    R"({"port":"fixture-b:latency=100","event":"result","ok":false,"exit":1,"reason":"CRC check of bank 41 failed"})",
    R"({"port":"fixture-b:latency=100","event":"station","state":"key","board":1,"passed":0,"failed":1})",
    R"({"port":"sim#3","event":"station","state":"lost","board":0,"passed":0,"failed":0,"reason":"the device /dev/ttyUSB2 is gone (unplugged, or its hub lost power): waiting for it to come back"})",
    R"({"event":"code","code":"SN-0003","port":"sim#4"})",
    R"({"event":"code_refused","code":"SN-0003","port":"sim#4","reason":"the pool line3 is used up","text":"code \"SN-0003\" was not programmed on sim#4 (the pool line3 is used up); scan it again"})",
    R"j({"port":"sim#4","event":"station","state":"key","board":1,"passed":0,"failed":0,"reason":"the board was not programmed: the pool line3 is used up (vesk-cli pool add line3 FIRST LAST adds addresses)"})j",
    R"({"event":"code_refused","code":"SN-0001","reason":"passed","text":"code \"SN-0001\" refused: it passed at 14:02:11 on sim#1 with 02:00:5E:10:00:10; it is not programmed again"})",
    R"({"event":"next_code","port":"sim#4"})",
};

// The same, with a board programming on sim#1 and a released job named
// (the documentation's pictures).
inline std::vector<std::string> TroubledShiftPicture() {
    std::vector<std::string> lines = kTroubledShift;
    // A released job heads it, as a station run with --job names it.
    lines.front() = R"({"event":"ports","ports":["sim#1","fixture-b:latency=100","sim#3","sim#4"],)"
                    R"("job":{"name":"line3-main","revision":"4","part":"PN-2210"},)"
                    R"("image":{"file":"main-2.3.1.hex","sha256":"3f1c0e5a9b7d2e48c6a1f0b9d8e7c6b5a4938271605f4e3d2c1b0a9f8e7d6c5b"}})";
    for (const char* l : {R"({"event":"code","code":"SN-0007","port":"sim#1"})",
                          R"({"port":"sim#1","event":"station","state":"programming","board":2,"passed":1,"failed":0})",
                          R"({"port":"sim#1","event":"mac","mac":"02:00:5E:10:00:11"})",
                          R"({"port":"sim#1","event":"progress","bank":64,"bytes":39321,"size":65536})"})
        lines.push_back(l);
    return lines;
}

}  // namespace test
