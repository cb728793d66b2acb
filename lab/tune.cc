// The tuner's command: its options, and the run that ties the parts of
// lab/tunep.h together: the evaluation recordings, the search and the
// held-out check, the verdict and the report; a shard of one round, and
// the search replayed from the rounds' partial results.

#include "lab/tune.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lab/lab_util.h"
#include "lab/synth.h"
#include "lab/tunep.h"
#include "modes/modes_common.h"
#include "modes/recording.h"

void tune_fail(const std::string &message) { Lab_Fail("tune", message); }

namespace {

enum : int {
  OPT_BATTERY = 256,
  OPT_SEEDS,
  OPT_JSON,
  OPT_PLOT,
  OPT_SHARD,
  OPT_KNOWN,
  OPT_LENGTH,
  OPT_SEARCH_SELECT,
};
const option long_options[] = {
    {"battery", required_argument, nullptr, OPT_BATTERY},
    {"seeds", required_argument, nullptr, OPT_SEEDS},
    {"json", no_argument, nullptr, OPT_JSON},
    {"plot", required_argument, nullptr, OPT_PLOT},
    {"shard", required_argument, nullptr, OPT_SHARD},
    {"known", required_argument, nullptr, OPT_KNOWN},
    {"length", required_argument, nullptr, OPT_LENGTH},
    {"search-select", no_argument, nullptr, OPT_SEARCH_SELECT},
    {"help", no_argument, nullptr, LAB_OPT_HELP},
    {"version", no_argument, nullptr, LAB_OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

const char usage[] =
    "Usage: korvel-lab tune [options] RECORDING [options]\n"
    "Finds the loop and filter settings that hold the clock best on the recording's\n"
    "network: judged over a battery of conditions on its first half (on synthetic\n"
    "twins for a recording of real servers), checked on held-out data, and printed\n"
    "as the -p arguments to use.\n"
    "  --battery FILE       conditions instead of the default battery, one a line:\n"
    "                       NAME: eval options\n"
    "  --seeds N            judge on N seeds (by the length, 3 to 20); the held-out\n"
    "                       check on N, at least 10 (40 by default)\n"
    "  --length SECONDS     each twin's length, 600 to 1e7 (a day, more at polls\n"
    "                       longer than 64 s)\n"
    "  --search-select      also search --select N, the choice of samples by their\n"
    "                       delay (none by default)\n"
    "  -j N                 evaluations at a time (all processors)\n"
    "  --json               the result as one JSON object\n"
    "  --plot FILE.png      the conditions' figures as bars, drawn with gnuplot\n"
    "  --known PART         a partial result of a round, from a shard (repeated);\n"
    "                       with them alone, the search replayed and its result\n"
    "  --shard I/N          evaluate shard I of N of the first round not known, and\n"
    "                       write its partial result\n"
    "  -o PART              the shard's partial result (standard output)\n"
    "  --help, --version\n"
    "See korvel-lab(1).\n";

struct tune_options {
  const char *battery = nullptr, *plot = nullptr;
  bool json = false;
  bool search_select = false;
  std::vector<const char *> known;
};

// The value of -j: a whole number from 1 to 1024.
long jobs_option(const char *text) {
  double n = Lab_NumberOption("tune", "-j", text, 1, 1024);
  if (n != std::floor(n)) tune_fail(std::string("bad -j '") + text + "' (a whole number from 1)");
  return static_cast<long>(n);
}

// Options in order; returns at the first operand or the end.
void parse_pass(int argc, char **argv, tune_study *st, tune_options *to) {
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, "+:j:o:", long_options, nullptr)) != -1;) {
    switch (ch) {
      case 'j': st->jobs = jobs_option(optarg); break;
      case 'o': st->part = optarg; break;
      case OPT_SHARD: st->shard = Shard_Option("tune", optarg); break;
      case OPT_KNOWN: to->known.push_back(optarg); break;
      case OPT_SEEDS: st->seeds = Seeds_Option("tune", optarg); break;
      case OPT_LENGTH:
        st->length_given = Lab_NumberOption("tune", "--length", optarg, 600, 1e7);
        break;
      case OPT_BATTERY: to->battery = optarg; break;
      case OPT_JSON: to->json = true; break;
      case OPT_PLOT: to->plot = optarg; break;
      case OPT_SEARCH_SELECT: to->search_select = true; break;
      case LAB_OPT_HELP: Lab_Help("tune", stdout, usage);
      case LAB_OPT_VERSION: Lab_Version("tune", stdout);
      default: Lab_OptionFail("tune", ch, argc, argv);
    }
  }
}

// The command line after "tune" without its --known options (in any form
// getopt takes), which a partial result need not repeat.
std::vector<std::string> args_without_known(int argc, char **argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; i++) {
    std::string w = argv[i];
    std::string name = w.substr(0, w.find('='));
    if (name.size() > 3 && std::string("--known").rfind(name, 0) == 0) {
      if (name.size() == w.size()) i++;  // its value is the next argument
      continue;
    }
    a.push_back(w);
  }
  return a;
}

std::string judged_on_text(const tune_study &st) {
  if (st.redrawn)
    return "the recording's first half (a synthetic recording: true error); the further "
           "seeds and the held-out check on other draws of the same network, each as "
           "long as a half";
  std::string twins = "synthetic twins of each half (korvel-lab synth --like), each " +
                      Lab_Fmt(st.length) + " s long: ";
  if (st.synthetic) return twins + "the recording carries no options to draw it again";
  return twins + "a recording of real servers does not know the true time";
}

int tune_main(int argc, char **argv) {
  modes_init_discipline();  // the tables, for the names, ranges and defaults
  tune_study st;
  st.jobs = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  tune_options to;
  const char *rec = Lab_OptionsAround("tune", argc, argv,
                                      [&](int ac, char **av) { parse_pass(ac, av, &st, &to); });
  if (rec == nullptr) tune_fail("no recording given (korvel-lab tune [options] REC)");
  tune_make_dims(to.search_select);
  Lab_CheckReadable("tune", rec);
  Shard_CheckOutputs("tune", st.shard, st.part, to.json || to.plot != nullptr,
                     "--json and --plot are for the replay");
  if (to.plot != nullptr) Lab_CheckWritable("tune", to.plot);
  tune_read_known(st, to.known);
  st.replay = !to.known.empty();
  if ((st.shard.count != 0 || !to.known.empty()) && !Shard_FileIdentity(rec, &st.recording))
    tune_fail(std::string("cannot read '") + rec + "'");
  st.args = args_without_known(argc, argv);
  st.rec = rec;
  st.synthetic = REC_HasNote(rec, SYNTH_NOTE);
  std::vector<tune_condition> user_battery;
  if (to.battery != nullptr) user_battery = tune_read_battery(to.battery, to.search_select);
  run_tmpdir tmp;
  if (tmp.path.empty()) tune_fail("cannot make a temporary folder");
  st.tmp = &tmp;
  tune_prepare(st);
  if (st.shard.count == 0)
    for (const std::string &w : st.warnings) std::fprintf(stderr, "tune: warning: %s\n", w.c_str());
  st.battery = to.battery != nullptr ? user_battery : tune_default_battery(st.length, st.settle);

  // The search, then the held-out check and the verdict: the defaults stay
  // unless the recommendation also wins on the data it was not tuned on, by
  // a margin, surely in every condition: the figures of short evaluations
  // scatter over seeds by several times.
  tune_outcome res;
  if (tune_search(st, &res) == TUNE_SHARD_DONE) return 0;
  tune_check_known_left(st);
  if (st.shard.count != 0) {
    // Every round is known: the shard says so, and the replay can follow.
    tune_write_last(st);
    return 0;
  }
  res.judged_on = judged_on_text(st);
  if (to.json) tune_print_json(st, res);
  else tune_print_text(st, res);
  Lab_CheckWritten("tune", stdout, "standard output");
  if (to.plot != nullptr) tune_draw(st, res, to.plot);
  return 0;
}

}  // namespace

int Tune_Main(int argc, char **argv) {
  return Lab_Unwinding([&] { return tune_main(argc, argv); });
}
