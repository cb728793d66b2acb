// Splitting a line into words, one way for every reader of the lab's and the
// tools' word-shaped texts (scenario files, partial results, trace lines).
//
//   Words("  band rms_us\t<= 15 ")  == {"band", "rms_us", "<=", "15"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The words of `line`: the runs of characters between white space (blank,
// tab, newline, vertical tab, form feed, carriage return), in order. No
// quoting and no escapes; no empty words, so an empty or all-blank line
// gives none.
[[nodiscard]] std::vector<std::string> Words(std::string_view line);
