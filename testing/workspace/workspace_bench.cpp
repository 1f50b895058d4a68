// Workspace commands beside their peers on the same input, each operation in a child process of
// its own (wall time, and peak memory as counter "peak_rss_KiB"):
//   - snapshot create and restore of 50,000 files / 1 GB vs `cp -a` and `rsync -a --exclude`;
//   - a 100 MiB preview through the dispatcher (to the JSON text the page receives);
//   - the diagnostics bundle with a 20 MB main log vs `tail -n 300`;
//   - verifying a 100 MB package vs `minisign -V`.
//
//   build/testing/workspace/workspace_bench [--benchmark_filter=...]
// Inputs go to $TMPDIR (default /tmp), about 2.5 GB at most, and are removed at the end.
#include "../common/child_run.hpp"
#include "host/dispatcher.hpp"
#include "host/host_paths.hpp"
#include "host/json_text_reply.hpp"
#include "workspace/diagnostics.hpp"
#include "workspace/minisign.hpp"
#include "workspace/preview.hpp"
#include "workspace/snapshots.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using orv::testing::exec_shell;
using orv::testing::in_child;

namespace {

// The first call fixes the path for the whole process, and a child forked later keeps its parent's
// folder. The process id keeps two runs at once apart.
fs::path scratch() {
  const char* base = std::getenv("TMPDIR");
  static const fs::path dir = fs::path(base && *base ? base : "/tmp") / ("orv-workspace-bench-" + std::to_string(::getpid()));
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
  }
} cleanup;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs the work in a new child for each iteration and reports the child's own time, so a benchmark
// using it must be registered with UseManualTime. The memory figure is the highest of all
// iterations. "bytes" is the amount handled by one iteration.
void report(benchmark::State& state, const std::function<int()>& work, std::int64_t bytes,
            const std::function<void()>& between = {}) {
  long peak = 0;
  for (auto _ : state) {
    auto [secs, rss] = in_child(work);
    state.SetIterationTime(secs);
    peak = std::max(peak, rss);
    // Puts the disk back to its starting state for the next iteration. Its cost does not count, as
    // the reported time comes only from secs.
    if (between) {
      state.PauseTiming();
      between();
      state.ResumeTiming();
    }
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// 50,000 files of 20 KiB (≈ 1 GB) in 500 folders, plus a node_modules and a .git to skip.
const fs::path& work_tree() {
  // Built once per process, on first use, and then shared by all the snapshot benchmarks. Callers
  // fetch it before report, which keeps the building out of the measured time.
  static const fs::path work = [] {
    const fs::path w = scratch() / "work";
    std::string block(20 * 1024, 'x');
    for (int d = 0; d < 500; ++d) {
      const fs::path dir = w / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << block;
      }
    }
    fs::create_directories(w / "node_modules" / "pkg");
    std::ofstream(w / "node_modules" / "pkg" / "index.js") << "x";
    fs::create_directories(w / ".git");
    std::ofstream(w / ".git" / "HEAD") << "x";
    return w;
  }();
  return work;
}

// 50,000 files of 20,480 bytes make 1,024,000,000 bytes; the two one-byte files in the skipped
// folders are left out.
constexpr std::int64_t tree_bytes = 50'000LL * 20 * 1024;

// With the error code, a folder that is missing or cannot be removed does not throw.
void drop_copy(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void BM_SnapshotCreate_Ours(benchmark::State& state) {
  const auto& w = work_tree();
  // The timestamp is the same in each iteration, so the snapshot folder is cleared in between.
  // That removes all of .calvane, snapshots under other names included, and so the restore
  // benchmarks have to come later.
  long seconds = 1'700'000'000;
  report(state, [&] { return orv::workspace::snapshot_create(w.string(), "bench", "x", seconds) ? 0 : 1; }, tree_bytes,
         [&] { drop_copy(w / ".calvane"); });
}
void BM_SnapshotCreate_CpA(benchmark::State& state) {
  const auto& w = work_tree();
  // The old copy must go before the next run: cp -a into a folder that exists would put the tree
  // inside it instead of creating it anew.
  report(state, [&] { return exec_shell("cp -a " + q(w) + " " + q(scratch() / "cp-copy")); }, tree_bytes,
         [&] { drop_copy(scratch() / "cp-copy"); });
}
void BM_SnapshotCreate_Rsync(benchmark::State& state) {
  const auto& w = work_tree();
  // The slash at the end of each pattern limits it to directories.
  std::string excludes;
  for (const char* s : {".git", "dist", "target", ".calvane", "__pycache__", "node_modules"})
    excludes += std::string(" --exclude='") + s + "/'";
  // The size limit of 20,971,520 bytes is 20 MiB, far above the 20 KiB files, so it is checked but
  // skips nothing. The slash after the source copies the folder's contents rather than the folder
  // itself.
  report(state, [&] { return exec_shell("rsync -a --max-size=20971520" + excludes + " " + q(w) + "/ " + q(scratch() / "rs-copy") + "/"); },
         tree_bytes, [&] { drop_copy(scratch() / "rs-copy"); });
}

// Restore after one file changed: clears the tree (keeping node_modules and .git) and copies back.
void BM_SnapshotRestore_Ours(benchmark::State& state) {
  const auto& w = work_tree();
  // The snapshot is made once and outside the timing; each iteration restores the same one.
  static const std::string name = orv::workspace::snapshot_create(w.string(), "restore", "base", 1'700'000'100).value();
  report(state, [&] { return orv::workspace::snapshot_restore(w.string(), "restore", name) ? 0 : 1; }, tree_bytes);
}
// Reads the snapshot that BM_SnapshotRestore_Ours creates, so that benchmark has to run earlier in
// the same process.
void BM_SnapshotRestore_RsyncDelete(benchmark::State& state) {
  const auto& w = work_tree();
  const fs::path snap = w / ".calvane" / "snapshots" / "restore";
  report(state, [&] {
    // Takes the first entry of the folder, which holds the one snapshot. --delete removes what the
    // snapshot lacks, but not excluded paths: without the exclusion of .calvane, rsync would
    // delete the very snapshot it is copying from.
    return exec_shell("rsync -a --delete --exclude='.calvane/' --exclude='node_modules/' --exclude='.git/' " +
                 q(*fs::directory_iterator(snap)) + "/ " + q(w) + "/");
  }, tree_bytes);
}

// A 100 MiB file through preview_read_file on the dispatcher, to the answer's JSON text.
void BM_Preview100MiB_Dispatcher(benchmark::State& state) {
  static const fs::path file = [] {
    const fs::path f = scratch() / "preview" / "big.bin";
    fs::create_directories(f.parent_path());
    std::ofstream out(f, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Fills the block with binary data that is neither text nor one repeated byte. 131 and 251
    // share no factor, so the values pass through 0 to 250 before they repeat; index 2 gives 262 %
    // 251 = 11.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < 100; ++i) out << block;
    return f;
  }();
  // Table and registry are built inside the child, so their small cost is part of the result.
  report(state, [&] {
    orv::host::CommandTable table;
    orv::workspace::register_preview_commands(table);
    orv::host::StateRegistry states;
    // Takes the answer as finished JSON text and keeps only its length, so no further copy adds to
    // the peak memory.
    struct Sink : orv::host::JsonTextResponder {
      std::size_t bytes = 0;
      void answer(orv::host::Reply) override {}
      void answer_json_text(orv::Result<std::string> text) override { bytes = text ? text->size() : 0; }
    };
    auto sink = std::make_unique<Sink>();
    auto* seen = sink.get();
    // The arguments go in as JSON text, not as a parsed object, much as a page would send them.
    orv::host::CommandCall call{"preview_read_file",
                                orv::host::Arguments::unread_json(nlohmann::json{{"path", file.string()},
                                                                                 {"workDir", file.parent_path().string()}}
                                                                      .dump()),
                                std::move(sink)};
    (void)seen;
    orv::host::run_command(*table.find("preview_read_file"), std::move(call), states);
    return 0;
  }, 100 << 20);
}

// The bundle with a 20 MB main log (its last 300 lines) vs tail -n 300 of the same file.
struct LogHost : orv::platform::Host {
  // Answers for the data root alone and reports every other variable as unset, so the machine's
  // real environment does not affect the run.
  std::optional<std::string> env(std::string_view name) const override {
    if (name == "QV_DATA_ROOT") return (scratch() / "logroot").string();
    return std::nullopt;
  }
  std::vector<fs::path> fixed_drives() const override { return {}; }
};
const fs::path& main_log() {
  static const fs::path log = [] {
    const fs::path f = scratch() / "logroot" / "calvane.log";
    fs::create_directories(f.parent_path());
    std::ofstream out(f, std::ios::binary);
    std::string line = "[2026-01-01 08:00:00][INFO][app_lib] a log line of about one hundred bytes, 中文 and numbers 0123456789\n";
    // Whole lines are written until at least 20,000,000 bytes are reached, so the file ends less
    // than one line above that size.
    for (std::size_t size = 0; size < 20'000'000; size += line.size()) out << line;
    return f;
  }();
  return log;
}
void BM_Diagnostics20MB_Ours(benchmark::State& state) {
  // Creates the log in this process first; otherwise the child would be timed while writing it.
  main_log();
  report(state, [] { return orv::workspace::collect_diagnostics_bundle(LogHost{}, "t") ? 0 : 1; }, 20'000'000);
}
void BM_Diagnostics20MB_Tail(benchmark::State& state) {
  report(state, [] { return exec_shell("tail -n 300 " + q(main_log()) + " > /dev/null"); }, 20'000'000);
}

// Verifying a signed 100 MB package ("ED": BLAKE2b-512 prehash) vs minisign -V.
struct Signed {
  fs::path file = scratch() / "sig" / "package.zip";
  fs::path pub = scratch() / "sig" / "k.pub";
  std::string signature;
  Signed() {
    fs::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of this statement, so minisign reads a
    // complete file below.
    std::ofstream(file, std::ios::binary) << std::string(100'000'000, 'z');
    const fs::path sec = scratch() / "sig" / "k.key";
    // The && stops the signing if no key was made. minisign puts the signature in
    // package.zip.minisig by default, which is where it is read back from.
    if (std::system(("minisign -G -W -f -p " + q(pub) + " -s " + q(sec) + " >/dev/null && minisign -S -s " + q(sec) +
                     " -m " + q(file) + " >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "minisign failed\n");
    }
    std::ifstream in(file.string() + ".minisig");
    signature.assign(std::istreambuf_iterator<char>(in), {});
  }
};
// One package and key pair serve both verification benchmarks, created on the first call and
// outside the measured part.
Signed& signed_package() {
  static Signed s;
  return s;
}
void BM_Verify100MB_Ours(benchmark::State& state) {
  auto& s = signed_package();
  std::ifstream in(s.pub);
  const std::string pub_text((std::istreambuf_iterator<char>(in)), {});
  // The key is parsed inside the measured work, because minisign -V has to do that on each run as
  // well.
  report(state, [&] {
    auto key = orv::minisign::parse_public_key(pub_text);
    return key && orv::minisign::verify_file(s.file, s.signature, *key) ? 0 : 1;
  }, 100'000'000);
}
// No signature file is named: minisign looks for the file's name with .minisig added, which the
// Signed constructor left there.
void BM_Verify100MB_Minisign(benchmark::State& state) {
  auto& s = signed_package();
  report(state, [&] { return exec_shell("minisign -Vq -p " + q(s.pub) + " -m " + q(s.file)); }, 100'000'000);
}

}  // namespace

// The order of this list matters: the create benchmark clears .calvane, the first restore
// benchmark then makes a snapshot, and the rsync restore uses it. Fixed iteration counts keep the
// library from choosing its own, so each benchmark starts a known number of children.
BENCHMARK(BM_SnapshotCreate_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotCreate_CpA)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotCreate_Rsync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotRestore_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotRestore_RsyncDelete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Preview100MiB_Dispatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Diagnostics20MB_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Diagnostics20MB_Tail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Verify100MB_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Verify100MB_Minisign)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
