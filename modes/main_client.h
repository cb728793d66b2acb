// The client: disciplines the system clock from the NTP servers named on the
// command line through the filter, the combiner and the PLL, and restarts its
// measurements at once on a hang-up.
#pragma once

int main_client(int argc, char **argv);
