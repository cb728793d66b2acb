// Synthetic recordings in the poll-server format: servers with a known
// offset, delays with jitter and occasional spikes, so replays can be judged
// against the truth.
#pragma once

#include <cstdint>
#include <string>

struct recording_plan {
  int npeers = 3;
  double duration = 3600;   // seconds
  double interval = 64;     // seconds between two polls of one peer
  double offset = 0.0;      // local clock minus servers, seconds
  double delay = 0.001;     // one-way delay, seconds
  double jitter = 0.0001;   // uniform, seconds
  double spike_rate = 0.0;  // share of replies with a 20 ms outbound spike
  std::uint32_t seed = 1;
  double start = 1700000000.0;
};

// Writes the recording to `path`; returns the number of lines.
long WriteRecording(const std::string &path, const recording_plan &plan);
