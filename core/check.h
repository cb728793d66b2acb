// Always-on assertions: the one facility for internal faults and misuse.
// A failed check prints its expression text, file and line on standard error
// and aborts, in every build type; the expression texts are part of the
// program's observable behaviour, so callers pass them explicitly.
#pragma once

#include <cstdint>

// Where a check stands: filled in at the call by the default arguments
// (check_loc's role, with builtins both compilers here know).
struct check_loc {
  const char *file;
  unsigned line;
  const char *function;
  static constexpr check_loc here(const char *file = __builtin_FILE(),
                                  unsigned line = __builtin_LINE(),
                                  const char *function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
};

namespace korvel_check {

[[noreturn]] void AssertFailed(const char *expr, check_loc loc);

// "(name) != NULL" then "(name)->magic == 0x%08x", as one failure text each.
[[noreturn]] void FailNull(const char *name, check_loc loc);
[[noreturn]] void FailMagic(const char *name, std::uint32_t magic, check_loc loc);

}  // namespace korvel_check

// A condition that must hold; `expr` is the text reported when it does not.
inline void Assert(bool ok, const char *expr, check_loc loc = check_loc::here()) {
  if (!ok) korvel_check::AssertFailed(expr, loc);
}

// A state that must never occur: reports 0 == (uintptr_t)"msg".
[[noreturn]] void Wrong(const char *msg, check_loc loc = check_loc::here());

// A record received from elsewhere: present, and carrying its magic.
template <typename T>
inline void CheckObj(const T *p, std::uint32_t magic, const char *name,
                     check_loc loc = check_loc::here()) {
  if (p == nullptr) korvel_check::FailNull(name, loc);
  if (p->magic != magic) korvel_check::FailMagic(name, magic, loc);
}
