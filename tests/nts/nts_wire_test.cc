// The NTS wire codecs: key-exchange answers as a table of record sequences,
// the extension-field walk and the authenticator's lengths at their edges;
// and the --nts-ca option taken out of the command line.
#include "nts/nts_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nts/nts.h"

namespace {

// A record: type (with the critical bit as given) and body.
nts_bytes rec(unsigned type, const nts_bytes &body) {
  // Four header bytes, then the body: rec(4, {0, 15}) is 00 04 00 02 00 0f. The type and the
  // length are written high byte first.
  nts_bytes b(4 + body.size());
  b[0] = static_cast<std::uint8_t>(type >> 8);
  b[1] = static_cast<std::uint8_t>(type);
  b[2] = static_cast<std::uint8_t>(body.size() >> 8);
  b[3] = static_cast<std::uint8_t>(body.size());
  for (std::size_t i = 0; i < body.size(); i++) b[4 + i] = body[i];
  return b;
}

// Joins records into one answer, and also raw bytes, so that a row can hold a cut record or a
// stray byte.
nts_bytes cat(std::initializer_list<nts_bytes> parts) {
  nts_bytes all;
  for (const nts_bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The records of a good answer. The algorithm record comes without the critical bit here, while
// the request below sends it with the bit set (0x8004).
const nts_bytes kProto = rec(0x8001, {0, 0}), kAead = rec(0x0004, {0, 15}),
                kCookie = rec(5, {1, 2, 3, 4}), kEnd = rec(0x8000, {});

// An answer is done only at its end record: without one, even a full set of records asks for more
// bytes. In "half a record" the header promises two body bytes and one is there, which is also
// unfinished, not wrong. Codes with a known meaning get it in brackets, others just the number;
// 0x8123 without its critical bit is 0x123, or 291.
TEST(NtsKeParse, Answers) {
  struct row {
    const char *what;
    nts_bytes bytes;
    int want;
    std::string error;
  } rows[] = {
      {"good", cat({kProto, kAead, kCookie, kCookie, kEnd}), NTS_KE_DONE, ""},
      {"unknown plain record ignored", cat({kProto, rec(0x4321, {9}), kAead, kCookie, kEnd}),
       NTS_KE_DONE, ""},
      {"no end yet", cat({kProto, kAead, kCookie}), NTS_KE_MORE, ""},
      {"half a record", cat({kProto, nts_bytes{0x80, 0x04, 0, 2, 0}}), NTS_KE_MORE, ""},
      {"error record", cat({rec(0x8002, {0, 1}), kEnd}), NTS_KE_REFUSED,
       "server sent error 1 (bad request)"},
      {"unknown error code", cat({rec(0x8002, {0, 9}), kEnd}), NTS_KE_REFUSED,
       "server sent error 9"},
      {"warning record", cat({kProto, rec(0x8003, {0, 7}), kEnd}), NTS_KE_REFUSED,
       "server sent warning 7"},
      {"unknown critical", cat({kProto, rec(0x8123, {}), kEnd}), NTS_KE_REFUSED,
       "unknown critical record 291"},
      {"no cookies", cat({kProto, kAead, kEnd}), NTS_KE_REFUSED, "no cookies"},
      {"other protocol", cat({rec(0x8001, {0, 1}), kAead, kCookie, kEnd}), NTS_KE_REFUSED,
       "no NTPv4 as the next protocol"},
      {"two protocols", cat({rec(0x8001, {0, 0, 0, 1}), kAead, kCookie, kEnd}), NTS_KE_REFUSED,
       "bad next-protocol record"},
      {"other AEAD", cat({kProto, rec(4, {0, 17}), kCookie, kEnd}), NTS_KE_REFUSED,
       "no AEAD_AES_SIV_CMAC_256"},
      {"bytes after the end", cat({kProto, kAead, kCookie, kEnd, nts_bytes{0}}), NTS_KE_REFUSED,
       "bytes after the end of the answer"},
      {"empty cookie", cat({kProto, kAead, rec(5, {}), kEnd}), NTS_KE_REFUSED,
       "cookie of bad length"},
      {"bad port", cat({kProto, kAead, kCookie, rec(0x8007, {1}), kEnd}), NTS_KE_REFUSED,
       "bad port record"},
      {"server with a blank", cat({kProto, kAead, kCookie, rec(0x8006, {'a', ' '}), kEnd}),
       NTS_KE_REFUSED, "bad server record"},
  };
  for (const row &r : rows) {
    // A fresh answer for each row, so that no cookie or error text carries over from the one
    // before. The error must be empty for unfinished answers as well as for good ones.
    nts_ke_answer a;
    EXPECT_EQ(NTS_KE_Parse(r.bytes.data(), r.bytes.size(), &a), r.want) << r.what;
    EXPECT_EQ(a.error, r.error) << r.what;
  }
}

TEST(NtsKeParse, ServerPortAndCookiesKept) {
  nts_bytes b = cat({kProto, kAead, rec(0x8006, {'1', '.', '2'}), rec(0x8007, {0x12, 0x34})});
  // Each cookie starts with its own index, so that the checks below can tell which of the ten were
  // kept.
  for (int i = 0; i < 10; i++) b = cat({b, rec(5, {static_cast<std::uint8_t>(i), 0, 0, 0})});
  b = cat({b, kEnd});
  nts_ke_answer a;
  ASSERT_EQ(NTS_KE_Parse(b.data(), b.size(), &a), NTS_KE_DONE) << a.error;
  EXPECT_EQ(a.server, "1.2");
  // The port's bytes 0x12, 0x34 are read high byte first.
  EXPECT_EQ(a.port, 0x1234);
  ASSERT_EQ(a.cookies.size(), 8u);  // a jar of eight: the rest dropped
  // A 7 in the last place shows that the first eight were kept in order; had the last eight been
  // kept, it would be a 9.
  EXPECT_EQ(a.cookies[7][0], 7);
}

TEST(NtsKeRequest, Records) {
  EXPECT_EQ(NTS_KE_Request(), cat({kProto, rec(0x8004, {0, 15}), kEnd}));
}

// Builds a packet of three fields behind a 48-byte header and walks it back. A field is a
// four-byte header and a body padded with zeros to a multiple of four, and the fields must fill
// the rest of the packet exactly.
TEST(NtsExtensionFields, WalkTilesExactly) {
  nts_bytes pkt(48, 0);
  NTS_EF_Append(&pkt, NTS_EF_UID, nts_bytes(32, 7).data(), 32);
  NTS_EF_Append(&pkt, NTS_EF_PLACEHOLDER, nullptr, 0, 5);  // padded to 8
  NTS_EF_Append(&pkt, NTS_EF_COOKIE, nts_bytes{1, 2, 3}.data(), 3);
  // The bodies of 32, 5 and 3 bytes are padded to 32, 8 and 4; with four header bytes each that
  // makes 36, 12 and 8.
  ASSERT_EQ(pkt.size(), 48u + 36 + 12 + 8);
  std::vector<nts_ef> f;
  ASSERT_TRUE(NTS_EF_Walk(pkt.data(), pkt.size(), &f));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].type, NTS_EF_UID);
  // The second field starts after the packet header and the first field: 48 + 36 = 84. Its body
  // length counts the padding, so 8 and not 5.
  EXPECT_EQ(f[1].at, 84u);
  EXPECT_EQ(f[1].body_len, 8u);
  EXPECT_EQ(f[2].body[2], 3);
  EXPECT_EQ(f[2].body[3], 0);
  // A header only has no fields; a cut or a bad length tiles nothing.
  EXPECT_TRUE(NTS_EF_Walk(pkt.data(), 48, &f));
  // The vector still held three fields from the walk before, so this also shows that a walk clears
  // it.
  EXPECT_TRUE(f.empty());
  // One byte short of the packet header, two bytes into the first field's header, three into the
  // second's, and one byte short of the last field's end.
  for (std::size_t cut : {47ul, 50ul, 84ul + 3, pkt.size() - 1})
    EXPECT_FALSE(NTS_EF_Walk(pkt.data(), cut, &f)) << cut;
  // Lengths of 0 and 2 are less than the field's own header, 6 is no multiple of four, and 200
  // runs past the 56 bytes that follow the packet header.
  for (int len : {0, 2, 6, 200}) {
    nts_bytes bad = pkt;
    // The low byte of the first field's length; the high byte is already zero, as the true length
    // is 36.
    bad[48 + 3] = static_cast<std::uint8_t>(len);
    EXPECT_FALSE(NTS_EF_Walk(bad.data(), bad.size(), &f)) << len;
  }
}

// The body opens with two 16-bit lengths, and each of the two parts behind them is padded to four.
// Lengths 2 and 3 take 4 + 4 = 8 bytes, just what is there; 2 and 5 would take 4 + 8 = 12. Two
// empty parts are accepted. Padded to four, 0xffff becomes 65536, which no longer fits in 16 bits.
TEST(NtsExtensionFields, AuthenticatorLengths) {
  struct row {
    nts_bytes body;
    bool ok;
  } rows[] = {
      {{0, 16, 0, 16}, false},                       // nothing behind the lengths
      {cat({{0, 2, 0, 3}, nts_bytes(8, 1)}), true},  // both padded to 4
      {cat({{0, 2, 0, 5}, nts_bytes(8, 1)}), false},
      {cat({{0, 0, 0, 0}}), true},
      {cat({{0xff, 0xff, 0, 0}, nts_bytes(8, 1)}), false},
  };
  for (const row &r : rows) {
    // The field is put together by hand, its length being the body plus the four header bytes.
    // Just the verdict is checked, not the pointers and lengths handed back.
    nts_ef ef{NTS_EF_AUTH, 48, r.body.size() + 4, r.body.data(), r.body.size()};
    const std::uint8_t *n, *c;
    std::size_t nl, cl;
    EXPECT_EQ(NTS_EF_Auth(ef, &n, &nl, &c, &cl), r.ok) << r.body.size();
  }
}

}  // namespace

namespace {

// --nts-ca comes out of the options wherever it stands among them, never
// out of a short option's argument or the operands.
TEST(NtsOptions, CaFileTakenOutBeforeGetopt) {
  // With "+t:" the option -t takes an argument and the options end at the first operand. So
  // "--nts-ca" straight after "-t" is that option's argument and stays, while after "-tx", which
  // carries its own argument, it is an option and goes. After "s" or "--" it is an operand and
  // stays.
  struct row {
    std::vector<std::string> in, out;
  } rows[] = {
      {{"k", "--nts-ca", "ca.pem", "-t", "x", "s"}, {"k", "-t", "x", "s"}},
      {{"k", "--nts-ca=ca.pem", "s"}, {"k", "s"}},
      {{"k", "-t", "--nts-ca", "s"}, {"k", "-t", "--nts-ca", "s"}},
      {{"k", "-tx", "--nts-ca", "ca.pem", "s"}, {"k", "-tx", "s"}},
      {{"k", "s", "--nts-ca", "ca.pem"}, {"k", "s", "--nts-ca", "ca.pem"}},
      {{"k", "--", "--nts-ca", "ca.pem"}, {"k", "--", "--nts-ca", "ca.pem"}},
  };
  for (row &r : rows) {
    std::vector<char *> argv;
    for (std::string &a : r.in) argv.push_back(a.data());
    // Ended by a null pointer that argc does not count, as main receives it.
    argv.push_back(nullptr);
    int argc = static_cast<int>(r.in.size());
    NTS_TakeOptions(nullptr, &argc, argv.data(), "+t:");
    std::vector<std::string> got(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(got, r.out) << r.in.size();
    // The null must move up with the words: in the first row argc falls from 6 to 4, and argv[4]
    // has to be null.
    EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
  }
}

}  // namespace
