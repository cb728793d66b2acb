// Shards and their partial result files.
//
// The file is text, one item a line:
//   # korvel-lab sweep partial result, format 1   (or "tune")
//   round R                  (tune only: the round of its search)
//   shard I/N
//   study DIGEST
//   recording SIZE DIGEST
//   truth 0 or 1             (1: a synthetic recording, whose errors are true)
//   redrawn 0 or 1           (1: each seed a draw of the recording's network anew)
//   grid SETTINGS
//   version VERSION          (the korvel-lab that wrote it: parts of another are refused)
//   figures NAME...
//   arg TEXT                 (one per argument of the command line)
//   row AT FIGURE...         (one per setting of the shard, in grid order)
//   end ROWS
// An argument's backslashes and newlines are written as \\ and \n. The
// header's lines, from round to figures, come from one table of fields
// (header_fields), which the writer, the reader and the check that each came
// share.

#include "lab/shard.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/words.h"
#include "lab/lab_util.h"
#include "lab/run.h"

namespace {

// Splits the settings of a sweep or tune among shards and carries each shard's rows in a text file
// that is checked strictly on the way back. Shard_Owns deals out the settings, Shard_Text and
// Shard_Write put out the result, and Shard_Read takes one in through Shard_FromText.
// Shard_CheckSet then compares the parts read and looks for absent shards. Writer and reader share
// one table of header fields and the same number and escape helpers, so a change to the format
// must keep both sides in step.
std::string magic(const std::string &kind) {
  return "# korvel-lab " + kind + " partial result, format 1";
}

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL, kFnvPrime = 0x100000001b3ULL;

// FNV-1a: the byte is mixed in before the multiplication. The running hash comes in as `h`, so a
// file hashed block by block gives the same result as one hashed whole.
std::uint64_t fnv(std::uint64_t h, const char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    // Without the cast a byte from 0x80 up would be sign-extended where char is signed, and the
    // same file would get another digest there.
    h ^= static_cast<unsigned char>(p[i]);
    h *= kFnvPrime;
  }
  return h;
}

// Zero-padded to 16 digits, which with the terminating null fill the 17 bytes.
std::string hex(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// to_chars without a precision writes the shortest text that reads back as the same double, so a
// figure loses nothing by going through a file. NaN, a figure with no value, becomes "null".
std::string number_text(double v) {
  if (std::isnan(v)) return "null";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool number_from(const std::string &w, double *out) {
  if (w == "null") {
    *out = NAN;
    return true;
  }
  auto r = std::from_chars(w.data(), w.data() + w.size(), *out);
  // The whole word must be used up, so "1.5x" fails. from_chars also accepts "inf" and "nan",
  // which isfinite turns away: "null" is the one spelling of an absent figure.
  return r.ec == std::errc() && r.ptr == w.data() + w.size() && std::isfinite(*out);
}

// For an unsigned type from_chars takes no sign and no leading space, and it reports overflow, so
// "-1", "+1" and a number too large for size_t all fail.
bool whole_from(const std::string &w, std::size_t *out) {
  auto r = std::from_chars(w.data(), w.data() + w.size(), *out);
  return !w.empty() && r.ec == std::errc() && r.ptr == w.data() + w.size();
}

std::string escape(const std::string &s) {
  std::string r;
  // Backslashes are doubled so that an argument holding a real backslash followed by an n does not
  // come back as a newline. With newlines escaped, each argument stays on one line.
  for (char c : s) r += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
  return r;
}

bool unescape(const std::string &s, std::string *out) {
  out->clear();
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    // Steps on to the escaped character; a backslash that ends the text has none and is malformed.
    if (++i == s.size()) return false;
    if (s[i] == '\\') *out += '\\';
    else if (s[i] == 'n') *out += '\n';
    else return false;
  }
  return true;
}

// Compares the raw rest of the line, not its words, so even a trailing space is refused.
bool flag_from(const std::string &rest, bool *out) {
  if (rest != "0" && rest != "1") return false;
  *out = rest == "1";
  return true;
}

// The header's lines, in the order they are written, each once and before
// the rows: one row per line for the writer, the reader and the check that
// every one came. `text` is what follows the key on the line; `read` takes
// the rest of the line (and its words) into the partial result, false when
// it is malformed, which `bad` then names (or the line itself, when null).
struct header_field {
  std::string key;
  bool tune_only;  // only in a partial result of tune
  std::string (*text)(const shard_partial &p);
  bool (*read)(const std::string &rest, const std::vector<std::string> &w, shard_partial *out);
  const char *bad;
};

// Shard_Text writes the lines in this order, while the reader takes them in any order before the
// rows. Each `text` must start with its own space, because the writer joins it straight to the
// key.
const header_field header_fields[] = {
    {"round", true, [](const shard_partial &p) { return " " + std::to_string(p.round); },
     [](const std::string &, const std::vector<std::string> &w, shard_partial *out) {
       std::size_t n = 0;
       // The range is checked while the number is still a size_t, so the cast to long cannot
       // overflow.
       if (w.size() != 1 || !whole_from(w[0], &n) || n < 1 || n > 100000) return false;
       out->round = static_cast<long>(n);
       return true;
     },
     "a bad round"},
    {"shard", false, [](const shard_partial &p) { return " " + Shard_SpecText(p.shard); },
     [](const std::string &, const std::vector<std::string> &w, shard_partial *out) {
       return w.size() == 1 && Shard_ParseSpec(w[0].c_str(), &out->shard);
     },
     "a bad shard"},
    {"study", false, [](const shard_partial &p) { return " " + p.study; },
     [](const std::string &, const std::vector<std::string> &w, shard_partial *out) {
       if (w.size() != 1) return false;
       out->study = w[0];
       return true;
     },
     nullptr},
    {"recording", false, [](const shard_partial &p) { return " " + p.recording; },
     [](const std::string &rest, const std::vector<std::string> &w, shard_partial *out) {
       // The two words are the size and digest that Shard_FileIdentity joins with a space; the
       // rest is kept whole, so that recordings compare as plain strings.
       if (w.size() != 2) return false;
       out->recording = rest;
       return true;
     },
     nullptr},
    {"truth", false, [](const shard_partial &p) { return std::string(p.truth ? " 1" : " 0"); },
     [](const std::string &rest, const std::vector<std::string> &, shard_partial *out) {
       return flag_from(rest, &out->truth);
     },
     nullptr},
    {"redrawn", false, [](const shard_partial &p) { return std::string(p.redrawn ? " 1" : " 0"); },
     [](const std::string &rest, const std::vector<std::string> &, shard_partial *out) {
       return flag_from(rest, &out->redrawn);
     },
     nullptr},
    {"grid", false, [](const shard_partial &p) { return " " + std::to_string(p.grid); },
     [](const std::string &, const std::vector<std::string> &w, shard_partial *out) {
       return w.size() == 1 && whole_from(w[0], &out->grid);
     },
     nullptr},
    {"version", false, [](const shard_partial &p) { return " " + p.version; },
     [](const std::string &rest, const std::vector<std::string> &w, shard_partial *out) {
       if (w.size() != 1) return false;
       out->version = rest;
       return true;
     },
     nullptr},
    {"figures", false,
     [](const shard_partial &p) {
       std::string t;
       for (const std::string &f : p.figures) t += " " + f;
       return t;
     },
     [](const std::string &, const std::vector<std::string> &w, shard_partial *out) {
       // These names fix the width of the rows: each row must hold one figure per name after its
       // setting number.
       if (w.empty()) return false;
       out->figures = w;
       return true;
     },
     nullptr},
};

}  // namespace

bool Shard_ParseSpec(const char *text, shard_spec *out) {
  std::string t = text;
  std::size_t slash = t.find('/');
  std::size_t i = 0, n = 0;
  // The missing slash is tested first, since npos + 1 would wrap to 0. "2/3" passes; "0/3", "4/3"
  // and "2/" fail. A parsed count is thus at least 1, which leaves 0 free to mean an unsharded
  // run, and `out` is written only when everything holds.
  if (slash == std::string::npos || !whole_from(t.substr(0, slash), &i) ||
      !whole_from(t.substr(slash + 1), &n) || i < 1 || i > n || n > 100000)
    return false;
  out->index = static_cast<long>(i);
  out->count = static_cast<long>(n);
  return true;
}

shard_spec Shard_Option(const char *command, const char *text) {
  shard_spec s;
  if (!Shard_ParseSpec(text, &s))
    Lab_Fail(command, std::string("bad --shard '") + text + "' (I/N, from 1/1 to N/N)");
  return s;
}

// A count of 0 means no shard was asked for. Whole outputs go only with that, and `part` only with
// a shard. The path "-" is standard output, as in Shard_Write, so there is no file to test.
void Shard_CheckOutputs(const char *command, const shard_spec &shard, const char *part,
                        bool whole_outputs, const char *whole_text) {
  if (shard.count != 0 && whole_outputs)
    Lab_Fail(command, std::string("a shard writes a partial result; ") + whole_text);
  if (shard.count == 0 && part != nullptr)
    Lab_Fail(command, "-o writes a shard's partial result (with --shard I/N)");
  if (part != nullptr && std::strcmp(part, "-") != 0) Lab_CheckWritable(command, part);
}

std::string Shard_SpecText(const shard_spec &s) {
  return std::to_string(s.index) + "/" + std::to_string(s.count);
}

// Deals settings out in turn: shard 2/3 owns 1, 4, 7 and so on. A count of 0 owns every setting,
// and testing it first also avoids a division by zero.
bool Shard_Owns(const shard_spec &s, std::size_t at) {
  return s.count == 0 ||
         at % static_cast<std::size_t>(s.count) == static_cast<std::size_t>(s.index - 1);
}

std::size_t Shard_Share(const shard_spec &s, std::size_t size) {
  if (s.count == 0) return size;
  std::size_t first = static_cast<std::size_t>(s.index - 1), n = static_cast<std::size_t>(s.count);
  // The count of settings Shard_Owns grants, as a division rounded up. Of 8 settings, shard 2/3
  // has (8 - 1 + 2) / 3 = 3, namely 1, 4 and 7, and shard 3/3 has (8 - 2 + 2) / 3 = 2. The
  // comparison keeps the unsigned subtraction from wrapping when there are fewer settings than
  // shards.
  return size > first ? (size - first + n - 1) / n : 0;
}

// The identity comes from the content alone, so copies of a recording under different paths agree.
bool Shard_FileIdentity(const char *path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::uint64_t h = kFnvBasis, size = 0;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    // The last block usually falls short and sets the stream's fail state, yet gcount still tells
    // how many bytes arrived. They must be hashed before the loop tests the stream again.
    std::size_t n = static_cast<std::size_t>(in.gcount());
    h = fnv(h, buf, n);
    size += n;
  }
  // Reaching the end also stops the loop; only a real read error makes the identity fail.
  if (in.bad()) return false;
  *out = std::to_string(size) + " " + hex(h);
  return true;
}

std::string Shard_Digest(const std::string &text) {
  return hex(fnv(kFnvBasis, text.data(), text.size()));
}

std::string Shard_Text(const shard_partial &p) {
  std::string t = magic(p.kind) + "\n";
  for (const header_field &f : header_fields)
    if (!f.tune_only || p.kind == "tune") t += f.key + f.text(p) + "\n";
  for (const std::string &a : p.args) t += "arg " + escape(a) + "\n";
  for (const shard_row &r : p.rows) {
    t += "row " + std::to_string(r.at);
    for (double v : r.figures) t += " " + number_text(v);
    t += "\n";
  }
  // The row count lets the reader notice a file cut short, even one cut within this line: "end 12"
  // reduced to "end 1" no longer matches 12 rows.
  t += "end " + std::to_string(p.rows.size()) + "\n";
  return t;
}

void Shard_Write(const char *command, const char *part, const std::string &text) {
  if (part != nullptr && std::strcmp(part, "-") != 0) {
    if (!Run_WriteFile(part, text)) Lab_Fail(command, std::string("cannot write '") + part + "'");
    return;
  }
  std::fputs(text.c_str(), stdout);
  Lab_CheckWritten(command, stdout, "standard output");
}

namespace {

// Shard_FromText's reading: "" or why the text is no whole partial result.
std::string from_text(const std::string &text, const std::string &kind, shard_partial *out) {
  *out = shard_partial{};
  out->kind = kind;
  std::istringstream in(text);
  std::string line;
  // The other command's first line is recognised too, so that a mixed-up file gets a message of
  // its own.
  const std::string other = kind == "tune" ? "sweep" : "tune";
  if (!std::getline(in, line) || (line != magic(kind) && line != magic(other)))
    return "not a partial result of korvel-lab " + kind;
  if (line != magic(kind))
    return "a partial result of korvel-lab " + other + ", not of korvel-lab " + kind;
  bool ended = false;
  std::size_t lineno = 1;
  auto bad = [&](const std::string &why) { return "line " + std::to_string(lineno) + ": " + why; };
  std::map<std::string, bool> seen;
  while (std::getline(in, line)) {
    lineno++;
    if (ended) return bad("text after the end line");
    std::size_t sp = line.find(' ');
    // A line without a space is all key: substr with npos takes the whole of it, and the rest is
    // empty.
    std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::vector<std::string> w = Words(rest);
    // Arguments may repeat, so they are handled before the test that allows each key once.
    if (key == "arg") {
      std::string a;
      if (!out->rows.empty()) return bad("a misplaced 'arg' line");
      if (!unescape(rest, &a)) return bad("a malformed argument");
      out->args.push_back(a);
      continue;
    }
    if (key == "row") {
      shard_row r;
      // The row's checks need the shard, the grid size and the figure names, so these must have
      // been read by now.
      if (!seen["shard"] || !seen["grid"] || !seen["figures"])
        return bad("a row before the header");
      if (w.size() != out->figures.size() + 1 || !whole_from(w[0], &r.at))
        return bad("a row without its " + std::to_string(out->figures.size()) + " figures");
      // A setting must lie in the grid, belong to this shard and come after the previous row's,
      // which rules out duplicates. Together with the row count checked at the end, this proves
      // that no setting was skipped.
      if (r.at >= out->grid || !Shard_Owns(out->shard, r.at) ||
          (!out->rows.empty() && r.at <= out->rows.back().at))
        return bad("setting " + w[0] + " is not the next of shard " + Shard_SpecText(out->shard));
      for (std::size_t i = 1; i < w.size(); i++) {
        double v = 0;
        if (!number_from(w[i], &v)) return bad("a malformed figure '" + w[i] + "'");
        r.figures.push_back(v);
      }
      out->rows.push_back(r);
      continue;
    }
    // The header's lines, each once and before the rows.
    if (seen[key] || (key != "end" && !out->rows.empty()))
      return bad("a misplaced '" + key + "' line");
    // Marked before the line is parsed, which does no harm because a malformed line ends the
    // reading anyway.
    seen[key] = true;
    const std::string unexpected = "unexpected '" + line.substr(0, 40) + "'";
    if (key == "end") {
      std::size_t n = 0;
      if (w.size() != 1 || !whole_from(w[0], &n)) return bad(unexpected);
      if (n != out->rows.size()) return bad("the end line counts other rows");
      ended = true;
      continue;
    }
    const header_field *field = nullptr;
    // A field that only tune writes stays unmatched in a sweep's file, so a 'round' line there is
    // reported as unexpected.
    for (const header_field &f : header_fields)
      if (key == f.key && (!f.tune_only || out->kind == "tune")) field = &f;
    if (field == nullptr || !field->read(rest, w, out))
      return bad(field != nullptr && field->bad != nullptr ? field->bad : unexpected);
  }
  if (!ended) return "cut short (no end line)";
  for (const header_field &f : header_fields)
    if ((!f.tune_only || out->kind == "tune") && !seen[f.key])
      return std::string("no '") + f.key + "' line";
  // Figures of another build need not be this one's: never mixed.
  if (out->version != OPT_version)
    return "written by korvel-lab " + out->version + ", not by this one (" + OPT_version + ")";
  // The rows are already known to be distinct settings of this shard, so the right number of them
  // means the full share.
  if (out->rows.size() != Shard_Share(out->shard, out->grid))
    return "holds " + std::to_string(out->rows.size()) + " of the " +
           std::to_string(Shard_Share(out->shard, out->grid)) + " settings of shard " +
           Shard_SpecText(out->shard);
  return "";
}

}  // namespace

// `error` is set only on failure, but `out` is reset at the start and may be left half filled, so
// use it only when this returns true.
bool Shard_FromText(const std::string &text, const std::string &kind, shard_partial *out,
                    std::string *error) {
  std::string why = from_text(text, kind, out);
  if (!why.empty()) *error = why;
  return why.empty();
}

shard_partial Shard_Read(const char *command, const std::string &path, const std::string &kind) {
  Lab_CheckReadable(command, path.c_str());
  shard_partial p;
  std::string error;
  if (!Shard_FromText(Run_ReadFile(path), kind, &p, &error))
    Lab_Fail(command, "'" + path + "': " + error);
  return p;
}

// Returns "" when the parts form one complete study, otherwise the first reason they do not.
// `names` runs parallel to `parts` and serves the messages only.
std::string Shard_CheckSet(const std::vector<shard_partial> &parts,
                           const std::vector<std::string> &names) {
  if (parts.empty()) return "no partial results";
  // Comparing each part with the first is enough, since parts equal to it are equal to one
  // another.
  const shard_partial &first = parts[0];
  std::map<long, std::size_t> by_index;
  for (std::size_t i = 0; i < parts.size(); i++) {
    const shard_partial &p = parts[i];
    std::string quoted = "'" + names[i] + "'";
    if (p.kind != first.kind)
      return quoted + " is of another study than '" + names[0] + "' (of korvel-lab " + p.kind + ")";
    if (p.round != first.round)
      return quoted + " is of another study than '" + names[0] + "' (another round)";
    if (p.recording != first.recording)
      return quoted + " is of another study than '" + names[0] + "' (another recording)";
    if (p.figures != first.figures)
      return quoted + " is of another study than '" + names[0] + "' (other figures)";
    // Tested after the kind, round, recording and figures, so that a difference in one of those is
    // named more exactly than by this broader message.
    if (p.study != first.study)
      return quoted + " is of another study than '" + names[0] +
             "' (another grid or other evaluation options)";
    if (p.shard.count != first.shard.count)
      return quoted + " is shard " + Shard_SpecText(p.shard) + ", but '" + names[0] +
             "' is one of " + std::to_string(first.shard.count);
    // emplace leaves an existing entry alone, so on a repeated index `it` still points to the
    // earlier part, whose name the message needs.
    auto [it, fresh] = by_index.emplace(p.shard.index, i);
    if (!fresh)
      return "shard " + Shard_SpecText(p.shard) + " given twice: '" + names[it->second] + "' and " +
             quoted;
  }
  // All parts now share one count and have distinct indices, so any number from 1 to that count
  // not in the map is a missing shard.
  std::vector<long> missing;
  for (long k = 1; k <= first.shard.count; k++)
    if (by_index.count(k) == 0) missing.push_back(k);
  if (missing.empty()) return "";
  std::string list;
  // Names at most eight shards: with 10 missing, the list shows eight and then ", ... (10 in
  // all)".
  for (std::size_t i = 0; i < missing.size() && i < 8; i++)
    list += (i ? ", " : "") + Shard_SpecText({missing[i], first.shard.count});
  if (missing.size() > 8) list += ", ... (" + std::to_string(missing.size()) + " in all)";
  return missing.size() == 1 ? "shard " + list + " is missing" : "shards " + list + " are missing";
}
