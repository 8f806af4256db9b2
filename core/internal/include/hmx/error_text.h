// The error codes of the core library in words, for the messages of tools and of the project's
// own logs ("cannot open" rather than "0x0900"). Header only, so that programs that start like C
// programs can use it too.
#pragma once

#include <cstddef>
#include <cstdio>

#include "qlibc/error.h"

namespace hmx {

// Words for an error code of qlibc/error.h, or null for a code it does not know.
inline const char *ErrorText(int code) {
  switch (code) {
    case ERR_BUFFER_TOO_SMALL:
      return "too long for the buffer";
    case ERR_OUT_OF_MEMORY:
      return "out of memory";
    case ERR_DB_ACCESS:
      return "no permission to open the database";
    case ERR_LOCK_FAILED:
      return "cannot take the lock";
    case ERR_UNLOCK_FAILED:
      return "cannot release the lock";
    case ERR_DB_MISSING:
      return "no such database";
    case ERR_OPEN_FAILED:
      return "cannot open";
    case ERR_READ_FAILED:
      return "cannot read";
    case ERR_WRITE_FAILED:
      return "cannot write the new contents";
    case ERR_LOCK_DIR_FAILED:
      return "cannot create the lock directory";
    case ERR_INVALID_ARGUMENT:
      return "invalid argument";
    case ERR_BAD_IP_ADDRESS:
      return "not a valid IP address";
    case ERR_NOT_FOUND:
      return "not found";
    case ERR_SECTION_NOT_FOUND:
      return "section not found";
    case ERR_STAT_FAILED:
      return "cannot read the file status";
    case ERR_RENAME_FAILED:
      return "cannot replace the file";
    case ERR_NO_SPACE:
      return "no space left on the device";
    case ERR_EXEC_FAILED:
      return "cannot run the program";
    case ERR_TIMEOUT:
      return "timed out";
    case ERR_FORMAT_FAILED:
      return "cannot format the text";
    case ERR_BAD_FORMAT:
      return "bad line format";
    case ERR_DB_FAILED:
      return "database operation failed";
    case ERR_UNICODE_FAILED:
      return "text conversion failed";
    case ERR_SYSCALL_FAILED:
      return "system call failed";
    case ERR_READ_ONLY:
      return "read-only file system";
    case ERR_NOT_A_DIRECTORY:
      return "not a directory";
    case ERR_DB_INTERRUPTED:
      return "database call interrupted";
    case ERR_DB_FORMAT:
      return "not a valid database";
    case ERR_DB_GET_FAILED:
      return "cannot read the record";
    case ERR_DB_PUT_FAILED:
      return "cannot write the record";
    case ERR_DB_DEL_FAILED:
      return "cannot delete the record";
    case ERR_NO_MORE_RECORDS:
      return "no more records";
    case ERR_NOT_PERMITTED:
      return "not permitted";
    default:
      return nullptr;
  }
}

// ErrorText, or for an unknown code "failed (error 0xCODE)" written into buf.
template <size_t N>
const char *ErrorText(int code, char (&buf)[N]) {
  static_assert(N >= 32, "room for the number");
  if (const char *words = ErrorText(code)) return words;
  std::snprintf(buf, N, "failed (error 0x%04X)", static_cast<unsigned>(code));
  return buf;
}

}  // namespace hmx
