// The NTS key exchange, client side: one TLS 1.3 connection (ALPN
// "ntske/1") to a server's key-exchange port, its certificate checked
// against the system's store or a CA file and against the server's name or
// address; the request records out, the answer's records in, and the two
// NTPv4 keys taken from the TLS exporter. Called by nts.cc only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "nts/nts_aead.h"
#include "nts/nts_wire.h"

// One exchange with `host` at `sa` (the key-exchange port), all of it within
// `ms` milliseconds. True with the answer and both keys; false with a
// one-line reason in `why` (the keys are then zero).
[[nodiscard]] bool NTS_KE_Exchange(const std::string &host, const sockaddr_in &sa,
                                   const std::string &ca_file, int ms, nts_ke_answer *a,
                                   std::uint8_t *c2s, std::uint8_t *s2c, std::string *why);
