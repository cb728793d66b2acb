// Opening and closing the socket library for the whole run. On Linux the
// native BSD socket interface needs neither; korvel-cet still ends every
// normal run by resetting the terminal's attributes.
#pragma once

// 0 when the socket library is ready, -1 otherwise.
[[nodiscard]] int OpenLibraries();
void CloseLibraries();
