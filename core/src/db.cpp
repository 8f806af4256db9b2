// The record database over Berkeley DB 1.85 B-tree files, with its value encoding and
// metadata records.
#include "qlibc/db.h"

#include <db_185.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hmx/log.h"
#include "qlibc/error.h"

struct QLIBCBdb {
  DB *db;
  int cursorMode;
};

namespace {
constexpr const char kSrc[] = "db";

constexpr int kOpenMode = 0666;
constexpr size_t kMaxSyncFileName = 240;  // "#ZOVA@SYNC@TIME@" + name + zero stays within 256
constexpr size_t kSyncTimeKeyLen = sizeof(QLIBC_BDB_KEY_SYNC_TIME) - 1;  // without the zero
constexpr size_t kDeprecatedKeyLen = sizeof(QLIBC_BDB_KEY_DEPRECATED);   // with the zero

// ---- Value encoding ----------------------------------------------------------------------------
//
// Values are not kept as plain text in the file. Each byte b at position i of a value becomes
//
//     c = S[(b + A[i % 256] + m(i / 256)) mod 256] XOR B[i % 256]
//
// where S is a permutation of the 256 byte values, A and B are 256-byte tables, and
// m(n) = (167 * n) XOR (n >> 8), taken mod 256, mixes in the number of completed 256-byte blocks.
// Decoding inverts it: b = S^-1[c XOR B[i % 256]] - A[i % 256] - m(i / 256). The length never
// changes. S, A and B come from a 13-byte key through an RC4-style key schedule (S) and the
// first 512 bytes of its output stream (A, then B). The key itself is the XOR of two built-in
// constant arrays, one of them read backwards. This keeps stored values from being read or
// edited as plain text; it is not meant to resist a determined reader. Files written with other
// tables cannot be read back.
constexpr size_t kCodecKeyLen = 13;
constexpr uint8_t kCodecKeyA[kCodecKeyLen] = {0x9E, 0x8D, 0xDA, 0x21, 0xCF, 0x68, 0x01,
                                              0x99, 0x93, 0xE7, 0x19, 0x1D, 0x18};
constexpr uint8_t kCodecKeyB[kCodecKeyLen] = {0x7A, 0x79, 0x6A, 0x83, 0xE1, 0xF6, 0x62,
                                              0x0D, 0xBD, 0x61, 0xA2, 0xE0, 0xF6};

class ValueCodec {
 public:
  ValueCodec() {
    uint8_t key[kCodecKeyLen];
    for (size_t i = 0; i < kCodecKeyLen; ++i)
      key[i] = kCodecKeyA[i] ^ kCodecKeyB[kCodecKeyLen - 1 - i];

    std::array<uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<uint8_t>(j + s[i] + key[i % kCodecKeyLen]);
      std::swap(s[i], s[j]);
    }
    // Output stream of the schedule for the position tables; the permutation stays as scheduled.
    std::array<uint8_t, 256> state = s;
    uint8_t x = 0;
    uint8_t y = 0;
    auto next = [&]() {
      x = static_cast<uint8_t>(x + 1);
      y = static_cast<uint8_t>(y + state[x]);
      std::swap(state[x], state[y]);
      return state[static_cast<uint8_t>(state[x] + state[y])];
    };
    for (auto &a : add_) a = next();
    for (auto &b : xor_) b = next();
    sub_ = s;
    for (int i = 0; i < 256; ++i) inv_[sub_[i]] = static_cast<uint8_t>(i);
  }

  void Encode(const uint8_t *in, uint8_t *out, size_t len) const {
    for (size_t i = 0; i < len; ++i) {
      const size_t p = i & 0xFF;
      out[i] = sub_[static_cast<uint8_t>(in[i] + add_[p] + BlockMix(i))] ^ xor_[p];
    }
  }
  void Decode(const uint8_t *in, uint8_t *out, size_t len) const {
    for (size_t i = 0; i < len; ++i) {
      const size_t p = i & 0xFF;
      out[i] = static_cast<uint8_t>(inv_[in[i] ^ xor_[p]] - add_[p] - BlockMix(i));
    }
  }

 private:
  static uint8_t BlockMix(size_t i) {
    const size_t n = i >> 8;
    return static_cast<uint8_t>((n * 167) ^ (n >> 8));
  }
  std::array<uint8_t, 256> sub_{};
  std::array<uint8_t, 256> inv_{};
  std::array<uint8_t, 256> add_{};
  std::array<uint8_t, 256> xor_{};
};

// Built once per process, on first use.
const ValueCodec &Codec() {
  static const ValueCodec codec;
  return codec;
}

// ---- Errors ------------------------------------------------------------------------------------

enum class DbCall { kGet, kPut, kDel, kSeq, kClose };

// Logs a failed Berkeley DB call and records the code its errno maps to.
void RecordDbError(DbCall call, int err, int line) {
  static constexpr const char *kNames[] = {"get", "put", "del", "seq", "close"};
  errno = err;
  QLIBILog(LOG_ERR, "%s:%d errno=%d/%m, db->%s failed.", kSrc, line, err,
           kNames[static_cast<int>(call)]);
  int code = 0;
  if (err == EIO) {
    code = ERR_DB_FAILED;
  } else if (err == EINTR) {
    code = ERR_DB_INTERRUPTED;
  } else if (err == ENOSPC &&
             (call == DbCall::kPut || call == DbCall::kDel || call == DbCall::kClose)) {
    code = ERR_NO_SPACE;
  } else if (err == EROFS && call == DbCall::kClose) {
    code = ERR_READ_ONLY;
  } else if (call == DbCall::kGet || call == DbCall::kSeq) {
    code = ERR_DB_GET_FAILED;
  } else if (call == DbCall::kPut) {
    code = ERR_DB_PUT_FAILED;
  } else if (call == DbCall::kDel) {
    code = ERR_DB_DEL_FAILED;
  }
  if (code != 0) QLIBCErrorSetAt(code, kSrc, line);
}

// True when the file starts like a Berkeley DB file of any kind (B-tree, hash, queue, heap; the
// magic number sits at offset 12 of the meta page, or at 0 in the old format, in either byte
// order). Such a file is refused but never removed: the open may have failed for another reason
// (a duplicate-keys switch that does not match the file, another access method).
bool LooksLikeDatabase(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;  // cannot look: keep it
  uint8_t head[16] = {};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n < 0) return true;
  static constexpr uint32_t kMagics[] = {0x053162, 0x061561, 0x042253, 0x074582};
  for (size_t offset : {size_t{0}, size_t{12}}) {
    if (static_cast<size_t>(n) < offset + 4) continue;
    uint32_t v;
    memcpy(&v, head + offset, 4);
    for (uint32_t magic : kMagics) {
      if (v == magic || __builtin_bswap32(v) == magic) return true;
    }
  }
  return false;
}

// ---- Buffers -----------------------------------------------------------------------------------

// Copies (and, for values, decodes) len bytes into the caller's heap buffer, growing it so that
// a zero byte follows the data; *pcbBuf becomes len.
bool CopyOut(const void *data, size_t len, bool decode, void **ppBuf, size_t *pcbBuf, int line) {
  size_t cbAlloc = *ppBuf == nullptr ? 0 : *pcbBuf;
  if (QLIBCCheckAndRealloc(ppBuf, &cbAlloc, len + 1) != 0) {
    QLIBILog(LOG_ERR, "%s:%d QLIBCCheckAndRealloc failed. zovaerr=0x%04X", kSrc, line,
             QLIBCErrorGet());
    return false;
  }
  auto *out = static_cast<uint8_t *>(*ppBuf);
  if (decode) {
    Codec().Decode(static_cast<const uint8_t *>(data), out, len);
  } else if (len > 0) {
    memcpy(out, data, len);
  }
  out[len] = 0;
  *pcbBuf = len;
  return true;
}

DBT MakeDbt(const void *data, size_t len) {
  DBT dbt{};
  dbt.data = const_cast<void *>(data);
  dbt.size = len;
  return dbt;
}

int SeqFlagOf(int mode) {
  switch (mode) {
    case QLIBC_BDB_CURSOR_KEY:
      return R_CURSOR;
    case QLIBC_BDB_CURSOR_FIRST:
      return R_FIRST;
    case QLIBC_BDB_CURSOR_LAST:
      return R_LAST;
    case QLIBC_BDB_CURSOR_PREV:
      return R_PREV;
    default:
      return R_NEXT;
  }
}

// Reads a 32-bit metadata value: 0, 1 when absent (ERR_NOT_FOUND), -1 on failure.
int GetMeta32(QLIBCBdb *pDb, const void *key, size_t cbKey, int32_t *pValue) {
  void *buf = nullptr;
  size_t cb = 0;
  int rc = QLIBCBdbGet(pDb, key, cbKey, &buf, &cb);
  if (rc == 0 && cb != sizeof(int32_t)) {
    QLIBI_ERR(ERR_DB_GET_FAILED);
    rc = -1;
  } else if (rc == 0) {
    memcpy(pValue, buf, sizeof(int32_t));
  } else if (QLIBCErrorGet() == ERR_NOT_FOUND) {
    rc = 1;
  }
  free(buf);
  return rc;
}

int SetMeta32(QLIBCBdb *pDb, const void *key, size_t cbKey, int32_t value) {
  return QLIBCBdbSet(pDb, key, cbKey, &value, sizeof value);
}

}  // namespace

extern "C" {

QLIBCBdb *QLIBCBdbOpen(const char *szPath, int flags, int fDup) {
  if (szPath == nullptr || *szPath == '\0') {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  auto *handle = static_cast<QLIBCBdb *>(calloc(1, sizeof(QLIBCBdb)));
  if (handle == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  BTREEINFO info{};
  info.flags = R_DUP;
  errno = 0;
  DB *db = dbopen(szPath, flags, kOpenMode, DB_BTREE, fDup == 1 ? &info : nullptr);
  if (db != nullptr) {
    if (geteuid() == 0 && chmod(szPath, kOpenMode) != 0) {
      QLIBI_LOG("%s:%d errno=%d/%m, chmod failed.", errno);
    }
    handle->db = db;
    handle->cursorMode = QLIBC_BDB_CURSOR_NEXT;
    return handle;
  }
  const int err = errno;
  free(handle);
  switch (err) {
    case EACCES:
      QLIBI_ERR(ERR_DB_ACCESS);
      break;
    case ENOENT:
      QLIBI_ERR(ERR_DB_MISSING);
      break;
    case ENOSPC:
      QLIBI_ERR(ERR_NO_SPACE);
      break;
    case EINVAL:
      QLIBI_ERR(ERR_DB_FORMAT);
      if (LooksLikeDatabase(szPath)) {
        errno = err;
        QLIBI_LOG("%s:%d errno=%d/%m, dbopen failed.", err);
      } else {
        QLIBI_LOG("%s:%d [%s] format error, remove it.", szPath);
        unlink(szPath);
      }
      break;
    default:
      QLIBI_ERR(ERR_OPEN_FAILED);
      errno = err;
      QLIBILog(LOG_NOTICE, "%s:%d errno=%d/%m, dbopen failed.", kSrc, __LINE__, err);
      break;
  }
  return nullptr;
}

int QLIBCBdbClose(QLIBCBdb *pDb) {
  if (pDb == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (pDb->db != nullptr && pDb->db->close(pDb->db) != 0) {
    RecordDbError(DbCall::kClose, errno, __LINE__);
  }
  free(pDb);
  return 0;
}

int QLIBCBdbGet(QLIBCBdb *pDb, const void *pKey, size_t cbKey, void **ppValue, size_t *pcbValue) {
  if (pDb == nullptr || pKey == nullptr || cbKey == 0 || ppValue == nullptr ||
      pcbValue == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  DBT key = MakeDbt(pKey, cbKey);
  DBT value{};
  int rc = pDb->db->get(pDb->db, &key, &value, 0);
  if (rc == RET_SPECIAL) {
    QLIBI_ERR(ERR_NOT_FOUND);
    return -1;
  }
  if (rc != RET_SUCCESS) {
    RecordDbError(DbCall::kGet, errno, __LINE__);
    return -1;
  }
  return CopyOut(value.data, value.size, true, ppValue, pcbValue, __LINE__) ? 0 : -1;
}

int QLIBCBdbSet(QLIBCBdb *pDb, const void *pKey, size_t cbKey, const void *pValue, size_t cbValue) {
  if (pDb == nullptr || pKey == nullptr || cbKey == 0 || pValue == nullptr || cbValue == 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  auto *encoded = static_cast<uint8_t *>(malloc(cbValue));
  if (encoded == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  Codec().Encode(static_cast<const uint8_t *>(pValue), encoded, cbValue);
  DBT key = MakeDbt(pKey, cbKey);
  int rc = 0;
  // A metadata key holds one record: drop the old one (and any duplicates) first.
  if (*static_cast<const char *>(pKey) == '#' && pDb->db->del(pDb->db, &key, 0) == RET_ERROR) {
    RecordDbError(DbCall::kDel, errno, __LINE__);
    rc = -1;
  }
  if (rc == 0) {
    DBT value = MakeDbt(encoded, cbValue);
    if (pDb->db->put(pDb->db, &key, &value, 0) != RET_SUCCESS) {
      RecordDbError(DbCall::kPut, errno, __LINE__);
      rc = -1;
    }
  }
  free(encoded);
  return rc;
}

int QLIBCBdbDelete(QLIBCBdb *pDb, const void *pKey, size_t cbKey) {
  if (pDb == nullptr || pKey == nullptr || cbKey == 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  DBT key = MakeDbt(pKey, cbKey);
  int rc = pDb->db->del(pDb->db, &key, 0);
  if (rc == RET_SPECIAL) {
    QLIBI_ERR(ERR_NOT_FOUND);
    return -1;
  }
  if (rc != RET_SUCCESS) {
    RecordDbError(DbCall::kDel, errno, __LINE__);
    return -1;
  }
  return 0;
}

int QLIBCBdbCursorSetType(QLIBCBdb *pDb, int mode) {
  if (pDb == nullptr || mode < QLIBC_BDB_CURSOR_KEY || mode > QLIBC_BDB_CURSOR_PREV) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  pDb->cursorMode = mode;
  return 0;
}

int QLIBCBdbCursorGet(QLIBCBdb *pDb, int fSkipMeta, void **ppKey, size_t *pcbKey, void **ppValue,
                      size_t *pcbValue) {
  if (pDb == nullptr || ppKey == nullptr || pcbKey == nullptr || ppValue == nullptr ||
      pcbValue == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  int mode = pDb->cursorMode;
  if (mode == QLIBC_BDB_CURSOR_KEY && (*ppKey == nullptr || *pcbKey == 0)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  for (;;) {
    DBT key = mode == QLIBC_BDB_CURSOR_KEY ? MakeDbt(*ppKey, *pcbKey) : DBT{};
    DBT value{};
    int rc = pDb->db->seq(pDb->db, &key, &value, static_cast<u_int>(SeqFlagOf(mode)));
    if (rc == RET_SPECIAL) {
      QLIBI_ERR(ERR_NO_MORE_RECORDS);
      return -1;
    }
    if (rc != RET_SUCCESS) {
      RecordDbError(DbCall::kSeq, errno, __LINE__);
      return -1;
    }
    if (fSkipMeta == 1 && key.size > 0 && *static_cast<const char *>(key.data) == '#') {
      // Walk on in the direction of the mode (a positioned read walks forward).
      mode = mode == QLIBC_BDB_CURSOR_LAST || mode == QLIBC_BDB_CURSOR_PREV ? QLIBC_BDB_CURSOR_PREV
                                                                            : QLIBC_BDB_CURSOR_NEXT;
      continue;
    }
    if (!CopyOut(key.data, key.size, false, ppKey, pcbKey, __LINE__) ||
        !CopyOut(value.data, value.size, true, ppValue, pcbValue, __LINE__)) {
      return -1;
    }
    return 0;
  }
}

int QLIBCBdbConfSyncTimeSet(QLIBCBdb *pDb, uint32_t syncTime) {
  return SetMeta32(pDb, QLIBC_BDB_KEY_SYNC_TIME, kSyncTimeKeyLen, static_cast<int32_t>(syncTime));
}

int QLIBCBdbConfSyncTimeGet(QLIBCBdb *pDb, uint32_t *pSyncTime) {
  if (pDb == nullptr || pSyncTime == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  int32_t value = 0;
  if (GetMeta32(pDb, QLIBC_BDB_KEY_SYNC_TIME, kSyncTimeKeyLen, &value) != 0) return -1;
  *pSyncTime = static_cast<uint32_t>(value);
  return 0;
}

int QLIBCBdbFileSyncTimeSet(QLIBCBdb *pDb, const char *szFileName) {
  if (pDb == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pDb", 0);
    return -1;
  }
  if (szFileName == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != szFileName", 0);
    return -1;
  }
  if (strlen(szFileName) >= kMaxSyncFileName) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  struct stat st {};
  if (stat(szFileName, &st) != 0 || st.st_nlink == 0) {
    QLIBI_ERR(ERR_STAT_FAILED);
    return -1;
  }
  char key[256];
  int len = snprintf(key, sizeof key, QLIBC_BDB_KEY_FILE_SYNC_TIME, szFileName);
  return SetMeta32(pDb, key, static_cast<size_t>(len) + 1, static_cast<int32_t>(st.st_mtime));
}

int QLIBCBdbIsNeedToRebuild(QLIBCBdb *pDb, uint32_t syncTime) {
  if (pDb == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  int32_t stored = 0;
  int rc = GetMeta32(pDb, QLIBC_BDB_KEY_SYNC_TIME, kSyncTimeKeyLen, &stored);
  if (rc < 0) return -1;
  if (rc == 1) return 1;  // never synchronised
  return static_cast<uint32_t>(stored) != syncTime ? 1 : 0;
}

int QLIBCBdbDeprecatedSet(QLIBCBdb *pDb, int32_t flag) {
  return SetMeta32(pDb, QLIBC_BDB_KEY_DEPRECATED, kDeprecatedKeyLen, flag);
}

int QLIBCBdbDeprecatedGet(QLIBCBdb *pDb) {
  if (pDb == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  int32_t flag = 0;
  return GetMeta32(pDb, QLIBC_BDB_KEY_DEPRECATED, kDeprecatedKeyLen, &flag) == 0 ? flag : -1;
}

}  // extern "C"
