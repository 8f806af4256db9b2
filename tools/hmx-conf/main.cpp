// hmx-conf: a command-line front end to the configuration-file library, for shell scripts and
// for people on the appliance. See `hmx-conf --help`.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "hmx/error_text.h"
#include "hmx/file_write.h"
#include "hmx/stdout_flush.h"
#include "qlibc/error.h"

namespace hmxconf {

namespace {

// A function-local static is built on first use, so Registrars running during other files' static
// initialisation can add to it whatever the order in which those files are initialised.
std::vector<Group> &Table() {
  static std::vector<Group> groups;
  return groups;
}

void PrintCommandHelp(FILE *out, const Command &cmd) {
  std::fprintf(out, "Usage: hmx-conf %s %s\n%s\n", cmd.name, cmd.usage, cmd.help);
}

// Groups are listed in the order they registered, and each command shows only the first line of
// its help.
void PrintHelp(FILE *out) {
  std::fputs(
      "Usage: hmx-conf COMMAND ARGS...\n"
      "Read and change the appliance's configuration files.\n"
      "\n",
      out);
  for (const Group &group : Groups()) {
    std::fprintf(out, "Commands for %s:\n", group.name);
    for (const Command &cmd : group.commands) {
      std::string line = std::string(cmd.name) + " " + cmd.usage;
      const char *eol = std::strchr(cmd.help, '\n');
      // Only the text before the first line feed is used as the summary.
      int summaryLen = eol != nullptr ? static_cast<int>(eol - cmd.help)
                                      : static_cast<int>(std::strlen(cmd.help));
      // For example, "section-set FILE SECTION KEY VALUE [--format FMT] [--all-copies]" is longer
      // than 40 characters, so its summary goes below it, padded to the summary column.
      if (line.size() > 40) {  // a long usage gets the summary on a line of its own
        std::fprintf(out, "  %s\n  %-40s %.*s\n", line.c_str(), "", summaryLen, cmd.help);
      } else {
        std::fprintf(out, "  %-40s %.*s\n", line.c_str(), summaryLen, cmd.help);
      }
    }
    std::fputc('\n', out);
  }
  std::fputs(
      "Every command takes --help. Arguments after \"--\" are never options.\n"
      "Exit status: 0 done, 1 absent or not equal, 2 error (with a message on stderr).\n",
      out);
}

// A linear search; if two groups used the same name, the first registered would win.
const Command *Find(std::string_view name) {
  for (const Group &group : Groups()) {
    for (const Command &cmd : group.commands) {
      if (name == cmd.name) return &cmd;
    }
  }
  return nullptr;
}

// Null entries fill the unused slots of the fixed-size arrays and never match.
bool Listed(const std::array<const char *, 4> &options, std::string_view arg) {
  return std::find_if(options.begin(), options.end(),
                      [&](const char *f) { return f != nullptr && arg == f; }) != options.end();
}

// Splits the command's arguments into options and positional arguments. kOk, or kError after a
// message (unknown option, wrong count), or -1 for --help (printed).
int Parse(const Command &cmd, int argc, char **argv, Args &args) {
  // After "--" every argument is positional, even "--help" or one of the command's options.
  bool optionsEnd = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && arg == "--help") {
      PrintCommandHelp(stdout, cmd);
      return -1;
    } else if (!optionsEnd && Listed(cmd.valueOptions, arg)) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "hmx-conf %s: option %s needs a value\n", cmd.name, argv[i]);
        PrintCommandHelp(stderr, cmd);
        return kError;
      }
      args.values.emplace_back(arg, argv[++i]);
    } else if (!optionsEnd && arg.size() > 2 && arg.substr(0, 2) == "--") {
      auto known = std::find_if(cmd.flags.begin(), cmd.flags.end(),
                                [&](const char *f) { return f != nullptr && arg == f; });
      if (known == cmd.flags.end()) {
        std::fprintf(stderr, "hmx-conf %s: unknown option %s\n", cmd.name, argv[i]);
        PrintCommandHelp(stderr, cmd);
        return kError;
      }
      args.flags.push_back(arg);
    } else {
      args.positional.push_back(argv[i]);
    }
  }
  // The count is checked after every option is taken out: section-get, for example, accepts 2 or 3
  // positional arguments.
  if (args.positional.size() < cmd.positional ||
      args.positional.size() > cmd.positional + cmd.optional) {
    if (cmd.optional > 0) {
      std::fprintf(stderr, "hmx-conf %s: expected %zu to %zu arguments, got %zu\n", cmd.name,
                   cmd.positional, cmd.positional + cmd.optional, args.positional.size());
    } else {
      std::fprintf(stderr, "hmx-conf %s: expected %zu argument%s, got %zu\n", cmd.name,
                   cmd.positional, cmd.positional == 1 ? "" : "s", args.positional.size());
    }
    PrintCommandHelp(stderr, cmd);
    return kError;
  }
  return kOk;
}

}  // namespace

// A flag given twice is stored twice, which does not change the answer.
bool Args::Has(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

const char *Args::Value(std::string_view option) const {
  const char *value = nullptr;
  for (const auto &[name, v] : values) {
    if (name == option) value = v;  // the last one given counts
  }
  return value;
}

Registrar::Registrar(const char *group, std::span<const Command> commands) {
  Table().push_back({group, commands});
}

const std::vector<Group> &Groups() { return Table(); }

// The reason starts as the error code in words. The file writer's own account replaces it when the
// library error came from the writer source. Otherwise the errno text is added only for the open,
// read, write, stat and rename codes.
int Fail(const char *file, const char *what, int savedErrno) {
  int code = QLIBCErrorGet();
  char buf[32];
  std::string reason = hmx::ErrorText(code, buf);
  const char *source = QLIBCErrorFileGet();
  if (source != nullptr && std::strcmp(source, hmx::kWriteSrc) == 0 &&
      !hmx::LastWriteFailure().text.empty()) {
    // The file writer says which step failed and why (e.g. the folder of a temporary file).
    reason = hmx::LastWriteFailure().text;
  } else if (code == ERR_OPEN_FAILED || code == ERR_READ_FAILED || code == ERR_WRITE_FAILED ||
             code == ERR_STAT_FAILED || code == ERR_RENAME_FAILED) {
    struct stat st {};
    // A path that exists but is not a regular file is explained by its type, since errno might not
    // say why the open failed.
    if (code == ERR_OPEN_FAILED && stat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
      reason += S_ISDIR(st.st_mode) ? ": is a directory" : ": not a regular file";
    } else if (savedErrno != 0) {
      reason += ": ";
      reason += std::strerror(savedErrno);
    }
  }
  std::fprintf(stderr, "hmx-conf: %s: %s: %s\n", file, what, reason.c_str());
  return kError;
}

// fwrite writes exactly text.size() bytes, so a view that is not NUL-terminated, such as the value
// slices in `get`, prints correctly.
void PrintLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

// For example, the typed text `\t%s=%s\n` becomes a tab, then %s=%s, then a line feed. A backslash
// before any other character is kept with that character, and a backslash at the very end is kept
// as it is.
std::string DecodeFormat(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char next = text[++i];
    if (next == 't') {
      out.push_back('\t');
    } else if (next == 'n') {
      out.push_back('\n');
    } else if (next == '\\') {
      out.push_back('\\');
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
  }
  return out;
}

int Refuse(const char *command, const char *problem) {
  std::fprintf(stderr, "hmx-conf %s: %s\n", command, problem);
  return kError;
}

}  // namespace hmxconf

// argv[1] is the command, and Parse receives only the arguments after it.
int main(int argc, char **argv) {
  using namespace hmxconf;
  if (argc < 2) {
    PrintHelp(stderr);
    return kError;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintHelp(stdout);
    return kOk;
  }
  const Command *cmd = Find(name);
  if (cmd == nullptr) {
    std::fprintf(stderr, "hmx-conf: unknown command '%s' (see hmx-conf --help)\n", argv[1]);
    return kError;
  }
  Args args;
  int rc = Parse(*cmd, argc - 2, argv + 2, args);
  // -1 means Parse has already printed the command's help, which is a successful run.
  if (rc < 0) return kOk;
  if (rc != kOk) return rc;
  rc = cmd->run(args);
  // Output is flushed after the handler, so a failed write turns even a kOk or kNo result into
  // kError.
  if (!hmx::StdoutFlushed("hmx-conf: cannot write to standard output")) return kError;
  return rc;
}
