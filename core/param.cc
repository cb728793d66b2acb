// Tunable parameters.

#include "core/param.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/check.h"
#include "core/trace.h"

namespace {

param_entry *param_head = nullptr;
param_entry *param_tail = nullptr;
// The entries of Param_RegisterQuiet's tables.
std::set<const param_entry *> param_quiet;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

param_entry *param_find(const char *name, std::size_t len) {
  for (param_entry *pe = param_head; pe != nullptr; pe = pe->next)
    if (std::strlen(pe->name) == len && std::memcmp(pe->name, name, len) == 0) return pe;
  return nullptr;
}

void param_list(ocx *o) {
  Put(o, OCX_DIAG, "List of available parameters:\n");
  for (param_entry *pe = param_head; pe != nullptr; pe = pe->next)
    Put(o, OCX_DIAG, "\t%s\n", pe->name);
  Fail(o, 0, "Stopping after parameter query.\n");
}

// Lines of at most 63 columns after a leading tab; see Param_Tweak's describe.
void param_wrap(ocx *o, const char *b) {
  Assert(b != nullptr, "(b) != 0");
  int col = 0;
  Put(o, OCX_DIAG, "\t");
  while (*b != '\0') {
    if (!is_ws(*b)) {
      Put(o, OCX_DIAG, "%c", *b++);
      col++;
    } else if (*b == '\t') {
      do {
        Put(o, OCX_DIAG, " ");
        col++;
      } while (col % 8 != 1);
      b++;
    } else if (*b == '\n') {
      Put(o, OCX_DIAG, "\n\t");
      col = 0;
      b++;
    } else {
      Assert(*b == ' ', "*b == ' '");
      int n = 1;
      while (b[n] != '\0' && !is_ws(b[n])) n++;
      col += n;
      if (col > 63) {
        Put(o, OCX_DIAG, "\n\t");
        col = 0;
        b++;  // the space; the word's characters follow one by one
      } else {
        Put(o, OCX_DIAG, "%.*s", n, b);
        b += n;
      }
    }
  }
}

void param_describe(ocx *o, const char *arg) {
  param_entry *pe = param_find(arg, std::strlen(arg));
  if (pe == nullptr) Fail(o, 0, "-p unknown parameter '%s' (try -p '?')", arg);
  Put(o, OCX_DIAG, "Parameter:\n\t%s\n", pe->name);
  Put(o, OCX_DIAG, "Minimum:\n\t%.3e\n", pe->min);
  Put(o, OCX_DIAG, "Maximum:\n\t%.3e\n", pe->max);
  Put(o, OCX_DIAG, "Default:\n\t%.3e\n", pe->def);
  Put(o, OCX_DIAG, "Description:\n");
  param_wrap(o, pe->descr);
  Put(o, OCX_DIAG, "\n\n");
  Fail(o, 0, "Stopping after parameter query.\n");
}

void param_set(ocx *o, const char *arg, const char *eq) {
  int nl = static_cast<int>(eq - arg);
  param_entry *pe = param_find(arg, static_cast<std::size_t>(nl));
  if (pe == nullptr) Fail(o, 0, "-p unknown parameter '%.*s' (try -p '?')", nl, arg);
  const char *vtext = eq + 1;
  char *end = nullptr;
  double v = std::strtod(vtext, &end);
  // Not a number would pass both bounds: it is a bad value like any other.
  if (*end != '\0' || std::isnan(v)) Fail(o, 0, "-p '%.*s' bad value '%s'\n", nl, arg, vtext);
  if (v < pe->min) Fail(o, 0, "-p '%.*s' below min value (%g)\n", nl, arg, pe->min);
  if (v > pe->max) Fail(o, 0, "-p '%.*s' above max value (%g)\n", nl, arg, pe->max);
  Put(o, OCX_DIAG, "# Tweak(%s -> %.3e)\n", arg, v);
  *pe->val = v;
}

}  // namespace

void Param_Register(param_entry *table) {
  for (param_entry *pe = table; pe->name != nullptr; pe++) {
    pe->next = nullptr;
    if (param_tail) param_tail->next = pe;
    else param_head = pe;
    param_tail = pe;
  }
}

void Param_RegisterQuiet(param_entry *table) {
  Param_Register(table);
  for (param_entry *pe = table; pe->name != nullptr; pe++) param_quiet.insert(pe);
}

void Param_Tweak(ocx *o, const char *arg) {
  if (std::strcmp(arg, "?") == 0) param_list(o);
  if (const char *eq = std::strchr(arg, '=')) {
    param_set(o, arg, eq);
    return;
  }
  param_describe(o, arg);
}

void Param_Report(ocx *o, ocx_chan chan) {
  for (param_entry *pe = param_head; pe != nullptr; pe = pe->next)
    if (param_quiet.count(pe) == 0 || *pe->val != pe->def)
      Put(o, chan, TRACE_PARAM_FMT, pe->name, *pe->val, pe->min, pe->max, pe->def);
}

const param_entry *Param_Find(const char *name) {
  Assert(name != nullptr, "(name) != 0");
  return param_find(name, std::strlen(name));
}
