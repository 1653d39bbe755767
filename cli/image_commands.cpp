// The image commands. Each family is one record over one body.
#include "cli/image_commands.h"

#include "boot.h"
#include "cli/exec.h"
#include "cli/options.h"
#include "core.h"
#include "crypto.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_image_cmd); }

constexpr cmd_option image_option_list[] = {
    opt_entry<&imgcmd_options::name, opt_parse_string>("name", 'n', opt_argument::required),
    opt_entry<&imgcmd_options::timeout, opt_parse_timeout>("timeout", 't', opt_argument::required),
    opt_entry<&imgcmd_options::autofree, opt_parse_flag>("autofree", 'a', opt_argument::none),
};
// The same options as image_option_list plus replace, which exec_action reads.
constexpr cmd_option exec_option_list[] = {
    opt_entry<&imgcmd_options::name, opt_parse_string>("name", 'n', opt_argument::required),
    opt_entry<&imgcmd_options::timeout, opt_parse_timeout>("timeout", 't', opt_argument::required),
    opt_entry<&imgcmd_options::autofree, opt_parse_flag>("autofree", 'a', opt_argument::none),
    opt_entry<&imgcmd_options::replace, opt_parse_flag>("replace", 'r', opt_argument::none),
};

constexpr cmd_syntax fetch_syntax = {
    .options = image_option_list, .min_args = 1, .max_args = opt_any_number, .usage = "<uri> [<arguments>...]"};
constexpr cmd_syntax select_syntax = {.options = image_option_list,
                                      .min_args = 1,
                                      .max_args = opt_any_number,
                                      .usage = "<uri|image> [<arguments>...]"};
// The one syntax here that imgcmd_run uses with no argument allowed, which is how the currently
// selected image gets executed.
constexpr cmd_syntax exec_syntax = {.options = exec_option_list,
                                    .min_args = 0,
                                    .max_args = opt_any_number,
                                    .usage = "[<uri|image> [<arguments>...]]"};
constexpr cmd_syntax args_syntax = select_syntax;
constexpr cmd_syntax image_list_syntax = {.max_args = opt_any_number, .usage = "[<image>...]"};

int select_action(boot_image* image, const imgcmd_options*) { return imgreg_select(image); }

// Without replace the image runs now, inside this command. With replace it is only registered as
// the successor of the current image, and the stop request then ends what is running.
int exec_action(boot_image* image, const imgcmd_options* options) {
  if (!options->replace) return imgreg_exec(image);
  int rc = imgreg_replace_current(image);
  // The running script or shell ends, and the replacement runs after it.
  if (rc == 0) cmdline_request_stop(cmdline_stop::all);
  return rc;
}

// Runs as the prepare step of the args family, so that giving no arguments leaves the image with
// none. The other families have no such step and keep the old arguments when no new ones are
// given.
void clear_cmdline(boot_image* image) { (void)imgreg_set_cmdline(image, nullptr); }

// The fields are the syntax, the way to get the image, the step before naming, the final action
// and the verb for its error message. A record without an action needs no verb, since the verb is
// read only when the action fails.
constexpr imgcmd_kind fetch_kind = {&fetch_syntax, imgop_download_text, nullptr, nullptr, nullptr};
constexpr imgcmd_kind select_kind = {&select_syntax, imgop_acquire, nullptr, select_action, "select"};
constexpr imgcmd_kind exec_kind = {&exec_syntax, imgop_acquire, nullptr, exec_action, "boot"};
constexpr imgcmd_kind args_kind = {&args_syntax, imgop_acquire, clear_cmdline, nullptr, nullptr};

// Applies the settings in a fixed order: prepare, name, arguments, auto-free flag, action. The
// first failure prints a message and returns, and what earlier steps changed is not undone; a
// failed action, for example, leaves the new name and arguments on the image.
[[nodiscard]] int imgcmd_apply(const imgcmd_kind* kind, boot_image* image, const imgcmd_options& options,
                               const char* cmdline) {
  if (kind->prepare) kind->prepare(image);
  int rc;
  if (options.name && (rc = imgreg_set_name(image, options.name)) != 0) {
    printf("Could not name image: %s\n", strerror(rc));
    return rc;
  }
  if (cmdline && (rc = imgreg_set_cmdline(image, cmdline)) != 0) {
    printf("Could not set arguments: %s\n", strerror(rc));
    return rc;
  }
  // Set before the action, so that an execution started there already sees the flag. Leaving the
  // option out does not clear a flag set earlier.
  if (options.autofree) image->flags |= image_flag_auto_free;
  if (kind->action && (rc = kind->action(image, &options)) != 0) {
    printf("Could not %s: %s\n", kind->verb, strerror(rc));
    return rc;
  }
  return 0;
}

}  // namespace

// Shared body of the fetch, select, exec and args commands: parse the options, get an image by
// name or URI or take the selected one, then let imgcmd_apply do what the record asks. The joined
// arguments belong to this function and are freed on each path once they exist.
int imgcmd_run(int argc, char** argv, const imgcmd_kind* kind) {
  imgcmd_options options;
  int rc = opt_parse(argc, argv, kind->syntax, &options);
  if (rc != 0) return rc;

  char* cmdline = nullptr;
  boot_image* image = nullptr;
  bool fetched_here = false;
  if (opt_state.next < argc) {
    const char* what = argv[opt_state.next];
    if (opt_state.next + 1 < argc) {
      // Everything after the image name becomes one string with single spaces. With no further
      // words cmdline stays null, and imgcmd_apply then leaves the image's arguments as they are.
      cmdline = cmdline_join_args(argv + opt_state.next + 1);
      if (!cmdline) return error(errnum::enomem);
    }
    // Has to be asked before acquiring, because afterwards an image fetched just now could not be
    // told from one that was already registered.
    fetched_here = !imgreg_find(what);
    rc = kind->acquire(what, options.timeout, &image);
    if (rc != 0) {
      free(cmdline);
      return rc;
    }
  } else {
    image = imgreg_selected();
    if (!image) {
      printf("No image selected\n");
      // Having nothing selected counts as success, so a && after the command still goes on.
      return 0;
    }
  }

  // The action may unregister the image (an auto-free execution); it
  // stays ours until we are done with it.
  image_ref(image);
  // Read before the action runs, so the clean-up test below uses the image's state from before the
  // execution. It holds when the image has a kind and that kind has an exec function.
  bool runnable = image->kind && image->kind->exec;
  rc = imgcmd_apply(kind, image, options, cmdline);
  // An image this command fetched and that no image kind can run does not
  // stay behind. One that ran stays registered whatever it returned, as
  // every executed image does: a failing script can be looked at again.
  if (rc != 0 && fetched_here && !runnable && kind->action == exec_action) imgreg_remove(image);
  // Dropped last, since the clean-up above still uses the image and this may be the reference that
  // keeps it alive.
  image_unref(image);
  free(cmdline);
  return rc;
}

// Calls the function for each named image, or for every registered image when no name is given.
// Names are handled in order and an unknown one ends the command with an error; images named
// before it have already been processed, so a partly failed imgfree has still removed some.
int imgcmd_for_each_image(int argc, char** argv, void (*function)(boot_image* image)) {
  int rc = opt_parse(argc, argv, &image_list_syntax, nullptr);
  if (rc != 0) return rc;
  if (opt_state.next >= argc) {
    // The list is circular with image_list as its head, so the walk ends on coming back to the
    // head, and an empty list runs the body zero times.
    for (list_node* node = image_list.next; node != &image_list;) {
      boot_image* image = list_entry(node, boot_image, links);
      // Taken first: the function may remove the image.
      node = node->next;
      function(image);
    }
    return 0;
  }
  for (int i = opt_state.next; i < argc; i++) {
    boot_image* image = imgreg_find(argv[i]);
    if (!image) {
      printf("\"%s\": no such image\n", argv[i]);
      return error(errnum::enoent);
    }
    function(image);
  }
  return 0;
}

int cmd_imgfetch(int argc, char** argv) { return imgcmd_run(argc, argv, &fetch_kind); }
int cmd_imgselect(int argc, char** argv) { return imgcmd_run(argc, argv, &select_kind); }
int cmd_imgexec(int argc, char** argv) { return imgcmd_run(argc, argv, &exec_kind); }
int cmd_imgargs(int argc, char** argv) { return imgcmd_run(argc, argv, &args_kind); }
int cmd_imgstat(int argc, char** argv) { return imgcmd_for_each_image(argc, argv, imgop_print_info); }
int cmd_imgfree(int argc, char** argv) { return imgcmd_for_each_image(argc, argv, imgreg_remove); }

// Checks the argument count by hand instead of through opt_parse, so there are no options here: a
// word starting with a dash is looked up as an image name.
int cmd_imgsha256(int argc, char** argv) {
  if (argc != 2) {
    printf("Usage:\n  imgsha256 <image>\n");
    return error(errnum::einval);
  }
  boot_image* image = imgreg_find(argv[1]);
  if (!image) {
    printf("No such image: %s\n", argv[1]);
    return error(errnum::enoent);
  }
  digest_context context;
  u8 digest[digest_max_size];
  sha256_digest.start(&context);
  // An empty image skips the feed, and the result is the digest of an empty message.
  if (image->length) sha256_digest.feed(&context, image->data, image->length);
  sha256_digest.finish(&context, digest);
  // Two hex digits for each byte plus the terminator. Each snprintf below writes two digits and a
  // null, and the next one overwrites that null, so the text ends properly after the last byte.
  char text[2 * digest_max_size + 1];
  for (size_t i = 0; i < sha256_digest.digest_size; i++)
    (void)snprintf(text + 2 * i, 3, "%02x", digest[i]);
  printf("sha256: %s %s\n", text, argv[1]);
  return 0;
}

}  // namespace vesk
