// The image commands: fetch, select, execute, set arguments, list and
// free images.
#pragma once

#include "boot.h"
#include "cli/options.h"
#include "core.h"

namespace vesk {

// The parsed options of every image-command family.
struct imgcmd_options {
  char* name;
  u64 timeout;
  int replace;
  int autofree;
};

// One family of image commands.
struct imgcmd_kind {
  const cmd_syntax* syntax;
  // The image the command acts on, from a name or URI text.
  int (*acquire)(const char* name_or_uri, u64 timeout, boot_image** image);
  void (*prepare)(boot_image* image);                             // or none
  int (*action)(boot_image* image, const imgcmd_options* options);  // or none
  const char* verb;                                               // of "Could not %s", or none
};

[[nodiscard]] int imgcmd_run(int argc, char** argv, const imgcmd_kind* kind);
// Runs the function on each named image, or on every registered image.
[[nodiscard]] int imgcmd_for_each_image(int argc, char** argv, void (*function)(boot_image* image));

int cmd_imgfetch(int argc, char** argv);
int cmd_imgselect(int argc, char** argv);
int cmd_imgexec(int argc, char** argv);
int cmd_imgargs(int argc, char** argv);
int cmd_imgstat(int argc, char** argv);
int cmd_imgfree(int argc, char** argv);
// imgsha256 <image>: prints the SHA-256 of the image's bytes, so that a
// benchmark can check what it fetched. In the benchmark build's command
// table only.
[[nodiscard]] int cmd_imgsha256(int argc, char** argv);

}  // namespace vesk
