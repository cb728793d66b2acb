// Drawing with gnuplot.

#include "lab/plot.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "core/check.h"
#include "lab/lab_util.h"
#include "lab/run.h"

namespace {

// gnuplot's reason from its standard error: the text after '"FILE" line N: '
// (a warning only when nothing else is said), with the system error that may
// follow; gnuplot echoes the script line above it. Otherwise the file's
// first line.
std::string gnuplot_reason(const std::string &err_file) {
  std::istringstream in(Run_ReadFile(err_file));
  std::string reason, warning;
  for (std::string l; std::getline(in, l);) {
    // Only the line right after the reason is looked at: a system error there is added in
    // brackets, without its 14-character prefix.
    if (!reason.empty()) {
      if (l.rfind("system error: ", 0) == 0) reason += " (" + l.substr(14) + ")";
      break;
    }
    std::size_t at = l.find("\" line ");
    std::size_t colon = at == std::string::npos ? at : l.find(": ", at);
    if (colon == std::string::npos) continue;
    std::string text = l.substr(colon + 2);
    if (text.rfind("warning: ", 0) != 0) reason = text;
    else if (warning.empty()) warning = text;
  }
  if (reason.empty()) reason = warning;
  return reason.empty() ? Run_FirstLine(err_file) : reason;
}

}  // namespace

// A quote inside is doubled: it's becomes 'it''s'.
std::string Plot_Quote(const std::string &s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("''") : std::string(1, c);
  return r + "'";
}

std::string Plot_Text(const std::string &s) {
  std::string r = "\"";
  // Control characters other than the line end are dropped. The unsigned cast keeps UTF-8 bytes
  // from 0x80 up, which are negative where char is signed.
  for (char c : s) {
    if (c == '\n') r += "\\n";
    else if (c == '"' || c == '\\') r += std::string("\\") + c;
    else if (static_cast<unsigned char>(c) >= 0x20) r += c;
  }
  return r + "\"";
}

std::string Plot_Wrap(const std::string &s, std::size_t width) {
  Assert(width > 1, "width > 1");
  std::string r;
  std::size_t from = 0;
  while (from <= s.size()) {
    std::size_t end = s.find('\n', from);
    std::string line = s.substr(from, end == std::string::npos ? std::string::npos : end - from);
    while (line.size() > width) {
      // A space at index `width` still serves, since the text before it is exactly `width` long:
      // at width 5 'hello world' gives 'hello' and 'world', the space dropped. A cut at index 0 is
      // refused, as it would leave an empty line.
      std::size_t cut = line.rfind(' ', width), skip = 1;
      if (cut == std::string::npos || cut == 0) {
        // The slash stays on the upper line, so it must lie within the first `width` characters:
        // at width 4 'ab/cdef' gives 'ab/' and 'cdef'.
        cut = line.rfind('/', width - 1);
        cut = cut == std::string::npos || cut == 0 ? width : cut + 1;
        skip = 0;
      }
      r += line.substr(0, cut) + "\n";
      line.erase(0, cut + skip);
    }
    r += line;
    if (end == std::string::npos) break;
    r += "\n";
    from = end + 1;
  }
  return r;
}

std::string Plot_Value(double v) { return std::isnan(v) ? "NaN" : Lab_Fmt(v); }

void Plot_Draw(const char *command, const std::string &png, int width, int height,
               const std::string &script, const std::string &data) {
  std::string out = Run_TempBeside(png), why;
  {
    run_tmpdir tmp("korvel-lab-plot");
    std::string head = "set terminal pngcairo size " + std::to_string(width) + "," +
                       std::to_string(height) + "\nset output " + Plot_Quote(out) +
                       "\nDATA = " + Plot_Quote(tmp.file("plot.dat")) + "\n";
    // The empty path is tested first, so that nothing is written to '/plot.dat' when no folder
    // could be made.
    if (tmp.path.empty() || !Run_WriteFile(tmp.file("plot.dat"), data) ||
        !Run_WriteFile(tmp.file("plot.gp"), head + script)) {
      why = "cannot write the plot's files";
    } else {
      int st = Run_Program({"gnuplot", tmp.file("plot.gp")}, tmp.file("gp.out"),
                           tmp.file("gp.err"));
      // A failed gnuplot skips the rename, and a picture already at `png` stays as it was.
      if (st != 0 || std::rename(out.c_str(), png.c_str()) != 0) {
        std::string reason = gnuplot_reason(tmp.file("gp.err"));
        why = "gnuplot could not draw '" + png + "'" + (reason.empty() ? "" : ": " + reason);
      }
    }
  }  // the folder goes before any failure ends the command
  if (why.empty()) return;
  std::remove(out.c_str());
  Lab_Fail(command, why);
}
