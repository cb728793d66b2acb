// The simulation client: replays a poll-server recording through the packet
// filter, the combiner and the PLL on the simulated clock, with -B
// disturbances, as fast as the recording reader can read its lines.
#pragma once

// argv[0] is the mode word.
int main_sim_client(int argc, char **argv);
