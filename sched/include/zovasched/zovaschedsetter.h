/* The setters of the scheduled-task record, generated from its field table (task_fields.h):
 *
 *   numbers     int ZOVASchedTaskSet<Name>(ZOVA_SCHED_TASK *pTask, int32_t/uint32_t val)
 *               stores the value unchanged (Backend, Id, Owner, StartYear, StartMonth,
 *               StartDay, RunHour, RunMin, RepeatHour, LastWorkHour);
 *   flags       int ZOVASchedTaskSet<Name>(ZOVA_SCHED_TASK *pTask, int32_t val)
 *               stores 1 when val is 1, else 0 (SimpleEditForm, Listable, CanEditName,
 *               CanEditOwner, CanRunAppSameTime, CanRunTaskSameTime, CanRunFromUi,
 *               CanDeleteFromUi, CanEditFromUi); State the same: 1 "enabled", else "disabled";
 *   type        int ZOVASchedTaskSetType<Word>(ZOVA_SCHED_TASK *pTask) for Once, Daily, Weekly,
 *               Monthly, Yearly;
 *   text        int ZOVASchedTaskSet<Name>(ZOVA_SCHED_TASK *pTask, const char *szVal) copies
 *               the text, cut to the field's size less one (Name, Week, EditDialog, EditForm,
 *               App, AppName, AppArgs, Action, Cmd); the next trigger time has no setter.
 *
 * Each returns 0, or -1 with ERR_INVALID_ARGUMENT and a logged message for a null task or a
 * null text. Plain C. */
#ifndef ZOVASCHED_ZOVASCHEDSETTER_H
#define ZOVASCHED_ZOVASCHEDSETTER_H

#include <stdint.h>

#include "zovasched/task_fields.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZOVA_SCHED_TASK;

#define ZOVA_SCHED_SETTER_SINT(Name) \
  int ZOVASchedTaskSet##Name(struct ZOVA_SCHED_TASK *pTask, int32_t val);
#define ZOVA_SCHED_SETTER_UINT(Name) \
  int ZOVASchedTaskSet##Name(struct ZOVA_SCHED_TASK *pTask, uint32_t val);
#define ZOVA_SCHED_SETTER_FLAG(Name) \
  int ZOVASchedTaskSet##Name(struct ZOVA_SCHED_TASK *pTask, int32_t val);
#define ZOVA_SCHED_SETTER_STATE(Name) \
  int ZOVASchedTaskSet##Name(struct ZOVA_SCHED_TASK *pTask, int32_t val);
#define ZOVA_SCHED_SETTER_TEXT(Name) \
  int ZOVASchedTaskSet##Name(struct ZOVA_SCHED_TASK *pTask, const char *szVal);
#define ZOVA_SCHED_SETTER_CTEXT(Name)
#define ZOVA_SCHED_SETTER_ONE_TYPE(ID, Word, name, value) \
  int ZOVASchedTaskSetType##Word(struct ZOVA_SCHED_TASK *pTask);
#define ZOVA_SCHED_SETTER_TYPE(Name) ZOVA_SCHED_TYPES(ZOVA_SCHED_SETTER_ONE_TYPE)
#define ZOVA_SCHED_SETTER(kind, member, Name, key, size, stored, required, def, plugin) \
  ZOVA_SCHED_SETTER_##kind(Name)

ZOVA_SCHED_TASK_FIELDS(ZOVA_SCHED_SETTER)

#undef ZOVA_SCHED_SETTER
#undef ZOVA_SCHED_SETTER_SINT
#undef ZOVA_SCHED_SETTER_UINT
#undef ZOVA_SCHED_SETTER_FLAG
#undef ZOVA_SCHED_SETTER_STATE
#undef ZOVA_SCHED_SETTER_TEXT
#undef ZOVA_SCHED_SETTER_CTEXT
#undef ZOVA_SCHED_SETTER_ONE_TYPE
#undef ZOVA_SCHED_SETTER_TYPE

#ifdef __cplusplus
}
#endif

#endif
