// rate_tool_call: rates one model tool call exactly as the permission gate would (exec policy,
// sensitive paths, red lines, containment, "always" answers), without running anything, so that
// tables of cases can be driven from outside the C++ tests. Test tooling, not shipped.
//
//   rate_tool_call --mode ask|auto|plan --tool NAME [--work-dir DIR] [--always-allow NAME]...
//                  [--user-token-stored] ARGUMENTS_TEXT
//
// Prints {"decision":"allow"|"ask"|"deny","reason":"…"} and exits 0; exits 2 with a usage text on
// bad arguments. The vendor's host comes from QV_VENDOR_ORIGIN as in the program.

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vendor/vendor.hpp"
#include "orv/json.hpp"
#include "toolexec/gate_decision.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: rate_tool_call --mode ask|auto|plan --tool NAME [--work-dir DIR] [--always-allow NAME]...\n"
    "                      [--user-token-stored] ARGUMENTS_TEXT\n";

int usage(std::string_view why) {
  std::fprintf(stderr, "rate_tool_call: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> mode, tool, work_dir, arguments;
  std::set<std::string> always;
  bool token_stored = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::optional<std::string>& slot) -> bool {
      if (i + 1 >= argc || slot) return false;
      slot = argv[++i];
      return true;
    };
    if (a == "--mode") {
      if (!value(mode)) return usage("--mode needs one value");
    } else if (a == "--tool") {
      if (!value(tool)) return usage("--tool needs one value");
    } else if (a == "--work-dir") {
      if (!value(work_dir)) return usage("--work-dir needs one value");
    } else if (a == "--always-allow") {
      if (i + 1 >= argc) return usage("--always-allow needs a tool name");
      always.insert(argv[++i]);
    } else if (a == "--user-token-stored") {
      token_stored = true;
    } else if (a == "--help" || a == "-h") {
      return usage("help");
    } else if (a.starts_with("--")) {
      return usage("unknown option " + std::string(a));
    } else {
      if (arguments) return usage("only one ARGUMENTS_TEXT");
      arguments = std::string(a);
    }
  }
  if (!mode || !tool || !arguments) return usage("--mode, --tool and ARGUMENTS_TEXT are required");
  if (*mode != "ask" && *mode != "auto" && *mode != "plan") return usage("--mode is ask, auto or plan");
  auto origin = orv::vendor::vendor_origin();
  if (!origin) return usage("QV_VENDOR_ORIGIN: " + origin.error());

  orv::toolexec::PolicyEnv env;
  env.vendor_host = orv::toolexec::vendor_host_of(*origin);
  env.user_token_stored = token_stored;
  env.lookup = orv::toolexec::process_env_lookup();
  const auto rating = orv::toolexec::gate_decision(orv::toolexec::permission_mode_from(*mode), *tool, *arguments,
                                                   work_dir, always.contains(*tool), env);
  std::string line = "{\"decision\":";
  line += orv::json::quote(orv::toolexec::decision_name(rating.decision));
  line += ",\"reason\":";
  line += orv::json::quote(rating.refusal ? *rating.refusal : rating.reason);
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
