// Obsolete lines of the system crontab: the database vacuum job and the removal of old HTML
// logs go.
//
// The crontab is filtered in the process (as `grep -v PATTERN /etc/crontab` would print it) and
// replaced atomically with its owner and mode kept, instead of through a fixed-name file in
// /tmp that any user could have prepared; a crontab without such lines is left untouched.
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"

namespace {

constexpr const char kSrc[] = "updater_lib";
constexpr char kCrontab[] = "/etc/crontab";

// grep's 'vacuumdb'.
bool HasVacuum(std::string_view line) { return line.find("vacuumdb") != std::string_view::npos; }

// grep's '/bin/rm -f /var/log/\*.html': the star literal, the dot any one character.
bool HasHtmlRemoval(std::string_view line) {
  constexpr std::string_view kHead = "/bin/rm -f /var/log/*";
  constexpr std::string_view kTail = "html";
  for (size_t at = line.find(kHead); at != std::string_view::npos; at = line.find(kHead, at + 1)) {
    const size_t dot = at + kHead.size();
    if (dot < line.size() && line[dot] != '\n' && line.substr(dot + 1, kTail.size()) == kTail)
      return true;
  }
  return false;
}

enum class Outcome { kDone, kFilterFailed, kReplaceFailed };

// Drops the crontab's lines that match and ends the last line with a line feed, as grep prints
// it (cron ignores a crontab whose last line lacks one); the file is replaced only when that
// changes it.
Outcome DropLines(bool (*matches)(std::string_view)) {
  hmx::Rewrite rw(ERR_READ_FAILED);
  switch (rw.OpenTarget(kCrontab)) {
    case hmx::Rewrite::Open::kOk:
      break;
    case hmx::Rewrite::Open::kMissing:
      return Outcome::kDone;  // no crontab, nothing to drop
    default:
      return Outcome::kFilterFailed;
  }
  if (rw.CreateTemp() < 0) return Outcome::kFilterFailed;
  bool changed = false;
  bool unterminated = false;
  std::string_view line;
  while (rw.NextLine(line)) {
    if (matches(line)) {
      changed = true;
    } else if (!rw.Write(line)) {
      return Outcome::kFilterFailed;
    } else {
      unterminated = line.back() != '\n';
    }
  }
  if (rw.ReadFailed()) return Outcome::kFilterFailed;
  if (unterminated) {
    if (!rw.Write("\n")) return Outcome::kFilterFailed;
    changed = true;
  }
  if (!changed) {
    rw.Discard();
    return Outcome::kDone;
  }
  return rw.Commit() == 0 ? Outcome::kDone : Outcome::kReplaceFailed;
}

Outcome DropLinesOrFail(bool (*matches)(std::string_view)) {
  return hmx::Boundary(
      kSrc, __LINE__, [&] { return DropLines(matches); }, Outcome::kFilterFailed);
}

}  // namespace

extern "C" int UpdateCrondConf(void) {
  if (DropLinesOrFail(HasVacuum) != Outcome::kDone)
    QLIBI_LOG("%s:%d Failed to remove vacuumdb from crontab.");
  switch (DropLinesOrFail(HasHtmlRemoval)) {
    case Outcome::kDone:
      break;
    case Outcome::kFilterFailed:
      QLIBI_LOG("%s:%d Failed to remove \"rm -f /var/log/\\*.html\" from crontab.");
      break;
    case Outcome::kReplaceFailed:
      QLIBI_LOG("%s:%d Failed to remove \"rm -f /var/log/*.html\" from crontab.");
      break;
  }
  QLIBI_LOG("%s:%d %s", "UpdateCrondConf");
  return 0;
}
