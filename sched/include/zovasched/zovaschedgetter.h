/* The getters of the scheduled-task record, generated from its field table (task_fields.h):
 *
 *   numbers     int ZOVASchedTaskGet<Name>(int32_t/uint32_t *pVal, const ZOVA_SCHED_TASK *pTask)
 *               the value (Backend, Id, Owner, StartYear, StartMonth, StartDay, RunHour,
 *               RunMin, RepeatHour, LastWorkHour);
 *   flags       int ZOVASchedTaskGet<Name>(int32_t *pVal, const ZOVA_SCHED_TASK *pTask)
 *               1 when the field is 1, else 0 (the nine flags, and State: 1 for "enabled");
 *   type        int ZOVASchedTaskIsType<Word>(const ZOVA_SCHED_TASK *pTask) for Once, Daily,
 *               Weekly, Monthly, Yearly: 1 when the task has that type, else 0;
 *   text        int ZOVASchedTaskGet<Name>(char *szBuf, int cbBuf, const ZOVA_SCHED_TASK *pTask)
 *               copies the text, cut to the buffer (Name, NextTriggerTime, Week, EditDialog,
 *               EditForm, App, AppName, AppArgs, Action, Cmd);
 *   new task    int ZOVASchedTaskIsNew(const ZOVA_SCHED_TASK *pTask): 1 when the id is -1.
 *
 * Getters return 0, or -1 with ERR_INVALID_ARGUMENT and a logged message for a null value
 * pointer or buffer, a buffer size below 1 or a null task; the tests return 0 for a null task
 * (with the same error). Plain C. */
#ifndef ZOVASCHED_ZOVASCHEDGETTER_H
#define ZOVASCHED_ZOVASCHEDGETTER_H

#include <stdint.h>

#include "zovasched/task_fields.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZOVA_SCHED_TASK;

#define ZOVA_SCHED_GETTER_SINT(Name) \
  int ZOVASchedTaskGet##Name(int32_t *pVal, const struct ZOVA_SCHED_TASK *pTask);
#define ZOVA_SCHED_GETTER_UINT(Name) \
  int ZOVASchedTaskGet##Name(uint32_t *pVal, const struct ZOVA_SCHED_TASK *pTask);
#define ZOVA_SCHED_GETTER_FLAG(Name) \
  int ZOVASchedTaskGet##Name(int32_t *pVal, const struct ZOVA_SCHED_TASK *pTask);
#define ZOVA_SCHED_GETTER_STATE(Name) \
  int ZOVASchedTaskGet##Name(int32_t *pVal, const struct ZOVA_SCHED_TASK *pTask);
#define ZOVA_SCHED_GETTER_TEXT(Name) \
  int ZOVASchedTaskGet##Name(char *szBuf, int cbBuf, const struct ZOVA_SCHED_TASK *pTask);
#define ZOVA_SCHED_GETTER_CTEXT(Name) ZOVA_SCHED_GETTER_TEXT(Name)
#define ZOVA_SCHED_GETTER_ONE_TYPE(ID, Word, name, value) \
  int ZOVASchedTaskIsType##Word(const struct ZOVA_SCHED_TASK *pTask);
#define ZOVA_SCHED_GETTER_TYPE(Name) ZOVA_SCHED_TYPES(ZOVA_SCHED_GETTER_ONE_TYPE)
#define ZOVA_SCHED_GETTER(kind, member, Name, key, size, stored, required, def, plugin) \
  ZOVA_SCHED_GETTER_##kind(Name)

ZOVA_SCHED_TASK_FIELDS(ZOVA_SCHED_GETTER)

int ZOVASchedTaskIsNew(const struct ZOVA_SCHED_TASK *pTask);

#undef ZOVA_SCHED_GETTER
#undef ZOVA_SCHED_GETTER_SINT
#undef ZOVA_SCHED_GETTER_UINT
#undef ZOVA_SCHED_GETTER_FLAG
#undef ZOVA_SCHED_GETTER_STATE
#undef ZOVA_SCHED_GETTER_TEXT
#undef ZOVA_SCHED_GETTER_CTEXT
#undef ZOVA_SCHED_GETTER_ONE_TYPE
#undef ZOVA_SCHED_GETTER_TYPE

#ifdef __cplusplus
}
#endif

#endif
