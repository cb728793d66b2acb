// The layer rule, read from layers.txt (which the build reads too), applied
// to the source tree: every folder-qualified include of the product points
// down. The base (korvel_base: core/check.h, core/variant.h) is what any file
// may include, and its own files include nothing else; each program's entry
// (core/main.cc) sits above every layer and may include anything; a unit
// (lab/run) includes only its own files, the base and the layers it names;
// tests/, bench/ and fuzz/ are no layers and may include anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

struct layer_rule {
  std::map<std::string, std::set<std::string>> below;  // each layer and every layer below it
  std::map<std::string, std::set<std::string>> unit;   // each unit (a path) and its layers
  std::set<std::string> base, top;                     // files
};

// Reads "layer NAME BELOW...", "unit PATH LAYERS...", "base FILE..." and
// "top FILE..." lines;
// a layer's own list names the layers it builds on, which the walk widens
// to everything below them.
layer_rule ReadRule(const std::string &path) {
  layer_rule r;
  std::map<std::string, std::vector<std::string>> direct;
  std::vector<std::string> order;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, w;
    words >> kind;
    if (kind == "layer") {
      std::string name;
      words >> name;
      order.push_back(name);
      while (words >> w) direct[name].push_back(w);
    } else if (kind == "unit") {
      std::string stem;
      words >> stem;
      while (words >> w) r.unit[stem].insert(w);
    } else if (kind == "base" || kind == "top") {
      while (words >> w) (kind == "base" ? r.base : r.top).insert(w);
    }
  }
  for (const std::string &l : order) {  // bottom up: those below are complete
    std::set<std::string> &all = r.below[l];
    for (const std::string &d : direct[l]) {
      all.insert(d);
      all.insert(r.below[d].begin(), r.below[d].end());
    }
  }
  for (auto &[stem, layers] : r.unit) {
    std::set<std::string> all = layers;
    for (const std::string &l : layers) all.insert(r.below[l].begin(), r.below[l].end());
    layers = all;
  }
  return r;
}

const layer_rule &Rule() {
  static const layer_rule r = ReadRule(std::string(KORVEL_SOURCE_DIR) + "/layers.txt");
  return r;
}

std::string below_text(const std::string &layer) {
  std::string t;
  for (const std::string &l : Rule().below.at(layer)) t += (t.empty() ? "" : ", ") + l;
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
  const layer_rule &rule = Rule();
  for (const auto &[layer, below] : rule.below) {
    if (!fs::is_directory(root / layer)) continue;
    for (const auto &e : fs::recursive_directory_iterator(root / layer))
      if (e.is_regular_file() && (e.path().extension() == ".cc" || e.path().extension() == ".h"))
        files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path &f : files) {
    std::string name = fs::relative(f, root).generic_string();
    if (rule.top.count(name)) continue;
    bool base = rule.base.count(name) != 0;
    std::string layer = name.substr(0, name.find('/'));
    std::string stem = name.substr(0, name.rfind('.'));
    auto unit = rule.unit.find(stem);
    std::ifstream in(f);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n++;
      std::string inc = quoted_include(line);
      if (inc.empty()) continue;
      std::string to = inc.find('/') == std::string::npos ? "" : inc.substr(0, inc.find('/'));
      if (rule.base.count(inc)) continue;
      if (unit != rule.unit.end()) {
        if (inc.substr(0, inc.rfind('.')) == stem || unit->second.count(to)) continue;
        faults.push_back(name + ":" + std::to_string(n) + ": #include \"" + inc + "\" (" + stem +
                         " may include only its own files, the base and its layers)");
        continue;
      }
      if (!base && (to == layer || rule.below.at(layer).count(to))) continue;
      faults.push_back(name + ":" + std::to_string(n) + ": #include \"" + inc + "\" (" +
                       (base ? std::string("the base may include only itself")
                             : layer + " may include " + below_text(layer)) +
                       ")");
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
      {"ntp/b.cc", "platform/apoll.h", true},   // two layers down
      {"ntp/c.cc", "ntp/udp.h", true},          // its own layer
      {"platform/a.cc", "core/check.h", true},  // the base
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
      {"lab/run.cc", "lab/run.h", true},  // a unit: its own files and its layers
      {"lab/run.cc", "platform/afile.h", true},
      {"lab/run.cc", "modes/recording.h", false},
      {"lab/run.h", "lab/eval.h", false},
      {"status/a.cc", "platform/pclock_linux.h", true},
      {"status/b.cc", "discipline/ntp_filter.h", false},  // the trace's readers stop at ntp
      {"status/c.cc", "ntp/ntp_trace.h", true},
      {"core/e.cc", "tests/support/files.h", false},
      {"core/f.cc", "time_stuff.h", false},    // no folder names no layer: a fault
      {"core/check.h", "core/todo.h", false},  // the base includes only itself
      {"core/check.cc", "core/check.h", true},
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
  EXPECT_EQ(faults.size(), 13u);
  for (const char *text :
       {"core/check.h:2: #include \"core/todo.h\" (the base may include only itself)",
        "core/d.cc:2: #include \"modes/main_client.h\" (core may include itself and platform)"})
    EXPECT_NE(std::find(faults.begin(), faults.end(), text), faults.end()) << text;
}

}  // namespace
