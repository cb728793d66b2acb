// Sends the trace channel to a temporary file for the life of the object.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/ocx_stdio.h"

class TraceCapture {
 public:
  TraceCapture() {
    char p[] = "/tmp/korvel-trace-XXXXXX";
    int fd = mkstemp(p);
    if (fd >= 0) close(fd);
    path_ = p;
    ArgTracefile(path_.c_str());
  }
  ~TraceCapture() {
    ArgTracefile(nullptr);
    unlink(path_.c_str());
  }
  std::string str() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Everything written since the last call.
  std::string take() {
    std::ifstream in(path_);
    in.seekg(static_cast<std::streamoff>(seen_));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string fresh = ss.str();
    seen_ += fresh.size();
    return fresh;
  }

 private:
  std::string path_;
  std::size_t seen_ = 0;
};
