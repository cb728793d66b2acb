// The poll-server mode: polls servers for a duration on the passive system
// clock and writes every exchange to the trace channel as a recording that
// the simulation client replays.
#pragma once

struct ocx;
struct ntp_peer;
struct todolist;

// argv[0] is the mode word.
int main_poll_server(int argc, char **argv);
void mps_filter(ocx *o, ntp_peer *np);
int mps_mon(ocx *o, todolist *tdl, void *priv);
int mps_end(ocx *o, todolist *tdl, void *priv);
