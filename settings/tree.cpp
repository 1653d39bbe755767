// The settings tree: registration, the priority order, lookups by name and
// path, and the fetch and store cores that every setting goes through.
#include "core.h"
#include "settings/predefined.h"
#include "settings/setting_codec.h"
#include "settings/tree.h"

namespace vesk {

// Blocks hang below one static root, and a value is found by asking a block and then its children
// in list order. Registration and a stored priority re-sort the child lists, and the sort reads
// priorities through the same fetch that later relies on the order. The typed fetches all end in
// cfg_fetch. Registering, unregistering and storing under the root finish by running the change
// hooks. An attached block is held by one reference and holds one on its parent.
constinit setting_scope_key builtin_scope = {};
constinit setting_scope_key pci_scope = {};
constinit setting_scope_key smbios_scope = {};
constinit setting_scope_key ipv6_scope = {};

namespace {

// Takes the object being initialised so that its lists can point at their own heads, valid and
// empty before any code runs.
constexpr memory_settings_block root_block_static(memory_settings_block& self) {
  memory_settings_block m{};
  m.block = settings_block_static(self.block, &cfg_mem_ops, nullptr);
  m.block.name = "";
  m.values = list_self(self.values);
  return m;
}

settings_block* block_of_siblings(list_node* node) {
  return list_entry(node, settings_block, siblings);
}

settings_block* first_child(settings_block* block) {
  return list_empty(&block->children) ? nullptr : block_of_siblings(block->children.next);
}

// The child registered under exactly this name, without following its
// redirect: registration replaces that block itself, never the block a
// redirect leads to, and never the parent (which the empty name would
// give through cfg_find_child).
settings_block* child_named(settings_block* parent, const char* name) {
  list_for_each(node, &parent->children) {
    settings_block* child = block_of_siblings(node);
    if (strcmp(child->name, name) == 0) return child;
  }
  return nullptr;
}

// A measuring fetch passes a null buffer with size 0, and memset must not get a null pointer even
// then.
void zero_fill(void* buffer, size_t size) {
  if (size) memset(buffer, 0, size);
}

}  // namespace

constinit memory_settings_block cfg_root = root_block_static(cfg_root);

void cfg_block_init(settings_block* block, const settings_block_ops* ops, refcounter* refcnt,
                    const setting_scope_key* default_scope) {
  block->refcnt = refcnt;
  block->name = "";
  block->parent = nullptr;
  list_init(&block->siblings);
  list_init(&block->children);
  block->ops = ops;
  block->default_scope = default_scope;
}

void cfg_mem_block_init(memory_settings_block* block, const settings_block_ops* ops,
                        refcounter* refcnt) {
  cfg_block_init(&block->block, ops, refcnt, nullptr);
  list_init(&block->values);
}

settings_block* cfg_resolve_block(settings_block* block) {
  if (!block) block = &cfg_root.block;
  if (block->ops && block->ops->redirect) return block->ops->redirect(block);
  return block;
}

int cfg_run_change_hooks() {
  for (settings_change_hook hook : settings_change_hooks) {
    int rc = hook();
    if (rc != 0) return rc;
  }
  return 0;
}

// Puts the block back before the first sibling of strictly lower priority, so it lands behind its
// equals: among siblings 5, 3 and 0, a block of priority 3 goes between 3 and 0. Ancestors are
// re-sorted too, because a fetch of their priority can be answered by a block below them.
void cfg_resort_block(settings_block* block) {
  while (block->parent) {
    settings_block* parent = block->parent;
    i64 priority = cfg_fetch_signed(block, &setting_priority);

    list_unlink(&block->siblings);
    // With no lower sibling the list head stays the target, and inserting before the head appends.
    list_node* before = &parent->children;
    list_for_each(node, &parent->children) {
      if (cfg_fetch_signed(block_of_siblings(node), &setting_priority) < priority) {
        before = node;
        break;
      }
    }
    list_insert_back(&block->siblings, before);
    block = parent;
  }
}

int cfg_register_block(settings_block* block, settings_block* parent, const char* name) {
  parent = cfg_resolve_block(parent);
  block->name = name;

  // Names stay unique among siblings. The old block takes its subtree with it, and the hooks run
  // for that removal before the new block is attached.
  if (settings_block* old = child_named(parent, name)) cfg_unregister_block(old);

  // One reference keeps the block for the tree, the other keeps the parent while it has this
  // child; cfg_unregister_block drops both.
  refcounter_take(block->refcnt);
  refcounter_take(parent->refcnt);
  block->parent = parent;
  list_insert_back(&block->siblings, &parent->children);
  cfg_resort_block(block);

  // The block is in the tree whatever a hook makes of it; a hook that
  // fails (say, routes that cannot be rebuilt) reports its own trouble.
  (void)cfg_run_change_hooks();
  return 0;
}

// Children go first, and each recursive call runs the hooks itself, so removing a block with two
// leaf children runs them three times. The first child is read afresh each round because the call
// unlinks it.
void cfg_unregister_block(settings_block* block) {
  if (!block->parent) return;

  while (settings_block* child = first_child(block)) cfg_unregister_block(child);

  settings_block* parent = block->parent;
  block->parent = nullptr;
  list_unlink(&block->siblings);
  refcounter_drop(parent->refcnt);
  // The tree's own reference: may free the block.
  refcounter_drop(block->refcnt);

  // The block is gone whatever a hook makes of it.
  (void)cfg_run_change_hooks();
}

settings_block* cfg_find_child(settings_block* parent, const char* name) {
  parent = cfg_resolve_block(parent);
  if (name[0] == '\0') return parent;
  list_for_each(node, &parent->children) {
    settings_block* child = block_of_siblings(node);
    if (strcmp(child->name, name) == 0) return cfg_resolve_block(child);
  }
  return nullptr;
}

namespace {

// A block made on demand: one allocation of the counter, the block and
// the name.
struct created_block {
  refcounter refcnt;
  memory_settings_block mem;
  char* name() { return reinterpret_cast<char*>(this + 1); }
};

}  // namespace

// Runs when the last reference goes. The values are separate allocations, so they are cleared
// before the memory of the block and its name is freed.
void cfg_mem_block_free(refcounter* counter) {
  auto* created = owner_at<created_block>(counter, offsetof(created_block, refcnt));
  cfg_mem_clear(&created->mem.block);
  free(created);
}

settings_block* cfg_create_child(settings_block* parent, const char* name) {
  if (settings_block* found = cfg_find_child(parent, name)) return found;
  parent = cfg_resolve_block(parent);

  size_t name_len = strlen(name);
  auto* created = static_cast<created_block*>(malloc_zeroed(sizeof(created_block) + name_len + 1));
  if (!created) return nullptr;
  created->refcnt.release = cfg_mem_block_free;
  cfg_mem_block_init(&created->mem, &cfg_mem_ops, &created->refcnt);
  memcpy(created->name(), name, name_len + 1);

  // Registration itself cannot fail.
  (void)cfg_register_block(&created->mem.block, parent, created->name());
  // The tree's reference is the only one kept, so unregistering the block
  // frees it.
  refcounter_drop(&created->refcnt);
  return &created->mem.block;
}

// Cuts a private copy at each dot and looks the pieces up in turn: "net0.dhcp" asks the root for
// "net0", then that block for "dhcp". An empty piece, as in "a..b", reaches the lookup as an empty
// name, for which cfg_find_child stays where it is.
settings_block* cfg_walk_path(const char* path, cfg_child_lookup lookup) {
  char* copy = strdup(path);
  if (!copy) return nullptr;

  settings_block* block = &cfg_root.block;
  if (copy[0] != '\0') {
    char* component = copy;
    while (block) {
      char* dot = strchr(component, '.');
      if (dot) *dot = '\0';
      block = lookup(block, component);
      if (!dot) break;
      component = dot + 1;
    }
  }
  free(copy);
  return block;
}

settings_block* cfg_find_block(const char* path) { return cfg_walk_path(path, cfg_find_child); }

const char* cfg_block_path(settings_block* block) {
  static constinit char path[cfg_block_path_size] = {};
  block = cfg_resolve_block(block);

  size_t depth = 0;
  for (settings_block* b = block; b->parent; b = b->parent) depth++;

  // Outermost component first; each level walks up from the block again,
  // which costs nothing on a tree a few blocks deep.
  size_t used = 0;
  path[0] = '\0';
  for (size_t level = depth; level > 0; level--) {
    settings_block* b = block;
    // At depth 2, level 2 climbs one step to the outermost block and level 1 stays on the block
    // itself.
    for (size_t up = 1; up < level; up++) b = b->parent;
    const char* parts[2] = {used ? "." : "", b->name};
    for (const char* part : parts) {
      for (const char* c = part; *c && used < cfg_block_path_size - 1; c++) path[used++] = *c;
    }
  }
  path[used] = '\0';
  return path;
}

// A block without its own test accepts every setting, even when it has no operations at all, so
// callers still check the slot they need.
int cfg_applies(settings_block* block, const setting_descriptor* desc) {
  block = cfg_resolve_block(block);
  if (!block->ops || !block->ops->applies) return 1;
  return block->ops->applies(block, desc);
}

void cfg_clear_block(settings_block* block) {
  block = cfg_resolve_block(block);
  if (block->ops && block->ops->clear) block->ops->clear(block);
}

// A shared tag and scope settle it; failing that, equal names do, even where the tags differ. Two
// nameless descriptors without a tag match count as different.
int cfg_descriptor_compare(const setting_descriptor* a, const setting_descriptor* b) {
  if (a->tag != 0 && a->tag == b->tag && a->scope == b->scope) return 0;
  if (a->name && b->name && a->name[0] != '\0') return strcmp(a->name, b->name) == 0 ? 0 : 1;
  return 1;
}

// The block is asked before its children. An error from its fetch operation is not passed on: the
// search continues below, and if nothing answers the result is enoent.
int cfg_fetch(settings_block* block, const setting_descriptor* desc, settings_block** origin,
              setting_descriptor* resolved, void* buffer, size_t size) {
  zero_fill(buffer, size);
  if (origin) *origin = nullptr;
  if (resolved) *resolved = *desc;

  block = cfg_resolve_block(block);
  // A block that cannot fetch also hides its children; a caller looping over siblings moves on to
  // the next one.
  if (!block->ops || !block->ops->fetch) return error_code(errnum::enotsup, errfile_settings);

  const setting_descriptor* ask = nullptr;
  if (cfg_applies(block, desc)) {
    ask = desc;
  } else {
    // The block may take the same setting under another descriptor, such as an equal name with a
    // different tag or scope, so the first predefined match that applies is used instead.
    for (const setting_descriptor* entry : predefined_settings) {
      if (cfg_descriptor_compare(desc, entry) == 0 && cfg_applies(block, entry)) {
        ask = entry;
        break;
      }
    }
  }

  if (ask) {
    // Work on a copy: the fetch operation may fill in the codec, and neither the caller's
    // descriptor nor the table's may change.
    setting_descriptor local = *ask;
    int len = block->ops->fetch(block, &local, buffer, size);
    if (len >= 0) {
      if (!local.codec) local.codec = &codec_string;
      if (origin) *origin = block;
      if (resolved) *resolved = local;
      return len;
    }
  }

  // The list is in descending priority, so the first non-negative length wins, 0 included.
  list_for_each(node, &block->children) {
    int len = cfg_fetch(block_of_siblings(node), desc, origin, resolved, buffer, size);
    if (len >= 0) return len;
  }
  return error_code(errnum::enoent, errfile_settings);
}

int cfg_fetch_raw(settings_block* block, const setting_descriptor* desc, void* buffer, size_t size) {
  return cfg_fetch(block, desc, nullptr, nullptr, buffer, size);
}

// Fetches twice, first without a buffer to learn the length, then into the new memory. The
// allocator must return memory that free accepts, since a failed second fetch frees it here.
int cfg_fetch_alloc(settings_block* block, const setting_descriptor* desc, settings_block** origin,
                    setting_descriptor* resolved, void** data, cfg_allocator allocator) {
  settings_block* from;
  setting_descriptor found;
  *data = nullptr;

  int len = cfg_fetch(block, desc, &from, &found, nullptr, 0);
  if (origin) *origin = from;
  if (resolved) *resolved = found;
  if (len < 0) return len;

  void* memory = allocator(static_cast<size_t>(len));
  if (!memory) return error_code(errnum::enomem, errfile_settings);

  // The first answer's block and descriptor, so that the same value is
  // read again even when other blocks hold the setting too.
  int again = cfg_fetch(from, &found, nullptr, nullptr, memory, static_cast<size_t>(len));
  if (again < 0) {
    free(memory);
    return again;
  }
  *data = memory;
  // The memory was sized by the first answer: if that was 10 and the second is 12, only 10 bytes
  // are there to report.
  return again < len ? again : len;
}

int cfg_fetch_copy(settings_block* block, const setting_descriptor* desc, settings_block** origin,
                   setting_descriptor* resolved, void** data) {
  return cfg_fetch_alloc(block, desc, origin, resolved, data, malloc);
}

int cfg_fetch_copy_simple(settings_block* block, const setting_descriptor* desc, void** data) {
  return cfg_fetch_copy(block, desc, nullptr, nullptr, data);
}

namespace {
void* alloc_with_terminator(size_t size) { return malloc_zeroed(size + 1); }
}  // namespace

int cfg_fetch_string_copy(settings_block* block, const setting_descriptor* desc, char** text) {
  void* data;
  int len = cfg_fetch_alloc(block, desc, nullptr, nullptr, &data, alloc_with_terminator);
  *text = static_cast<char*>(data);
  return len;
}

int cfg_fetch_string(settings_block* block, const setting_descriptor* desc, char* buffer, size_t size) {
  // cfg_fetch clears only the size it is given, one less than the buffer, so the last byte has to
  // be cleared here.
  zero_fill(buffer, size);
  return cfg_fetch_raw(block, desc, buffer, size ? size - 1 : 0);
}

namespace {
// The length is that of the whole value and can exceed the buffer: with room for two 4-byte
// addresses, a 12-byte value fills both and returns 12, while a 6-byte value gives erange.
int fetch_multiple(settings_block* block, const setting_descriptor* desc, void* buffer, size_t count,
                   size_t unit) {
  int len = cfg_fetch_raw(block, desc, buffer, count * unit);
  if (len >= 0 && static_cast<size_t>(len) % unit != 0) return error_code(errnum::erange, errfile_settings);
  return len;
}
}  // namespace

int cfg_fetch_ipv4_array(settings_block* block, const setting_descriptor* desc, in_addr* addresses,
                         size_t count) {
  return fetch_multiple(block, desc, addresses, count, sizeof(in_addr));
}

int cfg_fetch_ipv4(settings_block* block, const setting_descriptor* desc, in_addr* address) {
  return cfg_fetch_ipv4_array(block, desc, address, 1);
}

int cfg_fetch_ipv6(settings_block* block, const setting_descriptor* desc, u8 address[16]) {
  return fetch_multiple(block, desc, address, 1, 16);
}

int cfg_fetch_uuid(settings_block* block, const setting_descriptor* desc, u8 uuid[16]) {
  int len = cfg_fetch_raw(block, desc, uuid, 16);
  // Only exactly 16 bytes pass, unlike the IPv6 fetch, which also lets 0 or 32 through.
  if (len >= 0 && len != 16) return error_code(errnum::erange, errfile_settings);
  return len;
}

int cfg_fetch_number(settings_block* block, const setting_descriptor* desc, u64* number,
                     bool is_signed) {
  u8 raw[8];
  *number = 0;
  int len = cfg_fetch_raw(block, desc, raw, sizeof(raw));
  if (len < 0) return len;
  // A longer value passes only when its extra leading bytes are sign
  // bytes; those are not in the buffer, so convert the whole value.
  if (static_cast<size_t>(len) > sizeof(raw)) {
    void* whole;
    int full = cfg_fetch_copy_simple(block, desc, &whole);
    if (full < 0) return full;
    int rc = cfg_raw_to_number(is_signed, whole, static_cast<size_t>(full), number);
    free(whole);
    return rc < 0 ? rc : full;
  }
  int rc = cfg_raw_to_number(is_signed, raw, static_cast<size_t>(len), number);
  return rc < 0 ? rc : len;
}

// A failed fetch and a stored 0 look the same here; a caller that must tell them apart needs
// cfg_fetch_number.
u64 cfg_fetch_unsigned(settings_block* block, const setting_descriptor* desc) {
  u64 number;
  return cfg_fetch_number(block, desc, &number, false) < 0 ? 0 : number;
}

i64 cfg_fetch_signed(settings_block* block, const setting_descriptor* desc) {
  u64 number;
  return cfg_fetch_number(block, desc, &number, true) < 0 ? 0 : static_cast<i64>(number);
}

int cfg_store(settings_block* block, const setting_descriptor* desc, const void* data, size_t len) {
  block = cfg_resolve_block(block);
  if (!cfg_applies(block, desc)) return error_code(errnum::enotty, errfile_settings);
  if (!block->ops || !block->ops->store) return error_code(errnum::enotsup, errfile_settings);

  int rc = block->ops->store(block, desc, data, len);
  if (rc != 0) return rc;

  // The value must be stored first, because the re-sort reads the priority back from the tree.
  // Sorting before the hooks run lets them see the new order.
  if (cfg_descriptor_compare(desc, &setting_priority) == 0) cfg_resort_block(block);

  // The hooks run only when the walk up reaches the root; a store into a detached block just
  // returns 0.
  for (settings_block* b = block; b; b = b->parent) {
    if (b == &cfg_root.block) return cfg_run_change_hooks();
  }
  return 0;
}

}  // namespace vesk
