#include "tests/support/pattern.h"

#include <regex.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The leftmost match of `ere` in `text`, with its groups: false when there
// is none. A pattern that does not compile is the test's own fault.
bool search(const std::string &text, const std::string &ere, std::vector<regmatch_t> *m) {
  regex_t re;
  int rc = regcomp(&re, ere.c_str(), REG_EXTENDED | REG_NEWLINE);
  if (rc != 0) {
    char why[256];
    regerror(rc, &re, why, sizeof why);
    std::fprintf(stderr, "bad pattern '%s': %s\n", ere.c_str(), why);
    std::abort();
  }
  m->assign(re.re_nsub + 1, regmatch_t{-1, -1});
  // REG_STARTEND: the text's own length, so a zero byte in it is text too.
  (*m)[0].rm_so = 0;
  (*m)[0].rm_eo = static_cast<regoff_t>(text.size());
  bool found = regexec(&re, text.c_str(), m->size(), m->data(), REG_STARTEND) == 0;
  regfree(&re);
  return found;
}

void fill(const std::string &text, const std::vector<regmatch_t> &m,
          std::vector<std::string> *groups) {
  if (!groups) return;
  groups->clear();
  for (const regmatch_t &g : m)
    groups->push_back(g.rm_so < 0 ? std::string()
                                  : text.substr(static_cast<std::size_t>(g.rm_so),
                                                static_cast<std::size_t>(g.rm_eo - g.rm_so)));
}

}  // namespace

// The leftmost match is also the longest one there, so a match of the whole
// text exists exactly when the leftmost match spans it.
bool MatchesWhole(const std::string &text, const std::string &ere,
                  std::vector<std::string> *groups) {
  std::vector<regmatch_t> m;
  if (!search(text, ere, &m) || m[0].rm_so != 0 || m[0].rm_eo != static_cast<regoff_t>(text.size()))
    return false;
  fill(text, m, groups);
  return true;
}

bool MatchesIn(const std::string &text, const std::string &ere, std::vector<std::string> *groups) {
  std::vector<regmatch_t> m;
  if (!search(text, ere, &m)) return false;
  fill(text, m, groups);
  return true;
}
