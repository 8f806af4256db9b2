// Task records: allocation, loading and saving through the task's backend.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "sched_internal.h"

namespace {
constexpr const char kSrc[] = "task";
}  // namespace

extern "C" {

// The record is zeroed by calloc and marked as a ZOVA_SCHED_BACKEND_SCHEDULE task before
// ZOVASchedTaskGetDefault fills it, so the defaults are asked for with that backend already set.
// If the defaults fail, the record is freed and null is returned, with the error state left as the
// default call set it.
ZOVA_SCHED_TASK *ZOVASchedTaskAlloc(void) {
  auto *task = static_cast<ZOVA_SCHED_TASK *>(calloc(1, sizeof(ZOVA_SCHED_TASK)));
  if (task == nullptr) {
    QLIBI_LOG("%s:%d Allocate ZOVA_SCHED_TASK failed. %m");
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  task->backend = ZOVA_SCHED_BACKEND_SCHEDULE;
  if (ZOVASchedTaskGetDefault(task) != 0) {
    QLIBI_LOG("%s:%d Init task to default failed. [0x%04X %s:%d]", QLIBCErrorGet(),
              QLIBCErrorFileGet(), QLIBCErrorLineGet());
    free(task);
    return nullptr;
  }
  return task;
}

// A null record is rejected with -1 and logged, not treated as a no-op the way free(NULL) would
// be.
int ZOVASchedTaskFree(ZOVA_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pTask", 0);
    return -1;
  }
  free(pTask);
  return 0;
}

// Id -1 stands for a record not yet saved, so the record is reset to defaults instead of being
// looked up. Any id below -1 is rejected before the record pointer is checked.
int ZOVASchedTaskLoad(int32_t id, ZOVA_SCHED_TASK *pTask) {
  if (id < -1) {
    QLIBI_LOG_INVALID_ARG("-1 <= id", 0);
    return -1;
  }
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pTask", 0);
    return -1;
  }
  if (id == -1) {
    if (ZOVASchedTaskGetDefault(pTask) != 0) {
      QLIBI_LOG("%s:%d get default task failed. [0x%04X %s:%d]", QLIBCErrorGet(),
                QLIBCErrorFileGet(), QLIBCErrorLineGet());
      return -1;
    }
    return 0;
  }
  if (ZOVASchedTaskGetById(id, pTask) != 0) {
    QLIBI_LOG("%s:%d get task failed. [%ld] [0x%04X %s:%d]", static_cast<long>(id), QLIBCErrorGet(),
              QLIBCErrorFileGet(), QLIBCErrorLineGet());
    return -1;
  }
  return 0;
}

// The id picks the path. -1 creates the task through ZOVASchedTaskCreate, and any other id edits
// the existing task through ZOVASchedTaskEdit.
int ZOVASchedTaskSave(ZOVA_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pTask", 0);
    return -1;
  }
  if (pTask->id == -1) {
    if (ZOVASchedTaskCreate(pTask) != 0) {
      QLIBI_LOG("%s:%d Add task failed. [0x%04X %s:%d]", QLIBCErrorGet(), QLIBCErrorFileGet(),
                QLIBCErrorLineGet());
      return -1;
    }
    return 0;
  }
  // The id is copied before the edit call, so the failure log shows the id that was asked for,
  // whatever the call writes into the record.
  const long id = pTask->id;
  if (ZOVASchedTaskEdit(pTask) != 0) {
    QLIBI_LOG("%s:%d Set task failed. [%ld] [0x%04X %s:%d]", id, QLIBCErrorGet(),
              QLIBCErrorFileGet(), QLIBCErrorLineGet());
    return -1;
  }
  return 0;
}

// On success *pszLines receives a malloc'd, NUL-terminated copy that the caller frees. On any
// failure it is left untouched.
int ZOVASchedCrontabTaskLines(char **pszLines) {
  if (pszLines == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pszLines", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    // The registry must be built before the crontab lines can be gathered, since those come from
    // the backends' tasks.
    if (zovasched::RegistryInit() != 0) return -1;
    std::string lines;
    if (!zovasched::CrontabTaskLines(lines)) return -1;
    // One extra byte is allocated so the copy from c_str() carries the terminating NUL.
    char *copy = static_cast<char *>(malloc(lines.size() + 1));
    if (copy == nullptr) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    std::memcpy(copy, lines.c_str(), lines.size() + 1);
    *pszLines = copy;
    return 0;
  });
}

}  // extern "C"
