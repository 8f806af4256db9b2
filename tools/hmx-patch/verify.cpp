// hmx-patch verify: what the updater will check of a patch, and more, with one verdict per file.
//
// - "checksum.zova": every line a data line of five words or the trailer, each data line's file
//   inside the patch folder and matching it (CRC, size, sampled bytes), one line per file, a
//   trailer whose totals add up, nothing after it (the updater ignores text there);
// - the boot files of the updater's table: the required ones present, each with a line, and no
//   other line holding its name (the install collects lines by name);
// - "VERSION": every key the updater reads, sound (see version_check.cpp);
// - the "updater" program the front end starts, and the BIOS image and flash utility that the
//   updater's BIOS step needs on every boot-partition system;
// - with --key, the signature: the manifest signed by that key and every file as signed.
//
// Nothing here follows a symbolic link inside the patch or a name out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <getopt.h>

#include "hmx/stdout_flush.h"
#include "patch_tool.h"
#include "updater/boot_media.h"
#include "updater/version.h"

namespace hmxpatch {
namespace {

constexpr size_t kListMax = 1u << 20;      // far above any real checksum list
constexpr size_t kVersionMax = 64u << 10;  // far above any real version file
// The length check in CheckList counts the line feed, so 510 characters plus a feed (511) pass,
// and 511 plus a feed (512) fail; a last line without a feed may reach 511.
constexpr size_t kLineMax = 511;           // the updater's line buffer, line feed included
// CheckDataLine applies this to words 0, 1, 3 and 4 of a data line and fails a longer word rather
// than cutting it.
constexpr size_t kWordMax = 15;            // the updater cuts other words after 15 characters
constexpr size_t kNameMax = 255;           // and the name after 255
// PrintText, Joined and PatchHolds stop at this many reasons per entry; the first two add "... and
// N more problems" for the rest.
constexpr size_t kReasonsShown = 20;       // per file; the rest are counted

const char *const kVerifyUsage =
    "usage: hmx-patch verify PATCH [--key PUBLIC] [--json]\n"
    "Checks the patch folder PATCH as the updater will, and more strictly: \"checksum.zova\"\n"
    "(every line, the trailer, nothing after it), the boot images it must carry (zImage, rd.gz,\n"
    "grub_cksum.zova), one line per boot file, \"VERSION\" (every key the updater reads), the\n"
    "\"updater\" program; with --key, the signature of \"hmx-patch sign\" by that public key\n"
    "(files added, removed or changed since signing fail).\n"
    "Prints one verdict per file on stdout (\"PATCH/NAME: OK\" or \"PATCH/NAME: FAILED\") and\n"
    "the reasons on stderr; --json prints one JSON document instead:\n"
    "  {\"patch\", \"ok\", \"files\": [{\"name\", \"verdict\", \"reason\"}...],\n"
    "   \"signature\": null or {\"file\", \"verdict\", \"reason\", \"signer\"},\n"
    "   \"version\": null or {KEY: VALUE...}}\n"
    "Exit status: 0 everything holds; 1 something does not; 2 usage error or an unusable key.\n";

// Verdicts per file, in the order the files were first met.
class Report {
 public:
  // Registers the name so it gets an entry, shown as OK unless a reason is added; it never clears
  // reasons already recorded.
  void Checked(const std::string &name) { Index(name); }
  // Also registers the name, so a file that was never passed to Checked still gets its own entry.
  void Fail(const std::string &name, std::string reason) {
    entries_[Index(name)].reasons.push_back(std::move(reason));
  }
  // A name never registered counts as not failed.
  bool Failed(const std::string &name) const {
    auto it = index_.find(name);
    return it != index_.end() && !entries_[it->second].reasons.empty();
  }
  bool ok() const {
    for (const auto &e : entries_)
      if (!e.reasons.empty()) return false;
    return true;
  }
  struct Entry {
    std::string name;
    std::vector<std::string> reasons;
  };
  const std::vector<Entry> &entries() const { return entries_; }

 private:
  // index_ maps each name to its slot in entries_, and emplace leaves an existing name alone, so
  // repeated calls share one entry. entries_ keeps first-seen order, while the map is sorted by
  // name.
  size_t Index(const std::string &name) {
    auto [it, fresh] = index_.emplace(name, entries_.size());
    if (fresh) entries_.push_back({name, {}});
    return it->second;
  }
  std::vector<Entry> entries_;
  std::map<std::string, size_t> index_;
};

// Words as the updater separates them (blanks, tabs and the other white space), uncut.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // Each pass skips white space, then takes the run of non-space characters after it; trailing
  // space yields an empty run, which is dropped. For example, "a  b\t" gives "a" and "b".
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Without allowSign, the word must start with a digit. With it, one leading '+' or '-' is allowed:
// '+' is stripped and '-' is left for from_chars. "+-5", "--5" and a lone "-" fail. from_chars
// must consume the whole word without overflow, so "12a" fails; "+42" gives 42.
bool ParseInt(std::string_view word, int64_t *value, bool allowSign) {
  if (allowSign && !word.empty() && (word.front() == '+' || word.front() == '-') &&
      word.size() > 1 && word[1] != '+' && word[1] != '-') {
    if (word.front() == '+') word.remove_prefix(1);
  } else if (word.empty() || !isdigit(static_cast<unsigned char>(word.front()))) {
    return false;
  }
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return ec == std::errc() && end == word.data() + word.size();
}

// Whether "grep -i NAME" (NAME as a pattern: "." matches any character) matches the line.
bool GrepMatches(std::string_view line, std::string_view name) {
  // An empty name matches any line, since the loop below runs with start 0 and an empty inner
  // loop.
  if (name.size() > line.size()) return false;
  // Tries every start position; a '.' in name matches any character, so the name "rd.gz" also
  // matches "rdXgz" and "RD.GZ".
  for (size_t start = 0; start + name.size() <= line.size(); ++start) {
    size_t i = 0;
    for (; i < name.size(); ++i) {
      const char p = name[i];
      const char c = line[start + i];
      if (p != '.' &&
          tolower(static_cast<unsigned char>(p)) != tolower(static_cast<unsigned char>(c)))
        break;
    }
    if (i == name.size()) return true;
  }
  return false;
}

std::string LineNo(int number) { return "line " + std::to_string(number); }

// At most 24 characters are passed through Shown and quoted, with "..." inside the closing quote
// when cut; a 30-character word shows its first 24.
std::string Cut(std::string_view word) {
  constexpr size_t kShow = 24;
  std::string s = Shown(word.substr(0, kShow));
  return "\"" + s + (word.size() > kShow ? "...\"" : "\"");
}

// One data line: its words checked, then the file it names.
struct ListState {
  // The three slots follow the order of the trailer's three numbers in CheckTrailer. They are
  // added before the name checks, so lines later rejected for their name or as repeats still
  // count.
  int64_t declared[3] = {0, 0, 0};  // sizes, position fields, byte sums of the data lines
  int dataLines = 0;
  // Holds the first line for each name; later lines for the same name fail as repeats.
  // CheckBootFiles uses it to decide whether a boot file has a line.
  std::map<std::string, int> lineOf;               // file name -> its line
  // Holds every nonempty line within the length limit, including the trailer and lines
  // CheckDataLine rejects, in file order.
  std::vector<std::pair<int, std::string>> lines;  // every data or trailer line, for the grep
};

// Problems with the line's shape are charged to checksum.zova and problems with the file to the
// file it names. Each line reports at most its first problem, since every failure returns.
void CheckDataLine(const std::string &dir, int number, std::string_view line, ListState &st,
                   Report &r) {
  const std::vector<std::string_view> w = Words(line);
  const std::string where = LineNo(number);
  if (w.size() != 5) {
    r.Fail(kBootChecksumFile, where + " is not a data line (" + std::to_string(w.size()) +
                                  " words; a data line has checksum, size, name, position and "
                                  "byte sum)");
    return;
  }
  for (size_t i = 0; i < w.size(); ++i) {
    // Word 2 is the file name and may be longer than the other words.
    const size_t max = i == 2 ? kNameMax : kWordMax;
    if (w[i].size() > max) {
      r.Fail(kBootChecksumFile,
             where + ": " + Cut(w[i]) + " is longer than " + std::to_string(max) + " characters");
      return;
    }
  }
  int64_t crc = 0, size = 0, field = 0, sum = 0;
  // Only the position field may carry a sign; the other three words must start with a digit.
  const struct {
    const char *what;
    size_t word;
    bool sign;
    int64_t *value;
  } numbers[] = {{"the checksum", 0, false, &crc},
                 {"the size", 1, false, &size},
                 {"the position field", 3, true, &field},
                 {"the byte sum", 4, false, &sum}};
  for (const auto &n : numbers) {
    if (!ParseInt(w[n.word], n.value, n.sign)) {
      r.Fail(kBootChecksumFile,
             where + " is not a data line (" + n.what + " " + Cut(w[n.word]) + " is not a number)");
      return;
    }
  }
  // The trailer adds up every data line that the updater reads, whatever its name.
  st.declared[0] += size;
  st.declared[1] += field;
  st.declared[2] += sum;
  const std::string name(w[2]);
  // Names with a slash, "." or ".." are refused before any path is built, so each lstat below
  // stays inside dir.
  if (name == "." || name == ".." || name.find('/') != std::string::npos) {
    r.Fail(kBootChecksumFile,
           where + " names " + Cut(name) + ", which is not a file of the patch folder");
    return;
  }
  auto [it, fresh] = st.lineOf.emplace(name, number);
  if (!fresh) {
    r.Fail(kBootChecksumFile,
           where + " repeats the line for " + Shown(name) + " (" + LineNo(it->second) + ")");
    return;
  }
  ++st.dataLines;

  // lstat reports a symbolic link as such instead of following it.
  const std::string path = dir + "/" + name;
  struct stat fst {};
  if (lstat(path.c_str(), &fst) != 0) {
    r.Fail(name, errno == ENOENT ? "missing file (" + where + " of checksum.zova names it)"
                                 : std::string("cannot be read: ") + std::strerror(errno));
    return;
  }
  if (S_ISLNK(fst.st_mode)) return r.Fail(name, "is a symbolic link");
  if (S_ISDIR(fst.st_mode)) return r.Fail(name, "is a folder, not a file");
  if (!S_ISREG(fst.st_mode))
    return r.Fail(name, "is not a regular file (a device, FIFO or socket)");
  if (size != fst.st_size)
    return r.Fail(name, "size differs: " + std::string(w[1]) + " in checksum.zova, " +
                            std::to_string(fst.st_size) + " on disk");
  // A field from 0 to size-1 fails; a negative field, or one at or above the size, passes. With a
  // size of 100, a field of 99 fails and 100 passes.
  if (field >= 0 && field < fst.st_size)
    return r.Fail(name, "the position field " + std::to_string(field) + " is below the size " +
                            std::to_string(fst.st_size) + " (" + where + ")");
  // The facts for the path and position field are compared in order: size text, CRC text, then
  // byte sum, reporting only the first mismatch. The file counts as Checked only when all three
  // agree.
  updt::ChecksumFacts facts;
  if (int err = updt::ChecksumFactsGet(path.c_str(), field, &facts); err != 0)
    return r.Fail(name, std::string("cannot be read: ") + std::strerror(errno));
  if (w[1] != facts.cksumSize)
    r.Fail(name, "size differs: " + std::string(w[1]) + " in checksum.zova, " + facts.cksumSize +
                     " on disk");
  else if (w[0] != facts.cksum)
    r.Fail(name,
           "CRC differs: " + std::string(w[0]) + " in checksum.zova, " + facts.cksum + " on disk");
  else if (sum != facts.byteSum)
    r.Fail(name, "sampled bytes differ: byte sum " + std::string(w[4]) + " in checksum.zova, " +
                     std::to_string(facts.byteSum) + " on disk");
  else
    r.Checked(name);
}

// Returns false only when the "#" line is not the trailer, so CheckList keeps reading. It returns
// true even when the numbers are bad, so any text after the line is still reported. Dropping the
// '#' first lets "#Zovacksum" and "# Zovacksum" both pass.
bool CheckTrailer(int number, std::string_view line, const ListState &st, Report &r) {
  const std::vector<std::string_view> w = Words(line.substr(1));
  const std::string where = LineNo(number);
  if (w.empty() || w[0] != "Zovacksum") {
    r.Fail(kBootChecksumFile, where +
                                  " is not a data line (a \"#\" line other than the "
                                  "trailer \"# Zovacksum ...\")");
    return false;
  }
  int64_t totals[3];
  // The totals are words 1 to 3, and each may be signed.
  for (int i = 0; i < 3; ++i) {
    if (w.size() < static_cast<size_t>(i) + 2 ||
        !ParseInt(w[static_cast<size_t>(i) + 1], &totals[i], true)) {
      r.Fail(kBootChecksumFile, where + ": the trailer needs three numbers");
      return true;
    }
  }
  // Extra words are reported, but the totals are still compared.
  if (w.size() > 4) r.Fail(kBootChecksumFile, where + ": words after the trailer's three numbers");
  static const char *const kWhat[] = {"sizes", "position fields", "byte sums"};
  // Only data lines before the trailer are summed. Sizes of 100 and 250 need a first trailer
  // number of 350.
  for (int i = 0; i < 3; ++i)
    if (totals[i] != st.declared[i])
      r.Fail(kBootChecksumFile, where + ": the trailer's sum of " + kWhat[i] + " is " +
                                    std::to_string(totals[i]) + ", the data lines add up to " +
                                    std::to_string(st.declared[i]));
  return true;
}

// "checksum.zova": false when it could not be read at all.
bool CheckList(const std::string &dir, ListState &st, Report &r) {
  // Registered first, so checksum.zova is the first entry shown. The function returns true once
  // the content is read, even when its lines fail, so CheckBootFiles can still search the stored
  // lines.
  r.Checked(kBootChecksumFile);
  SmallFile f = ReadSmallFile(dir + "/" + kBootChecksumFile, kListMax);
  if (f.status != SmallFile::Status::kOk) {
    r.Fail(kBootChecksumFile, Describe(f, kListMax));
    return false;
  }
  if (f.content.empty()) {
    r.Fail(kBootChecksumFile, "is empty");
    return false;
  }
  if (f.content.find('\0') != std::string::npos) {
    r.Fail(kBootChecksumFile, "is not a text file (it holds NUL bytes)");
    return false;
  }
  std::string_view text(f.content);
  bool trailer = false;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Tested at the start of the next pass, so a trailer ending in its line feed at the end of the
    // file passes, while one extra "\n" after it is reported as 1 byte of text after the trailer.
    if (trailer) {
      r.Fail(kBootChecksumFile, "text after the trailer (" + std::to_string(text.size() - pos) +
                                    " bytes from " + LineNo(number + 1) + " on)");
      break;
    }
    size_t end = text.find('\n', pos);
    const bool lf = end != std::string_view::npos;
    // A last line without a line feed runs to the end of the text.
    std::string_view line = text.substr(pos, lf ? end - pos : std::string_view::npos);
    pos = lf ? end + 1 : text.size();
    ++number;
    const std::string where = LineNo(number);
    // Lines that are too long, and empty lines, are neither stored in st.lines nor parsed.
    if (line.size() + (lf ? 1 : 0) > kLineMax) {
      r.Fail(kBootChecksumFile, where + " is too long (" + std::to_string(line.size()) +
                                    " characters; at most " + std::to_string(kLineMax) +
                                    " with its line feed)");
      continue;
    }
    if (line.empty()) {
      r.Fail(kBootChecksumFile, where + " is empty");
      continue;
    }
    // Stored before parsing, so lines rejected later are still searched for boot file names.
    st.lines.emplace_back(number, std::string(line));
    if (line.front() == '#') {
      trailer = CheckTrailer(number, line, st, r);
      continue;
    }
    CheckDataLine(dir, number, line, st, r);
  }
  if (!trailer) r.Fail(kBootChecksumFile, "no trailer line (\"# Zovacksum SIZES POSITIONS SUMS\")");
  if (st.dataLines == 0) r.Fail(kBootChecksumFile, "no data line");
  return true;
}

// The boot files of the updater's table: required ones present, each with exactly one line.
void CheckBootFiles(const std::string &dir, bool listRead, const ListState &st, Report &r) {
  for (const BootFile &b : BootFiles()) {
    // The checksum list is covered by CheckList.
    if (b.name == kBootChecksumFile) continue;
    struct stat bst {};
    // An absent optional boot file gets no entry; an absent required one fails.
    if (lstat((dir + "/" + b.name).c_str(), &bst) != 0) {
      if (b.required) r.Fail(b.name, "missing file (the updater requires it)");
      continue;
    }
    r.Checked(b.name);
    // Skipped when the name already failed, for example when CheckDataLine reported the same link,
    // so the reason is not given twice.
    if (S_ISLNK(bst.st_mode) && !r.Failed(b.name)) r.Fail(b.name, "is a symbolic link");
    // When the list could not be read, st is empty, so no line checks are made.
    if (!listRead) continue;
    std::vector<int> matching;
    // Every stored line, including the trailer and rejected lines, is searched with the name used
    // as a case-insensitive pattern. Lines for "rd.gz" and "rd.gz.bak" both match, so the two
    // lines are reported.
    for (const auto &[number, line] : st.lines)
      if (GrepMatches(line, b.name)) matching.push_back(number);
    if (st.lineOf.find(b.name) == st.lineOf.end()) {
      r.Fail(b.name, "no line for " + b.name + " in checksum.zova");
    } else if (matching.size() > 1) {
      std::string list;
      // Joins the line numbers as, for example, "3, 5 and 9".
      for (size_t i = 0; i < matching.size(); ++i)
        list += (i == 0                     ? ""
                 : i + 1 == matching.size() ? " and "
                                            : ", ") +
                std::to_string(matching[i]);
      r.Fail(b.name, "lines " + list + " of checksum.zova all hold \"" + b.name +
                         "\"; the updater's install collects every one of them");
    }
  }
  const std::string updater = dir + "/" + kUpdaterFile;
  struct stat ust {};
  r.Checked(kUpdaterFile);
  // lstat, so a link named "updater" fails as a link; only the owner's execute bit is tested.
  if (lstat(updater.c_str(), &ust) != 0)
    r.Fail(kUpdaterFile, "missing file (the front end starts it)");
  else if (!S_ISREG(ust.st_mode))
    r.Fail(kUpdaterFile, S_ISLNK(ust.st_mode) ? "is a symbolic link" : "is not a regular file");
  else if ((ust.st_mode & S_IXUSR) == 0)
    r.Fail(kUpdaterFile, "is not executable");
  // Each name MissingBiosFiles returns becomes a failing entry of its own.
  for (const std::string &missing : MissingBiosFiles(dir))
    r.Fail(missing, "missing file (the updater's BIOS step needs it; build with --bios)");
}

// "VERSION": the version values read, when it could be read.
std::optional<std::map<std::string, std::string>> CheckVersion(const std::string &dir, Report &r) {
  // Returns nullopt only when the file could not be read; otherwise it returns the values even
  // when problems were found.
  r.Checked(kPatchVersionFile);
  SmallFile f = ReadSmallFile(dir + "/" + kPatchVersionFile, kVersionMax);
  if (f.status != SmallFile::Status::kOk) {
    // A missing file named by a checksum line has its reason already.
    if (f.status != SmallFile::Status::kMissing || !r.Failed(kPatchVersionFile))
      r.Fail(kPatchVersionFile, Describe(f, kVersionMax));
    return std::nullopt;
  }
  if (f.content.empty()) r.Fail(kPatchVersionFile, "is empty");
  // The mode comes from the SmallFile record, and only the owner's read bit is tested.
  if ((f.st.st_mode & S_IRUSR) == 0)
    r.Fail(kPatchVersionFile, "is not readable by its owner; the updater refuses it");
  VersionCheck check = CheckVersionText(f.content);
  for (auto &p : check.problems) r.Fail(kPatchVersionFile, std::move(p));
  return check.values;
}

// The files as signed: none added, removed or changed.
void CompareWithManifest(const std::string &dir, const std::vector<ManifestEntry> &signedFiles,
                         Report &r) {
  std::vector<FileProblem> problems;
  // Files listed with problems are failed and dropped from signedByName, so they are not also
  // reported as removed.
  std::vector<ManifestEntry> now = ListPatchFiles(dir, false, &problems);
  std::map<std::string, const ManifestEntry *> signedByName;
  // The pointers point into signedFiles, which outlives the map.
  for (const auto &e : signedFiles) signedByName[e.name] = &e;
  for (const auto &p : problems) {
    r.Fail(p.name, p.reason);
    signedByName.erase(p.name);
  }
  for (const auto &e : now) {
    auto it = signedByName.find(e.name);
    if (it == signedByName.end()) {
      r.Fail(e.name, "added after signing");
      continue;
    }
    const ManifestEntry &s = *it->second;
    // Erasing each match leaves only signed names that were not found, which the last loop reports
    // as removed.
    signedByName.erase(it);
    // Sizes are compared first, so a file of the wrong size is not hashed.
    if (s.size != e.size) {
      r.Fail(e.name, "changed after signing (" + std::to_string(s.size) + " bytes signed, " +
                         std::to_string(e.size) + " now)");
      continue;
    }
    auto sum = Sha256File(dir + "/" + e.name);
    if (!sum)
      r.Fail(e.name, std::string("cannot be read: ") + std::strerror(errno));
    else if (*sum != s.sha256)
      r.Fail(e.name, "changed after signing (SHA-256 differs)");
    else
      r.Checked(e.name);
  }
  for (const auto &[name, entry] : signedByName) r.Fail(name, "removed after signing");
}

// checked is set only when a key was given; an empty signer becomes JSON null.
struct SignatureResult {
  bool checked = false;
  std::vector<std::string> problems;
  std::string signer;
};

void PrintText(const std::string &dir, const Report &r, const SignatureResult &sig) {
  // The verdict goes to stdout and is flushed before the reasons go to stderr, so the two streams
  // keep their order on a terminal.
  auto print = [&](const std::string &name, const std::vector<std::string> &reasons) {
    std::printf("%s/%s: %s\n", dir.c_str(), Shown(name).c_str(), reasons.empty() ? "OK" : "FAILED");
    std::fflush(stdout);
    for (size_t i = 0; i < reasons.size() && i < kReasonsShown; ++i)
      Error("%s/%s: %s", dir.c_str(), Shown(name).c_str(), reasons[i].c_str());
    if (reasons.size() > kReasonsShown)
      Error("%s/%s: ... and %zu more problems", dir.c_str(), Shown(name).c_str(),
            reasons.size() - kReasonsShown);
  };
  for (const auto &e : r.entries()) print(e.name, e.reasons);
  // The signature verdict comes after all file verdicts.
  if (sig.checked) print(kSignatureFile, sig.problems);
}

std::string Joined(const std::vector<std::string> &reasons) {
  std::string text;
  // Reasons are joined with "; ", up to kReasonsShown of them.
  for (size_t i = 0; i < reasons.size() && i < kReasonsShown; ++i)
    text += (i == 0 ? "" : "; ") + reasons[i];
  if (reasons.size() > kReasonsShown)
    text += "; ... and " + std::to_string(reasons.size() - kReasonsShown) + " more problems";
  return text;
}

std::string JsonText(const std::string &dir, const Report &r, const SignatureResult &sig,
                     const std::optional<std::map<std::string, std::string>> &version, bool ok) {
  using json = nlohmann::ordered_json;
  // ordered_json keeps keys in insertion order, so the output follows the order in the usage text.
  json doc = {{"patch", dir}, {"ok", ok}};
  json files = json::array();
  auto entry = [](const std::string &name, const std::vector<std::string> &reasons) {
    return json{{"name", name},
                {"verdict", reasons.empty() ? "OK" : "FAILED"},
                {"reason", reasons.empty() ? json(nullptr) : json(Joined(reasons))}};
  };
  for (const auto &e : r.entries()) files.push_back(entry(e.name, e.reasons));
  doc["files"] = std::move(files);
  if (sig.checked) {
    // Reuses the file entry's shape, then replaces "name" with "file", which moves after "reason"
    // in the ordered object.
    json s = entry(kSignatureFile, sig.problems);
    s.erase("name");
    s["file"] = kSignatureFile;
    s["signer"] = sig.signer.empty() ? json(nullptr) : json(sig.signer);
    doc["signature"] = std::move(s);
  } else {
    doc["signature"] = nullptr;
  }
  // The map of version values becomes a JSON object with its keys in sorted order.
  doc["version"] = version ? json(*version) : json(nullptr);
  // Names from the patch need not be UTF-8: such bytes become U+FFFD instead of an exception.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

struct Checked {
  Report report;
  SignatureResult sig;
  std::optional<std::map<std::string, std::string>> version;
  bool ok = false;
};

// The order matters: CheckBootFiles needs the lines CheckList stored, and CheckVersion relies on
// r.Failed to see a VERSION reason already given by a data line. File comparison runs only when
// CheckSignature returns true.
Checked CheckPatch(const std::string &dir, const PublicKey *key) {
  Checked c;
  ListState st;
  const bool listRead = CheckList(dir, st, c.report);
  CheckBootFiles(dir, listRead, st, c.report);
  c.version = CheckVersion(dir, c.report);
  if (key != nullptr) {
    c.sig.checked = true;
    std::vector<ManifestEntry> signedFiles;
    if (CheckSignature(dir, *key, &signedFiles, &c.sig.problems, &c.sig.signer))
      CompareWithManifest(dir, signedFiles, c.report);
  }
  // Signature problems live outside the report, so both must be empty for success.
  c.ok = c.report.ok() && c.sig.problems.empty();
  return c;
}

}  // namespace

std::string VerifyJson(const std::string &dir, const PublicKey *key) {
  Checked c = CheckPatch(dir, key);
  return JsonText(dir, c.report, c.sig, c.version, c.ok);
}

// Checks without a key and writes only the reasons to stderr, with no verdict lines and no count
// of reasons beyond kReasonsShown; the result is the overall verdict.
bool PatchHolds(const std::string &dir) {
  Checked c = CheckPatch(dir, nullptr);
  for (const auto &e : c.report.entries())
    for (size_t i = 0; i < e.reasons.size() && i < kReasonsShown; ++i)
      Error("%s/%s: %s", dir.c_str(), Shown(e.name).c_str(), e.reasons[i].c_str());
  return c.ok;
}

int Verify(int argc, char **argv) {
  // The values start at 1, so getopt_long never returns 0 for these options.
  enum { kKey = 1, kJson, kHelp };
  static const option kLong[] = {{"key", required_argument, nullptr, kKey},
                                 {"json", no_argument, nullptr, kJson},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  std::string keyPath;
  bool json = false;
  // Reset so the options can be parsed again in the same process; opterr 0 silences getopt's own
  // messages in favour of the one below.
  optind = 1;
  opterr = 0;
  // The empty short-option string means only long options are accepted.
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    if (c == kKey) {
      if (!TakeOptionValue(&keyPath, optarg, "verify", "--key")) {
        std::fputs(kVerifyUsage, stderr);
        return kExitUsage;
      }
    } else if (c == kJson) {
      json = true;
    } else if (c == kHelp) {
      std::fputs(kVerifyUsage, stdout);
      return kExitOk;
    } else {
      // argv[optind - 1] is the word getopt_long could not accept.
      Error("verify: unknown option or missing value: %s", argv[optind - 1]);
      std::fputs(kVerifyUsage, stderr);
      return kExitUsage;
    }
  }
  // Exactly one word must remain after the options.
  if (optind + 1 != argc) {
    Error("verify takes one patch folder");
    std::fputs(kVerifyUsage, stderr);
    return kExitUsage;
  }
  const std::string dir = PatchFolderArg(argv[optind]);
  PublicKey key;
  // A key that cannot be read exits with the usage status before the folder is examined.
  if (!keyPath.empty() && !ReadPublicKey(keyPath, &key)) return kExitUsage;
  struct stat st {};
  // stat, not lstat, so a link to a folder is accepted as the patch folder itself.
  if (stat(dir.c_str(), &st) != 0) {
    Error("%s: %s", dir.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    Error("%s: not a folder", dir.c_str());
    return kExitFailed;
  }
  Checked c = CheckPatch(dir, keyPath.empty() ? nullptr : &key);
  if (json)
    std::printf("%s\n", JsonText(dir, c.report, c.sig, c.version, c.ok).c_str());
  else
    PrintText(dir, c.report, c.sig);
  // A verdict that could not be written (a full disk, a closed pipe) is no success.
  if (!hmx::StdoutFlushed("hmx-patch: standard output")) return kExitFailed;
  // The exit status comes from the checks once the output has been flushed.
  return c.ok ? kExitOk : kExitFailed;
}

}  // namespace hmxpatch
