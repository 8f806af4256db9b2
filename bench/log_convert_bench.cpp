// The record-log conversion over six record logs of 64 MiB together (about a million records of
// realistic sizes, 120 event texts in four sections), against the plain work it cannot avoid:
// reading each record log and writing a text log of the same size (with the same fsync and
// rename). Reports records per second and the ratio; the per-record cost should be the
// formatting (one hash lookup per event text after its first use).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "file_baselines.h"
#include "migration_steps/record_log.h"
#include "qlibc/log.h"

namespace {

// Each log is grown until it reaches one sixth of the total, so the six together come to just over
// 64 MiB, and the byte counts reported below use the nominal kTotalBytes.
constexpr int kLogs = 6;
constexpr size_t kTotalBytes = 64u << 20;

// Writes the low 16 bits little-endian, low byte first: 0x1234 appends 0x34, then 0x12.
void Put16(std::string &s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Little-endian 32 bits as two Put16 calls, low half first: 0x00100005 appends 05 00 10 00.
void Put32(std::string &s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

struct Fixture {
  std::string dir;
  std::string events;
  std::vector<std::string> logs;
  std::vector<std::string> outs;
  // The number of records over all six logs, counted while they are generated; it feeds the
  // records/s counter.
  uint64_t records = 0;

  Fixture() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hmx-logconv-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    events = dir + "/events";
    std::string text;
    char line[160];
    // Four sections of 30 texts, keyed in hex as (section << 20) | e, so section 2, event 5 gives
    // the line "200005=..." under the header "[200000]".
    for (uint32_t section = 1; section <= 4; ++section) {
      std::snprintf(line, sizeof(line), "[%X]\n", section << 20);
      text += line;
      for (uint32_t e = 1; e <= 30; ++e) {
        std::snprintf(line, sizeof(line), "%X=Event %u of group %u: @1 by @2 from @3.\n",
                      (section << 20) | e, e, section);
        text += line;
      }
    }
    Write(events, text);
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so each run builds the same logs; the low
    // 8 bits of the state are dropped.
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 8;
    };
    for (int i = 0; i < kLogs; ++i) {
      // The first 16 bytes are a placeholder for the header, which is filled in once the log's
      // size is known.
      std::string log(16, '\0');
      uint32_t time = 1600000000;
      // Records are appended until the log reaches kTotalBytes / kLogs (11184810 bytes), so the
      // last record may carry it past that size.
      while (log.size() < kTotalBytes / kLogs) {
        const uint32_t r = next();
        char user[16], file[64], host[24];
        std::snprintf(user, sizeof(user), "user%03u", r % 200);
        std::snprintf(file, sizeof(file), "/volume1/share%u/folder%u/file%05u.jpg", r % 7, r % 31,
                      r % 50000);
        std::snprintf(host, sizeof(host), "192.168.%u.%u", (r >> 4) % 5, r % 250);
        const std::string args[3] = {file, user, host};
        std::string payload;
        Put16(payload, r % 4);
        // The time only grows, by 0 to 12 per record.
        Put32(payload, time += r % 13);
        Put16(payload, 6);
        Put16(payload, static_cast<uint32_t>(std::strlen(user)));
        // Built the same way as the event keys, with section 1–4 and event 1–30, so every record
        // names one of the 120 texts.
        Put32(payload, (((r % 4) + 1) << 20) | (1 + r % 30));
        for (const auto &arg : args) Put16(payload, static_cast<uint32_t>(arg.size()));
        Put16(payload, 0);
        payload += "SYSTEM";
        payload += user;
        for (const auto &arg : args) payload += arg;
        // The length counts its own two bytes as well as the payload.
        Put16(log, static_cast<uint32_t>(payload.size() + 2));
        log += payload;
        ++records;
      }
      const uint32_t end = static_cast<uint32_t>(log.size());
      std::string header(8, '\0');
      Put32(header, 16);
      Put32(header, end);
      // The header is 8 zero bytes, the offset of the first record (16) and the end offset,
      // written over the placeholder.
      log.replace(0, 16, header);
      logs.push_back(dir + "/log" + std::to_string(i));
      outs.push_back(dir + "/text" + std::to_string(i));
      Write(logs.back(), log);
    }
  }
  ~Fixture() {
    for (const auto &paths : {logs, outs})
      for (const auto &path : paths) unlink(path.c_str());
    unlink(events.c_str());
    rmdir(dir.c_str());
  }
  // Aborts if the file cannot be opened or is written short, so no benchmark runs on a partial
  // fixture.
  static void Write(const std::string &path, const std::string &data) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr || std::fwrite(data.data(), 1, data.size(), fp) != data.size()) std::abort();
    std::fclose(fp);
  }
};

// The fixture is built on the first call; main calls it for the record count before any benchmark
// runs, so generating the logs is never timed.
Fixture &Files() {
  static Fixture fixture;
  return fixture;
}

void BM_ConvertRecordLogs(benchmark::State &state) {
  Fixture &f = Files();
  uint64_t lines = 0;
  for (auto _ : state) {
    // The event texts are loaded inside the timed loop, so each iteration pays for reading the
    // events file once.
    hmx::migration_steps::EventTexts texts(f.events);
    for (int i = 0; i < kLogs; ++i) {
      auto result =
          hmx::migration_steps::ConvertRecordLog(f.logs[i].c_str(), f.outs[i].c_str(), texts);
      if (!result.ok) state.SkipWithError("conversion failed");
      lines += result.lines;
    }
  }
  // kIsIterationInvariantRate multiplies the per-iteration record count by the iteration count and
  // divides it by the elapsed time.
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(f.records),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  // The lines from all five iterations summed, divided back to the count for one pass over the six
  // logs.
  state.counters["lines"] = static_cast<double>(lines / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_ConvertRecordLogs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Read each record log whole and write a file of the same size beside its text log, fsynced and
// renamed over it.
void BM_ReadWriteBaseline(benchmark::State &state) {
  Fixture &f = Files();
  // A 1 MiB buffer, so one 11 MiB log takes about eleven read and write calls.
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    for (int i = 0; i < kLogs; ++i) {
      int in = open(f.logs[i].c_str(), O_RDONLY | O_CLOEXEC);
      // The temporary file is beside the output, so the rename stays within one directory.
      std::string tmp = f.outs[i] + ".XXXXXX";
      int out = mkostemp(tmp.data(), O_CLOEXEC);
      ssize_t n;
      bool ok = in >= 0 && out >= 0;
      while (ok && (n = read(in, buf.data(), buf.size())) > 0)
        ok = write(out, buf.data(), static_cast<size_t>(n)) == n;
      ok = ok && fsync(out) == 0;
      close(in);
      close(out);
      if (!ok || rename(tmp.c_str(), f.outs[i].c_str()) != 0) state.SkipWithError("copy failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_ReadWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Discards every message sent to the log sink.
void DropMessages(int, const char *, void *) {}

}  // namespace

int main(int argc, char **argv) {
  QLIBISetLogSink(DropMessages, nullptr);  // "section not found" would go to this machine's log
  benchmark::Initialize(&argc, argv);
  std::printf("%llu records in %d record logs of %zu MiB together\n",
              static_cast<unsigned long long>(Files().records), kLogs, kTotalBytes >> 20);
  hmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both times come from RatioReporter: the median when repetitions are used, otherwise the single
  // run.
  reporter.PrintRatio("ConvertRecordLog x6 / read + write of the same size", "BM_ConvertRecordLogs",
                      "BM_ReadWriteBaseline", 3.0);
  benchmark::Shutdown();
  return 0;
}
