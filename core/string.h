// Memory, string, number and path routines.
//
// They behave like their standard namesakes except where noted; callers
// use string comparisons for equality only.
#pragma once

#include "core/types.h"

namespace vesk {

void* memcpy(void* dest, const void* src, size_t len);
void* memmove(void* dest, const void* src, size_t len);
void* memset(void* dest, int value, size_t len);
int memcmp(const void* a, const void* b, size_t len);
void* memchr(const void* block, int value, size_t len);
void mem_exchange(void* a, void* b, size_t len);

size_t strlen(const char* text);
size_t strnlen(const char* text, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t max);
int strcasecmp(const char* a, const char* b);
char* strchr(const char* text, int c);
char* strrchr(const char* text, int c);
char* strstr(const char* haystack, const char* needle);
char* strcpy(char* dest, const char* src);
char* strncpy(char* dest, const char* src, size_t n);

// Skips white space and one sign; with base 0 picks 16 for "0x", 8 for a
// leading '0', else 10 (and skips the prefix). Returns the position after.
const char* strtoul_parse_prefix(const char* text, bool* negative, int* base);
// Digit value of a character; 36 or more for anything that is no digit.
u32 char_digit_value(int c);
u64 strtoul(const char* text, char** end, int base);
bool isspace(int c);
size_t wcslen(const char16_t* text);

const char* basename(const char* path);
// Cuts the path in place at its last '/'.
char* dirname(char* path);

void srandom(u32 seed);
i32 random();

void delay_ms(u64 milliseconds);
int sleep(u32 seconds);

struct cpu_features {
  u32 basic_ecx;
  u32 basic_edx;
  u32 extended_ecx;
  u32 extended_edx;
};
bool cpu_has_cpuid();
void cpu_read_features(cpu_features* out);

}  // namespace vesk
