// The features of this build, as the banner lists them.
#include "boot/main.h"

namespace vesk {

constexpr const char* feature_name_records[] = {"DNS", "HTTP", "TFTP", "EFI", "Menu"};

constinit table<const char*> feature_names = feature_name_records;

}  // namespace vesk
