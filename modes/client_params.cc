// The client parameter table.

#include "modes/client_params.h"

double param_poll_rate = 64;
double param_foo = 64;

param_entry client_param_table[] = {
    {"poll_rate", &param_poll_rate, 16, 4096, 64, "", nullptr},
    {"foo", &param_foo, 16, 4096, 64, "", nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};
