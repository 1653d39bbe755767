// The iba7220 serial interface's microcontroller program.
//
// The program is data of the adapter's maker, not part of these sources. A
// build carries it only when the CMake cache value VESK_IBA7220_UC_FILE
// names a file that defines `iba7220_builtin_uc` (an `iba7220_uc_image`,
// in namespace vesk); without it the probe stops where the program would
// be loaded, saying so.
#include "drivers/infiniband/iba7220.h"

namespace vesk {

#ifdef VESK_IBA7220_UC_FILE
#include VESK_IBA7220_UC_FILE
constinit const iba7220_uc_image* iba7220_uc_program = &iba7220_builtin_uc;
#else
constinit const iba7220_uc_image* iba7220_uc_program = nullptr;
#endif

}  // namespace vesk
