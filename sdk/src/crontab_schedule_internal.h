// The pieces of the crontab schedules that work on text alone, for the module and its fuzz
// target and tests.
#pragma once

#include <string>
#include <string_view>

#include "zovasdk/schedule.h"

namespace zovasdk {

// Reads one crontab line (without its line feed) as a schedule, as ZOVAScheduleGet does: true
// with the record filled, or false after logging why the line cannot be read. `op` names the
// operation in the messages.
bool ParseScheduleLine(std::string_view line, ZOVASCHEDULE *schedule, const char *op);

// The crontab line of a schedule (without line feed): true, or false after logging the
// time-or-command message with `op` and setting ERR_INVALID_ARGUMENT (an invalid schedule) or
// ERR_BUFFER_TOO_SMALL (a line over 1023 characters).
bool BuildScheduleLine(const ZOVASCHEDULE &schedule, const char *op, std::string &line);

// The pid of a pid file's text: a plain positive decimal number with nothing else around it but
// blanks and line feeds; 0 for anything else.
int ParseCrondPid(std::string_view text);

}  // namespace zovasdk
