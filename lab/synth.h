// The lab's synthesiser: a recording of a modelled network, in the
// poll-server's format and on its schedule. The real peer set polls on a
// perfect clock of the synthesiser's own, and each exchange is modelled
// (delays with jitter, asymmetry, spikes, loss, the server's own error)
// instead of sent, so a replay's simulated clock error is the true error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One modelled server and the path to it.
struct synth_server {
  double delay = 0.001;      // one-way base delay, seconds
  double jitter = 50e-6;     // mean extra delay on each path, seconds
  double shape = 1.0;        // gamma shape of the extra delay; 1 is exponential
  double asym = 0.0;         // outbound minus return base delay, seconds
  double spike_out = 0.0;    // probability of an outbound delay spike
  double spike_back = 0.0;   // probability of a return delay spike
  double spike_size = 0.02;  // seconds
  double offset = 0.0;       // the server's clock minus the true time, seconds
  double loss = 0.0;         // probability that the exchange gets no reply
  double stratum = 1;
  // A twin's paths (synth --like): each exchange takes one recorded pair of
  // one-way delays, drawn at random, instead of the modelled delays above.
  std::vector<double> like_out, like_back;
};

struct synth_options {
  std::string out = "-";    // file, or "-" for standard output
  double duration = 86400;  // seconds
  double period = 64;       // seconds between two polls of one server
  std::uint64_t seed = 1;
  std::vector<synth_server> servers = std::vector<synth_server>(1);
  std::string like;                // the recording a twin is made like
  std::vector<std::string> notes;  // what a twin says about its servers
  // The options that make the same network again, without -o and --seed:
  // recorded in the recording, so that the lab can draw it with other seeds.
  std::vector<std::string> args;
};

// The note line that marks a synthetic recording, whose local clock is
// perfect.
inline constexpr char SYNTH_NOTE[] = "Synthetic recording (korvel-lab synth): perfect local clock";
// The note lines that carry the synthesiser's options, one argument each,
// and its seed.
inline constexpr char SYNTH_ARG_NOTE[] = "Synth argument: ";
inline constexpr char SYNTH_SEED_NOTE[] = "Synth seed: ";
// The note that marks a synthetic twin of a recording.
inline constexpr char SYNTH_TWIN_NOTE[] = "Twin of ";

// The synthesiser's arguments and seed, read back from a synthetic
// recording's notes; false when it holds none (a recording of real servers,
// or one written before they were noted).
[[nodiscard]] bool Synth_ReadArgs(const std::string &path, std::vector<std::string> *args,
                                  std::uint64_t *seed);

// Parses the synth command's options (argv[0] is "synth"); bad input ends
// the program with one error line and status 1.
synth_options Synth_Parse(int argc, char **argv);
// Writes the recording. Runs the peer set and the scheduler, so it can run
// once per process.
void Synth_Run(const synth_options &opt);
// The command: parse, then run.
int Synth_Main(int argc, char **argv);
