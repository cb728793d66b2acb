#include "modes/main_poll_server.h"

#include "core/ocx_stdio.h"

int main_poll_server(int, char **) { Fail(nullptr, 0, "main_poll_server: not available yet"); }
