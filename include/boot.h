// The face of images and the boot flow: the image record and registry,
// script images, the key prompt and the main routine.
#pragma once

#include "boot/image.h"
#include "boot/image_registry.h"
#include "boot/key_prompt.h"
#include "boot/bootflow_run.h"
#include "boot/main.h"
#include "boot/script.h"
