// The face of the settings: the tree with its blocks, descriptors, fetch
// and store (`settings_block`, `setting_descriptor`), the value types
// (`setting_codec`), the predefined settings, the "builtin" block's error
// number and the expansion of ${...} references.
#pragma once

#include "settings/builtin.h"
#include "settings/expand.h"
#include "settings/predefined.h"
#include "settings/setting_codec.h"
#include "settings/tree.h"
