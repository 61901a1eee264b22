// The driver's class id as a host knows it: from the driver's documentation, not from the
// driver's own code.
#include "asio.h"

extern "C" const CLSID CLSID_AsioDirectSound = {
    0xA3F06D19, 0x2C4B, 0x47E8, {0x9B, 0x15, 0x6E, 0x0D, 0x83, 0xC7, 0xF2, 0xA4}};
