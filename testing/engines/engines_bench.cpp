// Engine packages and downloads against their everyday peers, each on the same input in the same
// run: wall time and peak resident memory of a child process doing the work (ours in a forked
// child, the peers as programs).
//
//   engines_bench [work folder | --skill | --deflate64]     (needs zip, unzip, bsdtar, 7zz, curl, sha256sum, nginx)
//   engines_bench --install-skill <package.zip> <work folder> <slug>
//
// "--install-skill" installs one given package with install_skill_zip called directly (the file
// read, then the install, in a forked child) and prints {"ms", "peakMiB"} as JSON: the peer of
// the real window's import in testing/host/e2e/skill_zip_bench.mjs.
// "--deflate64" decodes a Deflate64 package to nothing (every entry inflated and its CRC checked,
// no files written) beside `7zz t`, which does the same.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "../common/temp_dir.hpp"
#include "engines/engine_download.hpp"
#include "engines/reelkit_install.hpp"
#include "host/arguments.hpp"
#include "nginx.hpp"
#include "orv/zip/zip.hpp"
#include "workspace/skill_install.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
using namespace orv::engines;

namespace {

// What one child process cost, filled by run_child from the clock and from wait4's usage record. A
// status of 0 means the work succeeded; -1 stands for a child that did not end by exiting, such as
// one killed by a signal.
struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system: steadier than wall time on a shared machine
  long peak_kib = 0;
  int status = -1;
};

// Runs the body in a forked child so that its memory peak and processor time are counted apart
// from the parent's. The body's return value becomes the exit code, and _exit ends the child
// without running the destructors inherited from main, so the child does not delete the parent's
// temporary folder. The clock covers the fork and the wait as well as the work.
Measure run_child(const std::function<int()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives this figure in KiB. Pages the child inherits from the parent at the fork count
  // towards it, so memory the parent holds at that moment raises the peak.
  m.peak_kib = usage.ru_maxrss;
  // Whole seconds and microseconds are summed separately: user 1 s 700000 µs plus system 0 s
  // 600000 µs gives 1 + 1.3 = 2.3 s.
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

Measure run_program(const std::string& command) {
  // execl returns only when it fails, so a return here ends the child with 127, the shell's own
  // code for a command that cannot be run.
  return run_child([&] { return ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr) == 0 ? 0 : 127; });
}

void report(const std::string& what, const std::string& who, const Measure& m, double mib = 0) {
  std::printf("%-34s %-14s %8.2f s (cpu %6.2f s)  %8.1f MiB peak RSS%s", what.c_str(), who.c_str(), m.seconds,
              m.cpu_seconds, m.peak_kib / 1024.0, m.status == 0 ? "" : "  (FAILED)");
  if (mib > 0) std::printf("  %7.1f MiB/s", mib / m.seconds);
  std::printf("\n");
  std::fflush(stdout);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void make_tree(const fs::path& root, int files, std::size_t each) {
  // The fixed seed gives the same bytes on each run, so results from different runs compare the
  // same input.
  std::mt19937 gen(7);
  std::string block(each, '\0');
  for (int i = 0; i < files; ++i) {
    // Half text-like (compressible), half random.
    for (std::size_t k = 0; k < each; ++k) block[k] = k < each / 2 ? static_cast<char>('a' + (k * 7 + i) % 26) : static_cast<char>(gen());
    orv::testing::write_text(root / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".bin"), block);
  }
  // The folders test finds a reelkit runtime only once both of these files are present.
  orv::testing::write_text(root / "python" / "python", "#!/bin/sh\n");
  orv::testing::write_text(root / "main.py", "print(1)\n");
}

}  // namespace

int main(int argc, char** argv) {
  orv::testing::TempDir tmp;
  // "--skill": only the skill package part.
  const bool skill_only = argc > 1 && std::string(argv[1]) == "--skill";
  const bool deflate64_only = argc > 1 && std::string(argv[1]) == "--deflate64";
  const fs::path work = argc > 1 && !skill_only && !deflate64_only ? fs::path(argv[1]) : tmp.path();
  // Empties the named output folder before handing it out, so a rerun in the same work folder does
  // not extract over old files. The callers below evaluate it in the parent, before the child's
  // clock starts.
  auto fresh = [&](const std::string& name) {
    const auto out = work / ("x-" + name);
    fs::remove_all(out);
    fs::create_directories(out);
    return out;
  };
  if (argc == 5 && std::string(argv[1]) == "--install-skill") {
    const fs::path package = argv[2];
    const std::string target = argv[3];
    const std::string slug = argv[4];
    const auto m = run_child([&] {
      const auto text = orv::testing::read_text(package);
      const std::vector<std::uint8_t> bytes(text.begin(), text.end());
      return orv::workspace::install_skill_zip(target, slug, bytes, std::nullopt) ? 0 : 1;
    });
    std::printf("{\"ms\": %.1f, \"peakMiB\": %.1f, \"ok\": %s}\n", m.seconds * 1000, m.peak_kib / 1024.0,
                m.status == 0 ? "true" : "false");
    return m.status == 0 ? 0 : 1;
  }
  // The jump passes over the other parts, whose initialised variables sit in a block of their own
  // because C++ forbids a goto into the scope of a variable past its initialisation.
  if (skill_only) goto skill_part;
  if (deflate64_only) {
    const auto src = work / "src";
    make_tree(src, 2000, 30000);
    const auto package64 = work / "package64.zip";
    std::system(("cd " + q(src) + " && 7zz a -bd -bso0 -tzip -mm=Deflate64 -mx=5 " + q(package64) + " .").c_str());
    const double mib = static_cast<double>(fs::file_size(package64)) / (1 << 20);
    for (int round = 0; round < 5; ++round) {
      // The callback accepts each chunk and drops it, so no disk writes enter the time. One entry
      // that fails makes the child return 1, and the line is marked FAILED.
      report("Deflate64 decode, no writes", "ours", run_child([&] {
               auto archive = orv::zip::Archive::open_file(package64);
               if (!archive) return 1;
               for (std::size_t i = 0; i < archive->size(); ++i) {
                 if (!archive->copy_entry(i, [](std::span<const std::uint8_t>) { return orv::Result<>{}; })) return 1;
               }
               return 0;
             }), mib);
      report("Deflate64 decode, no writes", "7zz t", run_program("7zz t -bd -bso0 " + q(package64)), mib);
    }
    return 0;
  }
  {
  const auto src = work / "src";
  std::printf("preparing inputs in %s ...\n", work.c_str());
  // 10,000 files of 30,000 bytes make 300,000,000 bytes, about 286 MiB unpacked.
  make_tree(src, 10000, 30000);
  const auto package = work / "package.zip";
  std::system(("cd " + q(src) + " && zip -q -r -1 " + q(package) + " .").c_str());
  const double package_mib = static_cast<double>(fs::file_size(package)) / (1 << 20);

  // 1. The 10,000-file package.
  {
    const auto out = fresh("ours");
    report("extract 10,000 files (~300 MB)", "ours", run_child([&] { return install_reelkit_package(package, out) ? 0 : 1; }), package_mib);
  }
  report("extract 10,000 files (~300 MB)", "unzip", run_program("unzip -q -o " + q(package) + " -d " + q(fresh("unzip"))), package_mib);
  report("extract 10,000 files (~300 MB)", "bsdtar -x", run_program("bsdtar -x -f " + q(package) + " -C " + q(fresh("bsdtar"))), package_mib);
  report("extract 10,000 files (~300 MB)", "7zz x", run_program("7zz x -bd -bso0 -y -o" + q(fresh("7zz")) + " " + q(package)), package_mib);

  // 2. Deflate64: the same tree, our decoder against 7-Zip's.
  const auto package64 = work / "package64.zip";
  std::system(("cd " + q(src) + " && 7zz a -bd -bso0 -tzip -mm=Deflate64 -mx=1 " + q(package64) + " .").c_str());
  const double package64_mib = static_cast<double>(fs::file_size(package64)) / (1 << 20);
  {
    const auto out = fresh("ours64");
    report("Deflate64 extract", "ours", run_child([&] { return install_reelkit_package(package64, out) ? 0 : 1; }), package64_mib);
  }
  report("Deflate64 extract", "7zz x", run_program("7zz x -bd -bso0 -y -o" + q(fresh("7zz64")) + " " + q(package64)), package64_mib);

  // 3. SHA-256 of the package.
  report("sha256 of the package", "file_sha256", run_child([&] { return file_sha256(package) ? 0 : 1; }), package_mib);
  report("sha256 of the package", "sha256sum", run_program("sha256sum " + q(package) + " >/dev/null"), package_mib);

  // 4. A 200 MiB download from the same nginx.
  {
    orv::testing::Nginx nginx(work / "nginx");
    std::string big(200u << 20, '\0');
    std::mt19937 gen(3);
    for (auto& c : big) c = static_cast<char>(gen());
    orv::testing::write_text(nginx.www() / "sheetkit" / "sheetkit-1.exe", big);
    auto sha = file_sha256(nginx.www() / "sheetkit" / "sheetkit-1.exe");
    orv::testing::write_text(nginx.www() / "sheetkit" / "manifest.json",
                             "{\"version\":\"1\",\"sha256\":\"" + *sha + "\",\"size\":" + std::to_string(big.size()) + "}");
    // Gives the 200 MiB back before the forks below; otherwise the children would start with those
    // pages resident and the peaks would show them. clear alone keeps the capacity, hence
    // shrink_to_fit.
    big.clear();
    big.shrink_to_fit();
    const auto app = work / "app";
    Places places{[] { return std::optional<fs::path>(); }, [&] { return std::optional<fs::path>(app); }, {}};
    const auto origin = nginx.origin();
    report("download 200 MiB (with sha256)", "ours", run_child([&] {
             return download_engine(engine_spec(Engine::sheetkit), places, [&] { return orv::Result<std::string>(origin); }, {}) ? 0 : 1;
           }), 200);
    report("download 200 MiB", "curl -o", run_program("curl -s -o " + q(work / "curl.bin") + " " + origin + "/sheetkit/sheetkit-1.exe"), 200);
  }

  }
skill_part:
  // 5. A 20 MB skill package through the command's argument reading (a JSON array of bytes).
  {
    const auto skill_src = work / "skill";
    // 400 files of 50,000 bytes come to 20,000,000 bytes, and zip -0 stores them uncompressed, so
    // the package is slightly larger than that.
    make_tree(skill_src, 400, 50000);
    orv::testing::write_text(skill_src / "SKILL.md", "# bench\n");
    const auto skill_zip = work / "skill.zip";
    std::system(("cd " + q(skill_src) + " && zip -q -r -0 " + q(skill_zip) + " .").c_str());
    const auto bytes = orv::testing::read_text(skill_zip);
    std::string json = "{\"workDir\":" + nlohmann::json(work.string()).dump() + ",\"slug\":\"bench\",\"zipBytes\":[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) json += ',';
      // The cast keeps bytes above 127 positive where char is signed: 0xFF must be written as 255,
      // not -1. With its comma, each byte takes two to four characters, so the text is several
      // times the package's size.
      json += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    json += "]}";
    const double mib = static_cast<double>(bytes.size()) / (1 << 20);
    report("install_skill_zip 20 MB (args+install)", "ours", run_child([&] {
             // The timed part begins with the unparsed text, so parsing the JSON and turning the
             // array back into bytes count along with the install.
             auto args = orv::host::Arguments::unread_json(json);
             if (!args.read("install_skill_zip")) return 1;
             orv::host::ArgReader reader("install_skill_zip", args);
             auto zip = reader.bytes("zipBytes");
             if (!zip) return 1;
             return orv::workspace::install_skill_zip(work.string(), "bench", *zip, std::nullopt) ? 0 : 1;
           }), mib);
    report("unzip of the same package", "unzip", run_program("unzip -q -o " + q(skill_zip) + " -d " + q(fresh("skill-unzip"))), mib);
    std::printf("(the argument text alone is %.1f MiB)\n", static_cast<double>(json.size()) / (1 << 20));
  }
  return 0;
}
