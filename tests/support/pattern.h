// A line's form checked against a POSIX extended regular expression (the C
// library's regcomp), where a test needs a pattern, not a parser: '.' and
// "[^...]" never match a line end, as in the tests' old <regex> patterns.
#pragma once

#include <string>
#include <vector>

// Whether `ere` matches the whole of `text`; `groups`, when given, gets the
// whole match and then each parenthesised group ("" for one not taken).
[[nodiscard]] bool MatchesWhole(const std::string &text, const std::string &ere,
                                std::vector<std::string> *groups = nullptr);

// Whether `ere` matches somewhere in `text`; `groups` as above, for the
// leftmost match.
[[nodiscard]] bool MatchesIn(const std::string &text, const std::string &ere,
                             std::vector<std::string> *groups = nullptr);
