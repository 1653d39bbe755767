// Images and the boot flow, as other subsystems use them: the image
// record and registry, script images and the key prompt.
#pragma once

#include "boot/image.h"
#include "boot/image_registry.h"
#include "boot/key_prompt.h"
#include "boot/script.h"
