/*
 * Settles the secret that requests to the bridge must carry. A token stored under the data root is
 * reused; otherwise a new one is made and stored for later runs. Without a data root, or when
 * storing fails, it lasts only as long as this process. The file is written under a temporary name
 * and then renamed, so a reader finds the old text or the new one, not half of it.
 */
#include "browser/bridge_token.hpp"

#include "orv/log.hpp"
#include "orv/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orv::browser {
namespace {

constexpr std::string_view log_target = "app_lib::browser_cdp";

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

Result<> write_token_file(const std::filesystem::path& file, const std::string& token) {
  const std::filesystem::path temp = file.string() + ".tmp-" + std::to_string(::getpid());
  // Fails on a symbolic link instead of following it. The mode given here applies only to a newly
  // created file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  process::UniqueFd owned(fd);
  ::fchmod(fd, 0600);  // whatever the umask
  if (!process::write_all(fd, token) || ::fsync(fd) != 0) {
    // Saved first, because unlink can overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(std::strerror(err));
  }
  owned.reset();
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(std::strerror(err));
  }
  return {};
}

}  // namespace

std::string generate_bridge_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The secure source is unavailable: read the kernel's directly.
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  // Each byte gives two digits, 0x3f becoming "3f", so 32 bytes make 64 characters.
  for (const auto b : bytes) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0x0f]);
  }
  return token;
}

std::string settle_bridge_token(const std::optional<std::filesystem::path>& data_root) {
  if (!data_root) {
    log::warn(log_target, "[browser-cdp] 数据根不可用，MCP 桥使用一次性内存 token（MCP exe 将无法连接）");
    return generate_bridge_token();
  }
  const auto file = *data_root / token_file_name;
  if (std::ifstream in(file, std::ios::binary); in) {
    const std::string text = trim(std::string(std::istreambuf_iterator<char>(in), {}));
    // A shorter text counts as no token and is replaced.
    if (text.size() >= 32) return text;
  }
  std::string token = generate_bridge_token();
  if (auto written = write_token_file(file, token); !written) {
    log::error(log_target, "[browser-cdp] 写 MCP token 失败（{}）：{}", file.string(), written.error());
  }
  return token;
}

}  // namespace orv::browser
