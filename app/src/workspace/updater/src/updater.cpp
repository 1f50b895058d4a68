/*
 * Finds, fetches, verifies and installs a newer version of the running program. An Updater is
 * built only from a usable key, endpoint and version, and holds no changing state afterwards;
 * check produces an AvailableUpdate that download_and_install takes. The install goes through a
 * fixed order: folder checks, download to a private file, signature check, unpacking beside the
 * installed folder, then the swap. Nothing is unpacked before the signature holds, and scope
 * guards remove the package and a half-filled folder on failure. A process-wide flag keeps two
 * installs from overlapping, whichever Updater they come from.
 */
#include "workspace/updater.hpp"

#include "host/app_config.hpp"
#include "http/request.hpp"
#include "orv/base64.hpp"
#include "orv/folder_swap.hpp"
#include "orv/platform.hpp"
#include "orv/process.hpp"
#include "orv/uuid.hpp"
#include "orv/zip/zip.hpp"
#include "vendor/vendor.hpp"
#include "workspace/minisign.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef ORV_UPDATER_PUBKEY
#define ORV_UPDATER_PUBKEY ""
#endif

namespace orv::workspace {
namespace fs = std::filesystem;

namespace {

// One flag for the whole process, because commands create a new Updater for each call and a member
// could not keep them apart.
std::atomic<bool>& install_running() {
  static std::atomic<bool> running{false};
  return running;
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

struct Version {
  std::vector<std::uint64_t> core;
  std::vector<std::string> pre;
};

// Splits a version into three numbers and its pre-release parts: "v1.4.0-rc.2+x" gives core {1, 4,
// 0} and pre {"rc", "2"}. Empty parts, as in "1..0" or "1.0.0-", and a count of numbers other than
// three, as in "1.4", give nothing.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata goes first, so a dash inside it is not taken for the start of a pre-release; it
  // plays no part in the comparison.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    for (std::size_t start = 0;;) {
      auto dot = pre.find('.', start);
      auto part = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (part.empty()) return std::nullopt;
      v.pre.emplace_back(part);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  for (std::size_t start = 0;;) {
    auto dot = core.find('.', start);
    auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // At most 18 digits keeps the value below 10^18, so the multiplication below cannot overflow
    // 64 bits.
    if (part.empty() || part.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    v.core.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (v.core.size() != 3) return std::nullopt;
  return v;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a ZIP entry name is a plain relative path inside the target folder.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  // Looks at whole path parts, so "a/../b" is refused while "a..b" passes. Empty parts are let
  // through, which the trailing slash of a folder entry such as "bin/" needs.
  for (std::size_t start = 0; start <= name.size();) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == ".." || part == ".") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Unpacks the package into `folder` (created): folders, and files with their execute bits.
Result<> unpack_package(const fs::path& package, const fs::path& folder) {
  // Stops at the first failure and leaves what was written so far; the caller's guard removes the
  // folder.
  auto archive = zip::Archive::open_file(package);
  if (!archive) return fail(fmt::format("the update package cannot be read: {}", archive.error()));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const auto& entry = archive->entry(i);
    if (!safe_entry_name(entry.name)) return fail(fmt::format("the update package holds an unsafe path: {}", entry.name));
    const fs::path target = folder / entry.name;
    if (entry.is_directory()) {
      fs::create_directories(target, ec);
      if (ec) return fail(fmt::format("cannot create {}: {}", target.string(), ec.message()));
      continue;
    }
    const auto mode_bits = entry.unix_mode();
    // Refuses symbolic links, devices and the like, so a later entry cannot be written through a
    // link to somewhere outside the folder. An entry without a recorded type is treated as a
    // regular file.
    if (mode_bits != 0 && (mode_bits & S_IFMT) != 0 && (mode_bits & S_IFMT) != S_IFREG) {
      return fail(fmt::format("the update package holds something other than files and folders: {}", entry.name));
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
    // Only the question of whether some execute bit is set survives: 0750 becomes 0755 and 0640
    // becomes 0644. The mode is set again after writing because open reduces it by the umask.
    const mode_t mode = (mode_bits & 0111) ? 0755 : 0644;
    // O_EXCL makes a second entry with the same name fail instead of overwriting the first.
    process::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return fail(fmt::format("cannot write {}: {}", target.string(), errno_text(errno)));
    auto copied = archive->copy_entry(i, [&](std::span<const std::uint8_t> piece) -> Result<> {
      if (!process::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()))) {
        return fail(fmt::format("cannot write {}: {}", target.string(), errno_text(errno)));
      }
      return {};
    });
    if (!copied) return fail(fmt::format("the update package cannot be unpacked: {}", copied.error()));
    ::fchmod(out.get(), mode);
  }
  return {};
}

// Removes a folder tree when the scope ends, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  // Runs during failure returns, so removal errors are swallowed through ec. An empty path means
  // there is nothing left to remove.
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  auto a = parse_version(a_text);
  auto b = parse_version(b_text);
  if (!a || !b) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (a->core[i] != b->core[i]) return a->core[i] < b->core[i] ? -1 : 1;
  }
  // With equal numbers, the side without a pre-release is the newer one: 1.0.0 is above
  // 1.0.0-rc.1. Two plain releases are equal.
  if (a->pre.empty() || b->pre.empty()) {
    if (a->pre.empty() == b->pre.empty()) return 0;
    return a->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a->pre.size(), b->pre.size()); ++i) {
    const auto& x = a->pre[i];
    const auto& y = b->pre[i];
    if (x == y) continue;
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numeric parts are compared as text without converting them, so their length has no limit:
      // "9" is below "10" because it is shorter, and with equal length the text order is the
      // number order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric part ranks below one with letters, so 1.0.0-1 is older than 1.0.0-beta.
    if (xn != yn) return xn ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // All shared parts are equal here, so the longer list is newer: 1.0.0-rc is below 1.0.0-rc.1.
  if (a->pre.size() == b->pre.size()) return 0;
  return a->pre.size() < b->pre.size() ? -1 : 1;
}

Result<Updater> Updater::create(UpdaterConfig config, std::string current_version, UpdateSite site) {
  if (config.pubkey.empty()) return fail("the updater has no public key in this build");
  auto pub_text = base64::decode(config.pubkey);
  if (!pub_text) return fail("the updater's public key is not valid Base64");
  auto key = minisign::parse_public_key(*pub_text);
  if (!key) return fail(fmt::format("the updater's public key is unusable: {}", key.error()));
  if (!config.endpoint.starts_with("https://") && !config.endpoint.starts_with("http://")) {
    return fail("the updater has no usable endpoint");
  }
  // Comparing the version with itself only tests whether it parses. check can then blame a failed
  // comparison on the offered version.
  if (!compare_versions(current_version, current_version)) {
    return fail(fmt::format("the running version {} is no semantic version", current_version));
  }
  Updater u;
  u.config_ = std::move(config);
  u.current_version_ = std::move(current_version);
  u.site_ = std::move(site);
  // Packs the id into bytes 0 to 7 and the key into bytes 8 to 39; download_and_install splits
  // them at the same offsets.
  u.key_id_and_key_.assign(reinterpret_cast<const char*>(key->key_id.data()), 8);
  u.key_id_and_key_.append(reinterpret_cast<const char*>(key->key.data()), 32);
  return u;
}

// An empty optional means nothing is offered, while an error means the question could not be
// answered. The answer is capped at 1 MiB and one minute.
Result<std::optional<AvailableUpdate>> Updater::check() const {
  std::string url = replace_all(config_.endpoint, "{{target}}", "linux");
  url = replace_all(url, "{{arch}}", platform::build_arch);
  url = replace_all(url, "{{current_version}}", current_version_);
  http::Request request;
  request.url = url;
  request.limits.connect_timeout = std::chrono::seconds(30);
  request.limits.total_timeout = std::chrono::seconds(60);
  request.limits.max_body = 1 << 20;
  auto performed = http::perform(std::move(request));
  if (performed.stage != http::Performed::Stage::done) {
    return fail(fmt::format("the update endpoint cannot be reached: {}", performed.failure.text));
  }
  const long status = performed.response.head.status;
  if (status == 204) return std::optional<AvailableUpdate>{};
  if (status != 200) return fail(fmt::format("the update endpoint answered {}", vendor::status_text(status)));
  // Parsing without exceptions turns broken JSON into a value that is not an object, so the check
  // below covers it as well.
  auto body = nlohmann::json::parse(performed.response.body, nullptr, false);
  if (!body.is_object() || !body.contains("version") || !body["version"].is_string() || !body.contains("url") ||
      !body["url"].is_string() || !body.contains("signature") || !body["signature"].is_string()) {
    return fail("the update endpoint's answer is not an update description");
  }
  AvailableUpdate update;
  update.current_version = current_version_;
  update.version = body["version"].get<std::string>();
  update.url = body["url"].get<std::string>();
  if (body.contains("notes") && body["notes"].is_string()) update.notes = body["notes"].get<std::string>();
  auto signature = base64::decode(body["signature"].get<std::string>());
  if (!signature) return fail("the update's signature is not valid Base64");
  update.signature = std::move(*signature);
  auto order = compare_versions(update.version, current_version_);
  if (!order) return fail(fmt::format("the offered version {} is no semantic version", update.version));
  // An equal or older version is treated like a 204, so an endpoint that keeps answering with its
  // latest release does not offer a reinstall or a downgrade.
  if (*order <= 0) return std::optional<AvailableUpdate>{};
  // The slash ends the host part, so a longer host name that merely begins with the origin does
  // not match.
  if (!update.url.starts_with(site_.origin + "/")) return fail("the update package is not served by the vendor service");
  return std::optional<AvailableUpdate>{std::move(update)};
}

Result<fs::path> Updater::download_and_install(const AvailableUpdate& update, const OnChunk& on_chunk,
                                               const OnFinish& on_finish) const {
  // exchange returns the former value, so only one caller sees false and goes on.
  if (install_running().exchange(true)) return fail("another update is being installed");
  // Declared after the refusal above, so a rejected second call does not clear the flag that the
  // running install holds.
  struct Release {
    ~Release() { install_running() = false; }
  } release;

  // Only our own install folder is replaced.
  const fs::path dir = site_.install_dir;
  std::error_code ec;
  if (!fs::is_regular_file(dir / install_marker_name, ec)) {
    return fail(fmt::format("{} was not installed from an update package (no {}): update it the way it was installed",
                            dir.string(), install_marker_name));
  }
  // The parent must be writable too, because the new folder is created there and the swap changes
  // names in it. Testing this first avoids a download that could not be installed.
  if (::access(dir.c_str(), W_OK) != 0 || ::access(dir.parent_path().c_str(), W_OK) != 0) {
    return fail(fmt::format("{} cannot be replaced: {}", dir.string(), errno_text(errno)));
  }
  // Checked again because the update comes from the caller and need not be the direct result of
  // check.
  if (!update.url.starts_with(site_.origin + "/")) return fail("the update package is not served by the vendor service");

  fs::create_directories(site_.download_dir, ec);
  const fs::path package = site_.download_dir / ("orvanta-update-" + new_uuid_v4() + ".zip");
  RemoveOnExit package_cleanup(package);
  {
    // The new file is readable by its owner only, and a name that already exists, link or not, is
    // refused. The inner block closes it before the verification opens it by path.
    process::UniqueFd out(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(fmt::format("cannot store the download: {}", errno_text(errno)));
    http::Request request;
    request.url = update.url;
    request.limits.connect_timeout = std::chrono::seconds(30);
    // Limits are set for connecting and for the response head but not for the total time, since a
    // large package on a slow line may take long.
    request.limits.head_timeout = std::chrono::seconds(60);
    auto exchange = http::Exchange::open(std::move(request));
    if (!exchange) return fail(fmt::format("the download failed: {}", exchange.error()));
    auto& ex = **exchange;
    if (ex.wait_head() != http::Wait::ready) return fail(fmt::format("the download failed: {}", ex.failure().text));
    const long status = ex.head().status;
    if (status < 200 || status > 299) return fail(fmt::format("the download failed: {}", vendor::status_text(status)));
    std::optional<std::uint64_t> total;
    if (auto length = ex.head().header("Content-Length")) {
      const std::string& t = *length;
      // Up to 19 digits always fit in 64 bits, as 10^19 is below 2^64, so stoull cannot throw. A
      // missing or odd header only leaves the total unknown.
      if (!t.empty() && t.size() <= 19 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        total = std::stoull(t);
      }
    }
    for (;;) {
      auto step = ex.read();
      if (step.kind == http::Step::Kind::data) {
        if (!process::write_all(out.get(), step.bytes)) return fail(fmt::format("cannot store the download: {}", errno_text(errno)));
        // Reported after the write, so progress counts stored bytes.
        on_chunk(step.bytes.size(), total);
        continue;
      }
      if (step.kind == http::Step::Kind::end) break;
      return fail(fmt::format("the download failed: {}", step.kind == http::Step::Kind::failed ? step.failure.text : "cancelled"));
    }
    if (::fsync(out.get()) != 0) return fail(fmt::format("cannot store the download: {}", errno_text(errno)));
  }
  // Signals the end of the transfer, not success: the steps below can still fail.
  on_finish();

  minisign::PublicKey key;
  std::memcpy(key.key_id.data(), key_id_and_key_.data(), 8);
  std::memcpy(key.key.data(), key_id_and_key_.data() + 8, 32);
  // The signature is checked on the stored file, the same one that is unpacked below.
  if (auto verified = minisign::verify_file(package, update.signature, key); !verified) {
    return fail(fmt::format("the update package's signature does not verify: {}", verified.error()));
  }

  // The program's own name, read while its file is still in place: once the old folder is gone
  // the kernel's link names the removed file ("… (deleted)").
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the file name falls back to "app".
  const fs::path program_name = ec ? fs::path("app") : program.filename();

  // A sibling of the installed folder, because a rename works only within one file system. The
  // random part keeps it apart from leftovers of earlier runs.
  const fs::path incoming = dir.parent_path() / ("." + dir.filename().string() + ".incoming-" + new_uuid_v4());
  RemoveOnExit incoming_cleanup(incoming);
  if (auto unpacked = unpack_package(package, incoming); !unpacked) return fail(unpacked.error());
  // Without the marker the new copy would refuse its own next update, so such a package is turned
  // away while the old version is still in place.
  if (!fs::is_regular_file(incoming / install_marker_name, ec)) {
    return fail(fmt::format("the update package is no install package (no {})", install_marker_name));
  }
  auto old = folder_swap::swap_into_place(incoming, dir);
  if (!old) return fail(fmt::format("the new version cannot take the old one's place: {}", old.error()));
  // The swap is done, so the guard must no longer remove anything under the incoming name.
  incoming_cleanup.release();
  // A failure to delete the old version is ignored, since the new one is already installed.
  if (old->has_value()) fs::remove_all(**old, ec);

  return dir / program_name;
}

Result<Updater> system_updater() { return system_updater_signed_by(ORV_UPDATER_PUBKEY); }

Result<Updater> system_updater_signed_by(std::string public_key) {
  auto origin = vendor::vendor_origin();
  if (!origin) return fail(origin.error());
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("the program's own path is unknown: {}", ec.message()));
  UpdateSite site;
  // The install folder follows from the running executable, not from the working directory or a
  // setting.
  site.install_dir = exe.parent_path();
  site.download_dir = fs::temp_directory_path(ec);
  site.origin = *origin;
  // Exceptions raised while reading the configuration become an error result, so callers have only
  // one kind of failure to handle.
  try {
    const auto& config = host::app_config();
    return Updater::create(UpdaterConfig{config.updater_endpoint, std::move(public_key)}, config.version, std::move(site));
  } catch (const std::exception& e) {
    return fail(fmt::format("the updater cannot be set up: {}", e.what()));
  }
}

}  // namespace orv::workspace
