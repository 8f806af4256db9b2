// Any bytes as a task file through the task-section reader: the one-pass reader reads every
// section as the section reader of the core library reads it; a section that converts gives a
// record whose texts are terminated and whose next trigger time is a date or "N/A"; its stored
// form converts back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_scratch.h"
#include "qlibc.h"
#include "sched_internal.h"

namespace {

void Quiet(int, const char *, void *) {}

struct Hash {
  SzHash *hash = QLIBCSzHashAlloc(1024);
  ~Hash() { QLIBCSzHashFree(hash); }
};

struct Record {
  ZOVA_SCHED_TASK *task = static_cast<ZOVA_SCHED_TASK *>(calloc(1, sizeof(ZOVA_SCHED_TASK)));
  ~Record() { free(task); }
};

std::string FieldText(const ZOVA_SCHED_TASK *t, const char *key) {
  static std::vector<char> buf(20000);
  if (ZOVASchedTaskFieldGet(t, key, buf.data(), static_cast<int>(buf.size())) <= 0) abort();
  return buf.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  QLIBISetLogSink(Quiet, nullptr);
  static bool zoned = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
  }();
  (void)zoned;
  const std::string text(reinterpret_cast<const char *>(bytes), size);
  const std::vector<zovasched::Section> sections = zovasched::ParseSections(text);

  // The same sections through the core library's reader.
  const std::string path = hmx::fuzz::ScratchDir("task_section") + "/tasks";
  hmx::fuzz::WriteAll(path, text);
  for (const zovasched::Section &s : sections) {
    if (s.name.find('\0') != std::string_view::npos) abort();
    const std::string name(s.name);
    Hash h;
    if (QLIBCFileGetSection(path.c_str(), name.c_str(), &h.hash) < 0) abort();
    for (const auto &[key, value] : s.values) {
      std::string_view last;
      for (const auto &kv : s.values) {
        if (kv.first == key) last = kv.second;
      }
      const char *v = QLIBCSzHashGetValue(h.hash, std::string(key).c_str());
      if (v == nullptr || last != v) abort();
    }
  }

  ZOVA_SCHED_DATE now{2025, 6, 10, 0, 9, 0};
  if (ZOVASchedDateNormalize(&now) != 0) abort();
  for (const zovasched::Section &s : sections) {
    Record r;
    if (!zovasched::FillTask(zovasched::SectionSource(s), r.task)) continue;
    for (size_t i = 0; i < zovasched::kFieldCount; ++i) {
      const zovasched::Field &f = zovasched::kFields[i];
      if ((f.kind == zovasched::Kind::kText || f.kind == zovasched::Kind::kCtext) &&
          memchr(zovasched::TextAt(r.task, f), '\0', f.size) == nullptr) {
        abort();
      }
    }
    if (zovasched::NextTriggerAt(r.task, now) == 0) {
      const size_t n = strlen(r.task->szNextTriggerTime);
      if (strcmp(r.task->szNextTriggerTime, "N/A") != 0 && n < 16) abort();
    }
    // The stored form reads back as the same fields (a text with a line break is not stored).
    Hash stored;
    if (!zovasched::TaskToHash(r.task, &stored.hash)) continue;
    Record back;
    if (!zovasched::FillTask(zovasched::HashSource(stored.hash), back.task)) abort();
    for (int i = 0; const char *key = ZOVASchedTaskFieldKey(i); ++i) {
      const zovasched::Field *f = zovasched::FindField(key);
      if (!f->stored) continue;
      if (FieldText(r.task, key) != FieldText(back.task, key)) abort();
    }
  }
  return 0;
}
