// The Debian package as tools/build-deb.sh makes it: its files and control
// fields exactly, no maintainer scripts, installed paths inside the programs
// and the unit, its licence, the lab's drivers and the sample recording,
// lintian clean, a unit that systemd-analyze verifies and rates. The package
// is never installed here: the unit is verified whole in a mount namespace
// of the test's own, where the package's /usr lies over the machine's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/words.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/pattern.h"

namespace {

const std::string kSource = KORVEL_SOURCE_DIR;
const std::string kVersion = KORVEL_VERSION;
// The lab's cluster drivers, shipped as they are in contrib/.
const char *const kDrivers[] = {"korvel-lab-parallel", "korvel-lab-slurm",
                                "korvel-lab-tune-rounds"};


child_result run_shell(const std::string &command, double timeout = 120) {
  return RunProgram({"/bin/sh", "-c", command}, timeout);
}

class Package : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    child_result r = run_shell("JOBS=2 " + kSource + "/tools/build-deb.sh " + dir_->file("build"),
                               900);
    ASSERT_EQ(r.status, 0) << r.err;
    deb_ = r.out.substr(0, r.out.find('\n'));
    ASSERT_EQ(run_shell("dpkg-deb -x " + deb_ + " " + dir_->file("root")).status, 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "no package was built"; }

  static std::string root(const std::string &path) { return dir_->file("root") + path; }

  static TempDir *dir_;
  static std::string deb_;
};
TempDir *Package::dir_ = nullptr;
std::string Package::deb_;

TEST_F(Package, NameAndFileList) {
  std::string arch = run_shell("dpkg --print-architecture").out;
  arch.pop_back();
  EXPECT_EQ(deb_, dir_->file("build") + "/korvel_" + kVersion + "_" + arch + ".deb");

  // Mode, owner and path of every entry (and a link's target).
  std::vector<std::string> got;
  for (auto &l : Lines(run_shell("dpkg-deb -c " + deb_).out)) {
    std::istringstream in(l);
    std::string mode, owner, size, day, time, path, arrow, target;
    in >> mode >> owner >> size >> day >> time >> path >> arrow >> target;
    got.push_back(mode + " " + owner + " " + path + (arrow == "->" ? " -> " + target : ""));
  }
  std::vector<std::string> want;
  auto dir = [&](const std::string &p) { want.push_back("drwxr-xr-x root/root ." + p + "/"); };
  auto file = [&](const std::string &p) { want.push_back("-rw-r--r-- root/root ." + p); };
  auto prog = [&](const std::string &p) { want.push_back("-rwxr-xr-x root/root ." + p); };
  for (const char *d :
       {"/etc", "/etc/default", "/etc/logrotate.d", "/usr", "/usr/bin", "/usr/lib",
        "/usr/lib/systemd", "/usr/lib/systemd/system", "/usr/share", "/usr/share/doc",
        "/usr/share/doc/korvel", "/usr/share/doc/korvel/examples", "/usr/share/korvel",
        "/usr/share/korvel/contrib", "/usr/share/korvel/scenarios", "/usr/share/lintian",
        "/usr/share/lintian/overrides", "/usr/share/man", "/usr/share/man/man1"})
    dir(d);
  file("/etc/default/korvel");
  file("/etc/logrotate.d/korvel");
  for (const char *p : {"korvel", "korvel-cet", "korvel-lab", "korvel-plot", "korvel-status"})
    prog(std::string("/usr/bin/") + p);
  file("/usr/lib/systemd/system/korvel.service");
  file("/usr/share/doc/korvel/changelog.gz");
  file("/usr/share/doc/korvel/copyright");
  file("/usr/share/doc/korvel/examples/sample-recording.txt");
  for (const char *p : kDrivers) prog(std::string("/usr/share/korvel/contrib/") + p);
  for (auto &e : std::filesystem::directory_iterator(kSource + "/lab/scenarios"))
    if (e.path().extension() == ".scn")
      file("/usr/share/korvel/scenarios/" + e.path().filename().string());
  file("/usr/share/lintian/overrides/korvel");
  want.push_back("lrwxrwxrwx root/root ./usr/share/man/man1/korvel-cet.1.gz -> korvel.1.gz");
  for (const char *p : {"korvel", "korvel-lab", "korvel-plot", "korvel-status"})
    file(std::string("/usr/share/man/man1/") + p + ".1.gz");
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(Package, ControlFields) {
  std::map<std::string, std::string> fields;
  std::string last;
  for (auto &l : Lines(run_shell("dpkg-deb -f " + deb_).out)) {
    if (l.empty()) continue;
    if (l[0] == ' ') {
      fields[last] += "\n" + l;
      continue;
    }
    auto colon = l.find(": ");
    ASSERT_NE(colon, std::string::npos) << l;
    last = l.substr(0, colon);
    fields[last] = l.substr(colon + 2);
  }
  std::string arch = run_shell("dpkg --print-architecture").out;
  arch.pop_back();
  // Installed-Size is the build's, Depends comes from dpkg-shlibdeps: their
  // form is checked below.
  std::string size = fields["Installed-Size"], depends = fields["Depends"];
  EXPECT_GT(std::atoi(size.c_str()), 100) << size;
  EXPECT_EQ(depends.rfind("libc6 (>= 2.", 0), 0u) << depends;
  EXPECT_NE(depends.find(", libstdc++6 (>= "), std::string::npos) << depends;
  // NTS links OpenSSL, when the build has it.
  if (KORVEL_NTS) {
    EXPECT_NE(depends.find("libssl3 (>= 3"), std::string::npos) << depends;
  }
  fields.erase("Installed-Size");
  fields.erase("Depends");
  std::map<std::string, std::string> want = {
      {"Package", "korvel"},
      {"Version", kVersion},
      {"Architecture", arch},
      {"Maintainer",
       "Seed 4e944863 maintainers <maintainers@users.noreply.c-seed-4e944863.example>"},
      {"Section", "net"},
      {"Priority", "optional"},
      // A time daemon, as every NTP client declares itself, so that no two
      // disciplines of the clock are installed together.
      {"Provides", "time-daemon"},
      {"Conflicts", "time-daemon, ntp, chrony, ntpsec, openntpd, systemd-timesyncd"},
      {"Replaces", "time-daemon"},
      {"Recommends", "gnuplot-nox | gnuplot"},
      {"Suggests", "logrotate, parallel, slurm-client"},
      {"Description",
       "NTP client that filters, combines and disciplines\n"
       " korvel keeps the system clock from a set of NTP servers: it accepts only the\n"
       " reply that answers each request, brackets the clock's offset from every\n"
       " reply, filters each server's samples, combines all servers into one estimate\n"
       " and drives a phase-locked loop that steps the clock once and then slews it\n"
       " through the kernel.\n"
       " .\n"
       " It also records what servers answer and replays a recording through the\n"
       " same discipline on a simulated clock; korvel-lab measures and tunes the\n"
       " discipline against known truth. The systemd unit is installed but neither\n"
       " enabled nor started."},
  };
  EXPECT_EQ(fields, want);
}

// No maintainer script: nothing enables or starts the unit. The settings
// (and the logrotate file) are conffiles, kept across upgrades.
TEST_F(Package, ConffilesAndNoMaintainerScripts) {
  child_result r = run_shell("dpkg-deb --ctrl-tarfile " + deb_ + " | tar t | sort");
  EXPECT_EQ(r.out, "./conffiles\n./control\n./md5sums\n");
  EXPECT_EQ(run_shell("dpkg-deb -I " + deb_ + " conffiles").out,
            "/etc/default/korvel\n/etc/logrotate.d/korvel\n");
}

TEST_F(Package, InstalledPathsAndContents) {
  // The unit runs the installed client with the installed drift file, trace
  // and settings.
  std::string unit = ReadFile(root("/usr/lib/systemd/system/korvel.service"));
  for (const char *l :
       {"\nExecStart=/usr/bin/korvel -f /var/lib/korvel/drift -t /var/log/korvel/trace.log "
        "$KORVEL_OPTIONS $KORVEL_SERVERS\n",
        "\nEnvironmentFile=-/etc/default/korvel\n", "\nStateDirectory=korvel\n",
        "\nLogsDirectory=korvel\n", "\nDynamicUser=yes\n", "\nCapabilityBoundingSet=CAP_SYS_TIME\n",
        "\nProtectSystem=strict\n", "\nExecReload=/bin/kill -HUP $MAINPID\n",
        // The clock stays settable: the capability kept, the clock's calls
        // allowed, and neither ProtectClock nor PrivateUsers.
        "\nAmbientCapabilities=CAP_SYS_TIME\n", "\nSystemCallFilter=@system-service @clock\n",
        "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"})
    EXPECT_NE(unit.find(l), std::string::npos) << l;
  for (const char *l : {"\nProtectClock=", "\nPrivateUsers=", "\nPrivateNetwork="})
    EXPECT_EQ(unit.find(l), std::string::npos) << l;
  EXPECT_FALSE(MatchesIn(unit, "@[A-Za-z_]+@")) << "an unconfigured variable";
  EXPECT_EQ(ReadFile(root("/etc/default/korvel")), ReadFile(kSource + "/contrib/korvel.default"));
  EXPECT_EQ(ReadFile(root("/etc/logrotate.d/korvel")),
            ReadFile(kSource + "/contrib/korvel.logrotate"));
  auto settings = Lines(ReadFile(root("/etc/default/korvel")));
  EXPECT_EQ(std::count(settings.begin(), settings.end(), "KORVEL_OPTIONS="), 1);
  EXPECT_EQ(std::count_if(settings.begin(), settings.end(),
                          [](auto &l) { return l.rfind("KORVEL_SERVERS=\"", 0) == 0; }),
            1);

  // The manuals are the sources, compressed; the changelog names this version.
  for (const char *page : {"korvel", "korvel-cet", "korvel-lab", "korvel-plot", "korvel-status"}) {
    std::string src = std::string(page) == "korvel-cet" ? "korvel" : page;
    EXPECT_EQ(run_shell("zcat " + root("/usr/share/man/man1/") + page + ".1.gz").out,
              ReadFile(kSource + "/doc/" + src + ".1"))
        << page;
  }
  std::string changelog = run_shell("zcat " + root("/usr/share/doc/korvel/changelog.gz")).out;
  EXPECT_EQ(changelog.rfind("korvel (" + kVersion + ") unstable; urgency=medium\n", 0), 0u);
  EXPECT_EQ(ReadFile(root("/usr/bin/korvel-plot")), ReadFile(kSource + "/tools/korvel-plot"));
  for (const char *p : kDrivers)
    EXPECT_EQ(ReadFile(root("/usr/share/korvel/contrib/") + p), ReadFile(kSource + "/contrib/" + p))
        << p;
  EXPECT_EQ(ReadFile(root("/usr/share/doc/korvel/examples/sample-recording.txt")),
            ReadFile(kSource + "/examples/sample-recording.txt"));

  // The programs run, and the lab looks for its scenarios where they are.
  child_result v = RunProgram({root("/usr/bin/korvel"), "--version"});
  EXPECT_EQ(v.out, "korvel " + kVersion + "\n");
  for (const char *p : {"korvel-cet", "korvel-status"}) {
    v = RunProgram({root("/usr/bin/") + p, "--version"});
    EXPECT_EQ(v.out, p + (" " + kVersion) + "\n");
  }
  // It finds them beside itself, wherever the package is unpacked.
  v = RunProgram({root("/usr/bin/korvel-lab"), "scenario", "--short", "no-such"});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find("(looked in " + root("/usr/share/korvel/scenarios") + ";"),
            std::string::npos)
      << v.err;
  v = RunProgram({root("/usr/bin/korvel-lab"), "scenario", "--short", "phase-jump"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  // The shipped sample replays.
  v = RunProgram({root("/usr/bin/korvel"), "--sim-client", "-s",
                  root("/usr/share/doc/korvel/examples/sample-recording.txt"), "-t",
                  dir_->file("sample.trace")});
  EXPECT_EQ(v.status, 0) << v.err;
}

// BSD 2-Clause: LICENSE in the source, and the package's copyright file in
// Debian's machine-readable form, its licence text that of LICENSE.
TEST_F(Package, Licence) {
  auto licence = Lines(ReadFile(kSource + "/LICENSE"));
  ASSERT_GT(licence.size(), 4u);
  EXPECT_EQ(licence[0], "BSD 2-Clause License");
  EXPECT_EQ(licence[2], "Copyright (c) 2026 The korvel developers");
  auto copyright = Lines(ReadFile(root("/usr/share/doc/korvel/copyright")));
  std::vector<std::string> head(copyright.begin(),
                                copyright.begin() + std::min<size_t>(9, copyright.size()));
  EXPECT_EQ(head, (std::vector<std::string>{
                      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
                      "Upstream-Name: korvel",
                      "Upstream-Contact: Seed 4e944863 maintainers "
                      "<maintainers@users.noreply.c-seed-4e944863.example>",
                      "", "Files: *", "Copyright: 2026 The korvel developers",
                      "License: BSD-2-Clause", "", "License: BSD-2-Clause"}));
  // The rest is LICENSE from its first condition on, one space in, "." for
  // an empty line.
  std::vector<std::string> text;
  for (size_t i = 9; i < copyright.size(); i++) {
    const std::string &l = copyright[i];
    ASSERT_EQ(l.rfind(' ', 0), 0u) << l;
    text.push_back(l == " ." ? "" : l.substr(1));
  }
  EXPECT_EQ(text, std::vector<std::string>(licence.begin() + 4, licence.end()));
}

TEST_F(Package, LintianClean) {
  child_result r = RunProgram({"/usr/bin/lintian", "--display-info", deb_}, 300);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Lintian notes that it runs as root; it says nothing else.
  std::string err = r.err;
  if (geteuid() == 0) {
    const std::string note = "running with root privileges is not recommended!\n";
    if (err.rfind(note, 0) == 0) err.erase(0, note.size());
  }
  EXPECT_EQ(err, "");
}

TEST_F(Package, SystemdVerifiesTheUnit) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  // Over the machine's /usr, read-only, in a namespace that ends with the
  // shell: systemd-analyze finds the client, the manual and the machine's
  // own units.
  child_result r = RunProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                               "mount -t overlay overlay -o lowerdir=" + root("/usr") +
                                   ":/usr /usr && "
                                   "systemd-analyze verify /usr/lib/systemd/system/korvel.service"},
                              120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// The unit as unpacked, with no overlay: systemd-analyze looks for the
// programs, the manual and the units it names on the machine itself, where
// the package is not installed, so it can only say that korvel is missing
// (the manual's check off). That is all it says: every setting parses.
TEST_F(Package, SystemdVerifiesTheUnpackedUnit) {
  if (std::filesystem::exists("/usr/bin/korvel")) GTEST_SKIP() << "korvel is installed here";
  child_result r = RunProgram({"/usr/bin/systemd-analyze", "verify", "--man=no",
                               root("/usr/lib/systemd/system/korvel.service")},
                              120);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "korvel.service: Command /usr/bin/korvel is not executable: "
            "No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

// systemd-analyze's rating of the unit's exposure (0 best, 10 worst), from
// the file alone: at most 2.0 while the client can set the clock.
TEST_F(Package, SecurityExposure) {
  child_result r = RunProgram({"/usr/bin/systemd-analyze", "security", "--offline=yes",
                               root("/usr/lib/systemd/system/korvel.service")},
                              120);
  const std::string key = "Overall exposure level for korvel.service: ";
  auto at = r.out.find(key);
  if (at == std::string::npos)
    GTEST_SKIP() << "systemd-analyze cannot rate a unit file here: " << r.err;
  double level = std::strtod(r.out.c_str() + at + key.size(), nullptr);
  std::cout << "systemd-analyze security: korvel.service exposure " << level << "\n";
  RecordProperty("exposure", std::to_string(level));
  EXPECT_LE(level, 2.0) << r.out;
  // Each line names a check and, if the unit fails it, ends with what that
  // costs. The clock's price is paid, and nothing the client need not pay.
  std::map<std::string, bool> exposed;
  for (auto &l : Lines(r.out)) {
    std::vector<std::string> words = Words(l);
    if (words.size() < 3) continue;
    exposed[words[1]] = MatchesWhole(words.back(), "[0-9]+\\.[0-9]+");
  }
  EXPECT_TRUE(exposed["CapabilityBoundingSet=~CAP_SYS_TIME"]) << r.out;
  EXPECT_TRUE(exposed["SystemCallFilter=~@clock"]) << r.out;
  for (const char *item :
       {"ProtectKernelLogs=", "ProtectHostname=", "RestrictRealtime=", "ProtectProc=",
        "ProcSubset=", "PrivateMounts=", "SystemCallFilter=~@resources", "SystemCallFilter=~@mount",
        "RestrictAddressFamilies=~AF_NETLINK", "CapabilityBoundingSet=~CAP_SYS_ADMIN"}) {
    ASSERT_EQ(exposed.count(item), 1u) << item << "\n" << r.out;
    EXPECT_FALSE(exposed[item]) << item << "\n" << r.out;
  }
}

}  // namespace
