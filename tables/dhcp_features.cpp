// The features of the build, in the order the banner lists them, each
// with the sub-option of DHCP option 175 that announces it to servers.
#include "net/protocols/dhcp_message.h"

namespace vesk {

constexpr dhcp_feature_option dhcp_feature_option_records[] = {
    {nullptr, 235, 3, {1, 0, 0}},  // the version, 1.0.0
    {"DNS", 23, 1, {1}},
    {"HTTP", 36, 1, {1}},
    {"TFTP", 19, 1, {1}},
    {"EFI", 39, 1, {1}},
    {"Menu", 21, 1, {1}},
};

constinit table<dhcp_feature_option> dhcp_feature_options = dhcp_feature_option_records;

}  // namespace vesk
