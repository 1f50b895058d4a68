/*
 * Turns the enabled built-in names and the user's configured entries into start jobs and runs each
 * job on its own thread. Built-in jobs are resolved and launched before the user's file is read,
 * so reading it does not hold them up. The threads share one manager, and a job that reports
 * failure is logged while the others carry on. The blocking start joins every thread before it
 * returns; the detached variant wraps that same start in one more thread.
 */
#include "mcp/background_start.hpp"

#include "mcp/launch_table.hpp"
#include "orv/crash.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace orv::mcp {

namespace {

// The characters HTTP allows in a header name; space, colon, control characters and bytes from
// 0x80 up fail.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// CR, LF and NUL are refused because a line break would end the header and begin another. Bytes
// from 0x80 pass, which keeps UTF-8 text, and so does an empty value.
bool valid_header_value(std::string_view value) {
  for (const unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return false;
  return true;
}

HeaderList headers_of(const nlohmann::json& entry) {
  HeaderList headers;
  const auto member = entry.find("headers");
  if (member == entry.end() || !member->is_object()) return headers;
  // nlohmann's objects iterate in ascending byte order of their names.
  for (const auto& [name, value] : member->items()) {
    if (!value.is_string() || !valid_header_name(name)) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (!valid_header_value(text)) continue;
    const std::string lower = text::to_lower_ascii(name);
    // Header names ignore case, so a later spelling replaces an earlier one: of "X-Key" and
    // "x-key", the lowercase one sorts last and stays. A later duplicate with an invalid value
    // never gets here, leaving the earlier one in place.
    std::erase_if(headers, [&](const auto& h) { return text::to_lower_ascii(h.first) == lower; });
    headers.emplace_back(name, text);
  }
  return headers;
}

// The entry's "environment": members whose value is a text and whose name can be a variable's
// name (not empty, no "=", no NUL); a value holding NUL cannot be passed and is dropped.
std::vector<std::pair<std::string, std::string>> environment_of(const nlohmann::json& entry) {
  std::vector<std::pair<std::string, std::string>> environment;
  const auto member = entry.find("environment");
  if (member == entry.end() || !member->is_object()) return environment;
  for (const auto& [name, value] : member->items()) {
    // The explicit length 2 keeps the NUL in the searched set; a bare literal would end before it.
    if (!value.is_string() || name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
      continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) continue;
    environment.emplace_back(name, text);
  }
  return environment;
}

void run_job(const StartJob& job, McpManager& manager) {
  switch (job.kind) {
    case StartJob::Kind::builtin:
      if (auto started = manager.start_server(job.name, job.launch))
        log::info(kCommandsTarget, "[mcp] {} 注册成功", job.name);
      else
        log::warn(kCommandsTarget, "[mcp] {} 注册失败: {}", job.name, started.error());
      break;
    case StartJob::Kind::local:
      if (auto started = manager.start_server(job.name, job.launch))
        log::info(kCommandsTarget, "[mcp] 用户 local MCP {} 注册成功", job.name);
      else
        log::warn(kCommandsTarget, "[mcp] 用户 local MCP {} 注册失败: {}", job.name, started.error());
      break;
    case StartJob::Kind::remote:
      register_remote_server_task(job.name, job.url, job.headers, manager);
      break;
  }
}

}  // namespace

const std::vector<std::string>& builtin_start_order() {
  static const std::vector<std::string> order = {"webhand", "cua-driver", "calvane-excel", "calvane-cad",
                                                 "calvane-hot", "docs", "pdf", "psd", "video", "calvane-rag",
                                                 "sheetkit", "reelkit-video"};
  return order;
}

std::vector<StartJob> user_start_jobs(const std::map<std::string, nlohmann::json>& entries) {
  std::vector<StartJob> jobs;
  for (const auto& [name, entry] : entries) {
    if (!entry.is_object() || entry.empty()) continue;
    // Without a readable "disabled" flag the entry counts as enabled.
    if (json::get_bool(entry, "disabled").value_or(false)) continue;
    const auto type = json::get_string(entry, "type");
    if (!type || (*type != "remote" && *type != "local")) continue;
    if (*type == "remote") {
      auto url = json::get_string(entry, "url");
      if (!url || url->empty()) {
        log::warn(kCommandsTarget, "[mcp] 用户 remote MCP {} 的 url 为空，跳过", name);
        continue;
      }
      jobs.push_back({StartJob::Kind::remote, name, {}, std::move(*url), headers_of(entry)});
      continue;
    }
    const auto command = entry.find("command");
    if (command == entry.end() || !command->is_array()) continue;
    std::vector<std::string> argv;
    // Items that are not text are dropped without rejecting the entry: ["run", 5, "-v"] starts
    // "run" with "-v".
    for (const auto& item : *command)
      if (item.is_string()) argv.push_back(item.get<std::string>());
    if (argv.empty() || argv.front().empty()) {
      log::warn(kCommandsTarget, "[mcp] 用户 MCP {} 的 command 为空，跳过", name);
      continue;
    }
    // The false marks the server as not built-in, which keeps the user's sign-in token away from
    // it.
    jobs.push_back({StartJob::Kind::local, name, LaunchCommand{std::move(argv), false, environment_of(entry)}, {}, {}});
  }
  return jobs;
}

void start_mcp_servers(BackgroundStart inputs) {
  if (!inputs.app || !inputs.manager) return;
  std::vector<StartJob> jobs;
  for (const auto& name : builtin_start_order()) {
    if (!inputs.enabled.contains(name)) continue;
    // An enabled server that cannot be resolved gets no job and is left out of the count logged
    // below.
    if (auto launch = resolve_builtin_server(*inputs.app, name))
      jobs.push_back({StartJob::Kind::builtin, name, std::move(*launch), {}, {}});
  }
  log::info(kCommandsTarget, "[mcp] 后台并行初始化 {} 个 MCP...", jobs.size());

  std::vector<std::thread> running;
  auto spawn = [&](StartJob job) {
    // Each thread owns its job and a share of the manager, so neither depends on the loop
    // variables.
    running.push_back(crash::start_thread([job = std::move(job), manager = inputs.manager] { run_job(job, *manager); }));
  };
  for (auto& job : jobs) spawn(std::move(job));
  const auto config_dir = inputs.config_dir ? inputs.config_dir : agent_config_dir_of(inputs.app);
  for (auto& job : user_start_jobs(load_user_mcp_servers(config_dir))) spawn(std::move(job));
  // Destroying a thread that is still joinable would terminate the program.
  for (auto& t : running) t.join();
  log::info(kCommandsTarget, "[mcp] MCP 后台初始化完成（并行）");
}

void spawn_mcp_background_start(BackgroundStart inputs) {
  // The inputs move into the thread, whose shares keep the app handle and manager alive until the
  // start ends; moving them out again requires the mutable lambda.
  crash::start_thread([inputs = std::move(inputs)]() mutable { start_mcp_servers(std::move(inputs)); }).detach();
}

}  // namespace orv::mcp
