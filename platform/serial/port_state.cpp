/*
 * Both start at zero, a number that OpenComConfig refuses as a port.
 */
#include "platform/serial/port_state.h"

int nCOMPORT = 0;
unsigned char cCOMOPEN = 0;
