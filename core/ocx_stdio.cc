// Output channels and failure reporting.

#include "core/ocx_stdio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/check.h"

namespace {

FILE *tracefile = nullptr;

void putv(ocx *o, ocx_chan chan, const char *fmt, va_list ap) {
  FILE *dst = nullptr;
  switch (chan) {
    case OCX_DIAG: dst = stderr; break;
    case OCX_TRACE: dst = tracefile; break;
    case OCX_DEBUG: dst = stdout; break;
    default: Wrong("Wrong ocx_chan");
  }
  Assert(o == nullptr, "(ocx) == 0");
  if (dst == nullptr) return;
  std::vfprintf(dst, fmt, ap);
  std::fflush(dst);
}

}  // namespace

namespace {
void exit_process(int status) { std::exit(status); }
}  // namespace

ocx_exit_f *OCX_Exit = exit_process;

void OCX_End(int status) {
  OCX_Exit(status);
  std::abort();  // an exit hook that returned
}

void Put(ocx *o, ocx_chan chan, const char *fmt, ...) {
  Assert(o == nullptr, "(ocx) == 0");
  va_list ap;
  va_start(ap, fmt);
  putv(o, chan, fmt, ap);
  va_end(ap);
}

void PutHex(ocx *o, ocx_chan chan, const void *ptr, long len) {
  Assert(ptr != nullptr, "(ptr) != 0");
  Assert(len >= 0, "len >= 0");
  const auto *b = static_cast<const unsigned char *>(ptr);
  for (long i = 0; i < len; i++) Put(o, chan, "%s%x", i ? " " : "", b[i]);
}

void Fail(ocx *o, int err, const char *fmt, ...) {
  int saved = err ? errno : 0;
  Put(o, OCX_DIAG, "Failure: ");
  va_list ap;
  va_start(ap, fmt);
  putv(o, OCX_DIAG, fmt, ap);
  va_end(ap);
  Put(o, OCX_DIAG, "\n");
  if (saved != 0) Put(o, OCX_DIAG, "errno = %d (%s)\n", saved, std::strerror(saved));
  OCX_End(1);
}

void ArgTracefile(const char *fn) {
  // Standard output is never closed; it stays the destination until a file
  // replaces it.
  if (tracefile != nullptr && tracefile != stdout) {
    Assert(std::fclose(tracefile) == 0, "(fclose(tracefile)) == 0");
    tracefile = nullptr;
  }
  if (fn == nullptr) return;
  if (std::strcmp(fn, "-") == 0) {
    tracefile = stdout;
    return;
  }
  tracefile = std::fopen(fn, "w");
  if (tracefile == nullptr) Fail(nullptr, 1, "Could not open '%s' for writing", fn);
  std::setbuf(tracefile, nullptr);
}
