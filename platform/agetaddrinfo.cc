// Address and service resolution on the native host and service look-ups.

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The C library's h_errno and its codes, read before our own names are in
// scope (netdb.h defines the AI_, NI_ and EAI_ names as macros).
int lib_h_errno() { return h_errno; }
void set_lib_h_errno(int v) { h_errno = v; }
constexpr int H_HOST_NOT_FOUND = HOST_NOT_FOUND;
constexpr int H_TRY_AGAIN = TRY_AGAIN;
constexpr int H_NO_DATA = NO_DATA;

}  // namespace

#undef AI_CANONNAME
#undef AI_NUMERICHOST
#undef AI_NUMERICSERV
#undef AI_PASSIVE
#undef NI_DGRAM
#undef NI_NAMEREQD
#undef NI_NUMERICHOST
#undef NI_NUMERICSERV
#undef EAI_ADDRFAMILY
#undef EAI_AGAIN
#undef EAI_BADFLAGS
#undef EAI_FAIL
#undef EAI_FAMILY
#undef EAI_MEMORY
#undef EAI_NONAME
#undef EAI_OVERFLOW
#undef EAI_SERVICE
#undef EAI_SOCKTYPE
#undef EAI_SYSTEM

#include "platform/agetaddrinfo.h"

namespace korvel {

namespace {

// Stands in when the caller passes no hints, so later code can read the hints without a null
// check: family 0, no flags, and socket type 0, which looks services up as tcp.
const addrinfo default_hints{};

// Indexed directly by the EAI_ codes, with 0 for success, so the order must follow the header's
// numbering: EAI_NONAME is 7 and picks the eighth text.
const char *const eai_errlist[] = {
    "Success",
    "Address family for hostname not supported",
    "Temporary failure in name resolution",
    "Invalid value for ai_flags",
    "Non-recoverable failure in name resolution",
    "ai_family not supported",
    "Memory allocation failure",
    "hostname nor servname provided, or not known",
    "An argument buffer overflowed",
    "servname not supported for ai_socktype",
    "ai_socktype not supported",
    "System error returned in errno",
};

// h_errno is the same after a look-up as before it.
struct h_errno_keeper {
  int saved = lib_h_errno();
  // Runs on each return path once the keeper is declared, early error returns included.
  ~h_errno_keeper() { set_lib_h_errno(saved); }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more decimal digits, nothing else.
bool numeric_service(const char *s) {
  if (*s == '+' || *s == '-') s++;
  // Refuses an empty string and a lone sign, which would otherwise pass as a number with no
  // digits.
  if (!is_digit(*s)) return false;
  while (is_digit(*s)) s++;
  return *s == '\0';
}

// Exactly four parts of "0" or 1-3 digits without a leading zero, each <= 255.
bool strict_dotted_quad(const char *s) {
  for (int part = 0; part < 4; part++) {
    if (part > 0 && *s++ != '.') return false;
    if (!is_digit(*s)) return false;
    // Refuses "010", which inet_addr would read as octal 8; a single "0" passes.
    if (*s == '0' && is_digit(s[1])) return false;
    int v = 0, n = 0;
    while (is_digit(*s) && n < 4) v = v * 10 + (*s++ - '0'), n++;
    // The loop above stops at four digits, so "1234" ends with n at 4 and is refused here, and v
    // cannot overflow.
    if (n > 3 || v > 255) return false;
  }
  return *s == '\0';
}

const char *proto_for(int socktype) { return socktype == 2 ? "udp" : "tcp"; }

// Port of `service` in network order, or an error code.
int service_port(const char *service, const addrinfo *hints, in_port_t *port) {
  if (service == nullptr) {
    *port = 0;
    return 0;
  }
  if (numeric_service(service)) {
    *port = htons(static_cast<std::uint16_t>(std::atoi(service)));
    return 0;
  }
  if (hints->ai_flags & AI_NUMERICSERV) return EAI_NONAME;
  // The entry's s_port is already in network order, so it is stored without htons, unlike the
  // numeric case.
  const servent *se = getservbyname(service, proto_for(hints->ai_socktype));
  if (se == nullptr) return EAI_SERVICE;
  *port = static_cast<in_port_t>(se->s_port);
  return 0;
}

char *copy_text(const char *s) {
  std::size_t n = std::strlen(s) + 1;
  auto *c = static_cast<char *>(std::malloc(n));
  if (c) std::memcpy(c, s, n);
  return c;
}

// Appends one record; false when an allocation failed.
bool add_record(addrinfo **tail, const addrinfo *hints, in_addr_t addr, in_port_t port) {
  auto *ai = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo)));
  auto *sin = static_cast<sockaddr_in *>(std::calloc(1, sizeof(sockaddr_in)));
  // Both allocations are tried before this test; free accepts null, so whichever one succeeded is
  // released.
  if (ai == nullptr || sin == nullptr) {
    std::free(ai);
    std::free(sin);
    return false;
  }
  sin->sin_family = AF_INET;
  sin->sin_port = port;
  sin->sin_addr.s_addr = addr;
  // calloc left ai_next and ai_canonname null, which ends the list here and lets freeaddrinfo free
  // a record that has no name.
  ai->ai_family = AF_INET;
  ai->ai_socktype = hints->ai_socktype;
  ai->ai_protocol = hints->ai_protocol;
  ai->ai_addrlen = sizeof(sockaddr_in);
  ai->ai_addr = reinterpret_cast<sockaddr *>(sin);
  *tail = ai;
  return true;
}

// Copies `text` into `buf` when it is shorter than `len`, else EAI_OVERFLOW.
int copy_out(char *buf, unsigned int len, const char *text) {
  // Equal length is refused too, because the terminator needs a byte: "udp" needs len 4.
  if (std::strlen(text) >= len) return EAI_OVERFLOW;
  std::strcpy(buf, text);
  return 0;
}

}  // namespace

// Settles the port first, then gathers addresses from a literal, a default or a host look-up, and
// builds one record per address. *result is written only on success.
int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result) {
  h_errno_keeper keep;
  if (node == nullptr && service == nullptr) return EAI_NONAME;
  if (hints != nullptr) {
    if (hints->ai_family != 0 && hints->ai_family != AF_INET) return EAI_FAMILY;
    if (hints->ai_socktype > 2) return EAI_SOCKTYPE;
  } else {
    hints = &default_hints;
  }
  in_port_t port = 0;
  if (int e = service_port(service, hints, &port)) return e;

  in_addr_t one = 0;
  // A null-terminated list of one, shaped like h_addr_list, so the loop below serves literals and
  // looked-up hosts alike. It points at `one`, so the value set later is seen.
  const in_addr_t *addrs[2] = {&one, nullptr};
  const in_addr_t *const *list = addrs;
  const char *canon = nullptr;
  if (node == nullptr) {
    one = htonl((hints->ai_flags & AI_PASSIVE) ? INADDR_ANY : INADDR_LOOPBACK);
  } else if (strict_dotted_quad(node)) {
    one = inet_addr(node);
    if ((hints->ai_flags & AI_CANONNAME) && !(hints->ai_flags & AI_NUMERICHOST)) {
      const hostent *he = gethostbyaddr(&one, 4, AF_INET);
      canon = he ? he->h_name : node;
    }
  } else if (hints->ai_flags & AI_NUMERICHOST) {
    return EAI_NONAME;
  } else {
    const hostent *he = gethostbyname(node);
    if (he == nullptr) {
      // Read while `keep` is still alive; its destructor puts the caller's old value back on
      // return.
      int h = lib_h_errno();
      if (h == H_TRY_AGAIN) return EAI_AGAIN;
      if (h == H_HOST_NOT_FOUND || h == H_NO_DATA) return EAI_NONAME;
      return EAI_FAIL;
    }
    // These pointers lead into the C library's own storage, which a later look-up may overwrite;
    // the addresses and the name are copied before this function returns.
    list = reinterpret_cast<const in_addr_t *const *>(he->h_addr_list);
    if (hints->ai_flags & AI_CANONNAME) canon = he->h_name;
  }

  addrinfo *first = nullptr;
  addrinfo **tail = &first;
  for (; *list != nullptr; list++) {
    in_addr_t a;
    std::memcpy(&a, *list, 4);
    if (!add_record(tail, hints, a, port)) {
      freeaddrinfo(first);
      return EAI_MEMORY;
    }
    // Moving to the new record's link keeps the records in the order the look-up gave them.
    tail = &(*tail)->ai_next;
  }
  // A host entry without addresses is reported, not returned as an empty list.
  if (first == nullptr) return EAI_NONAME;
  if (canon != nullptr) first->ai_canonname = copy_text(canon);
  *result = first;
  return 0;
}

void freeaddrinfo(addrinfo *list) {
  while (list != nullptr) {
    // The link is read before its record is freed.
    addrinfo *next = list->ai_next;
    std::free(list->ai_canonname);
    std::free(list->ai_addr);
    std::free(list);
    list = next;
  }
}

const char *gai_strerror(int code) {
  // The cast turns a negative code into a large number, so -1 fails this one test as well.
  if (static_cast<unsigned>(code) > 11) return "Unknown error";
  return eai_errlist[code];
}

// Writes the service first, then the host, and stops at the first failure, so `serv` may already
// be filled when the host part returns an error.
int getnameinfo(const sockaddr *sa, unsigned int, char *host, unsigned int hostlen, char *serv,
                unsigned int servlen, int flags) {
  h_errno_keeper keep;
  if (sa->sa_family != AF_INET) return EAI_FAMILY;
  if (host == nullptr && serv == nullptr) return EAI_NONAME;
  const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
  if (serv != nullptr && servlen != 0) {
    const servent *se = nullptr;
    if (!(flags & NI_NUMERICSERV))
      se = getservbyport(sin->sin_port, (flags & NI_DGRAM) ? "udp" : "tcp");
    if (se != nullptr) {
      if (int e = copy_out(serv, servlen, se->s_name)) return e;
    } else {
      char num[16];
      std::snprintf(num, sizeof num, "%d", ntohs(sin->sin_port));
      if (int e = copy_out(serv, servlen, num)) return e;
    }
  }
  if (host != nullptr && hostlen != 0) {
    const hostent *he = nullptr;
    if (!(flags & NI_NUMERICHOST)) he = gethostbyaddr(&sin->sin_addr, 4, AF_INET);
    if (he != nullptr) return copy_out(host, hostlen, he->h_name);
    // Reached when the look-up found no name or NI_NUMERICHOST skipped it; either way a required
    // name is missing.
    if (flags & NI_NAMEREQD) return EAI_NONAME;
    // inet_ntoa returns a static buffer, so its text is copied out at once.
    return copy_out(host, hostlen, inet_ntoa(sin->sin_addr));
  }
  return 0;
}

}  // namespace korvel
