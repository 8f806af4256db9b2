// LUN backup tasks.
//
// Stand-in of the system's LUN backup service, reduced to the task reader that the backup
// migrations use: a task is a section of "/usr/zova/etc/lunbkp/lunbkptask.conf".
#include "zovasdk/lunbkp.h"

#include <cstring>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"

namespace {

constexpr const char kSrc[] = "lunbkp";
constexpr char kTaskConf[] = ZOVA_LUNBKP_TASK_CONF;

// Copies the value of key (empty when absent) into the field: false when it does not fit.
template <size_t N>
bool CopyValue(const SzHash *hash, const char *key, char (&field)[N]) {
  const char *value = QLIBCSzHashGetValue(hash, key);
  std::string_view text = value != nullptr ? value : "";
  if (text.size() >= N) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

}  // namespace

extern "C" int ZOVALunBkpTaskGet(const char *szTask, ZOVALUNBKPTASK *pTask) {
  if (szTask == nullptr || pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szTask && ((void *)0) != pTask", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    hmx::SzHashOwner section(1024);
    if (!section) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    int keys = QLIBCFileGetSection(kTaskConf, szTask, section.addr());
    if (keys < 0) return -1;
    if (keys == 0) {
      QLIBI_ERR(ERR_SECTION_NOT_FOUND);
      return -1;
    }
    ZOVALUNBKPTASK task{};
    if (!CopyValue(section.get(), "bkp_server", task.szServer) ||
        !CopyValue(section.get(), "bkp_ip", task.szIp)) {
      QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    *pTask = task;
    return 0;
  });
}
