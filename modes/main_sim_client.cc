#include "modes/main_sim_client.h"

#include "core/ocx_stdio.h"

int main_sim_client(int, char **) { Fail(nullptr, 0, "main_sim_client: not available yet"); }
