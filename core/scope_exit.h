// A scope guard: runs its action when the scope it lives in ends, on every
// path out of it, unless it was released first.
//
//   char* words = static_cast<char**>(malloc(size));
//   if (!words) return error_code(...);
//   scope_exit free_words([&] { free(words); });
//
// The one clean-up of a function with several early returns; a function
// with a single exit frees at its end instead.
#pragma once

namespace vesk {

template <class Action>
class [[nodiscard]] scope_exit {
 public:
  explicit scope_exit(Action action) : action_(action) {}
  ~scope_exit() {
    if (armed_) action_();
  }
  scope_exit(const scope_exit&) = delete;
  scope_exit& operator=(const scope_exit&) = delete;

  // The action will not run: what it would have released is handed on.
  void release() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace vesk
