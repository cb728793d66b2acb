// Socket-library opening and closing.

#include "platform/alib.h"

#include <cstdio>

#include "core/variant.h"

int OpenLibraries() { return 0; }

void CloseLibraries() {
  // ECMA-48 select-graphic-rendition reset, without a newline.
  if constexpr (VARIANT_CET) {
    std::printf("%c[0m", 0x1b);
    std::fflush(stdout);
  }
}
