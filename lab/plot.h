// The lab's pictures: a gnuplot script and its data, drawn into a PNG under
// a temporary name and renamed onto the one asked for, so that a failure
// never leaves a partial picture; gnuplot's own reason in the error line.
#pragma once

#include <cstddef>
#include <string>

// `s` as a gnuplot string in single quotes.
std::string Plot_Quote(const std::string &s);
// `s` as a gnuplot string in double quotes, its line ends kept (for titles
// of several lines); text is still taken literally with "noenhanced".
std::string Plot_Text(const std::string &s);
// `s` with each of its lines broken to at most `width` characters: at a
// space, else after a '/', else anywhere (for titles that must fit).
std::string Plot_Wrap(const std::string &s, std::size_t width);
// A number for gnuplot's data: %.9g, or NaN (a gap).
std::string Plot_Value(double v);
// Draws `script` into `png` at the given size; the script reads `data` from
// the file named by its variable DATA (this adds that, the terminal and the
// output). Its files live in a temporary folder of their own, removed
// however it ends. Any failure ends `command` with one line: "cannot write
// the plot's files", or "gnuplot could not draw 'PNG': REASON".
void Plot_Draw(const char *command, const std::string &png, int width, int height,
               const std::string &script, const std::string &data);
