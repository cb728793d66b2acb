// Output channels and failure reporting: every line the program prints goes
// through Put, PutHex or Fail, to standard error (diagnostics), the trace file
// chosen with -t (trace) or standard output (debug). Every write is flushed.
#pragma once

#include <cstdarg>
#include <cstddef>

// The operational context; only the null handle exists.
struct ocx;

enum ocx_chan {
  OCX_DIAG = 0,   // standard error
  OCX_TRACE = 1,  // the trace file, dropped when there is none
  OCX_DEBUG = 2,  // standard output
};

void Put(ocx *o, ocx_chan chan, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// vsnprintf's result and text, made without printf for the conversions the
// program's lines use.
int OCX_VFormat(char *buf, std::size_t len, const char *fmt, va_list ap);

// Bytes in lower-case hex without leading zeros, one blank between them.
void PutHex(ocx *o, ocx_chan chan, const void *ptr, long len);

// "Failure: " and the message on standard error, then the errno line when
// `err` is set and errno is non-zero; exits with status 1.
[[noreturn]] void Fail(ocx *o, int err, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// How the process ends after Fail, and at the end of a replay: std::exit,
// unless a harness that must survive it (the fuzzers) installs its own.
// It must not return.
using ocx_exit_f = void(int status);
extern ocx_exit_f *OCX_Exit;
[[noreturn]] void OCX_End(int status);

// Handles -t: closes the current trace file (never standard output), then
// makes `fn` the destination; "-" is standard output, null is none. A file
// is truncated and then written with append semantics.
void ArgTracefile(const char *fn);

// Makes the channels a long-running service's, for the client: from here on
// a trace file is opened without following a final symlink and without
// waiting, refused (through Fail) when it is a FIFO or socket, and a
// non-empty old trace is kept as NAME.prev before the new one starts; a
// channel that is no regular file (a pipe, a terminal) that does not take a
// line within a second loses it, so a stalled reader never stalls the
// program; a trace write that fails is said on standard error once until
// writes work again. The other modes write as they always have.
void OCX_ServiceMode();

// Opens the trace file's name again, without truncating, for a rotation
// that moved the file away; the old file is closed. When that fails it says
// so on standard error and the trace stays where it was. Nothing for
// standard output or no trace.
void OCX_ReopenTrace(ocx *o);

// Whether trace lines are written anywhere; callers skip building a trace
// line's parts when they are not.
[[nodiscard]] bool OCX_TraceOn();
