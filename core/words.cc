// Splitting a line into words.

#include "core/words.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> w;
  std::size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && is_blank(line[i])) i++;
    std::size_t start = i;
    while (i < n && !is_blank(line[i])) i++;
    if (i > start) w.emplace_back(line.substr(start, i - start));
  }
  return w;
}
