// String lists stored as one record of the record database. Kept apart from the database
// module: the upper-casing of the record key brings in the Unicode library.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "qlibc/db.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"

namespace {
constexpr const char kSrc[] = "db_list";

// The name upper-cased; false when the conversion failed (error state set by it).
bool UpperName(const char *name, std::string &out) {
  std::string buf(strlen(name) * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    int len = QLIBCUnicodeUTF8StrUpper(name, buf.data(), buf.size());
    if (len < 0) return false;
    if (static_cast<size_t>(len) < buf.size()) {
      out.assign(buf.data(), static_cast<size_t>(len));
      return true;
    }
    buf.assign(static_cast<size_t>(len) + 1, '\0');
  }
  QLIBI_ERR(ERR_UNICODE_FAILED);
  return false;
}
}  // namespace

extern "C" int QLIBCListDBSet(QLIBCBdb *pDb, const char *szName, const SzList *pList,
                              int fMetaKey) {
  if (pDb == nullptr || szName == nullptr || *szName == '\0' || pList == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    std::string key = fMetaKey == 1 ? "#" : "";
    std::string upper;
    if (!UpperName(szName, upper)) return -1;
    key += upper;
    key.push_back('\0');
    void *packed = QLIBCListDBPack(pList, static_cast<int>(pList->size));
    if (packed == nullptr) return -1;
    int rc = QLIBCBdbSet(pDb, key.data(), key.size(), packed, pList->size);
    free(packed);
    return rc;
  });
}
