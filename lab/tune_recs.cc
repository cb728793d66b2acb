// The tuner's battery of conditions and its evaluation recordings: the
// halves of the recording, their synthetic twins or other draws of the same
// network, made once when a half's first round runs.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/words.h"
#include "lab/lab_util.h"
#include "lab/like.h"
#include "lab/shard.h"
#include "lab/synth.h"
#include "lab/tunep.h"

namespace {

// A twin drawn from fewer replies per server than this shows little of the
// tails of that server's delays.
constexpr long TWIN_REPLIES = 100;
// Figures from half an evaluation's length, at most an hour at the usual
// period (in proportion at a longer one).
constexpr double SETTLE_MAX = 3600;

tune_condition make_condition(const std::string &name, const std::string &args) {
  tune_condition c{name, Words(args), false};
  for (const std::string &a : c.args) c.disturbed = c.disturbed || a.rfind("-B", 0) == 0;
  return c;
}

// A twin resamples each server's own replies: a half with few of them
// gives twins that lack the tails of the delays (the spikes, the rare long
// round trips). Warns of each half that holds fewer than TWIN_REPLIES
// replies of one server, with the length to record.
void twin_warnings(tune_study &st, const std::string *halves, double whole) {
  for (int h = 0; h < 2; h++) {
    like_network net;
    std::string error;
    if (!Like_Read(halves[h], &net, &error)) tune_fail(error);
    const like_server *fewest = nullptr;
    for (const like_server &sv : net.servers)
      if (fewest == nullptr || sv.out.size() < fewest->out.size()) fewest = &sv;
    if (fewest == nullptr || fewest->out.size() >= static_cast<std::size_t>(TWIN_REPLIES)) continue;
    // The whole recording, in proportion, to give every server's half
    // TWIN_REPLIES replies.
    double need = whole * static_cast<double>(TWIN_REPLIES) /
                  static_cast<double>(std::max<std::size_t>(fewest->out.size(), 1));
    char len[64];
    if (need < 2 * 3600) std::snprintf(len, sizeof len, "%.0f minutes", std::ceil(need / 60));
    else std::snprintf(len, sizeof len, "%.0f hours", std::ceil(need / 3600));
    st.warnings.push_back(std::string(h ? "the second" : "the first") + " half holds " +
                          std::to_string(fewest->out.size()) + " replies of " + fewest->host +
                          " (fewer than " + std::to_string(TWIN_REPLIES) +
                          "): its twins resample so few delays that they lack the network's "
                          "tails and spikes; record for " +
                          len + " at least");
  }
}

}  // namespace

// The phase jump comes a quarter of the way through the judged part, well
// after lock.
std::vector<tune_condition> tune_default_battery(double length, double settle) {
  std::string jump = Lab_Fmt(std::round(settle + (length - settle) / 4));
  return {
      make_condition("as-recorded", ""),
      make_condition("cold+30ppm", "--offset 0.5 --freq 30"),
      make_condition("cold-30ppm", "--freq -30"),
      make_condition("wander-low", "--wander 0.001"),
      make_condition("wander-high", "--wander 0.01"),
      make_condition("jump-1ms", "-B " + jump + ",0,0.001"),
      make_condition("daily-1ppm", "--daily 1"),
  };
}

std::vector<tune_condition> tune_read_battery(const char *path, bool with_select) {
  std::ifstream in(path);
  if (!in) tune_fail(std::string("cannot read '") + path + "'");
  std::vector<tune_condition> battery;
  int lineno = 0;
  for (std::string line; std::getline(in, line);) {
    lineno++;
    std::string where = std::string(path) + ":" + std::to_string(lineno) + ": ";
    for (unsigned char ch : line)
      if (ch < 0x20 && ch != '\t' && ch != '\r') tune_fail(where + "not a text line");
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    std::size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
    name = Words(name).size() == 1 ? Words(name)[0] : "";
    if (name.empty()) tune_fail(where + "expected 'NAME: eval options'");
    for (const tune_condition &c : battery)
      if (c.name == name) tune_fail(where + "condition '" + name + "' given twice");
    tune_condition c = make_condition(name, line.substr(colon + 1));
    // The tuner sets these itself: the settings, the seeds, where the
    // figures begin, the summary's form; and the window it searches.
    for (const std::string &a : c.args) {
      for (const char *own : {"-p", "-t", "--json", "--seed", "--settle", "--length"})
        if (a.rfind(own, 0) == 0)
          tune_fail(where + "'" + a + "' is the tuner's own, not a condition's");
      if (with_select && a.rfind("--select", 0) == 0)
        tune_fail(where + "'" + a + "' is the tuner's own with --search-select");
    }
    battery.push_back(c);
  }
  if (battery.empty()) tune_fail(std::string(path) + ": no condition in the battery");
  return battery;
}

long tune_seeds_of(const tune_study &st, int half) { return half == 0 ? st.seeds : st.held; }

void tune_make_recs(tune_study &st, int half) {
  if (!st.rec_jobs[half].empty())
    (void)Pool_Run("tune", st.rec_jobs[half], st.jobs, "evaluation recordings", true);
  st.rec_jobs[half].clear();
  st.recs_made[half] = true;
}

std::uint64_t tune_noise_seed(const tune_study &st, int half, long s) {
  std::uint64_t n = static_cast<std::uint64_t>(s) + 1;
  if (half == 0) return n;
  return n + TUNE_HELD_OUT_SEED_BASE + TUNE_HELD_OUT_SEED_SPAN * st.held_salt;
}

void tune_add_recs(tune_study &st, int half, long from, long to) {
  const std::string self = Run_Self();
  for (long s = from; s < to; s++) {
    std::string n = std::to_string(half + 1) + "-" + std::to_string(s + 1);
    std::string rec = st.tmp->file("eval" + n + ".rec");
    pool_job j;
    j.out = st.tmp->file("synth" + n + ".out");
    j.err = st.tmp->file("synth" + n + ".err");
    if (!st.redrawn) {
      j.argv = {self,     "synth",
                "--like", st.halves[half],
                "-d",     Lab_Fmt(st.length),
                "--seed", std::to_string(tune_noise_seed(st, half, s)),
                "-o",     rec};
      j.what = "the twin of half " + std::to_string(half + 1) + " failed";
    } else if (half == 0 && s == 0) {
      st.eval_recs[half].push_back(st.halves[0]);
      continue;
    } else {
      // The tuning half's networks follow the recording's own seed; the
      // held-out half's lie beyond them, by the salt.
      std::uint64_t seed = st.base_seed + static_cast<std::uint64_t>(s);
      if (half == 1) seed += TUNE_HELD_OUT_SEED_BASE + TUNE_HELD_OUT_SEED_SPAN * st.held_salt;
      j.argv = {self, "synth"};
      j.argv.insert(j.argv.end(), st.synth_args.begin(), st.synth_args.end());
      j.argv.insert(j.argv.end(),
                    {"-d", Lab_Fmt(st.length), "--seed", std::to_string(seed), "-o", rec});
      j.what = "another draw of '" + st.rec + "' failed";
    }
    st.rec_jobs[half].push_back(j);
    st.eval_recs[half].push_back(rec);
  }
}

// Every evaluation recording starts as a client starts, with the peer
// set's start-up: the second half of a recording starts at the steady
// period, where a cold start could not be captured. So a recording of real
// servers (or a synthetic one that carries no options) is judged on twins
// of its halves, and a synthetic recording on its first half and, for the
// further seeds and the held-out check, on other draws of the same network
// as long as a half.
void tune_prepare(tune_study &st) {
  like_network net;
  std::string error;
  // Read strictly first: a malformed recording ends here with its line.
  if (!Like_Read(st.rec, &net, &error)) tune_fail(error);
  double whole = net.duration;
  st.period = net.period;
  if (whole < 120)
    tune_fail("'" + st.rec + "' lasts " + Lab_Fmt(whole) + " s; tuning needs 120 s at least");
  std::string *halves = st.halves;
  halves[0] = st.tmp->file("half1.rec");
  halves[1] = st.tmp->file("half2.rec");
  double mid = std::floor(whole / 2);
  if (!Like_Slice(st.rec, 0, mid, halves[0], &error) ||
      !Like_Slice(st.rec, mid, INFINITY, halves[1], &error))
    tune_fail(error);
  st.redrawn = st.synthetic && Synth_ReadArgs(st.rec, &st.synth_args, &st.base_seed);
  if (st.redrawn && st.length_given > 0)
    tune_fail("--length sets the twins' length; '" + st.rec +
              "' is judged on its first half and on draws of its network as long");
  // Twins as long as the loop needs to stiffen and hold (a day by default),
  // whatever the recording's length; draws of a synthetic network as long
  // as the half that is judged beside them.
  st.length = st.redrawn ? mid : st.length_given > 0 ? st.length_given : Like_TwinLength(st.period);
  // Short evaluations scatter most and cost least: by default enough seeds
  // for two days of evaluated time, from 3 to 20.
  const bool seeds_given = st.seeds != 0;
  if (!seeds_given)
    st.seeds = std::clamp(static_cast<long>(std::ceil(2 * 86400 / st.length)), 3L, 20L);
  // The verdict rests on the held-out half: never on fewer than ten seeds,
  // and by default on forty at least, so that a condition's bound and its
  // 90th-percentile seed scatter little.
  st.held = std::max(st.seeds, seeds_given ? TUNE_HELD_OUT_SEEDS : TUNE_HELD_OUT_DEFAULT);
  st.held_start = st.held;
  // The held-out draws by the recording's content.
  std::string id;
  if (!Shard_FileIdentity(st.rec.c_str(), &id)) tune_fail("cannot read '" + st.rec + "'");
  st.held_salt = std::stoull(id.substr(id.rfind(' ') + 1), nullptr, 16) % TUNE_HELD_OUT_SALTS;
  if (!st.redrawn) twin_warnings(st, halves, whole);
  for (int h = 0; h < 2; h++) tune_add_recs(st, h, 0, tune_seeds_of(st, h));
  st.settle = std::round(std::min(st.length / 2, SETTLE_MAX * Like_PeriodScale(st.period)));
}
