// hmx-migrate: the configuration migration tables, and which of their steps the configuration
// mode would run after a given build for a given start-up event. It reads the tables only; no
// step runs and nothing on the system changes.
#include <getopt.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "configupdate/configupdate.h"
#include "hmx/stdout_flush.h"

namespace {

constexpr char kProg[] = "hmx-migrate";

// Printed to stdout for --help both by main and by RunPlan; the exit statuses it lists are Usage's
// 2 and main's 1 when the flush of the output fails.
constexpr char kUsage[] =
    "Usage: hmx-migrate list\n"
    "       hmx-migrate plan --from-build N --event EVENT\n"
    "Show the configuration migration tables of this updater.\n"
    "\n"
    "  list                 print the main and the check migration table, every entry in table\n"
    "                       order with its build, event and step routine\n"
    "  plan                 print the entries that `updater -c EVENT -p FILE` runs, in order,\n"
    "                       when FILE names build N as the build before the upgrade\n"
    "    --from-build N     the build before the upgrade (\"buildnumber\" of the version file),\n"
    "                       a decimal number from 1 to 2147483647\n"
    "    --event EVENT      before_network_start, before_space_assemble, before_scemd_start,\n"
    "                       before_service_start, or all (every event)\n"
    "  --help               this text\n"
    "\n"
    "An entry with build 0 runs after every build; an entry with build B runs when N <= B.\n"
    "The end of an upgrade runs the main table alone, for the event all.\n"
    "Nothing is changed: no step runs.\n"
    "\n"
    "Exit status: 0 success, 1 the output could not be written, 2 bad usage.\n";

// Prints "hmx-migrate: message", then the detail in single quotes if it is not empty, then a hint
// line, all to stderr. It returns 2 so callers can return its result as the exit status. The
// detail goes through %.*s because a string_view need not end in a NUL.
int Usage(const char *message, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %s", kProg, message);
  if (!detail.empty())
    std::fprintf(stderr, " '%.*s'", static_cast<int>(detail.size()), detail.data());
  std::fprintf(stderr, "\nTry '%s --help' for more information.\n", kProg);
  return 2;
}

// Every loop here stops at the first entry whose routine is null, so that entry marks the end of
// entries.
struct Table {
  const char *title;
  const MigrationEntry *entries;
};

// List and Plan walk the tables in this order, the main table first.
constexpr Table kTables[] = {
    {"main migration table", g_MainMigrationTable},
    {"check migration table", g_CheckMigrationTable},
};

// Counts the entries before the null-routine entry; a table that starts with it gives 0.
int CountEntries(const MigrationEntry *table) {
  int n = 0;
  while (table[n].routine != nullptr) ++n;
  return n;
}

// The column widths match PrintEntry so the headings line up: 3 for the number, 5 for the build,
// and 21 for the left-aligned event.
void PrintHeader() { std::printf("  %3s  %5s  %-21s  %s\n", "#", "build", "event", "routine"); }

// number is the entry's 1-based place in its whole table, so the filtered plan output shows the
// same numbers as list. An event or routine without a name prints as "?".
void PrintEntry(int number, const MigrationEntry &entry) {
  const char *event = MigrationEventName(entry.event);
  const char *name = MigrationRoutineName(entry.routine);
  std::printf("  %3d  %5u  %-21s  %s\n", number, entry.build, event != nullptr ? event : "?",
              name != nullptr ? name : "?");
}

void List() {
  // Puts a blank line between tables but none before the first.
  bool first = true;
  for (const Table &table : kTables) {
    if (!first) std::putchar('\n');
    first = false;
    std::printf("%s (%d entries):\n", table.title, CountEntries(table.entries));
    PrintHeader();
    for (int i = 0; table.entries[i].routine != nullptr; ++i) PrintEntry(i + 1, table.entries[i]);
  }
}

// Walks each table twice: first to count the entries that apply, for "k of n entries", then to
// print them. A table where none apply prints only that count line.
void Plan(int32_t build, MigrationEvent event) {
  std::printf("updater -c %s with previous build %d runs:\n", MigrationEventName(event), build);
  for (const Table &table : kTables) {
    int runs = 0;
    for (int i = 0; table.entries[i].routine != nullptr; ++i)
      runs += MigrationEntryApplies(&table.entries[i], build, event);
    std::printf("\n%s: %d of %d entries\n", table.title, runs, CountEntries(table.entries));
    if (runs == 0) continue;
    PrintHeader();
    for (int i = 0; table.entries[i].routine != nullptr; ++i)
      if (MigrationEntryApplies(&table.entries[i], build, event))
        PrintEntry(i + 1, table.entries[i]);
  }
}

// A build number: decimal digits only, 1 to INT32_MAX.
std::optional<int32_t> ParseBuild(std::string_view text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars takes a leading '-' for a signed type, so the front check refuses "-5". end must
  // reach the end of the text, so "12x" fails. value <= 0 refuses "0". "2147483648" fails with
  // result_out_of_range. "0042" gives 42.
  if (text.empty() || text.front() == '-' || ec != std::errc() ||
      end != text.data() + text.size() || value <= 0)
    return std::nullopt;
  return value;
}

int RunPlan(int argc, char **argv) {
  // The all-null entry ends the table, as getopt_long requires.
  static const option kOptions[] = {
      {"from-build", required_argument, nullptr, 'b'},
      {"event", required_argument, nullptr, 'e'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  const char *buildText = nullptr;
  const char *eventText = nullptr;
  // With opterr at 0, getopt prints nothing and Usage reports every error. optind = 1 starts after
  // argv[0], which here is "plan".
  opterr = 0;
  optind = 1;
  // The leading '+' stops at the first argument that is not an option, so the check after the loop
  // reports it. The ':' makes a missing value return ':' rather than '?'.
  for (int c; (c = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'b':
        buildText = optarg;
        break;
      case 'e':
        eventText = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case ':':
        return Usage("option needs a value:", argv[optind - 1]);
      default:
        return Usage("unknown option", argv[optind - 1]);
    }
  }
  if (optind < argc) return Usage("unexpected argument", argv[optind]);
  if (buildText == nullptr) return Usage("plan needs --from-build N");
  if (eventText == nullptr) return Usage("plan needs --event EVENT");
  std::optional<int32_t> build = ParseBuild(buildText);
  if (!build) return Usage("bad build number (want 1 to 2147483647):", buildText);
  // A negative result means the name is not known; any other value is cast to MigrationEvent.
  int event = MigrationEventFromName(eventText);
  if (event < 0) return Usage("unknown event", eventText);
  Plan(*build, static_cast<MigrationEvent>(event));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage("no command given");
  std::string_view command = argv[1];
  int status = 0;
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
  } else if (command == "list") {
    // After list, only --help or -h is taken; any other extra argument is refused.
    if (argc == 3 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h")) {
      std::fputs(kUsage, stdout);
    } else if (argc > 2) {
      return Usage("unexpected argument", argv[2]);
    } else {
      List();
    }
  } else if (command == "plan") {
    // Shifting by one makes "plan" the program name that getopt skips.
    status = RunPlan(argc - 1, argv + 1);
  } else {
    return Usage("unknown command", command);
  }
  // Runs after help, list and plan, including a plan usage error with status 2, so a failed write
  // of stdout gives 1. Usage errors returned earlier skip it.
  if (!hmx::StdoutFlushed("hmx-migrate: cannot write the output")) return 1;
  return status;
}
