// Always-on assertions: the one facility for internal faults and misuse.
// A failed check prints its expression text, file and line on standard error
// and aborts, in every build type; the expression texts are part of the
// program's observable behaviour, so callers pass them explicitly.
#pragma once

#include <cstdint>
#include <source_location>

namespace korvel_check {

[[noreturn]] void Fail(const char *expr, std::source_location loc);

// "(name) != NULL" then "(name)->magic == 0x%08x", as one failure text each.
[[noreturn]] void FailNull(const char *name, std::source_location loc);
[[noreturn]] void FailMagic(const char *name, std::uint32_t magic,
                            std::source_location loc);

}  // namespace korvel_check

// A condition that must hold; `expr` is the text reported when it does not.
inline void Assert(bool ok, const char *expr,
                   std::source_location loc = std::source_location::current()) {
  if (!ok) korvel_check::Fail(expr, loc);
}

// A state that must never occur: reports 0 == (uintptr_t)"msg".
[[noreturn]] void Wrong(const char *msg,
                        std::source_location loc = std::source_location::current());

// A record received from elsewhere: present, and carrying its magic.
template <typename T>
inline void CheckObj(const T *p, std::uint32_t magic, const char *name,
                     std::source_location loc = std::source_location::current()) {
  if (p == nullptr) korvel_check::FailNull(name, loc);
  if (p->magic != magic) korvel_check::FailMagic(name, magic, loc);
}
