// The synthesiser: the peer set's own schedule on a perfect clock, with a
// modelled exchange behind the peer set's exchange hook.

#include "lab/synth.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/todo.h"
#include "core/trace.h"
#include "lab/lab_util.h"
#include "lab/like.h"
#include "lab/run.h"
#include "modes/recording.h"
#include "ntp/ntp_peerset.h"

namespace {

constexpr double START = 1700000000.0;  // the lab clock's first reading
constexpr double SERVER_PROCESSING = 15e-6;
constexpr double REFERENCE_AGE = 16.0;

// The perfect clock: its reading is the true time, and a sleep passes at once.
timestamp lab_now{};

timestamp *lab_Now(timestamp *storage) {
  storage = ts_fixstorage(storage);
  *storage = lab_now;
  return storage;
}

// Moving lab_now is the sleep's whole effect, so what synth_exchange sleeps shows exactly in the
// next clock reading, and a day of polls takes only the time to compute it.
int lab_Sleep(double duration) {
  TS_Add(&lab_now, duration);
  return 0;
}

// Points at the generator local to Synth_Run and is null outside a run. The loss, delay and twin
// draws all take from it, so adding, dropping or reordering a draw changes every later value for
// the same seed.
lab_rng *rng = nullptr;
// Each peer's server model, made with the peer, and a twin's place in its
// recorded replies.
std::map<const ntp_peer *, const synth_server *> models;
std::map<const ntp_peer *, like_walk> walks;
todolist *tdl = nullptr;  // the run's scheduler, kept to the end of the process
const rec_writer writer{};
// NTP_PeerSet_Poll takes a socket, but synth_exchange ignores the one it is handed, so descriptor
// -1 is enough.
const udp_socket no_socket{UDP_SOCKET_MAGIC, -1, nullptr};

// One path's delay: the base, a gamma draw whose mean is the jitter, and at times a spike. Zero
// jitter skips the gamma draw, while the uniform draw is made even when spike_p is 0.
double path_delay(const synth_server &s, double base, double spike_p) {
  double d = base + (s.jitter > 0 ? Lab_Gamma(*rng, s.shape, s.jitter) : 0.0);
  if (Lab_Uniform(*rng) < spike_p) d += s.spike_size;
  return d;
}

// One modelled exchange, with NTP_Peer_Poll's contract: the reply in rx_pkt
// and 1, or 0 after the whole time-out for a reply that never comes.
int synth_exchange(ocx *, const udp_socket *, ntp_peer *np, double tmo) {
  auto it = models.find(np);
  Assert(it != models.end(), "it != models.end()");
  const synth_server *s = it->second;
  timestamp t1;
  (void)TB_Now(&t1);
  // Drawn before the delays and for twins too, so each poll takes this number whatever becomes of
  // it.
  bool lost = Lab_Uniform(*rng) < s->loss;
  double out, back;
  if (!s->like_out.empty()) {
    // A poll without a reply passes none of the recorded ones, which are
    // the answered polls in their order.
    if (lost) {
      (void)TB_Sleep(tmo);
      return 0;
    }
    // One index serves both directions, so an outbound delay stays with the return delay recorded
    // in the same exchange. The walk is kept per peer, and operator[] starts it at that peer's
    // first answered poll.
    std::size_t k = Like_Next(&walks[np], s->like_out.size(), *rng);
    out = s->like_out[k];
    back = s->like_back[k];
  } else {
    // Half the asymmetry goes on each path, which keeps the base round trip unchanged: delay 0.001
    // and asym 0.0004 give 0.0012 out and 0.0008 back, 0.002 together.
    out = path_delay(*s, s->delay + s->asym / 2, s->spike_out);
    back = path_delay(*s, s->delay - s->asym / 2, s->spike_back);
  }
  double rtt = out + SERVER_PROCESSING + back;
  // A reply as late as the time-out counts as lost. Either way the clock moves by the whole tmo,
  // as in a real wait, and rx_pkt is left alone.
  if (lost || rtt >= tmo) {
    (void)TB_Sleep(tmo);
    return 0;
  }
  (void)TB_Sleep(rtt);
  ntp_packet &p = *np->rx_pkt;
  p = ntp_packet{};
  p.magic = NTP_PACKET_MAGIC;
  p.ntp_version = 4;
  p.ntp_mode = 4;
  p.ntp_stratum = static_cast<std::uint8_t>(s->stratum);
  p.ntp_poll = 6;
  p.ntp_precision = -20;
  TS_Double(&p.ntp_root_delay, 0.0);
  TS_Double(&p.ntp_root_dispersion, 0.0001);
  std::memcpy(p.ntp_refid, "LAB", 4);
  p.ntp_origin = t1;
  // The server stamps arrival with its own clock: t1 plus the outbound delay plus its offset. With
  // out 0.0012 and offset 0.5 it reads t1 + 0.5012, though only 0.0012 s of true time has passed.
  p.ntp_receive = t1;
  TS_Add(&p.ntp_receive, out + s->offset);
  // The later stamps build on this one in order: transmit is receive plus the processing time, and
  // the reference lies REFERENCE_AGE before transmit.
  p.ntp_transmit = p.ntp_receive;
  TS_Add(&p.ntp_transmit, SERVER_PROCESSING);
  p.ntp_reference = p.ntp_transmit;
  TS_Add(&p.ntp_reference, -REFERENCE_AGE);
  (void)TB_Now(&p.local_receive);
  // No request was really sent, so the hook fills in its transmit time here, equal to the reply's
  // origin stamp.
  np->tx_pkt->ntp_transmit = t1;
  return 1;
}

// Installed as each peer's filter_func, so a reply goes to the recording where a clock filter
// would otherwise take it.
void synth_record(ocx *o, ntp_peer *np) { REC_WritePacket(o, writer, "Poll", np); }

int synth_end(ocx *o, todolist *, void *) {
  REC_WriteEnd(o, writer);
  return TODO_ABORT;
}

// ---- Options

enum : int {
  // Starts above any character code, so these cannot clash with the short options. OPT_DELAY to
  // OPT_STRATUM must stay consecutive and in the order of lists in Synth_Parse, which is indexed
  // by ch - OPT_DELAY: OPT_LOSS gives 8, the --loss row.
  OPT_PERIOD = 256,
  OPT_SEED,
  OPT_DELAY,
  OPT_JITTER,
  OPT_SHAPE,
  OPT_ASYM,
  OPT_SPIKE_OUT,
  OPT_SPIKE_BACK,
  OPT_SPIKE_SIZE,
  OPT_OFFSET,
  OPT_LOSS,
  OPT_STRATUM,
  OPT_LIKE,
};

const option long_options[] = {
    {"period", required_argument, nullptr, OPT_PERIOD},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"delay", required_argument, nullptr, OPT_DELAY},
    {"jitter", required_argument, nullptr, OPT_JITTER},
    {"shape", required_argument, nullptr, OPT_SHAPE},
    {"asym", required_argument, nullptr, OPT_ASYM},
    {"spike-out", required_argument, nullptr, OPT_SPIKE_OUT},
    {"spike-back", required_argument, nullptr, OPT_SPIKE_BACK},
    {"spike-size", required_argument, nullptr, OPT_SPIKE_SIZE},
    {"offset", required_argument, nullptr, OPT_OFFSET},
    {"loss", required_argument, nullptr, OPT_LOSS},
    {"stratum", required_argument, nullptr, OPT_STRATUM},
    {"help", no_argument, nullptr, LAB_OPT_HELP},
    {"version", no_argument, nullptr, LAB_OPT_VERSION},
    {"like", required_argument, nullptr, OPT_LIKE},
    {nullptr, 0, nullptr, 0},
};

// One row per list option. The member pointer lets the same loops parse, check, assign and write
// back every field; values holds the default until the option is given.
struct per_server {
  const char *name;
  double synth_server::*field;
  double min, max;
  std::vector<double> values;
};

[[noreturn]] void synth_fail(const std::string &m) { Lab_Fail("synth", m); }

const char usage[] =
    "Usage: korvel-lab synth [options]\n"
    "Writes a recording of a modelled network whose local clock is perfect.\n"
    "  -o FILE              the recording (\"-\", the default: standard output)\n"
    "  -d SECONDS           its duration, 1 to 1e8 (86400)\n"
    "  -n SERVERS           1 to 200 (1)\n"
    "  --period SECONDS     between two polls of one server after the ramp (64)\n"
    "  --seed N             of the random numbers (1)\n"
    "Per server, a comma list whose last value repeats:\n"
    "  --delay SECONDS      one-way base delay (0.001)\n"
    "  --jitter SECONDS     mean extra delay on each path (50e-6)\n"
    "  --shape K            gamma shape of the extra delay, 1 exponential (1)\n"
    "  --asym SECONDS       outbound minus return base delay (0)\n"
    "  --spike-out P, --spike-back P\n"
    "                       probability of a delay spike on each path (0)\n"
    "  --spike-size SECONDS (0.02)\n"
    "  --offset SECONDS     the server's clock minus the true time (0)\n"
    "  --loss P             probability of no reply (0)\n"
    "  --stratum N          1 to 15 (1)\n"
    "Or a twin of a recording's network, with -o, -d, --period and --seed:\n"
    "  --like RECORDING     each server's delays, loss, stratum and offset from it\n"
    "  --help, --version\n"
    "See korvel-lab(1).\n";

// Reads getopt's global optarg, so it is valid only while the option just returned is being
// handled.
double number_arg(const char *name, double min, double max) {
  return Lab_NumberOption("synth", name, optarg, min, max);
}

// ---- The output
//
// A recording for -o is written under a temporary name beside it and
// renamed once complete, so that a run cut short never leaves a partial
// recording under the name asked for. The temporary file goes when the
// command fails or a signal ends it.

char partial[4096] = "";  // the temporary file while it is written

// Also runs at exit. Emptying the name makes a second call do nothing, as does the emptying in
// close_output after a successful rename.
void remove_partial() {
  if (partial[0] != '\0') unlink(partial);
  partial[0] = '\0';
}

// Restores the default action and raises the signal again, so the process still ends by that
// signal and its parent can tell.
void partial_signal(int sig) {
  if (partial[0] != '\0') unlink(partial);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Makes standard output the recording's destination: the -o file itself
// when it is not a regular file (a device or a pipe), else a temporary file
// beside it. Every write then goes through stdio, whose error flag the end
// checks.
void open_output(const std::string &out) {
  if (out == "-") return;
  struct stat st {};
  // A failed stat counts as a regular file, since the usual cause is that the file does not exist
  // yet; another cause shows up when the open fails.
  bool regular = stat(out.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  std::string dest = regular ? Run_TempBeside(out) : out;
  // Checked before the open, so a name that does not fit the fixed buffer fails with no temporary
  // file made.
  if (regular && dest.size() >= sizeof partial) synth_fail("-o name too long");
  // O_EXCL refuses a temporary name that already exists instead of truncating another run's file.
  // A device or pipe does exist, so it is opened without it.
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (regular ? O_EXCL : 0), 0644);
  if (fd < 0) synth_fail("cannot write '" + out + "': " + std::strerror(errno));
  if (regular) {
    // The name is noted only after the open succeeded, so the clean-up never unlinks a file this
    // run did not create.
    std::strcpy(partial, dest.c_str());
    std::atexit(remove_partial);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, partial_signal);
  }
  // Flushed first, so that text already buffered goes to the old standard output and not into the
  // recording.
  std::fflush(stdout);
  dup2(fd, 1);
  close(fd);
}

// The stream is checked before the rename, which then replaces an older recording in one step. If
// the rename fails, partial is still set and the exit clean-up removes the temporary file.
void close_output(const std::string &out) {
  Lab_CheckWritten("synth", stdout, out == "-" ? "standard output" : "'" + out + "'");
  if (partial[0] == '\0') return;
  if (std::rename(partial, out.c_str()) != 0)
    synth_fail("cannot write '" + out + "': " + std::strerror(errno));
  partial[0] = '\0';
}

}  // namespace

namespace {

// A twin's servers, from the recording it is made like.
void make_twin(synth_options *opt) {
  like_network net;
  std::string error;
  if (!Like_Read(opt->like, &net, &error)) synth_fail("--like: " + error);
  // The peer set iterates its peers in the reverse order of their adding,
  // so the twin's servers are added in reverse to be polled in the
  // recording's order.
  std::reverse(net.servers.begin(), net.servers.end());
  opt->servers.assign(net.servers.size(), synth_server{});
  opt->notes.push_back(std::string(SYNTH_TWIN_NOTE) + "'" + opt->like +
                       "' (korvel-lab synth --like): each server's replies resampled from it in "
                       "blocks of " +
                       std::to_string(LIKE_BLOCK) + " in a row");
  for (std::size_t i = 0; i < net.servers.size(); i++) {
    const like_server &l = net.servers[i];
    synth_server &s = opt->servers[i];
    s.like_out = l.out;
    s.like_back = l.back;
    s.loss = l.loss;
    s.stratum = l.stratum;
    s.offset = l.offset;
    // The 0.001 only keeps like_out from being empty, which would send synth_exchange to the
    // modelled delays; with loss 1 the poll ends before the value is read. The note below then
    // shows 0 replies and loss 100.0 %.
    if (s.like_out.empty()) {  // never answered: neither does its twin
      s.like_out = s.like_back = {0.001};
      s.loss = 1;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, ": %zu replies, loss %.1f %%, stratum %d, offset %.1f us",
                  l.out.size(), 100 * s.loss, l.stratum, 1e6 * l.offset);
    opt->notes.push_back("server" + std::to_string(i + 1) + " is " + l.host + " " + l.ip + buf);
  }
  // Negative means not given on the command line, so only then does the recording's own value
  // apply.
  if (opt->duration < 0) opt->duration = net.duration;
  if (opt->period < 0) opt->period = net.period;
}

}  // namespace

synth_options Synth_Parse(int argc, char **argv) {
  synth_options opt;
  opt.duration = opt.period = -1;  // until given, or taken from --like
  double nservers = 1;
  per_server lists[] = {
      {"--delay", &synth_server::delay, 0, 1, {0.001}},
      {"--jitter", &synth_server::jitter, 0, 1, {50e-6}},
      {"--shape", &synth_server::shape, 0.01, 1000, {1}},
      {"--asym", &synth_server::asym, -1, 1, {0}},
      {"--spike-out", &synth_server::spike_out, 0, 1, {0}},
      {"--spike-back", &synth_server::spike_back, 0, 1, {0}},
      {"--spike-size", &synth_server::spike_size, 0, 1, {0.02}},
      {"--offset", &synth_server::offset, -1000, 1000, {0}},
      {"--loss", &synth_server::loss, 0, 1, {0}},
      {"--stratum", &synth_server::stratum, 1, 15, {1}},
  };
  std::string model;  // the first option that models the network itself
  // Restarts getopt's global scan for this argv, and opterr 0 silences its own messages so that
  // Lab_OptionFail reports instead.
  optind = 1;
  opterr = 0;
  // The leading + stops at the first operand, which is refused below; the colon after it makes a
  // missing value return ':' and not '?'.
  for (int ch; (ch = getopt_long(argc, argv, "+:o:d:n:", long_options, nullptr)) != -1;) {
    switch (ch) {
      case 'o': opt.out = optarg; break;
      case 'd': opt.duration = number_arg("-d", 1, 1e8); break;
      case 'n':
        nservers = number_arg("-n", 1, 200);
        if (model.empty()) model = "-n";
        break;
      case OPT_PERIOD: opt.period = number_arg("--period", 1, 86400); break;
      case OPT_SEED: opt.seed = Lab_SeedOption("synth", optarg); break;
      case LAB_OPT_HELP: Lab_Help("synth", stdout, usage);
      case LAB_OPT_VERSION: Lab_Version("synth", stdout);
      case OPT_LIKE:
        if (optarg[0] == '\0') synth_fail("--like needs a recording");
        opt.like = optarg;
        break;
      case '?':
      case ':': Lab_OptionFail("synth", ch, argc, argv);
      default: {
        per_server &l = lists[ch - OPT_DELAY];
        if (model.empty()) model = l.name;
        if (!Lab_NumberList(optarg, &l.values))
          synth_fail(std::string("bad ") + l.name + " '" + optarg + "' (a comma list of numbers)");
        for (double v : l.values)
          if (v < l.min || v > l.max)
            synth_fail(std::string("bad ") + l.name + " '" + optarg + "' (each from " +
                       Lab_Fmt(l.min) + " to " + Lab_Fmt(l.max) + ")");
      }
    }
  }
  if (optind < argc) synth_fail(std::string("unexpected operand '") + argv[optind] + "'");
  if (!opt.like.empty()) {
    if (!model.empty())
      synth_fail(model + " cannot go with --like (the twin's network is the recording's)");
    // Must be taken before make_twin, which fills in both values; afterwards a given one cannot be
    // told from the recording's.
    bool given_d = opt.duration > 0, given_period = opt.period > 0;
    make_twin(&opt);
    // Redrawn from the recording itself, with what was given.
    char *abs = realpath(opt.like.c_str(), nullptr);
    // An absolute path lets the twin be redrawn from another working directory; if realpath fails,
    // the name stands as typed.
    opt.args = {"--like", abs != nullptr ? abs : opt.like};
    std::free(abs);
    if (given_d) opt.args.insert(opt.args.end(), {"-d", Lab_Fmt(opt.duration)});
    if (given_period) opt.args.insert(opt.args.end(), {"--period", Lab_Fmt(opt.period)});
    return opt;
  }
  if (opt.duration < 0) opt.duration = 86400;
  if (opt.period < 0) opt.period = 64;
  if (nservers != std::floor(nservers)) synth_fail("bad -n (a whole number of servers)");
  opt.servers.assign(static_cast<std::size_t>(nservers), synth_server{});
  for (int i = 0; i < static_cast<int>(nservers); i++) {
    synth_server &s = opt.servers[static_cast<std::size_t>(i)];
    // A short list repeats its last value: --delay 0.001,0.002 with -n 3 gives 0.001, 0.002 and
    // 0.002.
    for (const per_server &l : lists) s.*l.field = Lab_Pick(l.values, i);
    if (s.stratum != std::floor(s.stratum)) synth_fail("bad --stratum (whole numbers)");
    // The smaller path gets delay minus half the asymmetry. For delay 0.001, an asym of 0.002
    // leaves exactly 0 and passes, while 0.003 would give -0.0005 and fails.
    if (s.delay - std::fabs(s.asym) / 2 < 0)
      synth_fail("--asym larger than twice --delay would make a path delay negative");
  }
  opt.args = {"-d", Lab_Fmt(opt.duration), "--period", Lab_Fmt(opt.period),
              "-n", Lab_Fmt(nservers)};
  // Writes each list out with one value per server, defaults included, so the noted arguments do
  // not depend on the defaults of the program that reads them.
  for (const per_server &l : lists) {
    std::string v;
    for (const synth_server &sv : opt.servers) {
      if (!v.empty()) v += ',';
      v += Lab_Fmt(sv.*l.field);
    }
    opt.args.insert(opt.args.end(), {l.name, v});
  }
  return opt;
}

bool Synth_ReadArgs(const std::string &path, std::vector<std::string> *args, std::uint64_t *seed) {
  std::ifstream in(path, std::ios::binary);
  args->clear();
  bool have_seed = false;
  const std::size_t na = std::strlen(SYNTH_ARG_NOTE), ns = std::strlen(SYNTH_SEED_NOTE);
  // The notes stand in the header, so reading stops at the first TRACE_NOW line instead of going
  // through the whole recording.
  for (std::string line; std::getline(in, line) && !Trace_Is(line, TRACE_NOW);) {
    if (line.rfind("# ", 0) != 0) continue;
    std::string l = line.substr(2);
    if (l.compare(0, na, SYNTH_ARG_NOTE) == 0) args->push_back(l.substr(na));
    if (l.compare(0, ns, SYNTH_SEED_NOTE) == 0) {
      char *end = nullptr;
      *seed = std::strtoull(l.c_str() + ns, &end, 10);
      // The seed must be digits to the end of the line: "12" is accepted, "12x" or nothing is not.
      have_seed = end != l.c_str() + ns && *end == '\0';
    }
  }
  return have_seed && !args->empty();
}

void Synth_Run(const synth_options &opt) {
  ocx *o = nullptr;
  // Must come before ArgTracefile("-"), since the trace goes to standard output, which this call
  // points at the destination.
  open_output(opt.out);
  ArgTracefile("-");
  tdl = TODO_NewList();
  lab_now = timestamp{};
  ts_fixstorage(&lab_now);
  TS_Add(&lab_now, START);
  // The lab clock is set to START and installed before the peer set exists, so that nothing in the
  // run reads the machine's real time.
  TB_Install({lab_Now, lab_Sleep, nullptr, nullptr});
  lab_rng r(opt.seed);
  rng = &r;

  ntp_peerset *nps = NTP_PeerSet_New(o);
  std::map<std::string, const synth_server *> by_host;
  for (std::size_t i = 0; i < opt.servers.size(); i++) {
    std::string host = "server" + std::to_string(i + 1);
    std::string ip = "192.0.2." + std::to_string(i + 1);
    (void)NTP_PeerSet_AddSim(o, nps, host.c_str(), ip.c_str());
    by_host[host] = &opt.servers[i];
  }
  models.clear();
  walks.clear();
  for (ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np)) {
    // Matched by host name because the iteration does not follow the order of adding. The pointers
    // lead into opt.servers, which must outlive the run.
    models[np] = by_host.at(np->hostname);
    np->filter_func = synth_record;
  }
  REC_WriteHeader(o, writer, nps, nullptr);
  REC_WriteNote(o, writer, SYNTH_NOTE);
  for (const std::string &n : opt.notes) REC_WriteNote(o, writer, n.c_str());
  for (const std::string &a : opt.args)
    REC_WriteNote(o, writer, (std::string(SYNTH_ARG_NOTE) + a).c_str());
  REC_WriteNote(o, writer, (std::string(SYNTH_SEED_NOTE) + std::to_string(opt.seed)).c_str());
  NTP_PeerSet_Exchange = synth_exchange;
  TODO_ScheduleRel(tdl, synth_end, nullptr, opt.duration, 0.0, "End task");
  NTP_PeerSet_Poll(o, nps, &no_socket, tdl);
  NTP_PeerSet_SetPeriod(nps, opt.period);
  errno = 0;  // so that a failed write's reason is the one reported
  (void)TODO_Run(o, tdl);
  ArgTracefile(nullptr);
  close_output(opt.out);
  // The generator dies with this function, so the global pointer to it is cleared.
  rng = nullptr;
}

// Bad options end the program in Synth_Parse, before Synth_Run opens any output.
int Synth_Main(int argc, char **argv) {
  Synth_Run(Synth_Parse(argc, argv));
  return 0;
}
