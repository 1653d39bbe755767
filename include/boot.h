// The face of images and the boot flow: the image record and registry,
// script images, image downloads and the built-in image, interface
// management with the route listing and the SAN back end, the key prompt,
// and the main routine with the boot flow.
#pragma once

#include "boot/ifctl.h"
#include "boot/image.h"
#include "boot/image_registry.h"
#include "boot/imgop.h"
#include "boot/key_prompt.h"
#include "boot/main.h"
#include "boot/script.h"
