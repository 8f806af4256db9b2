// hmx-conf: the command table and the helpers every command shares.
//
// Each group of commands lives in its own source file (commands_kv.cpp, commands_section.cpp,
// ...) with a table of Command entries that it registers at start-up:
//
//   namespace {
//   int RunGet(hmxconf::Args &args) { ... }
//   const hmxconf::Command kCommands[] = {
//       {"get", "FILE KEY [--last]", "Print the value of KEY.", {"--last"}, 2, RunGet},
//   };
//   hmxconf::Registrar registrar("key=value files", kCommands);
//   }  // namespace
//
// main() finds the command, answers --help from the table, checks the options and the number of
// arguments, and then runs the handler. A handler returns the exit status: kOk, kNo (absent, not
// equal) or kError (after printing a message with Fail).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hmxconf {

enum Exit { kOk = 0, kNo = 1, kError = 2 };

struct Args {
  std::vector<const char *> positional;  // the arguments that are not options, in order
  std::vector<std::string_view> flags;   // the options given (each one of the command's)
  std::vector<std::pair<std::string_view, const char *>> values;  // options with their values
  bool Has(std::string_view flag) const;
  // The value of an option that takes one ("--format FMT"), or null when it was not given.
  const char *Value(std::string_view option) const;
};

struct Command {
  const char *name;
  const char *usage;                  // the arguments after the name, e.g. "FILE KEY [--last]"
  const char *help;                   // what it does and prints; more lines may follow the first
  std::array<const char *, 4> flags;  // the options (without value) it accepts; rest null
  size_t positional;                  // the exact number of arguments
  int (*run)(Args &args);
  size_t optional = 0;                         // how many more arguments may follow
  std::array<const char *, 4> valueOptions{};  // options followed by a value; rest null
};

// Adds a group of commands to the table (at static initialisation).
class Registrar {
 public:
  Registrar(const char *group, std::span<const Command> commands);
};

struct Group {
  const char *name;
  std::span<const Command> commands;
};
const std::vector<Group> &Groups();

// Reports a failed library call on FILE: prints "hmx-conf: FILE: WHAT: REASON" on standard
// error, the reason in words from the error state and errno, and returns kError.
int Fail(const char *file, const char *what, int savedErrno);

// Writes bytes to standard output followed by a line feed.
void PrintLine(std::string_view text);

// The line format of a --format option, with \t, \n and \\ turned into tab, line feed and
// backslash.
std::string DecodeFormat(std::string_view text);

// Prints "hmx-conf COMMAND: PROBLEM" on standard error and returns kError.
int Refuse(const char *command, const char *problem);

}  // namespace hmxconf
