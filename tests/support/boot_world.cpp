/*
 * Provides the fake files and the fake "dhcp" method behind a boot_world. The constructor puts
 * their entries in place of the real tables and makes the world reachable through one global
 * pointer, by which the plain functions in those tables find their scripts. Opening a URI only
 * records it and queues a background process; the data or the error arrives when that process
 * runs. The fake "dhcp" instead finishes inside its start call.
 */
#include "support/boot_world.h"

#include <cstring>

#include "boot/image.h"
#include "boot/image_registry.h"
#include "core/bgproc.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/iface.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "support/fake_platform.h"
#include "support/world.h"

namespace vesk::test {

namespace {

// Set for the lifetime of a world and null otherwise, so world() and the fakes may be used only
// while one exists.
boot_world* running = nullptr;

// One transfer: delivers the whole file in one step, then closes.
struct file_source {
  refcounter refcnt;
  iface xfer;
  bgproc process;
  // Points into the world's map and is no copy: the entry must stay there until the step has run.
  std::string* data;  // none: the file does not exist
};

void source_release(refcounter* counter) {
  auto* s = owner_at<file_source>(counter, offsetof(file_source, refcnt));
  vesk::free(s);
}

// The process goes first, so that no step runs for a transfer that has already ended.
void source_close(file_source* s, int status) {
  bgproc_remove(&s->process);
  iface_terminate(&s->xfer, status);
}

void source_step(file_source* s) {
  // The process is scheduled as permanent and would run again, so it takes itself off before the
  // one delivery.
  bgproc_remove(&s->process);
  if (!s->data) {
    iface_terminate(&s->xfer, error_code(errnum::enoent, errfile_open));
    return;
  }
  (void)transfer_seek(&s->xfer, static_cast<i64>(s->data->size()));
  (void)transfer_seek(&s->xfer, 0);
  // An empty file sends no chunk and ends with success straight away.
  if (!s->data->empty()) {
    iochunk_handle chunk = transfer_alloc_chunk(&s->xfer, s->data->size());
    if (!chunk) {
      iface_terminate(&s->xfer, error_code(errnum::enomem, errfile_open));
      return;
    }
    std::memcpy(iochunk_put(chunk.get(), s->data->size()), s->data->data(), s->data->size());
    if (int rc = transfer_deliver_plain(&s->xfer, chunk.take()); rc != 0) {
      iface_terminate(&s->xfer, rc);
      return;
    }
  }
  iface_terminate(&s->xfer, 0);
}

constexpr iface_op source_ops[] = {iface_op_entry<&iface_close, &source_close>()};
constexpr iface_desc source_desc = iface_desc_of<file_source>(offsetof(file_source, xfer), source_ops);
constexpr bgproc_desc source_process_desc =
    bgproc_desc_of(file_source, process, source_step, bgproc_schedule::permanent);

int files_open(iface* xfer, uri_parts* uri) {
  char text[512];
  uri_to_text(uri, text, sizeof(text));
  // Recorded before the lookup, so URIs without a file are listed too.
  running->opened.push_back(text);
  auto* s = static_cast<file_source*>(malloc_zeroed(sizeof(file_source)));
  if (!s) return error_code(errnum::enomem, errfile_open);
  s->refcnt.release = source_release;
  auto found = running->files.find(text);
  s->data = found == running->files.end() ? nullptr : &found->second;
  iface_init(&s->xfer, &source_desc, &s->refcnt);
  bgproc_init(&s->process, &source_process_desc, &s->refcnt);
  iface_attach_both(&s->xfer, xfer);
  bgproc_add(&s->process);
  // Gives up the creator's reference; the attached interface and the queued process keep the
  // object alive from here.
  refcounter_drop(&s->refcnt);
  return 0;
}

constexpr scheme_opener file_schemes[] = {{"http", files_open}, {"tftp", files_open}};

// Stores the scripted settings into the device and ends at once.
int dhcp_start(iface* job, network_device* dev) {
  running->dhcp_runs.push_back(dev->name);
  auto result = running->dhcp_result.find(dev->name);
  int status = result == running->dhcp_result.end() ? 0 : result->second;
  // A scripted failure stores nothing, so the device keeps the settings it had.
  if (status == 0) {
    for (const scripted_setting& s : running->dhcp_settings)
      (void)cfg_store(&dev->settings.block, &s.desc, s.value.data(), s.value.size());
  }
  // The job is a member of its slot, from which the slot is found; the configuration is over
  // before this function returns.
  ndev_config_closed(owner_at<config_slot>(job, offsetof(config_slot, job)), status);
  return 0;
}

constexpr config_method fake_methods[] = {{"dhcp", nullptr, dhcp_start}};

}  // namespace

setting_descriptor tag_setting(uint32_t tag) { return {"", nullptr, nullptr, tag, nullptr}; }

std::string ipv4_bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Built from single characters, so zero bytes count: 10, 0, 0, 1 gives a string of size 4.
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

boot_world::boot_world(bool fake_files, bool fake_dhcp) {
  if (fake_dhcp) methods.emplace(config_methods, fake_methods);
  if (fake_files) schemes.emplace(scheme_openers, file_schemes);
  running = this;
  // The job monitor does not halt: time moves on as it reads the clock.
  state().tick_read_step_ns = 100'000;
  // Empties both lists, so that nothing left by an earlier test is seen.
  list_init(&bgproc_list);
  list_init(&image_list);
  current_image = nullptr;
}

// The members are destroyed after this body, so the cleanup still runs with the table overrides in
// place.
boot_world::~boot_world() {
  clear_images();
  working_uri_set(nullptr);
  settings_reset();
  running = nullptr;
}

boot_world& world() { return *running; }

void clear_images() {
  while (!list_empty(&image_list)) imgreg_remove(list_entry(image_list.next, boot_image, links));
}

}  // namespace vesk::test
