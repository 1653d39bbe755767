#include "net/protocols/nvo.h"

namespace vesk {
namespace {

constexpr const char nvo_block_name[] = "nvo";

nvopt_block* nvopt_of(settings_block* settings) {
  return owner_at<nvopt_block>(settings, offsetof(nvopt_block, settings));
}

nvopt_block* nvopt_of(option_block* options) {
  return owner_at<nvopt_block>(options, offsetof(nvopt_block, options));
}

// Reallocates the copy; the option block follows it. The old copy stays
// when a larger one cannot be had; when a smaller one cannot, the old one
// is kept under the new length, so that the copy never disagrees with a
// region that has already shrunk.
int nvopt_set_length(nvopt_block* block, size_t len) {
  if (len == 0) {
    free(block->data);
    block->data = nullptr;
    block->len = 0;
    block->options.data = nullptr;
    block->options.used = 0;
    block->options.allocated = 0;
    return 0;
  }
  auto* data = static_cast<u8*>(realloc(block->data, len));
  if (!data && block->data && len <= block->len) data = block->data;
  if (!data) return error_code(errnum::enomem, errfile_nvo);
  // Unused space of an option region is zero.
  size_t old = block->data ? block->len : 0;
  if (len > old) memset(data + old, 0, len - old);
  block->data = data;
  block->len = len;
  block->options.data = data + 1;
  block->options.allocated = len - 1;
  return 0;
}

// A region holds options when its bytes sum to 0, its first option is not
// empty and the space after its options is zero. A blank part of 256
// bytes of 0xff sums to 0 and starts with what reads as an end option:
// only its unused space being 0xff tells it apart.
bool region_valid(nvopt_block* block) {
  u8 sum = 0;
  for (u64 i = 0; i < block->len; i++) sum = static_cast<u8>(sum + block->data[i]);
  if (sum != 0 || block->len < 2 || block->data[1] == 0) return false;
  optblock_measure(&block->options);
  for (size_t i = block->options.used; i < block->options.allocated; i++)
    if (block->options.data[i]) return false;
  return true;
}

int nvopt_resize_options(option_block* options, size_t new_length) {
  nvopt_block* block = nvopt_of(options);
  if (!block->resize) return optblock_fixed_size(options, new_length);
  size_t region = new_length ? new_length + 1 : 0;
  size_t old_region = block->len;
  if (int rc = block->resize(block, region)) return rc;
  int rc = nvopt_set_length(block, region);
  // The region grew but the copy could not: the region goes back to its
  // old length, or a later write would leave its new bytes unchecksummed.
  if (rc) (void)block->resize(block, old_region);
  return rc;
}

int nvopt_fetch(settings_block* settings, setting_descriptor* desc, void* buffer, size_t size) {
  return optblock_fetch(&nvopt_of(settings)->options, desc->tag, buffer, size);
}

int nvopt_store(settings_block* settings, const setting_descriptor* desc, const void* data, size_t len) {
  nvopt_block* block = nvopt_of(settings);
  if (int rc = optblock_store(&block->options, desc->tag, data, len)) return rc;
  if (block->len == 0) return 0;
  u8 sum = 0;
  for (u64 i = 0; i < block->len; i++) sum = static_cast<u8>(sum + block->data[i]);
  block->data[0] = static_cast<u8>(block->data[0] - sum);
  return nvstore_write(block->nvs, block->address, block->data, block->len);
}

constexpr settings_block_ops nvopt_ops = {
    .redirect = nullptr,
    .applies = nvopt_applies,
    .store = nvopt_store,
    .fetch = nvopt_fetch,
    .clear = nullptr,
};

}  // namespace

int nvopt_applies(settings_block*, const setting_descriptor* desc) {
  return !desc->scope && optblock_tag_valid(desc->tag) && !cfg_is_secret(desc);
}

void nvopt_init(nvopt_block* block, nvstore* nvs, u32 address, size_t len, nvopt_resize_op resize,
                refcounter* refcnt) {
  block->nvs = nvs;
  block->address = address;
  block->len = len;
  block->data = nullptr;
  block->resize = resize;
  block->options = {nullptr, 0, 0, nvopt_resize_options};
  cfg_block_init(&block->settings, &nvopt_ops, refcnt, nullptr);
}

int nvopt_register(nvopt_block* block, settings_block* parent) {
  size_t len = block->len;
  if (int rc = nvopt_set_length(block, len)) return rc;
  if (len) {
    if (int rc = nvstore_read(block->nvs, block->address, block->data, len)) {
      (void)nvopt_set_length(block, 0);
      block->len = len;
      return rc;
    }
    if (!region_valid(block)) memset(block->data, 0, len);
    optblock_measure(&block->options);
  }
  if (int rc = cfg_register_block(&block->settings, parent, nvo_block_name)) {
    (void)nvopt_set_length(block, 0);
    block->len = len;
    return rc;
  }
  return 0;
}

void nvopt_unregister(nvopt_block* block) {
  cfg_unregister_block(&block->settings);
  (void)nvopt_set_length(block, 0);
}

void vpd_nvstore_options_attach(vpd_nvstore* store, u32 key, nvopt_block* block, refcounter* refcnt) {
  u32 address;
  size_t len = 0;
  if (vpd_field_locate(&store->vpd, key, &address, &len) != 0) len = 0;
  nvopt_init(block, &store->nvs, key, len, vpd_nvstore_resize, refcnt);
}

int vpd_nvstore_resize(nvopt_block* block, size_t new_length) {
  vpd_nvstore* store = owner_at<vpd_nvstore>(block->nvs, offsetof(vpd_nvstore, nvs));
  u32 address;
  return vpd_field_resize(&store->vpd, block->address, new_length, &address);
}

}  // namespace vesk
