#include "drivers/net/legacy/standins.h"

namespace vesk {

constinit const u16 cs89x0_addresses[22] = {
    0x300, 0x320, 0x340, 0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0,
    0x301, 0x321, 0x341, 0x201, 0x221, 0x241, 0x261, 0x281, 0x2a1, 0x2c1, 0x2e1,
};

// stand-in until the CS89x0 driver lands
int cs89x0_probe(isa_card*) { return error_code(errnum::enodev, errfile_cs89x0); }
// stand-in until the CS89x0 driver lands
void cs89x0_remove(isa_card*) {}

}  // namespace vesk
