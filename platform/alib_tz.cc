// The time-zone table and its selection.

#include "platform/alib_tz.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>


// Holds the table of zone names and offsets, and the pair of globals that says which offset is in
// force and which row names it. The table is searched from the top in two ways, by abbreviation
// for an argument and by offset for the defaults, and the first match wins, so row order is part
// of the behaviour. GST, for example, appears twice, and the earlier row gives -2 hours. The
// globals start at one hour and the CET row, and a selection changes both together so that they
// agree. Listing the table ends the process instead of selecting anything.
extern constexpr tz_row tza[204] = {
    {"Z", "Zulu Time (Coordinated Universal Time)", 0.0f},
    {"ACDT", "Australian Central Daylight Savings Time", 10.5f},
    {"ACST", "Australian Central Standard Time", 9.5f},
    {"ACT", "ASEAN Common Time", 8.0f},
    {"ADT", "Atlantic Daylight Time", -3.0f},
    {"AEDT", "Australian Eastern Daylight Savings Time", 11.0f},
    {"AEST", "Australian Eastern Standard Time", 10.0f},
    {"AFT", "Afghanistan Time", 4.5f},
    {"AKDT", "Alaska Daylight Time", -8.0f},
    {"AKST", "Alaska Standard Time", -9.0f},
    {"AMST", "Armenia Summer Time", 5.0f},
    {"AMT", "Armenia Time", 4.0f},
    {"ART", "Argentina Time", -3.0f},
    {"AST", "Arabia Standard Time", 3.0f},
    {"AWDT", "Australian Western Daylight Time", 9.0f},
    {"AWST", "Australian Western Standard Time", 8.0f},
    {"AZOST", "Azores Standard Time", -1.0f},
    {"AZT", "Azerbaijan Time", 4.0f},
    {"BDT", "Brunei Time", 8.0f},
    {"BIOT", "British Indian Ocean Time", 6.0f},
    {"BIT", "Baker Island Time", -12.0f},
    {"BOT", "Bolivia Time", -4.0f},
    {"BRT", "Brasilia Time", -3.0f},
    {"BST", "Bangladesh Standard Time", 6.0f},
    {"BTT", "Bhutan Time", 6.0f},
    {"CAT", "Central Africa Time", 2.0f},
    {"CCT", "Cocos Islands Time", 6.5f},
    {"CDT", "Central Daylight Time (North America)", -5.0f},
    {"CEDT", "Central European Daylight Time", 2.0f},
    {"CEST", "Central European Summer Time (Cf. HAEC)", 2.0f},
    {"CET", "Central European Time", 1.0f},
    {"CHADT", "Chatham Daylight Time", 13.75f},
    {"CHAST", "Chatham Standard Time", 12.75f},
    {"CHOT", "Choibalsan", 8.0f},
    {"ChST", "Chamorro Standard Time", 10.0f},
    {"CHUT", "Chuuk Time", 10.0f},
    {"CIST", "Clipperton Island Standard Time", -8.0f},
    {"CIT", "Central Indonesia Time", 8.0f},
    {"CKT", "Cook Island Time", -10.0f},
    {"CLST", "Chile Summer Time", -3.0f},
    {"CLT", "Chile Standard Time", -4.0f},
    {"COST", "Colombia Summer Time", -4.0f},
    {"COT", "Colombia Time", -5.0f},
    {"CST", "Central Standard Time (North America)", -6.0f},
    {"CT", "China time", 8.0f},
    {"CVT", "Cape Verde Time", -1.0f},
    {"CXT", "Christmas Island Time", 7.0f},
    {"DAVT", "Davis Time", 7.0f},
    {"DDUT", "Dumont d'Urville Time", 10.0f},
    {"EASST", "Easter Island Standard Summer Time", -5.0f},
    {"EAST", "Easter Island Standard Time", -6.0f},
    {"EAT", "East Africa Time", 3.0f},
    {"ECT", "Ecuador Time", -5.0f},
    {"EDT", "Eastern Daylight Time (North America)", -4.0f},
    {"EEDT", "Eastern European Daylight Time", 3.0f},
    {"EEST", "Eastern European Summer Time", 3.0f},
    {"EET", "Eastern European Time", 2.0f},
    {"EGST", "Eastern Greenland Summer Time", 0.0f},
    {"EGT", "Eastern Greenland Time", -1.0f},
    {"EIT", "Eastern Indonesian Time", 9.0f},
    {"EST", "Eastern Standard Time (North America)", -5.0f},
    {"FET", "Further-eastern European Time", 3.0f},
    {"FJT", "Fiji Time", 12.0f},
    {"FKST", "Falkland Islands Standard Time", -3.0f},
    {"FKST", "Falkland Islands Summer Time", -3.0f},
    {"FKT", "Falkland Islands Time", -4.0f},
    {"FNT", "Fernando de Noronha Time", -2.0f},
    {"GALT", "Galapagos Time", -6.0f},
    {"GAMT", "Gambier Islands Time", -9.0f},
    {"GET", "Georgia Standard Time", 4.0f},
    {"GFT", "French Guiana Time", -3.0f},
    {"GILT", "Gilbert Island Time", 12.0f},
    {"GIT", "Gambier Island Time", -9.0f},
    {"GMT", "Greenwich Mean Time", 0.0f},
    {"GST", "South Georgia and the South Sandwich Islands", -2.0f},
    {"GST", "Gulf Standard Time", 4.0f},
    {"GYT", "Guyana Time", -4.0f},
    {"HADT", "Hawaii-Aleutian Daylight Time", -9.0f},
    {"HAEC", "Heure Avancée d'Europe Centrale francised name for CEST", 2.0f},
    {"HAST", "Hawaii-Aleutian Standard Time", -10.0f},
    {"HKT", "Hong Kong Time", 8.0f},
    {"HMT", "Heard and McDonald Islands Time", 5.0f},
    {"HOVT", "Khovd Time", 7.0f},
    {"HST", "Hawaii Standard Time", -10.0f},
    {"ICT", "Indochina Time", 7.0f},
    {"IDT", "Israel Daylight Time", 3.0f},
    {"IOT", "Indian Ocean Time", 3.0f},
    {"IRDT", "Iran Daylight Time", 4.5f},
    {"IRKT", "Irkutsk Time", 8.0f},
    {"IRST", "Iran Standard Time", 3.5f},
    {"IST", "Indian Standard Time", 5.5f},
    {"JST", "Japan Standard Time", 9.0f},
    {"KGT", "Kyrgyzstan Time", 6.0f},
    {"KOST", "Kosrae Time", 11.0f},
    {"KRAT", "Krasnoyarsk Time", 7.0f},
    {"KST", "Korea Standard Time", 9.0f},
    {"LHST", "Lord Howe Standard Time", 10.5f},
    {"LINT", "Line Islands Time", 14.0f},
    {"MAGT", "Magadan Time", 12.0f},
    {"MART", "Marquesas Islands Time", -8.5f},
    {"MAWT", "Mawson Station Time", 5.0f},
    {"MDT", "Mountain Daylight Time (North America)", -6.0f},
    {"MET", "Middle European Time Same zone as CET", 1.0f},
    {"MEST", "Middle European Saving Time Same zone as CEST", 2.0f},
    {"MHT", "Marshall Islands Time", 12.0f},
    {"MIST", "Macquarie Island Station Time", 11.0f},
    {"MIT", "Marquesas Islands Time", -8.5f},
    {"MMT", "Myanmar Time", 6.5f},
    {"MSK", "Moscow Time", 3.0f},
    {"MST", "Myanmar Standard Time", 6.5f},
    {"MUT", "Mauritius Time", 4.0f},
    {"MVT", "Maldives Time", 5.0f},
    {"MYT", "Malaysia Time", 8.0f},
    {"NCT", "New Caledonia Time", 11.0f},
    {"NDT", "Newfoundland Daylight Time", -1.5f},
    {"NFT", "Norfolk Time", 11.5f},
    {"NPT", "Nepal Time", 5.75f},
    {"NST", "Newfoundland Standard Time", -2.5f},
    {"NT", "Newfoundland Time", -2.5f},
    {"NUT", "Niue Time", -11.0f},
    {"NZDT", "New Zealand Daylight Time", 13.0f},
    {"NZST", "New Zealand Standard Time", 12.0f},
    {"OMST", "Omsk Time", 6.0f},
    {"ORAT", "Oral Time", 5.0f},
    {"PDT", "Pacific Daylight Time (North America)", -7.0f},
    {"PET", "Peru Time", -5.0f},
    {"PETT", "Kamchatka Time", 12.0f},
    {"PGT", "Papua New Guinea Time", 10.0f},
    {"PHOT", "Phoenix Island Time", 13.0f},
    {"PKT", "Pakistan Standard Time", 5.0f},
    {"PMDT", "Saint Pierre and Miquelon Daylight Time", -2.0f},
    {"PMST", "Saint Pierre and Miquelon Standard Time", -3.0f},
    {"PONT", "Pohnpei Standard Time", 11.0f},
    {"PST", "Pacific Standard Time (North America)", -8.0f},
    {"PYST", "Paraguay Summer Time (South America)[6]", -3.0f},
    {"PYT", "Paraguay Time (South America)[7]", -4.0f},
    {"RET", "Réunion Time", 4.0f},
    {"ROTT", "Rothera Research Station Time", -3.0f},
    {"SAKT", "Sakhalin Island Time", 11.0f},
    {"SAMT", "Samara Time", 4.0f},
    {"SAST", "South African Standard Time", 2.0f},
    {"SBT", "Solomon Islands Time", 11.0f},
    {"SCT", "Seychelles Time", 4.0f},
    {"SGT", "Singapore Time", 8.0f},
    {"SLST", "Sri Lanka Time", 5.5f},
    {"SRET", "Srednekolymsk Time", 11.0f},
    {"SRT", "Suriname Time", -3.0f},
    {"SST", "Samoa Standard Time", -11.0f},
    {"SYOT", "Showa Station Time", 3.0f},
    {"TAHT", "Tahiti Time", -10.0f},
    {"THA", "Thailand Standard Time", 7.0f},
    {"TFT", "Indian/Kerguelen", 5.0f},
    {"TJT", "Tajikistan Time", 5.0f},
    {"TKT", "Tokelau Time", 13.0f},
    {"TLT", "Timor Leste Time", 9.0f},
    {"TMT", "Turkmenistan Time", 5.0f},
    {"TOT", "Tonga Time", 13.0f},
    {"TVT", "Tuvalu Time", 12.0f},
    {"UCT", "Coordinated Universal Time", 0.0f},
    {"ULAT", "Ulaanbaatar Time", 8.0f},
    {"USZ1", "Kaliningrad Time", 2.0f},
    {"UTC", "Coordinated Universal Time", 0.0f},
    {"UYST", "Uruguay Summer Time", -2.0f},
    {"UYT", "Uruguay Standard Time", -3.0f},
    {"UZT", "Uzbekistan Time", 5.0f},
    {"VET", "Venezuelan Standard Time", -3.5f},
    {"VLAT", "Vladivostok Time", 10.0f},
    {"VOLT", "Volgograd Time", 4.0f},
    {"VOST", "Vostok Station Time", 6.0f},
    {"VUT", "Vanuatu Time", 11.0f},
    {"WAKT", "Wake Island Time", 12.0f},
    {"WAST", "West Africa Summer Time", 2.0f},
    {"WAT", "West Africa Time", 1.0f},
    {"WEDT", "Western European Daylight Time", 1.0f},
    {"WEST", "Western European Summer Time", 1.0f},
    {"WET", "Western European Time", 0.0f},
    {"WIT", "Western Indonesian Time", 7.0f},
    {"WST", "Western Standard Time", 8.0f},
    {"YAKT", "Yakutsk Time", 9.0f},
    {"YEKT", "Yekaterinburg Time", 5.0f},
    {"Z+1", "Coordinated Universal Time + 1", 1.0f},
    {"Z+2", "Coordinated Universal Time + 2", 2.0f},
    {"Z+3", "Coordinated Universal Time + 3", 3.0f},
    {"Z+4", "Coordinated Universal Time + 4", 4.0f},
    {"Z+5", "Coordinated Universal Time + 5", 5.0f},
    {"Z+6", "Coordinated Universal Time + 6", 6.0f},
    {"Z+7", "Coordinated Universal Time + 7", 7.0f},
    {"Z+8", "Coordinated Universal Time + 8", 8.0f},
    {"Z+9", "Coordinated Universal Time + 9", 9.0f},
    {"Z+10", "Coordinated Universal Time + 10", 10.0f},
    {"Z+11", "Coordinated Universal Time + 11", 11.0f},
    {"Z+12", "Coordinated Universal Time + 12", 12.0f},
    {"Z-1", "Coordinated Universal Time - 1", -1.0f},
    {"Z-2", "Coordinated Universal Time - 2", -2.0f},
    {"Z-3", "Coordinated Universal Time - 3", -3.0f},
    {"Z-4", "Coordinated Universal Time - 4", -4.0f},
    {"Z-5", "Coordinated Universal Time - 5", -5.0f},
    {"Z-6", "Coordinated Universal Time - 6", -6.0f},
    {"Z-7", "Coordinated Universal Time - 7", -7.0f},
    {"Z-8", "Coordinated Universal Time - 8", -8.0f},
    {"Z-9", "Coordinated Universal Time - 9", -9.0f},
    {"Z-10", "Coordinated Universal Time - 10", -10.0f},
    {"Z-11", "Coordinated Universal Time - 11", -11.0f},
    {"Z-12", "Coordinated Universal Time - 12", -12.0f},
};

namespace {

// The first row whose offset is `offset`; the table holds every offset that
// can be in force (0 and the default +1 among them).
constexpr int tz_first_row(float offset) {
  // Comparing floats with == is exact here, because the table's offsets are whole hours or
  // quarters of an hour, which binary floating point holds without rounding. Several rows share an
  // offset, so the result is the topmost of them: -5 gives CDT, although EST, COT and others have
  // it too.
  for (int i = 0; i < static_cast<int>(std::size(tza)); i++)
    if (tza[i].offset == offset) return i;
  // An offset that no row has, such as 1.25, falls back to row 0, so the result is always a valid
  // index into the table.
  return 0;
}

}  // namespace

// Ties the default to a row number at compile time. A row added or removed above CET moves it away
// from index 30, and a +1 row placed above it would be found first; either stops the build here
// until the number or the order is put right. Only the offset is compared, not the abbreviation.
static_assert(tza[30].offset == 1.0f && tz_first_row(1.0f) == 30, "CET names the default");

// Must stay equal to the value passed to tz_first_row for tzid below, or the trace would name a
// zone that is not in force until an argument is handled.
float utcoffset = 1.0f;
// The row the client's trace names agrees with the offset in force: CET at
// start, as utcoffset is one hour.
int tzid = tz_first_row(1.0f);

// Prints one line per row in table order, with tabs between the abbreviation, the signed offset
// and the description. Offsets are decimal hours, not hours and minutes: NPT, at 5 hours 45
// minutes, shows as +5.75.
void PrintTimeZones() {
  // The sign is printed as text of its own and the number without one, so zero and positive
  // offsets carry a plus: UTC gives +0.00 and NDT gives -1.50.
  for (const tz_row &r : tza)
    std::printf("%s\t%s%.2f\t%s\n", r.abbr, r.offset < 0 ? "-" : "+",
                static_cast<double>(std::fabs(r.offset)), r.desc);
  // Sends the listing out before exit starts running handlers and static destructors.
  std::fflush(stdout);
  // This keeps the header's [[noreturn]] promise, which the caller relies on: ArgTimezone has no
  // return of its own after the call.
  std::exit(0);
}

// Sets utcoffset and tzid from one argument, keeping no other state, so when it is called several
// times the last non-null argument decides. An unknown name is not reported to the caller; it
// selects UTC just as "-" does.
void ArgTimezone(const char *arg) {
  // A null argument leaves the offset and row as they were, which is CET if nothing has been
  // chosen yet.
  if (arg == nullptr) return;
  // Tested before the search because "?" is a request and not a name; without this line it would
  // fall through to UTC like an unknown name.
  if (std::strcmp(arg, "?") == 0) PrintTimeZones();
  // No row is called "-", so this only spares a search that would end at the same UTC fallback.
  if (std::strcmp(arg, "-") != 0) {
    for (int i = 0; i < static_cast<int>(std::size(tza)); i++) {
      // The whole name must match with its letter case: "CET" is found, while "cet" is not and
      // ends as UTC. Chamorro time has to be written "ChST". Where an abbreviation occurs twice,
      // the later row is not reached by name.
      if (std::strcmp(arg, tza[i].abbr) == 0) {
        // Takes the matched index itself and not tz_first_row of its offset, since offsets are
        // shared: PET is at -5, and a search by offset would name CDT in the trace instead.
        tzid = i;
        utcoffset = tza[i].offset;
        // Leaving here keeps the UTC fallback below from overwriting the match.
        return;
      }
    }
  }
  // "-" and names not in the table: UTC, and a row that says so.
  utcoffset = 0.0f;
  // Offset 0 is found first in row 0, so the trace names "Z" here, even though the GMT, UCT, UTC
  // and WET rows have the same offset. Passing utcoffset, set just above, keeps the row and the
  // offset in step.
  tzid = tz_first_row(utcoffset);
}
