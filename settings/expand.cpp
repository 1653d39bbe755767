#include "settings/expand.h"

#include "core.h"
#include "settings/setting_codec.h"

namespace vesk {

namespace {

// The innermost, leftmost reference: the first "}" after a "${", taking
// the latest "${" before it.
bool find_reference(char* text, char** start, char** close) {
  char* open = nullptr;
  for (char* c = text; *c; c++) {
    if (c[0] == '$' && c[1] == '{') {
      open = c;
    } else if (c[0] == '}' && open) {
      *start = open;
      *close = c;
      return true;
    }
  }
  return false;
}

// The value of one reference as text; the empty text when the name does
// not parse or nobody holds the setting. None only when memory runs out.
char* reference_value(char* name) {
  settings_block* block;
  setting_descriptor desc;
  char* value = nullptr;
  if (cfg_parse_name(name, cfg_find_child, &block, &desc) == 0) {
    int rc = cfg_fetch_text_copy(block, &desc, nullptr, nullptr, &value);
    if (rc >= 0) return value;
    if (error_is(rc, errnum::enomem)) return nullptr;
  }
  return strdup("");
}

}  // namespace

char* cfg_expand(const char* text) {
  char* current = strdup(text);
  if (!current) return nullptr;

  for (u32 substitutions = 0;; substitutions++) {
    char *start, *close;
    if (!find_reference(current, &start, &close)) return current;
    if (substitutions == cfg_expand_max_substitutions) break;

    *start = '\0';
    *close = '\0';
    char* value = reference_value(start + 2);
    if (!value) break;

    size_t head = strlen(current), middle = strlen(value), tail = strlen(close + 1);
    size_t total = head + middle + tail;
    char* next = total <= cfg_expand_max_length ? static_cast<char*>(malloc(total + 1)) : nullptr;
    if (next) {
      memcpy(next, current, head);
      memcpy(next + head, value, middle);
      memcpy(next + head + middle, close + 1, tail + 1);
    }
    free(value);
    if (!next) break;
    free(current);
    current = next;
  }
  free(current);
  return nullptr;
}

}  // namespace vesk
