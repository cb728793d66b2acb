// The output channels' own formatter, for core/ocx_stdio.cc and its tests:
// the printf conversions the program's lines use, written with std::to_chars
// in the very bytes vsnprintf would give.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats `fmt` into `buf` (terminated) when every conversion in it is one of
// %%, %c, %s, %d, %u, %x (the integers optionally with l or ll, a width and
// the 0 flag) and %e, %f with at most a precision, and the text fits in
// len - 1 bytes. Returns the text's length, or -1 when the format asks for
// anything else or the text does not fit, for the caller to fall back to
// vsnprintf. Reads the arguments from a copy: `ap` is left as it was.
[[nodiscard]] long ocx_vformat(char *buf, std::size_t len, const char *fmt, va_list ap);
