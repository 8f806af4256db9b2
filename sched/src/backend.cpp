// The backend registry and the operations that dispatch to a task's backend, with the plug-in
// hooks around an edit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "sched_internal.h"
#include "zovasdk/plugin.h"

namespace zovasched {
namespace {
// Source tag that the hmx::Boundary calls of this file pass along with their line.
constexpr const char kSrc[] = "backend";
// Capacity of g_backends; RegistryInit fails with ERR_OUT_OF_MEMORY when the registrations would
// need more slots.
constexpr size_t kMaxBackends = 16;
constexpr char kPluginModule[] = "task_scheduler";
constexpr char kEditEvent[] = "task_edit";
constexpr char kCreateEvent[] = "task_create";
// Size of one plug-in value buffer, terminator included.
constexpr size_t kPluginValueSize = 32;

// One row of kRegistrations: the id written into the slot before init runs, the name handed to
// init, the init function's name (used only in the failure log), and the init function that fills
// the slot's operations.
struct Registration {
  int32_t id;
  const char *name;
  const char *initName;
  int (*init)(Backend *backend, const char *name);
};
// The backends in registry order.
constexpr Registration kRegistrations[] = {
    {ZOVA_SCHED_BACKEND_SCHEDULE, "zovaschedule", "zovaschedule_init", ZovaScheduleInit},
    {ZOVA_SCHED_BACKEND_AUTOPOWER, "zovaautopower", "zovaautopower_init", ZovaAutoPowerInit},
};

// Process-wide registry: built on first use, emptied again when a registration fails.
Backend g_backends[kMaxBackends];
// Number of filled slots; FindBackend, Backends and ForClaimingBackends look only at the first
// g_count entries.
size_t g_count = 0;
// Set only after every registration succeeded, so a failed build is tried again from the start on
// the next call.
bool g_initialised = false;

// Every public entry point calls this first, so the registry is built on the first operation and
// reused afterwards.
int Init() {
  if (RegistryInit() != 0) {
    QLIBI_LOG("%s:%d Init backend failed. [0x%04X %s:%d]", QLIBCErrorGet(), QLIBCErrorFileGet(),
              QLIBCErrorLineGet());
    return -1;
  }
  return 0;
}

// The backend that a create, edit or get-default of the task goes to; logs when there is none.
const Backend *TaskBackend(const ZOVA_SCHED_TASK *task, const char *op) {
  // Looks up the task's "backend" field among the registered ids; ERR_NOT_FOUND is set when none
  // matches.
  const Backend *b = FindBackend(task->backend);
  if (b == nullptr) {
    QLIBI_LOG("%s:%d No %s backend (%ld) is found for task [%ld] ", op,
              static_cast<long>(task->backend), static_cast<long>(task->id));
    QLIBI_ERR(ERR_NOT_FOUND);
  }
  return b;
}

// Callers pass the id read before the backend call, so the log shows the id the operation was
// asked for even if the backend changed the record.
void BackendFailed(const char *op, const Backend &b, long id) {
  QLIBI_LOG("%s:%d Failed to %s for backend [%ld] id:[%ld] [0x%04X %s:%d]", op,
            static_cast<long>(b.id), id, QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
}

// The plug-in variables of a change: RESULT, and the fields of the stored (ORG_) and the changed
// (NEW_) task that the field table names, each cut to 31 characters.
void SetPluginVars(QLIBCPluginContext *ctx, long result, const ZOVA_SCHED_TASK *old,
                   const ZOVA_SCHED_TASK *changed) {
  // One buffer, reused for the text of every variable.
  char value[kPluginValueSize];
  // RESULT is -1 for the PRE call, before the backend has run, and the backend's return code for
  // the POST call.
  snprintf(value, sizeof value, "%ld", result);
  QLIBCPluginSetArg(ctx, "RESULT", value);
  const struct {
    const char *prefix;
    const ZOVA_SCHED_TASK *task;
  } versions[] = {{"ORG_", old}, {"NEW_", changed}};
  for (const auto &v : versions) {
    // Create passes no stored version, so only the NEW_ variables are set then.
    if (v.task == nullptr) continue;
    for (size_t i = 0; i < kFieldCount; ++i) {
      const Field &f = kFields[i];
      // Fields with an empty plug-in name are not exported.
      if (*f.plugin == '\0') continue;
      switch (f.kind) {
        // Unsigned fields print as unsigned, text fields are copied, and every other kind (signed,
        // flag, state, type) prints as a signed number.
        case Kind::kUint:
          snprintf(value, sizeof value, "%lu", static_cast<unsigned long>(*UintAt(v.task, f)));
          break;
        case Kind::kText:
        case Kind::kCtext:
          snprintf(value, sizeof value, "%s", TextAt(v.task, f));
          break;
        default:
          snprintf(value, sizeof value, "%ld", static_cast<long>(*IntAt(v.task, f)));
          break;
      }
      char name[64];
      // The variable's name is the prefix followed by the field's plug-in name, for example "NEW_"
      // with a plug-in name X gives "NEW_X".
      snprintf(name, sizeof name, "%s%s", v.prefix, f.plugin);
      QLIBCPluginSetArg(ctx, name, value);
    }
  }
}

// Visits the backends that can hold the identifier, in registry order, until `visit` returns
// something other than 0: that result, or 0 when none did.
template <typename Visit>
int ForClaimingBackends(int32_t id, Visit visit) {
  for (size_t i = 0; i < g_count; ++i) {
    const Backend &b = g_backends[i];
    // A backend without an idTest claims every id; one with an idTest claims only the ids it
    // accepts.
    if (b.idTest != nullptr && !b.idTest(id)) continue;
    // Finders return 1 found, 0 not held and -1 error, so a found task or an error ends the walk,
    // while "not held" moves on to the next backend.
    if (int rc = visit(b); rc != 0) return rc;
  }
  return 0;
}

// The order is: read the stored version, start the task_edit plug-ins, run PRE, let the backend
// edit, run POST with the result, then end the plug-in context.
int Edit(ZOVA_SCHED_TASK *task) {
  if (Init() != 0) return -1;
  const Backend *b = TaskBackend(task, "edit");
  if (b == nullptr) return -1;
  // A second record that receives the stored version, so that the plug-ins see the task both
  // before and after the change.
  ZOVA_SCHED_TASK *old = NewTask(task->backend);
  // An id that no backend holds fails the edit before any plug-in runs.
  if (old == nullptr || ZOVASchedTaskGetById(task->id, old) != 0) {
    QLIBI_LOG("%s:%d get task failed. id:[%ld] [0x%04X %s:%d]", static_cast<long>(task->id),
              QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
    free(old);
    return -1;
  }
  QLIBCPluginContext ctx{};
  if (QLIBCPluginInit(&ctx, kPluginModule, kEditEvent) != 0) {
    QLIBI_LOG("%s:%d Fail to do plugin init[0x%04X %s:%d]", QLIBCErrorGet(), QLIBCErrorFileGet(),
              QLIBCErrorLineGet());
    // The exit call is made even when the init call failed.
    QLIBCPluginExit(&ctx);
    free(old);
    return -1;
  }
  SetPluginVars(&ctx, -1, old, task);
  // A PRE failure is only logged; the edit still goes ahead.
  if (QLIBCPluginAction(QLIBC_PLUGIN_PRE, &ctx) != 0) {
    QLIBI_LOG("%s:%d Fail to execute task plugin (PRE)");
  }
  // Read before the call, because the backend may change the record.
  const long id = task->id;
  int rc = b->edit(task);
  if (rc != 0) BackendFailed("edit", *b, id);
  // The variables are set again with the real result, and NEW_ now reflects the record as the
  // backend left it.
  SetPluginVars(&ctx, rc, old, task);
  if (QLIBCPluginAction(QLIBC_PLUGIN_POST, &ctx) != 0) {
    QLIBI_LOG("%s:%d Fail to execute task plugin (POST)");
  }
  if (QLIBCPluginExit(&ctx) != 0) {
    QLIBI_LOG("%s:%d Fail to do plugin exit[0x%04X %s:%d]", QLIBCErrorGet(), QLIBCErrorFileGet(),
              QLIBCErrorLineGet());
  }
  free(old);
  // The backend's result is returned whatever the plug-ins did.
  return rc;
}

// Runs the task_create plug-ins only when no backend takes the task; a create that reaches a
// backend runs no plug-in here.
int Create(ZOVA_SCHED_TASK *task) {
  if (Init() != 0) return -1;
  const Backend *b = TaskBackend(task, "create");
  if (b == nullptr) {
    // No backend takes the task: the create plug-ins learn of the failure.
    QLIBCPluginContext ctx{};
    if (QLIBCPluginInit(&ctx, kPluginModule, kCreateEvent) == 0) {
      SetPluginVars(&ctx, -1, nullptr, task);
      // The POST result is not checked; the create fails either way.
      QLIBCPluginAction(QLIBC_PLUGIN_POST, &ctx);
    }
    QLIBCPluginExit(&ctx);
    return -1;
  }
  const long id = task->id;
  int rc = b->create(task);
  if (rc != 0) BackendFailed("create", *b, id);
  return rc;
}

}  // namespace

// Fills slots in kRegistrations order. Each slot is reset and given its id before init fills in
// its operations; on any failure g_count goes back to 0, which leaves the registry empty and not
// initialised.
int RegistryInit() {
  if (g_initialised) return 0;
  for (const Registration &r : kRegistrations) {
    if (g_count >= kMaxBackends) {
      QLIBI_LOG("%s:%d Too many backends");
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      g_count = 0;
      return -1;
    }
    Backend &b = g_backends[g_count];
    b = Backend{};
    b.id = r.id;
    if (r.init(&b, r.name) != 0) {
      QLIBI_LOG("%s:%d Backend init failed on backends %s.", r.initName);
      g_count = 0;
      return -1;
    }
    ++g_count;
  }
  g_initialised = true;
  return 0;
}

// Lets a backend's init check the name it was given; a null name counts as a mismatch, which is
// logged and sets ERR_INVALID_ARGUMENT.
bool BackendNameIs(const char *given, const char *own) {
  if (given != nullptr && std::strcmp(given, own) == 0) return true;
  QLIBI_LOG("%s:%d backend name is mismatch for %s!! [%s]", own,
            given != nullptr ? given : "(null)");
  QLIBI_ERR(ERR_INVALID_ARGUMENT);
  return false;
}

// Gives the array and its filled count; the count is 0 until a build has succeeded.
const Backend *Backends(size_t *count) {
  *count = g_count;
  return g_backends;
}

// A linear search that returns the first slot with that id; it returns null while the registry is
// empty.
const Backend *FindBackend(int32_t id) {
  for (size_t i = 0; i < g_count; ++i) {
    if (g_backends[i].id == id) return &g_backends[i];
  }
  return nullptr;
}

// Walks to the last link and hooks tail there. An empty list gets tail as its head, and tail may
// be a whole list.
void AppendList(ZOVA_SCHED_TASK **list, ZOVA_SCHED_TASK *tail) {
  ZOVA_SCHED_TASK **end = list;
  while (*end != nullptr) end = &(*end)->pNext;
  *end = tail;
}

// The checks run in order (not started, signal, non-zero exit, otherwise finished). For example,
// exit code 2 gives ZOVA_SCHED_RUN_EXIT_FAILED with the comment "2"; a start failure or a finished
// run leaves the comment empty.
void RunStatus(const RunOutcome &outcome, int *status, char *comment, int cbComment) {
  if (cbComment > 0) comment[0] = '\0';
  if (!outcome.started) {
    *status = ZOVA_SCHED_RUN_START_FAILED;
  } else if (outcome.signal != 0) {
    *status = ZOVA_SCHED_RUN_SIGNALED;
    snprintf(comment, static_cast<size_t>(cbComment), "%d", outcome.signal);
  } else if (outcome.exitCode != 0) {
    *status = ZOVA_SCHED_RUN_EXIT_FAILED;
    snprintf(comment, static_cast<size_t>(cbComment), "%d", outcome.exitCode);
  } else {
    *status = ZOVA_SCHED_RUN_FINISHED;
  }
}

}  // namespace zovasched

extern "C" {

using zovasched::Backend;
using zovasched::kSrc;

int ZOVASchedTaskGetDefault(ZOVA_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pTask", 0);
    return -1;
  }
  // The defaults come from the backend named by the record's own "backend" field.
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (zovasched::Init() != 0) return -1;
    const Backend *b = zovasched::TaskBackend(pTask, "get_default");
    if (b == nullptr) return -1;
    const long id = pTask->id;
    if (b->getDefault(pTask) != 0) {
      zovasched::BackendFailed("get_default", *b, id);
      return -1;
    }
    return 0;
  });
}

int ZOVASchedTaskGetById(int32_t id, ZOVA_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pTask", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (zovasched::Init() != 0) return -1;
    const int found = zovasched::ForClaimingBackends(id, [&](const Backend &b) {
      // A negative result is logged here and also ends the walk.
      int rc = b.getById(id, pTask);
      if (rc < 0) {
        QLIBI_LOG("%s:%d Failed to get_by_id for backend [%d] id:[%ld] [0x%04X %s:%d]", b.id,
                  static_cast<long>(id), QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
      }
      return rc;
    });
    // A result of 1 becomes 0 and any negative result becomes -1; only "no backend held it"
    // reaches the not-found error below.
    if (found != 0) return found == 1 ? 0 : -1;
    QLIBI_LOG("%s:%d No %s backend is found for task [%ld] ", "get_by_id", static_cast<long>(id));
    QLIBI_ERR(ERR_NOT_FOUND);
    return -1;
  });
}

int ZOVASchedTaskCreate(ZOVA_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pTask", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return zovasched::Create(pTask); });
}

int ZOVASchedTaskEdit(ZOVA_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pTask", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return zovasched::Edit(pTask); });
}

int ZOVASchedTaskListGet(ZOVA_SCHED_TASK **ppList, int32_t backend,
                         ZOVA_SCHED_TASK_FILTER pfnFilter, void *pCtx) {
  if (ppList == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pTaskList", 0);
    return -1;
  }
  // Tasks are gathered into a separate list first, so the caller's list changes only when every
  // selected backend succeeded.
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (zovasched::Init() != 0) return -1;
    size_t count = 0;
    const Backend *backends = zovasched::Backends(&count);
    ZOVA_SCHED_TASK *collected = nullptr;
    int total = 0;
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
      if (backend != ZOVA_SCHED_BACKEND_NONE && backends[i].id != backend) continue;
      any = true;
      int n = backends[i].list(&collected, pfnFilter, pCtx);
      if (n < 0) {
        ZOVASchedTaskListFree(collected);
        return -1;
      }
      total += n;
    }
    // A backend id that matches no registered backend is an error, not an empty result.
    if (!any) {
      QLIBI_LOG("%s:%d No %s backend (%ld) is found for task [%ld] ", "list",
                static_cast<long>(backend), -1L);
      QLIBI_ERR(ERR_NOT_FOUND);
      return -1;
    }
    // Only now is the gathered list joined to the end of the caller's list.
    zovasched::AppendList(ppList, collected);
    return total;
  });
}

int ZOVASchedTaskDelete(int32_t id) {
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (zovasched::Init() != 0) return -1;
    // The first claiming backend whose delete returns non-zero decides the result: 1 deleted,
    // negative error.
    const int rc = zovasched::ForClaimingBackends(id, [&](const Backend &b) {
      int deleted = b.del(id);
      if (deleted < 0) zovasched::BackendFailed("delete", b, id);
      return deleted;
    });
    // No backend deleted it: 0 is returned, with ERR_NOT_FOUND set.
    if (rc == 0) QLIBI_ERR(ERR_NOT_FOUND);
    return rc;
  });
}

int ZOVASchedTaskRun(const ZOVA_SCHED_TASK *pTask, int *pStatus, char *szComment, int cbComment) {
  // The comment buffer's minimum of 4 bytes is enforced here, before any backend is called.
  if (pTask == nullptr || pStatus == nullptr || szComment == nullptr || cbComment < 4) {
    QLIBI_LOG_INVALID_ARG("NULL != pTask && NULL != pStatus && NULL != szComment && 4 <= cbComment",
                          0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (zovasched::Init() != 0) return -1;
    const Backend *b = zovasched::TaskBackend(pTask, "run");
    if (b == nullptr) return -1;
    if (b->run(pTask, pStatus, szComment, cbComment) != 0) {
      zovasched::BackendFailed("run", *b, pTask->id);
      return -1;
    }
    return 0;
  });
}

int ZOVASchedBackendSync(int32_t backend) {
  return hmx::Boundary(kSrc, __LINE__, [&] {
    if (zovasched::Init() != 0) return -1;
    // The backend is picked by its id directly, not through a task record.
    const Backend *b = zovasched::FindBackend(backend);
    if (b == nullptr) {
      QLIBI_LOG("%s:%d No %s backend (%ld) is found for task [%ld] ", "sync",
                static_cast<long>(backend), -1L);
      QLIBI_ERR(ERR_NOT_FOUND);
      return -1;
    }
    if (b->sync() != 0) {
      zovasched::BackendFailed("sync", *b, -1);
      return -1;
    }
    return 0;
  });
}

}  // extern "C"
