/*
 * Tests the QLIBCBdb wrapper over the Berkeley DB 1.85 B-tree interface: opening and its errors,
 * set, get and delete, cursor walks, the "#"-prefixed metadata records, sync times and packed list
 * records. The Db helper owns one wrapper handle and closes it when its scope ends, so tests that
 * reopen a file end the writer's block first. RawRecords opens the same file through dbopen
 * directly, which lets a test compare what is on disk with what the wrapper returns. Failures are
 * checked through QLIBCErrorGet and, where the wrapper logs, through a LogCapture.
 */
#include <db_185.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::TempDir;
using Records = std::vector<std::pair<std::string, std::string>>;

// Copies exactly len bytes, so embedded zeros survive; keys such as "#ZOVA@DEPRECATED" with its
// trailing zero compare correctly.
std::string Bytes(const void *data, size_t len) {
  return std::string(static_cast<const char *>(data), len);
}

// A handle that closes itself.
struct Db {
  // h is nullptr when the open fails; the destructor then skips the close, and each test checks h
  // itself.
  explicit Db(const std::string &path, int flags = O_RDWR | O_CREAT, int dup = 0)
      : h(QLIBCBdbOpen(path.c_str(), flags, dup)) {}
  ~Db() {
    if (h != nullptr) QLIBCBdbClose(h);
  }
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;
  QLIBCBdb *h;

  // An ASSERT in a void helper returns only from Set, not from the test; the failure is still
  // recorded, with the key attached.
  void Set(const std::string &key, const std::string &value) {
    ASSERT_EQ(QLIBCBdbSet(h, key.data(), key.size(), value.data(), value.size()), 0) << key;
  }
  // The value, or "<missing>" (with the error state set).
  std::string Get(const std::string &key) {
    // Both start empty, so the wrapper has to allocate the buffer itself.
    void *buf = nullptr;
    size_t cb = 0;
    std::string out = "<missing>";
    if (QLIBCBdbGet(h, key.data(), key.size(), &buf, &cb) == 0) {
      out = Bytes(buf, cb);
      // Reads one byte past the value's length: the wrapper must end the value with a zero byte.
      EXPECT_EQ(static_cast<char *>(buf)[cb], '\0');
    }
    // Runs on both paths; on a miss buf is still null and free does nothing.
    free(buf);
    return out;
  }
  // Walks the records from `first` on with `next`, as the wrapper returns them.
  Records Walk(int first, int next, int skipMeta) {
    Records out;
    void *key = nullptr;
    void *value = nullptr;
    size_t cbKey = 0;
    size_t cbValue = 0;
    EXPECT_EQ(QLIBCBdbCursorSetType(h, first), 0);
    while (QLIBCBdbCursorGet(h, skipMeta, &key, &cbKey, &value, &cbValue) == 0) {
      out.emplace_back(Bytes(key, cbKey), Bytes(value, cbValue));
      QLIBCBdbCursorSetType(h, next);
    }
    EXPECT_EQ(QLIBCErrorGet(), ERR_NO_MORE_RECORDS);
    free(key);
    free(value);
    return out;
  }
};

// The records of the file as Berkeley DB itself lists them through its own handle (values as
// stored, that is encoded).
Records RawRecords(const std::string &path) {
  Records out;
  // On failure an empty list is returned, so the caller's comparisons fail instead of
  // dereferencing a null handle.
  DB *db = dbopen(path.c_str(), O_RDONLY, 0, DB_BTREE, nullptr);
  EXPECT_NE(db, nullptr) << path;
  if (db == nullptr) return out;
  DBT key{};
  DBT value{};
  // seq returns 0 per record and nonzero at the end or on error. The DBT points into the library's
  // memory, so each record is copied before the next seq.
  for (int rc = db->seq(db, &key, &value, R_FIRST); rc == 0;
       rc = db->seq(db, &key, &value, R_NEXT)) {
    out.emplace_back(Bytes(key.data, key.size), Bytes(value.data, value.size));
  }
  db->close(db);
  return out;
}

std::vector<std::string> Keys(const Records &records) {
  std::vector<std::string> keys;
  for (const auto &r : records) keys.push_back(r.first);
  return keys;
}

// Each test gets a fresh directory that is removed with its contents. path_ can use dir_ because
// members are initialised in declaration order.
class DbTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.Path("records.db");
};

TEST_F(DbTest, ValuesOfEveryLengthRoundTrip) {
  std::vector<std::string> values = {"x", "hello", std::string("\0a\0b\xff", 5)};
  for (size_t len : {255, 256, 257, 511, 512, 513, 5000}) {
    std::string v(len, '\0');
    // Fills each value with a length-dependent pattern: for len 256 and i 1, (31 + 256) & 0xFF is
    // 31.
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<char>((i * 31 + len) & 0xFF);
    values.push_back(v);
  }
  // 70000 / 256 is about 273.
  values.push_back(std::string(70000, 'A'));  // more than 256 blocks
  {
    Db db(path_);
    ASSERT_NE(db.h, nullptr);
    for (size_t i = 0; i < values.size(); ++i) db.Set("k" + std::to_string(i), values[i]);
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(db.Get("k" + std::to_string(i)), values[i]);
  }
  // The writer was closed at the brace, so these values come from the file rather than from the
  // writing handle.
  Db again(path_, O_RDONLY);
  ASSERT_NE(again.h, nullptr);
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(again.Get("k" + std::to_string(i)), values[i]);
}

// Keys are stored as given; values keep their length but not their bytes, and the same byte
// is stored differently at different positions and in different 256-byte blocks.
TEST_F(DbTest, ValuesAreStoredEncoded) {
  const std::string secret = "password=letmein";
  const std::string same(1024, 'z');
  {
    Db db(path_);
    db.Set("user", secret);
    db.Set("same", same);
  }
  std::map<std::string, std::string> raw;
  for (const auto &[k, v] : RawRecords(path_)) raw[k] = v;
  // Exactly two records: plain sets add no metadata record.
  ASSERT_EQ(raw.size(), 2u);
  ASSERT_EQ(raw["user"].size(), secret.size());
  EXPECT_NE(raw["user"], secret);
  EXPECT_EQ(raw["user"].find("letmein"), std::string::npos);
  const std::string &enc = raw["same"];
  ASSERT_EQ(enc.size(), same.size());
  // The 1024 equal bytes span four 256-byte blocks, and neighbouring blocks must encode
  // differently.
  EXPECT_NE(enc.substr(0, 256), enc.substr(256, 256));
  EXPECT_NE(enc.substr(256, 256), enc.substr(512, 256));
  std::set<char> distinct(enc.begin(), enc.begin() + 256);
  // A constant input that yields over 100 distinct bytes in one block shows that the encoding
  // depends on position.
  EXPECT_GT(distinct.size(), 100u);
}

// A second handle (Berkeley DB's own, and the wrapper's) lists the same records in the same
// order as the handle that wrote them.
TEST_F(DbTest, SecondHandleListsTheSameRecords) {
  Records written;
  {
    Db db(path_);
    ASSERT_NE(db.h, nullptr);
    for (int i = 0; i < 300; ++i) {
      char key[32];
      // 7919 shares no factor with 1000, so i * 7919 mod 1000 differs for each i from 0 to 299,
      // giving 300 distinct keys, each stored with its zero byte.
      snprintf(key, sizeof key, "user%04d", (i * 7919) % 1000);
      db.Set(std::string(key, strlen(key) + 1), "value of " + std::to_string(i));
    }
    // Adds one metadata record, hence 301 records in a walk that does not skip metadata.
    ASSERT_EQ(QLIBCBdbConfSyncTimeSet(db.h, 1234), 0);
    written = db.Walk(QLIBC_BDB_CURSOR_FIRST, QLIBC_BDB_CURSOR_NEXT, 0);
  }
  ASSERT_EQ(written.size(), 301u);
  // Key order via the wrapper matches Berkeley DB's own order once the writer is closed.
  EXPECT_EQ(Keys(RawRecords(path_)), Keys(written));

  Db second(path_, O_RDONLY);
  ASSERT_NE(second.h, nullptr);
  EXPECT_EQ(second.Walk(QLIBC_BDB_CURSOR_FIRST, QLIBC_BDB_CURSOR_NEXT, 0), written);
}

TEST_F(DbTest, MetadataKeysHoldOneRecord) {
  // With duplicates allowed the two "plain" sets leave two records, while each metadata setter
  // still leaves one, so the file holds 4 records against 3.
  for (int dup : {0, 1}) {
    SCOPED_TRACE(dup);
    const std::string path = dir_.Path("meta" + std::to_string(dup) + ".db");
    {
      Db db(path, O_RDWR | O_CREAT, dup);
      ASSERT_NE(db.h, nullptr);
      ASSERT_EQ(QLIBCBdbConfSyncTimeSet(db.h, 100), 0);
      ASSERT_EQ(QLIBCBdbConfSyncTimeSet(db.h, 200), 0);
      uint32_t t = 0;
      ASSERT_EQ(QLIBCBdbConfSyncTimeGet(db.h, &t), 0);
      EXPECT_EQ(t, 200u);
      ASSERT_EQ(QLIBCBdbDeprecatedSet(db.h, 1), 0);
      ASSERT_EQ(QLIBCBdbDeprecatedSet(db.h, 3), 0);
      EXPECT_EQ(QLIBCBdbDeprecatedGet(db.h), 3);
      db.Set("plain", "a");
      db.Set("plain", "b");
    }
    const Records raw = RawRecords(path);
    std::map<std::string, int> count;
    for (const auto &r : raw) ++count[r.first];
    EXPECT_EQ(count[std::string("#ZOVA@SYNC@TIME")], 1);       // 15 bytes, no zero
    EXPECT_EQ(count[std::string("#ZOVA@DEPRECATED", 17)], 1);  // with its zero
    EXPECT_EQ(count["plain"], dup == 1 ? 2 : 1);
    EXPECT_EQ(raw.size(), dup == 1 ? 4u : 3u);
  }
}

TEST_F(DbTest, SyncTimesAndRebuildCheck) {
  Db db(path_);
  ASSERT_NE(db.h, nullptr);
  uint32_t t = 0;
  EXPECT_EQ(QLIBCBdbConfSyncTimeGet(db.h, &t), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(QLIBCBdbIsNeedToRebuild(db.h, 5), 1);  // never synchronised
  EXPECT_EQ(QLIBCBdbDeprecatedGet(db.h), -1);
  ASSERT_EQ(QLIBCBdbConfSyncTimeSet(db.h, 5), 0);
  // A stored time of 5 checked against 5 gives 0; checked against 6 it gives 1.
  EXPECT_EQ(QLIBCBdbIsNeedToRebuild(db.h, 5), 0);
  EXPECT_EQ(QLIBCBdbIsNeedToRebuild(db.h, 6), 1);

  const std::string file = dir_.Path("passwd");
  hmx::test::WriteFile(file, "x\n");
  // The access time (1000) and modification time differ, so the stored value shows which one is
  // kept.
  struct timespec times[2] = {{1000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(QLIBCBdbFileSyncTimeSet(db.h, file.c_str()), 0);
  const std::string key = "#ZOVA@SYNC@TIME@" + file + std::string(1, '\0');
  std::string stored = db.Get(key);
  ASSERT_EQ(stored.size(), 4u);
  int32_t mtime = 0;
  // The stored value is 4 bytes read as a native int32.
  memcpy(&mtime, stored.data(), 4);
  EXPECT_EQ(mtime, 1700000000);

  EXPECT_EQ(QLIBCBdbFileSyncTimeSet(db.h, dir_.Path("missing").c_str()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_STAT_FAILED);
  // A path of 240 characters is refused as too long for the key.
  EXPECT_EQ(QLIBCBdbFileSyncTimeSet(db.h, ("/" + std::string(239, 'a')).c_str()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  hmx::test::LogCapture log;
  // The first call's error is not checked; only the second's is. Each call logs the failed
  // precondition's text, and the first text shows NULL in its expanded form.
  EXPECT_EQ(QLIBCBdbFileSyncTimeSet(nullptr, file.c_str()), -1);
  EXPECT_EQ(QLIBCBdbFileSyncTimeSet(db.h, nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[0].find("(((void *)0) != pDb)"), std::string::npos);
  EXPECT_NE(log.Lines()[1].find("(NULL != szFileName)"), std::string::npos);
}

class DbCursorTest : public DbTest {
 protected:
  // Four plain keys and two metadata records make up each cursor test's file.
  void SetUp() override {
    db_ = std::make_unique<Db>(path_);
    ASSERT_NE(db_->h, nullptr);
    // "#" sorts before letters and after "!": metadata at the start and in the middle.
    for (const char *key : {"!first", "apple", "berry", "cherry"}) db_->Set(key, key);
    ASSERT_EQ(QLIBCBdbConfSyncTimeSet(db_->h, 1), 0);
    ASSERT_EQ(QLIBCBdbDeprecatedSet(db_->h, 0), 0);
  }
  std::unique_ptr<Db> db_;
};

TEST_F(DbCursorTest, WalksSkipMetadataInBothDirections) {
  auto keys = [](const Records &r) { return Keys(r); };
  const std::vector<std::string> forward = {"!first", "apple", "berry", "cherry"};
  EXPECT_EQ(keys(db_->Walk(QLIBC_BDB_CURSOR_FIRST, QLIBC_BDB_CURSOR_NEXT, 1)), forward);
  EXPECT_EQ(keys(db_->Walk(QLIBC_BDB_CURSOR_LAST, QLIBC_BDB_CURSOR_PREV, 1)),
            std::vector<std::string>(forward.rbegin(), forward.rend()));
  // Without skipping there are six records; "#ZOVA@DEPRECATED" sorts before "#ZOVA@SYNC@TIME"
  // because 'D' < 'S'.
  const Records all = db_->Walk(QLIBC_BDB_CURSOR_FIRST, QLIBC_BDB_CURSOR_NEXT, 0);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1].first, std::string("#ZOVA@DEPRECATED", 17));
  EXPECT_EQ(all[2].first, "#ZOVA@SYNC@TIME");
  EXPECT_EQ(all[3], std::make_pair(std::string("apple"), std::string("apple")));
}

TEST_F(DbCursorTest, PositionedReadFindsKeyOrWalksOnPastMetadata) {
  struct Case {
    std::string position;
    int skip;
    std::string found;
  } cases[] = {
      {"berry", 0, "berry"},
      {"b", 0, "berry"},  // the first key at or after the position
      {"#ZOVA", 0, std::string("#ZOVA@DEPRECATED", 17)},
      {"#ZOVA", 1, "apple"},  // metadata passed over forwards, never read again
      {"cherry", 1, "cherry"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    ASSERT_EQ(QLIBCBdbCursorSetType(db_->h, QLIBC_BDB_CURSOR_KEY), 0);
    size_t cbKey = c.position.size();
    // The call writes the found key back through key and cbKey, so the position is passed in heap
    // memory that the test frees afterwards.
    void *key = malloc(cbKey);
    memcpy(key, c.position.data(), cbKey);
    void *value = nullptr;
    size_t cbValue = 0;
    ASSERT_EQ(QLIBCBdbCursorGet(db_->h, c.skip, &key, &cbKey, &value, &cbValue), 0);
    EXPECT_EQ(Bytes(key, cbKey), c.found);
    free(key);
    free(value);
  }
  ASSERT_EQ(QLIBCBdbCursorSetType(db_->h, QLIBC_BDB_CURSOR_KEY), 0);
  // "zzz" sorts after every key, so nothing lies at or after it.
  void *key = strdup("zzz");
  size_t cbKey = 3;
  void *value = nullptr;
  size_t cbValue = 0;
  EXPECT_EQ(QLIBCBdbCursorGet(db_->h, 1, &key, &cbKey, &value, &cbValue), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NO_MORE_RECORDS);
  free(key);
  free(value);
}

TEST_F(DbCursorTest, ModeIsNotAdvancedAndBadModesAreRefused) {
  void *key = nullptr;
  void *value = nullptr;
  size_t cbKey = 0;
  size_t cbValue = 0;
  ASSERT_EQ(QLIBCBdbCursorSetType(db_->h, QLIBC_BDB_CURSOR_FIRST), 0);
  // Reading twice in first mode yields "!first" both times: the mode stays as set.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(QLIBCBdbCursorGet(db_->h, 0, &key, &cbKey, &value, &cbValue), 0);
    EXPECT_EQ(Bytes(key, cbKey), "!first");
  }
  for (int mode : {0, 6, -1}) {
    EXPECT_EQ(QLIBCBdbCursorSetType(db_->h, mode), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  // A null key pointer is refused.
  EXPECT_EQ(QLIBCBdbCursorGet(db_->h, 0, nullptr, &cbKey, &value, &cbValue), -1);
  free(key);
  free(value);
}

TEST_F(DbTest, DeleteAndMissingKeys) {
  Db db(path_);
  db.Set("a", "1");
  EXPECT_EQ(QLIBCBdbDelete(db.h, "a", 1), 0);
  EXPECT_EQ(db.Get("a"), "<missing>");
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  // Deleting a key that is already gone fails with ERR_NOT_FOUND.
  EXPECT_EQ(QLIBCBdbDelete(db.h, "a", 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);

  // Every argument of a set is required, an empty value included.
  EXPECT_EQ(QLIBCBdbSet(db.h, "a", 1, "", 0), -1);
  // A zero-length key is refused; only the last call's error code is checked.
  EXPECT_EQ(QLIBCBdbSet(db.h, "a", 0, "x", 1), -1);
  EXPECT_EQ(QLIBCBdbSet(nullptr, "a", 1, "x", 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  // Closing a null handle returns -1.
  EXPECT_EQ(QLIBCBdbClose(nullptr), -1);
}

// The caller's buffer is reused and grown: a long value after a short one, a short one after
// a long one, each followed by a zero byte.
TEST_F(DbTest, GetGrowsAndReusesTheCallersBuffer) {
  Db db(path_);
  db.Set("short", "ab");
  db.Set("long", std::string(3000, 'q'));
  // A 1-byte buffer forces growth on the first read: cb comes back as 2, then 3000, then 2.
  void *buf = malloc(1);
  size_t cb = 1;
  for (const char *key : {"short", "long", "short"}) {
    ASSERT_EQ(QLIBCBdbGet(db.h, key, strlen(key), &buf, &cb), 0);
    EXPECT_EQ(cb, strcmp(key, "long") == 0 ? 3000u : 2u);
    EXPECT_EQ(static_cast<char *>(buf)[cb], '\0');
  }
  // The buffer still holds the last short value, and its zero terminator makes it a valid C
  // string.
  EXPECT_STREQ(static_cast<char *>(buf), "ab");
  free(buf);
}

TEST_F(DbTest, OpenFailuresMapErrno) {
  EXPECT_EQ(QLIBCBdbOpen(dir_.Path("missing.db").c_str(), O_RDWR, 0), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_DB_MISSING);
  EXPECT_EQ(QLIBCBdbOpen(nullptr, O_RDWR, 0), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCBdbOpen("", O_RDWR, 0), nullptr);
  // A directory fails with ERR_OPEN_FAILED; the empty path's error code goes unchecked.
  EXPECT_EQ(QLIBCBdbOpen(dir_.path().c_str(), O_RDWR, 0), nullptr);  // a directory
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);

  // Run only as non-root, because root would open a file of mode 0 anyway.
  if (geteuid() != 0) {
    hmx::test::WriteFile(path_, "");
    chmod(path_.c_str(), 0);
    EXPECT_EQ(QLIBCBdbOpen(path_.c_str(), O_RDWR, 0), nullptr);
    EXPECT_EQ(QLIBCErrorGet(), ERR_DB_ACCESS);
  }
}

// A file that is no database is removed; a database of another kind, or one whose duplicate
// setting does not match, is refused but kept.
TEST_F(DbTest, InvalidFilesAreRemovedButOtherDatabasesKept) {
  hmx::test::LogCapture log;
  for (const std::string &contents :
       {std::string("not a database\n"), std::string(), std::string(8192, '\x5a')}) {
    hmx::test::WriteFile(path_, contents);
    EXPECT_EQ(QLIBCBdbOpen(path_.c_str(), O_RDWR, 0), nullptr);
    EXPECT_EQ(QLIBCErrorGet(), ERR_DB_FORMAT);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
  }
  EXPECT_NE(log.Lines().back().find("[" + path_ + "] format error, remove it."), std::string::npos);

  const std::string hashPath = dir_.Path("hash.db");
  // A hash database is refused with the same error but left in place.
  DB *hash = dbopen(hashPath.c_str(), O_RDWR | O_CREAT, 0644, DB_HASH, nullptr);
  ASSERT_NE(hash, nullptr);
  hash->close(hash);
  EXPECT_EQ(QLIBCBdbOpen(hashPath.c_str(), O_RDWR, 0), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_DB_FORMAT);
  EXPECT_EQ(access(hashPath.c_str(), F_OK), 0);

  {
    Db plain(path_);
    plain.Set("kept", "yes");
  }
  // A file made without duplicates is refused when opened with duplicates, yet its record survives
  // a reopen with the matching setting.
  EXPECT_EQ(QLIBCBdbOpen(path_.c_str(), O_RDWR, 1), nullptr);
  Db again(path_);
  ASSERT_NE(again.h, nullptr);
  EXPECT_EQ(again.Get("kept"), "yes");
}

TEST_F(DbTest, RootMakesTheFileWritableForAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Under umask 022 the file still ends up 0666 when root creates it.
  const mode_t old = umask(022);
  { Db db(path_); }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(DbTest, WritesThroughReadOnlyHandleFail) {
  {
    Db db(path_);
    db.Set("a", "1");
  }
  hmx::test::LogCapture log;
  Db ro(path_, O_RDONLY);
  ASSERT_NE(ro.h, nullptr);
  EXPECT_EQ(QLIBCBdbSet(ro.h, "b", 1, "2", 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_DB_PUT_FAILED);
  EXPECT_EQ(QLIBCBdbDelete(ro.h, "a", 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_DB_DEL_FAILED);
  // The wrapper's log is captured, and at least three lines are expected; only the first two are
  // checked.
  EXPECT_EQ(QLIBCBdbConfSyncTimeSet(ro.h, 1), -1);  // the delete before the put fails
  EXPECT_EQ(QLIBCErrorGet(), ERR_DB_DEL_FAILED);
  ASSERT_GE(log.Lines().size(), 3u);
  EXPECT_NE(log.Lines()[0].find(", db->put failed."), std::string::npos);
  EXPECT_NE(log.Lines()[1].find(", db->del failed."), std::string::npos);
}

TEST_F(DbTest, ListRecordUsesUpperCasedNameAndPackedList) {
  SzList *list = QLIBCSzListAlloc(100);
  ASSERT_NE(list, nullptr);
  for (const char *member : {"alice", "bob", "carol"}) ASSERT_GE(QLIBCSzListPush(&list, member), 0);
  {
    Db db(path_);
    // The name is upper-cased with ß becoming "SS", giving the key "STAFF-STRASSE" plus its zero
    // byte.
    ASSERT_EQ(QLIBCListDBSet(db.h, "Staff-straße", list, 0), 0);
    // With 1 the record's key gets a "#" prefix: "admins" becomes "#ADMINS".
    ASSERT_EQ(QLIBCListDBSet(db.h, "admins", list, 1), 0);
    EXPECT_EQ(QLIBCListDBSet(db.h, nullptr, list, 0), -1);
    EXPECT_EQ(QLIBCListDBSet(db.h, "x", nullptr, 0), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);

    const std::string key = std::string("STAFF-STRASSE") + '\0';
    std::string packed = db.Get(key);
    // The stored value is exactly as long as the list's packed size, and unpacking it restores the
    // three members in order.
    ASSERT_EQ(packed.size(), list->size);
    SzList *back = QLIBCListDBUnpack(packed.data(), static_cast<int>(packed.size()));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->count, 3u);
    EXPECT_STREQ(QLIBCSzListGet(back, 1), "bob");
    QLIBCSzListFree(back);
    EXPECT_EQ(db.Get(std::string("#ADMINS") + '\0').size(), list->size);
    // The "#" record is metadata to a walk.
    EXPECT_EQ(Keys(db.Walk(QLIBC_BDB_CURSOR_FIRST, QLIBC_BDB_CURSOR_NEXT, 1)),
              std::vector<std::string>{key});
  }
  QLIBCSzListFree(list);
}

}  // namespace
