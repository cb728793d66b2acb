#include "tests/nts/nts_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

int run(std::vector<std::string> argv) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool alive(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether something accepts TCP connections at addr:4460.
bool ke_listening(const std::string &addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4460);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string MakeCertificate(const std::string &dir, const std::vector<std::string> &ips) {
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < ips.size(); i++) san += (i ? ",IP:" : "IP:") + ips[i];
  int r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem", "-out",
               dir + "/cert.pem", "-days", "2", "-subj", "/CN=" + ips.at(0), "-addext", san});
  if (r != 0) return "openssl req failed (" + std::to_string(r) + ")";
  chmod(dir.c_str(), 0755);
  chmod((dir + "/key.pem").c_str(), 0644);
  return "";
}

NtsChronyd::NtsChronyd(const std::string &addr, int stratum, const std::string &cert,
                       const std::string &key, const std::string &extra) {
  char tmpl[] = "/tmp/korvel-nts-chronyd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (const passwd *pw = getpwnam("_chrony")) {
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) error_ = "chown failed";
  }
  chmod(dir_.c_str(), 0750);
  std::ofstream conf(dir_ + "/chronyd.conf");
  conf << "bindaddress " << addr << "\nport 123\nallow 127.0.0.0/8\nlocal stratum " << stratum
       << "\ncmdport 0\nbindcmdaddress " << dir_ << "/chronyd.sock\npidfile " << dir_
       << "/chronyd.pid\ndriftfile " << dir_ << "/chronyd.drift\nntsserverkey " << key
       << "\nntsservercert " << cert << "\nntsport 4460\nntsdumpdir " << dir_ << "\n"
       << extra;
  conf.close();
  if (run({"/usr/bin/setpriv", "--bounding-set", "-sys_time", "--", "/usr/sbin/chronyd", "-x",
           "-u", "_chrony", "-f", dir_ + "/chronyd.conf", "-l", dir_ + "/chronyd.log"}) != 0) {
    error_ = "chronyd did not start";
    return;
  }
  for (int i = 0; i < 100 && pid_ <= 0; i++) {
    std::ifstream pf(dir_ + "/chronyd.pid");
    pid_t p = 0;
    if (pf >> p && p > 0) pid_ = p;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ <= 0) {
    error_ = "no chronyd pid file";
    return;
  }
  // Its key-exchange helper listens a moment after the pid file appears.
  for (int i = 0; i < 100 && !ke_listening(addr); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

NtsChronyd::~NtsChronyd() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && alive(pid_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (alive(pid_)) kill(pid_, SIGKILL);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}
