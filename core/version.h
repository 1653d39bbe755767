// Build-time identity of the program.
#pragma once

namespace vesk {

inline constexpr char product_name[] = "Vesk";
inline constexpr char product_version[] = "0.1.0";
inline constexpr char build_platform[] = "efi";
inline constexpr char build_arch[] = "x86_64";

}  // namespace vesk
