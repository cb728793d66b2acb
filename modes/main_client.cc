#include "modes/main_client.h"

#include "core/ocx_stdio.h"

int main_client(int, char **) { Fail(nullptr, 0, "main_client: not available yet"); }
