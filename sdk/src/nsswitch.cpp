// The name-service switch "/etc/nsswitch.conf".
//
// Stand-in of the system's name-service-switch editor: removes and appends services on the
// lines of databases, keeping everything else of the file as it is, and replaces the file once
// through the project's file writer.
#include "zovasdk/nsswitch.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/unique.h"
#include "qlibc/error.h"

namespace {
constexpr const char kSrc[] = "nsswitch";
constexpr char kConf[] = ZOVA_NSSWITCH_CONF;
constexpr char kDefaults[] = ZOVA_NSSWITCH_DEFAULTS;
constexpr std::string_view kBlanks = " \t\r\v\f";

// Reads the whole file: false with errno set when it cannot be read.
bool ReadWhole(const char *path, std::string &out) {
  hmx::FilePtr fp(hmx::OpenForReading(path));
  if (!fp) return false;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp.get())) > 0) out.append(buf, n);
  if (std::ferror(fp.get())) {
    errno = EIO;
    return false;
  }
  return true;
}

// A database or service name that is one item of a line.
bool NameOk(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  return std::string_view(name).find_first_of(" \t\r\n\v\f:#[]") == std::string_view::npos;
}

// One database line taken apart: "<head>:<gap><items> <comment><line feed>".
struct DbLine {
  std::string name;  // the database
  std::string head;  // up to and including the ":"
  std::string gap;   // the blanks after the ":"
  std::vector<std::string> items;
  std::string comment;  // from "#" to the end of the line, without its line feed
  std::string newline;

  std::string Text() const {
    std::string text = head;
    if (!items.empty()) text += gap.empty() ? " " : gap;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text += ' ';
      text += items[i];
    }
    if (!comment.empty()) text += (items.empty() && gap.empty() ? "" : " ") + comment;
    return text + newline;
  }
};

// Takes a line apart when it is a database line ("NAME:" after optional blanks).
bool ParseDbLine(std::string_view line, DbLine &out) {
  out = DbLine{};
  // A line that ends in CR LF keeps both.
  for (std::string_view end : {"\r\n", "\n"}) {
    if (line.size() >= end.size() && line.substr(line.size() - end.size()) == end) {
      out.newline = std::string(end);
      line.remove_suffix(end.size());
      break;
    }
  }
  std::string_view body = line;
  if (size_t hash = line.find('#'); hash != std::string_view::npos) {
    out.comment = std::string(line.substr(hash));
    body = line.substr(0, hash);
  }
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = body.substr(0, colon);
  size_t start = name.find_first_not_of(kBlanks);
  size_t end = name.find_last_not_of(kBlanks);
  if (start == std::string_view::npos) return false;
  out.name = std::string(name.substr(start, end - start + 1));
  out.head = std::string(body.substr(0, colon + 1));
  std::string_view rest = body.substr(colon + 1);
  size_t first = rest.find_first_not_of(kBlanks);
  out.gap = std::string(rest.substr(0, first == std::string_view::npos ? rest.size() : first));
  size_t pos = first;
  while (pos != std::string_view::npos && pos < rest.size()) {
    // An action item runs to its "]" and may hold blanks.
    size_t stop = rest[pos] == '[' ? rest.find(']', pos) : rest.find_first_of(" \t\r\v\f[", pos);
    if (rest[pos] == '[' && stop != std::string_view::npos) ++stop;
    if (stop == std::string_view::npos) stop = rest.size();
    out.items.emplace_back(rest.substr(pos, stop - pos));
    pos = rest.find_first_not_of(kBlanks, stop);
  }
  return true;
}

bool IsAction(const std::string &item) { return !item.empty() && item[0] == '['; }

// Applies one edit to a line's items: true when they changed.
bool Apply(const ZOVA_NSS_EDIT &edit, std::vector<std::string> &items) {
  const std::string_view service = edit.szService;
  if (edit.op == ZOVA_NSS_APPEND) {
    for (const auto &item : items)
      if (item == service) return false;
    items.emplace_back(service);
    return true;
  }
  bool changed = false;
  std::vector<std::string> kept;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == service) {
      changed = true;
      while (i + 1 < items.size() && IsAction(items[i + 1])) ++i;
      continue;
    }
    kept.push_back(items[i]);
  }
  items.swap(kept);
  return changed;
}

// Splits a text into lines, each with its line feed (the last one may lack it).
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

int Edit(const ZOVA_NSS_EDIT *edits, int count) {
  std::string original;
  bool copied = false;
  if (!ReadWhole(kConf, original)) {
    if (errno != ENOENT) {
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    }
    original.clear();
    if (!ReadWhole(kDefaults, original)) {
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    }
    copied = true;
  }
  // Lines are taken apart once and rebuilt only when their items end up different, so a line
  // whose service is removed and appended again keeps its spacing.
  struct Entry {
    std::string text;
    bool isDb = false;
    DbLine db;
    std::vector<std::string> before;
  };
  std::vector<Entry> entries;
  for (std::string &line : Lines(original)) {
    Entry entry;
    entry.text = std::move(line);
    entry.isDb = ParseDbLine(entry.text, entry.db);
    entry.before = entry.db.items;
    entries.push_back(std::move(entry));
  }
  for (int e = 0; e < count; ++e) {
    const ZOVA_NSS_EDIT &edit = edits[e];
    bool found = false;
    for (Entry &entry : entries) {
      if (!entry.isDb || entry.db.name != edit.szDatabase) continue;
      found = true;
      Apply(edit, entry.db.items);
    }
    if (!found && edit.op == ZOVA_NSS_APPEND) {
      // The C library's default for a database without a line is "files": it stays first.
      if (!entries.empty() && !entries.back().text.empty() && entries.back().text.back() != '\n')
        entries.back().text += '\n';
      Entry entry;
      entry.isDb = true;
      entry.db.name = edit.szDatabase;
      entry.db.head = entry.db.name + ":";
      entry.db.gap = "\t";
      entry.db.items = {"files"};
      entry.db.newline = "\n";
      Apply(edit, entry.db.items);
      entries.push_back(std::move(entry));
    }
  }
  std::string result;
  for (const Entry &entry : entries)
    result += entry.isDb && entry.db.items != entry.before ? entry.db.Text() : entry.text;
  if (result == original && !copied) return 0;
  return hmx::ReplaceFile(kConf, result);
}

}  // namespace

extern "C" int ZOVANsswitchEdit(const ZOVA_NSS_EDIT *pEdits, int cEdits) {
  bool ok = pEdits != nullptr && cEdits >= 0;
  for (int i = 0; ok && i < cEdits; ++i) {
    ok = (pEdits[i].op == ZOVA_NSS_REMOVE || pEdits[i].op == ZOVA_NSS_APPEND) &&
         NameOk(pEdits[i].szDatabase) && NameOk(pEdits[i].szService);
  }
  if (!ok) {
    QLIBI_LOG_INVALID_ARG("valid edits", cEdits);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return Edit(pEdits, cEdits); });
}
