// Commands that ask the processor and the machine.
#pragma once

namespace vesk {

[[nodiscard]] int cmd_cpuid(int argc, char** argv);
[[nodiscard]] int cmd_reboot(int argc, char** argv);

}  // namespace vesk
