// What a user meets besides the binaries: the plotting tool, the manual page
// and the installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/recording.h"

namespace {

const std::string kSource = KORVEL_SOURCE_DIR;
// The build tree is needed only for the install test; scripts and manual sources are read from the
// source tree.
const std::string kBuild = KORVEL_BUILD_DIR;

// A PNG of korvel-plot's size, 1200 x 900.
void ExpectPicture(const std::string &path, std::size_t at_least, const std::string &what) {
  std::string png = ReadFile(path);
  // The size comes first because substr(16, 8) throws on a file shorter than 16 bytes. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_GT(png.size(), at_least) << what;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << what;
  // A PNG header holds width and height as big-endian 32-bit numbers from byte 16: 0x04b0 is 1200
  // and 0x0384 is 900. The explicit length 8 keeps the zero bytes, which would otherwise end the
  // text at once.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x04\xb0\0\0\x03\x84", 8)) << what;
}

// Runs the source tree's script through bash, so its execute bit does not matter. Each argument is
// passed on as its own word, with no shell to split or expand a path.
child_result Plot(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/bin/bash", kSource + "/tools/korvel-plot"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// Follows a recording all the way to a picture: WriteRecording makes it, the client replays it
// into a trace, and the plotting tool draws that trace, first to a given name and then to its
// default one.
TEST(Tools, PlotsATraceWithItsStep) {
  TempDir dir;
  recording_plan plan;
  plan.duration = 1200;
  plan.offset = 0.25;  // the loop steps the simulated clock once
  WriteRecording(dir.file("rec"), plan);
  // A rotated trace's name: the picture takes all of it.
  std::string trace = dir.file("trace.log.1");
  child_result sim = RunProgram(
      {KorvelBin(), "--sim-client", "-s", dir.file("rec"), "-t", trace, "-B", "600,1e-6,0.002"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  // Without a step in the replay the pictures below would not cover one, so this is settled first.
  // The 0.25 s offset gives a step of about -2.5e-01; the digits after that are left open.
  ASSERT_NE(sim.out.find("SIMSTEP -2.5"), std::string::npos) << sim.out;
  child_result plot = Plot({trace, dir.file("p.png")});
  EXPECT_EQ(plot.status, 0) << plot.err;
  EXPECT_EQ(plot.err, "");
  EXPECT_EQ(plot.out, "korvel-plot: wrote " + dir.file("p.png") + "\n");
  ExpectPicture(dir.file("p.png"), 20000, "named");
  // With no second argument the tool adds .png to the whole trace name, giving trace.log.1.png.
  plot = Plot({trace});
  EXPECT_EQ(plot.status, 0) << plot.err;
  EXPECT_EQ(plot.err, "");
  EXPECT_EQ(plot.out, "korvel-plot: wrote " + trace + ".png\n");
  ExpectPicture(trace + ".png", 20000, "by default");
  // This is the name that would result if .png replaced the last suffix instead of following it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("trace.log.png")));
  // A file that holds no trace is refused with a word.
  WriteFile(dir.file("empty"), "nothing here\n");
  plot = Plot({dir.file("empty")});
  EXPECT_EQ(plot.status, 1);
  EXPECT_EQ(plot.out, "");
  EXPECT_EQ(plot.err, "korvel-plot: " + dir.file("empty") + " holds no Combine lines\n");
  // A picture that cannot be written: the reason, and nothing elsewhere.
  plot = Plot({trace, dir.file("no/p.png")});
  // The folder "no" was never made, while the trace is the one that plotted well above, so only
  // the output path can be the cause.
  EXPECT_EQ(plot.status, 1);
  EXPECT_EQ(plot.out, "");
  EXPECT_EQ(plot.err,
            "korvel-plot: cannot write " + dir.file("no/p.png") + ": No such file or directory\n");
}

// A trace of a sample or two draws a valid picture without a word from
// gnuplot: one point, no loop yet, a step at once, all events at one time.
TEST(Tools, PlotsShortTracesQuietly) {
  // A Now line gives the time of the lines after it, so each case below puts one before its
  // samples.
  const std::string now = "Now 1000000.5 Readline\n";
  const std::string combine =
      "Combine 127.0.0.1 127.0.0.1 -0.008 -0.0002 0.0078 -2.022e-04 41 1.6\n";
  const std::string pll =
      "PLL 1 0.000e+00 -2.022e-04 4.138e+01 -> 0.000e+00 0.000e+00 0.000e+00 0.000e+00 0.000e+00\n";
  // The cases run from one sample with its PLL answer, through a sample with no PLL line, to a
  // step that comes before the first of two samples 2 s apart.
  const struct {
    const char *what;
    std::string trace;
  } cases[] = {
      {"one sample", "Now 1000000.0 SIMPLL\n" + now + combine + pll},
      {"no answer of the loop", now + combine},
      {"a step, then a sample", "Now 1000000.0 BUMP\n" + now + "KERNTIME_STEP 2.5e-01\n" + combine +
                                    pll + "Now 1000002.5 Readline\n" + combine + pll},
  };
  // Each case has its own folder, so a t.png drawn for an earlier case cannot pass for the picture
  // of a later one.
  for (const auto &c : cases) {
    TempDir dir;
    WriteFile(dir.file("t"), c.trace);
    child_result plot = Plot({dir.file("t")});
    EXPECT_EQ(plot.status, 0) << c.what;
    // gnuplot can warn, about an empty range for example, and still exit with 0, so the status
    // alone would not show that a short trace is drawn quietly.
    EXPECT_EQ(plot.err, "") << c.what;
    EXPECT_EQ(plot.out, "korvel-plot: wrote " + dir.file("t.png") + "\n") << c.what;
    // The floor is lower than the 20000 bytes asked of a full trace, as a picture with a point or
    // two compresses to less.
    ExpectPicture(dir.file("t.png"), 5000, c.what);
  }
}

TEST(Tools, ManualRendersCleanly) {
  // -ww turns on all of groff's warnings and -z drops the formatted page, which leaves only the
  // messages on stderr.
  child_result r = RunProgram({"/usr/bin/groff", "-ww", "-z", "-man", kSource + "/doc/korvel.1"});
  EXPECT_EQ(r.status, 0);
  // A warning does not change groff's exit status, so an unclean page shows up only here.
  EXPECT_EQ(r.err, "");
  // Every option of every mode is in it.
  std::string man = ReadFile(kSource + "/doc/korvel.1");
  // The search is in the page's roff source, not in rendered text, so a hyphen is looked for as \-
  // and a reference to another page as its whole .BR line.
  for (const char *opt : {"\\-p",
                          "\\-t",
                          "\\-z",
                          "\\-d",
                          "\\-m",
                          "\\-s",
                          "\\-B",
                          "\\-\\-poll\\-server",
                          "\\-\\-sim\\-client",
                          "\\-\\-run\\-tests",
                          "SIGHUP",
                          "korvel\\-cet",
                          "\\-f",
                          "\\-\\-help",
                          "\\-\\-version",
                          "default\n.BR CET",
                          ".BR korvel\\-status (1)",
                          ".BR korvel\\-lab (1)",
                          ".BR korvel\\-plot (1)",
                          ".BR chronyd (8)",
                          ".BR systemd (1)",
                          ".I /etc/default/korvel",
                          ".I /var/lib/korvel/drift",
                          ".I /var/log/korvel/trace.log",
                          ".I /usr/share/korvel/scenarios"})
    EXPECT_NE(man.find(opt), std::string::npos) << opt;
  // The examples and files name installed paths, not the source tree's.
  for (const char *src : {"tools/", "contrib/", "doc/"})
    EXPECT_EQ(man.find(src), std::string::npos) << src;
  r = RunProgram({"/usr/bin/groff", "-ww", "-z", "-man", kSource + "/doc/korvel-plot.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // korvel-lab's page, with every command and option.
  r = RunProgram({"/usr/bin/groff", "-ww", "-z", "-man", kSource + "/doc/korvel-lab.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  man = ReadFile(kSource + "/doc/korvel-lab.1");
  // Commands such as synth and sweep stand as plain words, options with their hyphens escaped.
  for (const char *opt : {"synth",
                          "eval",
                          "sweep",
                          "scenario",
                          "\\-o",
                          "\\-d",
                          "\\-n",
                          "\\-\\-period",
                          "\\-\\-seed",
                          "\\-\\-delay",
                          "\\-\\-jitter",
                          "\\-\\-shape",
                          "\\-\\-asym",
                          "\\-\\-spike\\-out",
                          "\\-\\-spike\\-back",
                          "\\-\\-spike\\-size",
                          "\\-\\-offset",
                          "\\-\\-loss",
                          "\\-\\-stratum",
                          "\\-\\-freq",
                          "\\-\\-wander",
                          "\\-\\-wander\\-interval",
                          "\\-\\-daily",
                          "\\-\\-settle",
                          "\\-\\-json",
                          "\\-j",
                          "\\-\\-csv",
                          "\\-\\-plot",
                          "\\-\\-short",
                          "short\\-band",
                          "\\-\\-list",
                          "baseline",
                          "KORVEL_LAB_SCENARIOS",
                          "recording machine's own clock"})
    EXPECT_NE(man.find(opt), std::string::npos) << opt;
  r = RunProgram({"/usr/bin/groff", "-ww", "-z", "-man", kSource + "/doc/korvel-status.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  man = ReadFile(kSource + "/doc/korvel-status.1");
  // Names such as offset_s and age_s are looked for as they stand, since an underscore needs no
  // escape in roff.
  for (const char *opt :
       {"\\-\\-json", "\\-\\-help", "\\-\\-version", "/var/log/korvel/trace.log", "offset_s",
        "delay_s", "age_s", "frequency_ppm", "esterror_s", "maxerror_s", "SIGUSR1"})
    EXPECT_NE(man.find(opt), std::string::npos) << opt;
}

// Installs the finished build under a temporary prefix, so the machine's own folders stay
// untouched, and then runs one program from there.
TEST(Tools, InstallsWhereUsersLook) {
  TempDir dir;
  child_result r = RunProgram({"/usr/bin/cmake", "--install", kBuild, "--prefix", dir.file("usr")});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  for (const char *f :
       {"bin/korvel", "bin/korvel-cet", "bin/korvel-plot", "bin/korvel-lab", "bin/korvel-status"}) {
    // A missing program ends the test here, because the next line would otherwise read the mode
    // left in st by the file before it.
    ASSERT_EQ(stat(dir.file(std::string("usr/") + f).c_str(), &st), 0) << f;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << f;
  }
  // stat follows links, so a page installed as a link counts only if its target is there too. Even
  // the etc files are looked for under the prefix.
  for (const char *f : {"share/man/man1/korvel.1.gz", "share/man/man1/korvel-cet.1.gz",
                        "share/man/man1/korvel-lab.1.gz", "share/man/man1/korvel-plot.1.gz",
                        "share/man/man1/korvel-status.1.gz", "lib/systemd/system/korvel.service",
                        "etc/default/korvel", "etc/logrotate.d/korvel",
                        "share/doc/korvel/copyright", "share/korvel/scenarios/phase-jump.scn"})
    EXPECT_EQ(stat(dir.file(std::string("usr/") + f).c_str(), &st), 0) << f;
  // A build for /usr/local runs the client installed there.
  EXPECT_NE(ReadFile(dir.file("usr/lib/systemd/system/korvel.service"))
                .find("\nExecStart=/usr/local/bin/korvel -f "),
            std::string::npos);
  // The installed korvel-lab finds the installed scenarios, whatever the prefix.
  r = RunProgram({dir.file("usr/bin/korvel-lab"), "scenario", "--short", "phase-jump"});
  // Success takes more than a program that starts: it must also find phase-jump.scn, which was
  // installed under the temporary prefix.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
