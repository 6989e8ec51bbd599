// The serial port that the tool works on: the window's port button sets it,
// the command line sets it when it opens its line, and every loader
// operation and job uses it.
#pragma once

extern int nCOMPORT;            // number of the serial port in use
extern unsigned char cCOMOPEN;  // 1 while the window's port is open
