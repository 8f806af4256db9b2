// The scheduled-task record: the generated accessors, fields by key, enumerations, and the
// record's stored form (reading a section, writing one, the one-pass task file reader).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qlibc/error.h"
#include "qlibc/file_section.h"
#include "qlibc/szlist.h"
#include "sched_internal.h"
#include "sched_test_util.h"
#include "test_util.h"
#include "zovasched/zovasched.h"

namespace {
using hmx::sched_test::AllLog;
using hmx::sched_test::TaskPtr;
using hmx::test::LogCapture;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// A fresh task carrying the field table's defaults, freed through TaskPtr.
TaskPtr Defaults() { return TaskPtr(zovasched::NewTask(ZOVA_SCHED_BACKEND_SCHEDULE)); }

// Owns a hash made with QLIBCSzHashAlloc(1024) and frees it when the test's scope ends.
struct HashPtr {
  SzHash *h = QLIBCSzHashAlloc(1024);
  ~HashPtr() { QLIBCSzHashFree(h); }
};

// The table has 31 fields, with keys indexed 0 to 30 in record order; any index outside that range
// gives nullptr. The backend and the next trigger time are the two fields that are not stored, and
// cmd must be present in a section while week may be absent.
TEST(TaskRecord, FieldTableMatchesTheRecord) {
  EXPECT_EQ(zovasched::kFieldCount, 31u);
  EXPECT_EQ(sizeof(ZOVA_SCHED_TASK{}.szName), 4096u);
  EXPECT_EQ(sizeof(ZOVA_SCHED_TASK{}.szCmd), 16384u);
  EXPECT_EQ(sizeof(ZOVA_SCHED_TASK{}.szAppArgs), 8192u);
  EXPECT_EQ(sizeof(ZOVA_SCHED_TASK{}.szWeek), 8u);
  // Keys in record order, the next trigger time and the backend not stored.
  EXPECT_STREQ(ZOVASchedTaskFieldKey(0), "backend");
  EXPECT_STREQ(ZOVASchedTaskFieldKey(4), "next trigger time");
  EXPECT_STREQ(ZOVASchedTaskFieldKey(30), "cmd");
  EXPECT_EQ(ZOVASchedTaskFieldKey(31), nullptr);
  EXPECT_EQ(ZOVASchedTaskFieldKey(-1), nullptr);
  EXPECT_FALSE(zovasched::FindField("backend")->stored);
  EXPECT_FALSE(zovasched::FindField("next trigger time")->stored);
  EXPECT_TRUE(zovasched::FindField("cmd")->required);
  EXPECT_FALSE(zovasched::FindField("week")->required);
}

// id -1 is what makes a task new: IsNew is 1 here and 0 once an id is set.
TEST(TaskRecord, DefaultsComeFromTheTable) {
  TaskPtr t = Defaults();
  EXPECT_EQ(t->backend, ZOVA_SCHED_BACKEND_SCHEDULE);
  EXPECT_EQ(t->id, -1);
  EXPECT_EQ(t->state, ZOVA_SCHED_STATE_ENABLED);
  EXPECT_EQ(t->type, ZOVA_SCHED_TYPE_DAILY);
  EXPECT_STREQ(t->szWeek, "1111111");
  EXPECT_EQ(t->startYear, 2012u);
  EXPECT_EQ(t->startMonth, 1u);
  EXPECT_STREQ(t->szEditDialog, "ZOVA.QWD.TaskScheduler.EditDialog");
  EXPECT_EQ(t->listable, 1);
  EXPECT_EQ(t->canRunTaskSameTime, 0);
  EXPECT_EQ(t->canEditFromUi, 1);
  EXPECT_EQ(ZOVASchedTaskIsNew(t.get()), 1);
}

// The setters do no range check: run hour 99 is kept as given.
TEST(TaskRecord, AccessorsStoreAndReadEveryKindOfField) {
  TaskPtr t = Defaults();
  ASSERT_EQ(ZOVASchedTaskSetId(t.get(), 42), 0);
  ASSERT_EQ(ZOVASchedTaskSetOwner(t.get(), 1026u), 0);
  ASSERT_EQ(ZOVASchedTaskSetRunHour(t.get(), 99u), 0);  // numbers are stored unchanged
  int32_t i = 0;
  uint32_t u = 0;
  ASSERT_EQ(ZOVASchedTaskGetId(&i, t.get()), 0);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(ZOVASchedTaskIsNew(t.get()), 0);
  ASSERT_EQ(ZOVASchedTaskGetOwner(&u, t.get()), 0);
  EXPECT_EQ(u, 1026u);
  ASSERT_EQ(ZOVASchedTaskGetRunHour(&u, t.get()), 0);
  EXPECT_EQ(u, 99u);

  // Flags and the state store 1 only for 1.
  const struct { int32_t in, stored; } flags[] = {{1, 1}, {0, 0}, {2, 0}, {-1, 0}};
  // 1 stays 1, and 0, 2 and -1 all become 0, both for a flag and for the state.
  for (const auto &f : flags) {
    ASSERT_EQ(ZOVASchedTaskSetCanEditOwner(t.get(), f.in), 0);
    EXPECT_EQ(t->canEditOwner, f.stored);
    ASSERT_EQ(ZOVASchedTaskSetState(t.get(), f.in), 0);
    EXPECT_EQ(t->state, f.stored);
  }
  // The getters apply the same rule: a stored state of NOT_EXISTED (2) or a listable of 5 reads
  // back as 0.
  t->state = ZOVA_SCHED_STATE_NOT_EXISTED;
  ASSERT_EQ(ZOVASchedTaskGetState(&i, t.get()), 0);
  EXPECT_EQ(i, 0);
  t->listable = 5;
  ASSERT_EQ(ZOVASchedTaskGetListable(&i, t.get()), 0);
  EXPECT_EQ(i, 0);

  // Type setters and tests.
  ASSERT_EQ(ZOVASchedTaskSetTypeMonthly(t.get()), 0);
  EXPECT_EQ(t->type, ZOVA_SCHED_TYPE_MONTHLY);
  EXPECT_EQ(ZOVASchedTaskIsTypeMonthly(t.get()), 1);
  EXPECT_EQ(ZOVASchedTaskIsTypeDaily(t.get()), 0);
  ASSERT_EQ(ZOVASchedTaskSetTypeOnce(t.get()), 0);
  EXPECT_EQ(ZOVASchedTaskIsTypeOnce(t.get()), 1);

  // Texts are cut to their field, and to the caller's buffer.
  ASSERT_EQ(ZOVASchedTaskSetWeek(t.get(), "0101010111"), 0);
  EXPECT_STREQ(t->szWeek, "0101010");
  std::string longName(5000, 'n');
  ASSERT_EQ(ZOVASchedTaskSetName(t.get(), longName.c_str()), 0);
  EXPECT_EQ(std::strlen(t->szName), 4095u);
  char buf[8];
  ASSERT_EQ(ZOVASchedTaskGetName(buf, sizeof buf, t.get()), 0);
  EXPECT_STREQ(buf, "nnnnnnn");
  // Quotes, $(...), newlines and tabs in a command are kept unchanged in the record.
  ASSERT_EQ(ZOVASchedTaskSetCmd(t.get(), "echo \"$(id)\"\n\tdone"), 0);
  char cmd[64];
  ASSERT_EQ(ZOVASchedTaskGetCmd(cmd, sizeof cmd, t.get()), 0);
  EXPECT_STREQ(cmd, "echo \"$(id)\"\n\tdone");
  ASSERT_EQ(ZOVASchedTaskGetNextTriggerTime(cmd, sizeof cmd, t.get()), 0);
}

// Runs a call that must fail on its arguments: one message "<source>:<line> Invaild Argument
// (<condition>)=[<value>]" and ERR_INVALID_ARGUMENT.
template <typename Call>
void ExpectArgumentFailure(Call call, const std::string &source, const std::string &tail) {
  // Each call gets its own capture and a cleared error, so exactly one message and the error code
  // can only come from this call.
  LogCapture log;
  QLIBCErrorSet(0);
  EXPECT_EQ(call(), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string &line = log.Lines()[0];
  EXPECT_EQ(line.rfind(source + ":", 0), 0u) << line;
  // The text after the first space skips "<source>:<line>"; the rest must match the logged wording
  // character for character.
  EXPECT_EQ(line.substr(line.find(' ')), " Invaild Argument " + tail + "\n") << line;
}

// Setters log under "zovaschedsetter", getters under "zovaschedgetter", and load and free under
// "task". A buffer size of 0 or a negative size both fail on (0 < cbBuf). Load accepts ids from -1
// up, so -2 fails.
TEST(TaskRecord, AccessorArgumentFailuresNameTheCondition) {
  TaskPtr t = Defaults();
  int32_t i = 0;
  char buf[4];
  const std::string set = "zovaschedsetter";
  const std::string get = "zovaschedgetter";
  ExpectArgumentFailure([&] { return ZOVASchedTaskSetName(nullptr, "x"); }, set,
                        "(((void *)0) != pTask)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskSetName(t.get(), nullptr); }, set,
                        "(((void *)0) != szVal)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskSetRunMin(nullptr, 1); }, set,
                        "(((void *)0) != pTask)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskSetTypeDaily(nullptr); }, set,
                        "(((void *)0) != pTask)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskGetId(nullptr, t.get()); }, get,
                        "(((void *)0) != pVal)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskGetId(&i, nullptr); }, get,
                        "(((void *)0) != pTask)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskGetApp(nullptr, 4, t.get()); }, get,
                        "(((void *)0) != szBuf)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskGetApp(buf, 0, t.get()); }, get,
                        "(0 < cbBuf)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskGetApp(buf, -3, t.get()); }, get,
                        "(0 < cbBuf)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskLoad(-2, t.get()); }, "task", "(-1 <= id)=[0]");
  ExpectArgumentFailure([&] { return ZOVASchedTaskFree(nullptr); }, "task", "(NULL != pTask)=[0]");
  // The Is... tests give 0 for a null task rather than -1.
  EXPECT_EQ(ZOVASchedTaskIsTypeDaily(nullptr), 0);
  EXPECT_EQ(ZOVASchedTaskIsNew(nullptr), 0);
}

// The names are case-sensitive, so "Enabled" is not found. The type table holds values 0 to 4 and
// ends with an entry of value -1 and a null name at index 5. Asking for a value outside the table
// gives nullptr and ERR_NOT_FOUND.
TEST(TaskRecord, EnumerationsAndFieldsByKey) {
  EXPECT_STREQ(ZOVASchedEnumName(ZOVASchedTaskTypeTable, 4), "yearly");
  EXPECT_STREQ(ZOVASchedEnumName(ZOVASchedTaskStateTable, 2), "NotExisted");
  QLIBCErrorSet(0);
  EXPECT_EQ(ZOVASchedEnumName(ZOVASchedTaskTypeTable, 5), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(ZOVASchedEnumValue(ZOVASchedTaskTypeTable, "weekly"), 2);
  EXPECT_EQ(ZOVASchedEnumValue(ZOVASchedTaskStateTable, "enabled"), 1);
  EXPECT_EQ(ZOVASchedEnumValue(ZOVASchedTaskStateTable, "Enabled"), -1);
  EXPECT_EQ(ZOVASchedEnumValue(ZOVASchedTaskTypeTable, ""), -1);
  EXPECT_EQ(ZOVASchedTaskTypeTable[5].value, -1);
  EXPECT_EQ(ZOVASchedTaskTypeTable[5].szName, nullptr);

  TaskPtr t = Defaults();
  t->id = 7;
  t->type = ZOVA_SCHED_TYPE_WEEKLY;
  ZOVASchedTaskSetCmd(t.get(), "a b");
  char buf[64];
  // FieldGet returns the full text length plus one: "7" gives 2 and "weekly" gives 7. With a
  // 3-byte buffer, "2012" is cut to "20" but 5 is still returned. An unknown key gives 0 and a
  // null key gives -1.
  EXPECT_EQ(ZOVASchedTaskFieldGet(t.get(), "id", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "7");
  EXPECT_EQ(ZOVASchedTaskFieldGet(t.get(), "type", buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "weekly");
  EXPECT_EQ(ZOVASchedTaskFieldGet(t.get(), "cmd", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "a b");
  EXPECT_EQ(ZOVASchedTaskFieldGet(t.get(), "start year", buf, 3), 5);
  EXPECT_STREQ(buf, "20");
  EXPECT_EQ(ZOVASchedTaskFieldGet(t.get(), "nonsense", buf, sizeof buf), 0);
  EXPECT_EQ(ZOVASchedTaskFieldGet(t.get(), nullptr, buf, sizeof buf), -1);
}

// ---- The stored form --------------------------------------------------------------------------

// A complete section as a hash: every stored key of a task.
void FullSection(SzHash **h, const char *cmdBase64) {
  // 17 key and value pairs. Any stored key missing here keeps the record's default when the
  // section is read, as the next test shows.
  const char *pairs[][2] = {
      {"id", "3"},
      {"owner", "1024"},
      {"name", "Backup"},
      {"state", "enabled"},
      {"type", "weekly"},
      {"week", "0100010"},
      {"start year", "2024"},
      {"start month", "2"},
      {"start day", "29"},
      {"run hour", "8"},
      {"run min", "30"},
      {"repeat hour", "4"},
      {"last work hour", "17"},
      {"app", "ZOVA.App"},
      {"app name", "#app:name#"},
      {"action", "#act#"},
      {"cmd", cmdBase64},
  };
  // The setter takes the hash's address, so h is passed as a pointer to the pointer.
  for (const auto &p : pairs) QLIBCSzHashSetValue(h, p[0], p[1]);
}

// FillTask reads the section through HashSource and Base64-decodes cmd. Edit dialog and
// canRunFromUi are not in the section, so they keep their defaults.
TEST(TaskStore, ReadsASectionWithDefaultsForMissingOptionalKeys) {
  HashPtr h;
  FullSection(&h.h, "ZWNobyBoaQ==");  // "echo hi"
  TaskPtr t = Defaults();
  ASSERT_TRUE(zovasched::FillTask(zovasched::HashSource(h.h), t.get()));
  EXPECT_EQ(t->id, 3);
  EXPECT_EQ(t->owner, 1024u);
  EXPECT_STREQ(t->szName, "Backup");
  EXPECT_EQ(t->type, ZOVA_SCHED_TYPE_WEEKLY);
  EXPECT_STREQ(t->szWeek, "0100010");
  EXPECT_EQ(t->startDay, 29u);
  EXPECT_EQ(t->lastWorkHour, 17u);
  EXPECT_STREQ(t->szCmd, "echo hi");
  EXPECT_STREQ(t->szEditDialog, "ZOVA.QWD.TaskScheduler.EditDialog");  // default
  EXPECT_EQ(t->canRunFromUi, 1);
}

// Each case starts from the full section and changes or removes one key.
TEST(TaskStore, BadValuesAreReadAsThePartSays) {
  struct Case {
    const char *key;
    const char *value;  // null: the key is removed
    bool ok;
    int error;
    const char *read;  // the field as text afterwards (when ok)
  };
  // Unsigned fields need the whole text to be a decimal number within 0 to 4294967295, with no
  // sign. Signed fields take the leading number and ignore what follows. A state name outside the
  // list leaves the field as it was. cmd must be well-formed Base64, padding included.
  const Case cases[] = {
      {"cmd", nullptr, false, ERR_NOT_FOUND, ""},          // required
      {"name", nullptr, false, ERR_NOT_FOUND, ""},         // required
      {"week", nullptr, true, 0, "1111111"},               // optional: "1111111"
      {"start year", "2012a", false, ERR_BAD_FORMAT, ""},  // unsigned: whole number only
      {"run hour", "", false, ERR_BAD_FORMAT, ""},
      {"run hour", "-1", false, ERR_BAD_FORMAT, ""},
      {"owner", "4294967296", false, ERR_BAD_FORMAT, ""},
      {"owner", "4294967295", true, 0, "4294967295"},
      {"listable", "1abc", true, 0, "1"},  // signed: the leading number
      {"id", "12x", true, 0, "12"},
      {"state", "running", true, 0, "NotExisted"},  // out of the list: unchanged
      {"cmd", "not base64!", false, ERR_BAD_FORMAT, ""},
      {"cmd", "ZWNobyBoaQ", false, ERR_BAD_FORMAT, ""},  // padding missing
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(none)"));
    HashPtr h;
    FullSection(&h.h, "ZWNobyBoaQ==");
    if (c.value == nullptr) {
      QLIBCSzHashRemoveKey(h.h, c.key);
    } else {
      QLIBCSzHashSetValue(&h.h, c.key, c.value);
    }
    TaskPtr t = Defaults();
    // The state starts as NOT_EXISTED so that the "running" case can show the field left
    // unchanged.
    t->state = ZOVA_SCHED_STATE_NOT_EXISTED;
    QLIBCErrorSet(0);
    LogCapture log;
    EXPECT_EQ(zovasched::FillTask(zovasched::HashSource(h.h), t.get()), c.ok);
    if (!c.ok) {
      EXPECT_EQ(QLIBCErrorGet(), c.error);
      continue;
    }
    char buf[32];
    // FieldGet returns the length plus one, so any field that was read returns more than 0.
    ASSERT_GT(ZOVASchedTaskFieldGet(t.get(), c.key, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.read);
  }
  // A command that is not Base64 is logged with the stored text.
  HashPtr h;
  // A command that fails Base64 decoding makes FillTask fail, and the log names the stored text in
  // brackets.
  FullSection(&h.h, "$(reboot)");
  TaskPtr t = Defaults();
  LogCapture log;
  EXPECT_FALSE(zovasched::FillTask(zovasched::HashSource(h.h), t.get()));
  EXPECT_NE(AllLog(log).find("Base64 decoding failed. [$(reboot)]"), std::string::npos);
}

// Each command goes to the stored form and back. The stored value must hold no line break, quote,
// $, backtick, space or tab, and decoding must give the exact original, an empty command included.
TEST(TaskStore, CommandsSurviveTheStoredFormUnchanged) {
  const std::string commands[] = {
      "echo hi",
      "line one\nline two\r\n",
      "say \"it's\" 'quoted'",
      "a\tb\tc",
      "$(rm -rf /) `reboot` ; | & > < *",
      "[section]\nid=9",
      "=\"",
      "",
      std::string(12285, 'x'),  // the longest that fits the field in Base64
      std::string(16383, 'y'),  // the longest a record holds
      "\xe2\x82\xac utf-8 \xf0\x9f\x98\x80",
  };
  for (const std::string &cmd : commands) {
    SCOPED_TRACE(cmd.substr(0, 40));
    TaskPtr t = Defaults();
    t->id = 1;
    ZOVASchedTaskSetCmd(t.get(), cmd.c_str());
    HashPtr h;
    ASSERT_TRUE(zovasched::TaskToHash(t.get(), &h.h));
    const char *stored = QLIBCSzHashGetValue(h.h, "cmd");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::strpbrk(stored, "\n\r\"'$` \t"), nullptr) << stored;
    TaskPtr back = Defaults();
    ASSERT_TRUE(zovasched::FillTask(zovasched::HashSource(h.h), back.get()));
    EXPECT_EQ(std::string(back->szCmd), cmd);
  }
}

// A name holding CR or LF fails TaskToHash with ERR_INVALID_ARGUMENT and a message naming the key.
// The third name holds text in section and key form.
TEST(TaskStore, TextWithALineBreakIsNotStored) {
  for (const char *name : {"two\nlines", "cr\rhere", "x\n[2]\ncmd=ZWNobw=="}) {
    TaskPtr t = Defaults();
    ZOVASchedTaskSetName(t.get(), name);
    HashPtr h;
    QLIBCErrorSet(0);
    LogCapture log;
    EXPECT_FALSE(zovasched::TaskToHash(t.get(), &h.h));
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    EXPECT_NE(AllLog(log).find("Value of [name] holds a line break"), std::string::npos);
  }
  // A state outside the list cannot be named.
  TaskPtr t = Defaults();
  // State 9 has no name in the state table, so it cannot be written and TaskToHash fails.
  t->state = 9;
  HashPtr h;
  EXPECT_FALSE(zovasched::TaskToHash(t.get(), &h.h));
}

// 29 keys are written: the 31 fields less the backend and the next trigger time.
TEST(TaskStore, StoredFormWritesEveryStoredKeyOnly) {
  TaskPtr t = Defaults();
  t->id = 12;
  // An owner above the largest signed 32-bit value is written as an unsigned decimal, and an empty
  // command as an empty value.
  t->owner = 4000000000u;
  t->state = ZOVA_SCHED_STATE_NOT_EXISTED;
  HashPtr h;
  ASSERT_TRUE(zovasched::TaskToHash(t.get(), &h.h));
  EXPECT_EQ(h.h->keyCount, 29u);
  EXPECT_EQ(QLIBCSzHashGetValue(h.h, "backend"), nullptr);
  EXPECT_EQ(QLIBCSzHashGetValue(h.h, "next trigger time"), nullptr);
  EXPECT_STREQ(QLIBCSzHashGetValue(h.h, "id"), "12");
  EXPECT_STREQ(QLIBCSzHashGetValue(h.h, "owner"), "4000000000");
  EXPECT_STREQ(QLIBCSzHashGetValue(h.h, "state"), "NotExisted");
  EXPECT_STREQ(QLIBCSzHashGetValue(h.h, "type"), "daily");
  EXPECT_STREQ(QLIBCSzHashGetValue(h.h, "cmd"), "");
}

// The one-pass reader reads each section as the section reader does.
TEST(TaskFile, OnePassReaderAgreesWithTheSectionReader) {
  // The texts cover a key before any header; CRLF, tabs, spaces and quotes; a broken header;
  // repeated sections and keys; odd brackets and an empty name; an empty key, a line without '=',
  // a line starting with '#' and extra '='; an embedded NUL byte, kept by giving the length
  // explicitly; a last line without a newline; and an empty file.
  const std::string files[] = {
      "[1]\nid=1\nname=a\n[2]\nid=2\n",
      "top=1\n[1]\r\n\tid = \"1\" \r\n name=\"quoted\"\n[bad header\nid=9\n[2]  \t\nid=2\n",
      "[1]\nid=1\n[1]\nid=99\n[2]\nid=2\nid=3\n",
      "[a]]\nk=v\n[[b]\nk=w\n[ c ]\nk=x\n[]\nk=y\n",
      "[1]\n=novalue\nnoequals\n#c=1\nk==v=\n",
      std::string("[1]\nk=a\0b\nj=c\n", sizeof("[1]\nk=a\0b\nj=c\n") - 1),
      "[1]\nk=v",
      "",
  };
  TempDir dir;
  const std::string path = dir.Path("conf");
  for (const std::string &text : files) {
    SCOPED_TRACE(text);
    WriteFile(path, text);
    const std::vector<zovasched::Section> sections = zovasched::ParseSections(text);
    SzList *names = QLIBCSzListAlloc(512);
    ASSERT_GE(QLIBCFileEnumSection(path.c_str(), &names), 0);
    // Each listed name once, in order of its first header.
    std::vector<std::string> unique;
    // The section list can repeat a name, so only each name's first place is kept. ParseSections
    // must give one section per distinct name, in that order.
    for (uint32_t i = 0; i < names->count; ++i) {
      std::string n = QLIBCSzListGet(names, static_cast<int>(i));
      if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
    }
    QLIBCSzListFree(names);
    ASSERT_EQ(sections.size(), unique.size());
    for (size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(std::string(sections[i].name), unique[i]);
      HashPtr h;
      ASSERT_GE(QLIBCFileGetSection(path.c_str(), unique[i].c_str(), &h.h), 0);
      // The hash holds one entry per distinct key, so the expected count leaves out repeated keys
      // of the parsed section.
      EXPECT_EQ(h.h->keyCount, [&] {
        std::vector<std::string_view> keys;
        for (const auto &kv : sections[i].values) {
          if (std::find(keys.begin(), keys.end(), kv.first) == keys.end()) keys.push_back(kv.first);
        }
        return static_cast<uint32_t>(keys.size());
      }());
      for (const auto &kv : sections[i].values) {
        const char *v = QLIBCSzHashGetValue(h.h, std::string(kv.first).c_str());
        ASSERT_NE(v, nullptr);
        // The last line of the key counts.
        std::string_view last;
        for (const auto &other : sections[i].values) {
          if (other.first == kv.first) last = other.second;
        }
        EXPECT_EQ(last, std::string_view(v));
      }
    }
  }
}

}  // namespace
