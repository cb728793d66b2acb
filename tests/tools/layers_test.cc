// The layer rule, read from the source tree: every folder-qualified include
// of the product points down (lab over modes; modes over discipline and
// timebase; discipline over ntp; ntp and timebase over core; core over
// platform). core/check.h and core/variant.h are a base that any file may
// include; core/main.cc, the program's top, may include anything; tests/,
// bench/ and fuzz/ are no layers and may include anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// Each layer and every layer below it.
const std::map<std::string, std::set<std::string>> kBelow = {
    {"platform", {}},
    {"core", {"platform"}},
    {"ntp", {"core", "platform"}},
    {"timebase", {"core", "platform"}},
    {"discipline", {"ntp", "core", "platform"}},
    {"modes", {"discipline", "timebase", "ntp", "core", "platform"}},
    {"lab", {"modes", "discipline", "timebase", "ntp", "core", "platform"}},
};
const std::set<std::string> kBase = {"core/check.h", "core/variant.h"};
const std::set<std::string> kTop = {"core/main.cc"};

std::string below_text(const std::string &layer) {
  std::string t;
  for (const std::string &l : kBelow.at(layer)) t += (t.empty() ? "" : ", ") + l;
  return t.empty() ? "only itself and the base" : "itself and " + t;
}

// The file named by a line `#include "x"` (spaces allowed around the '#'),
// or an empty text for any other line.
std::string quoted_include(const std::string &line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return "";
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || line[at] != '"') return "";
  std::size_t end = line.find('"', at + 1);
  return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
}

// One line per forbidden include under `root`: "file:line: #include \"x\" (...)".
std::vector<std::string> LayerFaults(const fs::path &root) {
  std::vector<std::string> faults;
  std::vector<fs::path> files;
  for (const auto &[layer, below] : kBelow) {
    if (!fs::is_directory(root / layer)) continue;
    for (const auto &e : fs::recursive_directory_iterator(root / layer))
      if (e.is_regular_file() && (e.path().extension() == ".cc" || e.path().extension() == ".h"))
        files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path &f : files) {
    std::string name = fs::relative(f, root).generic_string();
    if (kTop.count(name)) continue;
    std::string layer = name.substr(0, name.find('/'));
    std::ifstream in(f);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n++;
      std::string inc = quoted_include(line);
      if (inc.empty()) continue;
      std::string to = inc.find('/') == std::string::npos ? "" : inc.substr(0, inc.find('/'));
      if (kBase.count(inc) || to == layer || kBelow.at(layer).count(to)) continue;
      faults.push_back(name + ":" + std::to_string(n) + ": #include \"" + inc + "\" (" + layer +
                       " may include " + below_text(layer) + ")");
    }
  }
  return faults;
}

TEST(Layers, ProductIncludesPointDown) {
  for (const std::string &f : LayerFaults(KORVEL_SOURCE_DIR)) ADD_FAILURE() << f;
  // The walk really saw the tree.
  EXPECT_TRUE(fs::exists(fs::path(KORVEL_SOURCE_DIR) / "ntp/udp.cc"));
}

// A tree of one-include files: which includes the rule lets through.
TEST(Layers, RuleOnAPlantedTree) {
  struct row {
    const char *file, *include;
    bool allowed;
  };
  const row rows[] = {
      {"ntp/a.cc", "core/todo.h", true},
      {"ntp/b.cc", "platform/apoll.h", true},       // two layers down
      {"ntp/c.cc", "ntp/udp.h", true},              // its own layer
      {"platform/a.cc", "core/check.h", true},      // the base
      {"platform/b.cc", "core/variant.h", true},
      {"platform/c.cc", "core/todo.h", false},
      {"core/main.cc", "modes/main_client.h", true},  // the program's top
      {"core/d.cc", "modes/main_client.h", false},
      {"ntp/d.cc", "modes/main_client.h", false},
      {"ntp/e.h", "discipline/ntp_filter.h", false},
      {"discipline/a.cc", "timebase/time_sim.h", false},  // siblings
      {"timebase/a.cc", "ntp/udp.h", false},
      {"modes/a.cc", "lab/lab.h", false},
      {"lab/a.cc", "modes/recording.h", true},
      {"lab/b.cc", "platform/pclock.h", true},
      {"core/e.cc", "tests/support/files.h", false},
      {"core/f.cc", "time_stuff.h", false},  // no folder: no layer to check
      {"tests/x.cc", "modes/main_client.h", true},
      {"bench/x.cc", "lab/lab.h", true},
      {"fuzz/x.cc", "tests/support/test_clock.h", true},
  };
  TempDir dir;
  for (const row &r : rows) {
    fs::path f = fs::path(dir.file(r.file));
    fs::create_directories(f.parent_path());
    WriteFile(f.string(), std::string("// one include\n  #  include \"") + r.include + "\"\n");
  }
  std::vector<std::string> faults = LayerFaults(dir.file(""));
  for (const row &r : rows) {
    std::string prefix = std::string(r.file) + ":2: #include \"" + r.include + "\" (";
    bool found = false;
    for (const std::string &f : faults) found = found || f.rfind(prefix, 0) == 0;
    EXPECT_EQ(found, !r.allowed) << r.file << " -> " << r.include;
  }
  EXPECT_EQ(faults.size(), 9u);
  EXPECT_EQ(faults[0], "core/d.cc:2: #include \"modes/main_client.h\" (core may include itself and platform)");
}

}  // namespace
