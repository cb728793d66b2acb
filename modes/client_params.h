// The client parameters poll_rate and foo, shared by the client and the
// simulation client: listed, described, set with -p and reported, and read by
// nothing else.
#pragma once

#include "core/param.h"

extern double param_poll_rate;
extern double param_foo;
extern param_entry client_param_table[];
