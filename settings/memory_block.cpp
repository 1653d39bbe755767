// Blocks that keep their values in memory: the root, blocks made on
// demand, and the value store of network devices.
#include "core.h"
#include "settings/setting_codec.h"
#include "settings/tree.h"

namespace vesk {

const settings_block_ops cfg_mem_ops = {
    .redirect = nullptr,
    .applies = nullptr,
    .store = cfg_mem_store,
    .fetch = cfg_mem_fetch,
    .clear = cfg_mem_clear,
};

namespace {
stored_setting* stored_of(list_node* node) { return list_entry(node, stored_setting, links); }

// Frees a record; a secret's value (a password, a pass-phrase) is zeroed
// first, so that nothing of it stays in the free heap. The barrier keeps
// the compiler from dropping the stores as dead before the free.
void free_stored(stored_setting* s) {
  if (cfg_is_secret(&s->desc)) {
    memset(s->value(), 0, s->value_length);
    __asm__ __volatile__("" : : "r"(s) : "memory");
  }
  free(s);
}
}  // namespace

stored_setting* cfg_mem_find(memory_settings_block* block, const setting_descriptor* desc) {
  list_for_each(node, &block->values) {
    stored_setting* s = stored_of(node);
    if (cfg_descriptor_compare(&s->desc, desc) == 0) return s;
  }
  return nullptr;
}

int cfg_mem_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size) {
  stored_setting* s = cfg_mem_find(cfg_mem_block_of(block), desc);
  if (!s) return error_code(errnum::enoent, errfile_settings);
  size_t n = size < s->value_length ? size : s->value_length;
  if (n) memcpy(buffer, s->value(), n);
  if (!desc->codec) desc->codec = s->desc.codec;
  return static_cast<int>(s->value_length);
}

int cfg_mem_store(settings_block* block, const setting_descriptor* desc, const void* data, size_t len) {
  memory_settings_block* mem = cfg_mem_block_of(block);
  stored_setting* old = cfg_mem_find(mem, desc);

  stored_setting* fresh = nullptr;
  if (len != 0) {
    const char* name = desc->name ? desc->name : "";
    size_t name_len = strlen(name);
    // The fetch core reports lengths as int.
    if (len > static_cast<size_t>(INT32_MAX)) return error_code(errnum::enomem, errfile_settings);
    fresh = static_cast<stored_setting*>(malloc_zeroed(sizeof(stored_setting) + name_len + 1 + len));
    if (!fresh) return error_code(errnum::enomem, errfile_settings);
    fresh->desc = *desc;
    fresh->value_offset = name_len + 1;
    fresh->value_length = len;
    memcpy(fresh->text(), name, name_len + 1);
    fresh->desc.name = fresh->text();
    memcpy(fresh->value(), data, len);
  }

  if (old) {
    list_unlink(&old->links);
    free_stored(old);
  }
  if (fresh) list_insert_front(&fresh->links, &mem->values);
  return 0;
}

void cfg_mem_clear(settings_block* block) {
  memory_settings_block* mem = cfg_mem_block_of(block);
  list_for_each_safe(node, tmp, &mem->values) {
    list_unlink(node);
    free_stored(stored_of(node));
  }
}

}  // namespace vesk
