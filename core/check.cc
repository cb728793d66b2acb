// Always-on assertions.

#include "core/check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvel_check {

void AssertFailed(const char *expr, check_loc loc) {
  // Flushed first because abort() does not flush stdio buffers: pending output would be lost, and
  // here it also precedes the failure text.
  std::fflush(stdout);
  std::fprintf(stderr, "Assert error in %s(), %s line %u:\n  Condition(%s) not true.\n",
               loc.function, loc.file, loc.line, expr);
  std::fflush(stderr);
  std::abort();
}

void FailNull(const char *name, check_loc loc) {
  std::string text = std::string("(") + name + ") != NULL";
  AssertFailed(text.c_str(), loc);
}

// The text names the expected magic, not the value found; ten characters and the terminator fit in
// hex.
void FailMagic(const char *name, std::uint32_t magic, check_loc loc) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(magic));
  std::string text = std::string("(") + name + ")->magic == " + hex;
  AssertFailed(text.c_str(), loc);
}

}  // namespace korvel_check

void Wrong(const char *msg, check_loc loc) {
  // Wrong("x") reports Condition(0 == (uintptr_t)"x"), false because a literal's address is never
  // null.
  std::string text = std::string("0 == (uintptr_t)\"") + msg + "\"";
  korvel_check::AssertFailed(text.c_str(), loc);
}
