/*
 * Starts a chronyd daemon from a configuration written into a fresh temporary folder, and later
 * ends it and removes that folder. The constructor reports trouble through error_, and pid_ turns
 * positive only once the pid file has been read, which is what running() tests. Stop undoes the
 * start from pid_ and dir_, and the destructor calls it too.
 */
#include "tests/support/chronyd.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string find_chronyd() {
  for (const char *p : {"/usr/sbin/chronyd", "/sbin/chronyd", "/usr/bin/chronyd"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// Takes the state letter from /proc: in "42 (chronyd) S 1" the last ')' is at index 11 and the
// state at 13. Searching from the end copes with a ')' inside the name, and a zombie counts as
// gone.
bool alive(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// `text` with each "$DIR" replaced by `dir`.
std::string with_dir(std::string text, const std::string &dir) {
  // The search resumes after the inserted text, so the folder's own name is never expanded.
  for (auto at = text.find("$DIR"); at != std::string::npos;
       at = text.find("$DIR", at + dir.size()))
    text.replace(at, 4, dir);
  return text;
}

}  // namespace

Chronyd::Chronyd(const std::string &addr, int stratum, std::vector<std::string> wrapper,
                 const std::string &extra)
    : addr_(addr) {
  std::string chronyd = find_chronyd();
  if (chronyd.empty()) {
    error_ = "chronyd not installed (Debian package chrony)";
    return;
  }
  char tmpl[] = "/tmp/korvel-chronyd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // chronyd switches to _chrony through -u below and has to write its pid, drift and log files
  // here.
  if (const passwd *pw = getpwnam("_chrony")) {
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) error_ = "chown failed";
  }
  chmod(dir_.c_str(), 0750);
  std::ofstream conf(dir_ + "/chronyd.conf");
  conf << "bindaddress " << addr << "\nport 123\nallow 127.0.0.0/8\n";
  if (stratum >= 0) conf << "local stratum " << stratum << "\n";
  conf << "cmdport 0\nbindcmdaddress " << dir_ << "/chronyd.sock\npidfile " << dir_
       << "/chronyd.pid\ndriftfile " << dir_ << "/chronyd.drift\n"
       << with_dir(extra, dir_);
  if (!extra.empty() && extra.back() != '\n') conf << "\n";
  conf.close();

  std::vector<std::string> argv = {"/usr/bin/setpriv", "--bounding-set", "-sys_time", "--"};
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.push_back(chronyd);
  argv.insert(argv.end(),
              {"-x", "-u", "_chrony", "-f", dir_ + "/chronyd.conf", "-l", dir_ + "/chronyd.log"});
  pid_t child = fork();
  if (child == 0) {
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(child, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    error_ = "chronyd did not start";
    return;
  }
  // It forks and returns once it serves; its pid file names the server.
  for (int i = 0; i < 100 && pid_ <= 0; i++) {
    std::ifstream pf(dir_ + "/chronyd.pid");
    pid_t p = 0;
    // A missing or still empty file fails the read and is tried again, 100 times 20 ms apart, so
    // for about 2 seconds.
    if (pf >> p && p > 0) pid_ = p;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ <= 0) error_ = "no chronyd pid file";
}

bool WaitTcpListening(const std::string &addr, int port, double seconds) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Each try takes a new socket, and the deadline is checked after it, so even zero seconds
    // gives one attempt.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Chronyd::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // The daemon has forked away and is not this process's child, so waitpid cannot tell its end;
    // /proc is polled for about 2 seconds before SIGKILL.
    for (int i = 0; i < 100 && alive(pid_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (alive(pid_)) kill(pid_, SIGKILL);
    // Forgetting the pid lets the destructor follow an explicit Stop without signalling a number
    // that may since have been reused.
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

Chronyd::~Chronyd() { Stop(); }
