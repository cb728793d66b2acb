/*
 * Checks the time zone table tza and the selection ArgTimezone makes from it. The table is
 * compared whole by offset, then at chosen indexes, and the last test reads back utcoffset, tzid
 * and amiga_local_offset(). Those depend on global state, so the selecting calls are made inside
 * RunChild and only their printed text is compared.
 */
#include "platform/alib_tz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "timebase/time_amiga_p.h"

namespace {

// Offsets can serve as map keys compared for equality because they are multiples of a quarter
// hour, which binary floating point holds exactly: 5.75 from a row lands on the same key as the
// literal.
TEST(TimeZones, OffsetsByValue) {
  // Every row's offset, grouped by value; a name standing twice is listed in
  // table order.
  const std::map<double, std::vector<std::string>> by_value = {
      {-12, {"BIT", "Z-12"}},
      {-11, {"NUT", "SST", "Z-11"}},
      {-10, {"CKT", "HAST", "HST", "TAHT", "Z-10"}},
      {-9, {"AKST", "GAMT", "GIT", "HADT", "Z-9"}},
      {-8.5, {"MART", "MIT"}},
      {-8, {"AKDT", "CIST", "PST", "Z-8"}},
      {-7, {"PDT", "Z-7"}},
      {-6, {"CST", "EAST", "GALT", "MDT", "Z-6"}},
      {-5, {"CDT", "COT", "EASST", "ECT", "EST", "PET", "Z-5"}},
      {-4, {"BOT", "CLT", "COST", "EDT", "FKT", "GYT", "PYT", "Z-4"}},
      {-3.5, {"VET"}},
      {-3,
       {"ADT", "ART", "BRT", "CLST", "FKST", "FKST", "GFT", "PMST", "PYST", "ROTT", "SRT", "UYT",
        "Z-3"}},
      {-2.5, {"NST", "NT"}},
      {-2, {"FNT", "GST", "PMDT", "UYST", "Z-2"}},
      {-1.5, {"NDT"}},
      {-1, {"AZOST", "CVT", "EGT", "Z-1"}},
      {0, {"Z", "EGST", "GMT", "UCT", "UTC", "WET"}},
      {1, {"CET", "MET", "WAT", "WEDT", "WEST", "Z+1"}},
      {2, {"CAT", "CEDT", "CEST", "EET", "HAEC", "MEST", "SAST", "USZ1", "WAST", "Z+2"}},
      {3, {"AST", "EAT", "EEDT", "EEST", "FET", "IDT", "IOT", "MSK", "SYOT", "Z+3"}},
      {3.5, {"IRST"}},
      {4, {"AMT", "AZT", "GET", "GST", "MUT", "RET", "SAMT", "SCT", "VOLT", "Z+4"}},
      {4.5, {"AFT", "IRDT"}},
      {5, {"AMST", "HMT", "MAWT", "MVT", "ORAT", "PKT", "TFT", "TJT", "TMT", "UZT", "YEKT", "Z+5"}},
      {5.5, {"IST", "SLST"}},
      {5.75, {"NPT"}},
      {6, {"BIOT", "BST", "BTT", "KGT", "OMST", "VOST", "Z+6"}},
      {6.5, {"CCT", "MMT", "MST"}},
      {7, {"CXT", "DAVT", "HOVT", "ICT", "KRAT", "THA", "WIT", "Z+7"}},
      {8,
       {"ACT", "AWST", "BDT", "CHOT", "CIT", "CT", "HKT", "IRKT", "MYT", "SGT", "ULAT", "WST",
        "Z+8"}},
      {9, {"AWDT", "EIT", "JST", "KST", "TLT", "YAKT", "Z+9"}},
      {9.5, {"ACST"}},
      {10, {"AEST", "ChST", "CHUT", "DDUT", "PGT", "VLAT", "Z+10"}},
      {10.5, {"ACDT", "LHST"}},
      {11, {"AEDT", "KOST", "MIST", "NCT", "PONT", "SAKT", "SBT", "SRET", "VUT", "Z+11"}},
      {11.5, {"NFT"}},
      {12, {"FJT", "GILT", "MAGT", "MHT", "NZST", "PETT", "TVT", "WAKT", "Z+12"}},
      {12.75, {"CHAST"}},
      {13, {"NZDT", "PHOT", "TKT", "TOT"}},
      {13.75, {"CHADT"}},
      {14, {"LINT"}},
  };
  std::map<double, std::vector<std::string>> got;
  // A row with an unexpected offset creates a new key here, so it fails the comparison just as a
  // missing row does. Lists rather than sets keep both FKST rows.
  for (const tz_row &r : tza) got[r.offset].push_back(r.abbr);
  // Within each value the table order differs from the list's alphabetical
  // order only where the table does; compare as sorted lists.
  for (auto &[v, names] : got) std::sort(names.begin(), names.end());
  auto want = by_value;
  for (auto &[v, names] : want) std::sort(names.begin(), names.end());
  EXPECT_EQ(got, want);
}

TEST(TimeZones, RowsWhereTheyBelong) {
  // Positions matter because tzid is an index into tza, and because the order of the two GST rows,
  // 74 and 75, decides which one a search finds first.
  const std::pair<int, const char *> rows[] = {
      {0, "Z"},      {1, "ACDT"},  {30, "CET"},   {34, "ChST"}, {63, "FKST"},
      {64, "FKST"},  {74, "GST"},  {75, "GST"},   {102, "MET"}, {103, "MEST"},
      {116, "NPT"},  {150, "THA"}, {151, "TFT"},  {161, "UTC"}, {165, "VET"},
      {179, "YEKT"}, {180, "Z+1"}, {191, "Z+12"}, {192, "Z-1"}, {203, "Z-12"}};
  for (auto &[i, abbr] : rows) EXPECT_STREQ(tza[i].abbr, abbr) << i;
  EXPECT_STREQ(tza[78].desc, "Heure Avancée d'Europe Centrale francised name for CEST");
  EXPECT_STREQ(tza[136].desc, "Réunion Time");
  EXPECT_STREQ(tza[64].desc, "Falkland Islands Summer Time");
  for (const tz_row &r : tza) {
    EXPECT_GT(std::strlen(r.desc), 0u) << r.abbr;
    // Four times the offset must be whole: 5.75 gives 23 and survives the cast, while 5.8 would
    // give about 23.2 and be cut to 23.
    EXPECT_EQ(r.offset * 4, static_cast<float>(static_cast<int>(r.offset * 4))) << r.abbr;
  }
}

// Matching is by exact case and the first row with the name wins, so GST gives -2 and not 4. An
// unknown name selects row 0, Z, even after a valid one, while a null argument leaves the default,
// CET. With several names the last decides.
TEST(TimeZones, Selection) {
  struct {
    std::vector<const char *> args;
    float offset;
    const char *row;
  } cases[] = {
      {{}, 1.0f, "CET"},
      {{"UTC"}, 0, "UTC"},
      {{"UCT"}, 0, "UCT"},
      {{"GMT"}, 0, "GMT"},
      {{"Z"}, 0, "Z"},
      {{"-"}, 0, "Z"},
      {{""}, 0, "Z"},
      {{"utc"}, 0, "Z"},
      {{"CHST"}, 0, "Z"},
      {{"ChST"}, 10, "ChST"},
      {{"GST"}, -2, "GST"},
      {{"FKST"}, -3, "FKST"},
      {{"NPT"}, 5.75f, "NPT"},
      {{"CHADT"}, 13.75f, "CHADT"},
      {{"CET", "nowhere"}, 0, "Z"},
      {{"NST", "CET"}, 1, "CET"},
      {{nullptr}, 1.0f, "CET"},
  };
  for (auto &c : cases) {
    child_result r = RunChild([&] {
      for (const char *a : c.args) ArgTimezone(a);
      std::printf("%g %s %d %ld", static_cast<double>(utcoffset), tza[tzid].abbr, tzid,
                  amiga_local_offset());
    });
    char want_row[16];
    std::snprintf(want_row, sizeof want_row, "%g %s ", static_cast<double>(c.offset), c.row);
    // Only the start of the output is compared; tzid and the local offset show up in the failure
    // message. The trailing space in want_row stops Z from matching Z+1.
    EXPECT_EQ(r.out.rfind(want_row, 0), 0u) << r.out;
  }
  child_result r = RunChild([] {
    ArgTimezone("GST");
    ArgTimezone("FKST");
    std::printf("%d ", tzid);
    ArgTimezone("GST");
    std::printf("%d %ld ", tzid, amiga_local_offset());
    ArgTimezone("CHADT");
    std::printf("%ld", amiga_local_offset());
  });
  // FKST at 63 lies before GST at 74, so each call has to search from the top again. The offsets
  // are in seconds: -2 * 3600 is -7200 and 13.75 * 3600 is 49500.
  EXPECT_EQ(r.out, "63 74 -7200 49500");
}

}  // namespace
