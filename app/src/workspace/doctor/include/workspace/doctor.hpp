#pragma once
// The self-check: seven checks run one after another (agent database, memory-service port,
// vendor health, default work directory, GUI-control driver, knowledge-base data folder and
// engine). A failed check is a finding in the report, never an error of the command.

#include "host/command.hpp"
#include "orv/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orv::workspace {

// Everything the checks look at, so tests can point each somewhere else.
struct DoctorInputs {
  std::function<std::optional<std::filesystem::path>()> data_root;
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  std::function<Result<std::string>()> default_work_dir;
  std::optional<std::filesystem::path> resource_dir;  // the installed program's folder
  std::optional<std::string> local_app_data;         // $XDG_DATA_HOME, else ~/.local/share
  std::function<std::optional<std::filesystem::path>()> rag_dir;
  std::function<std::optional<std::filesystem::path>()> rag_engine_exe;
  // The vendor origin, or why there is none (then the health check reports it).
  Result<std::string> vendor_origin = fail(std::string("no vendor origin"));
  std::uint16_t memory_port = 8888;
  std::chrono::milliseconds port_timeout{300};
  std::chrono::milliseconds health_timeout{5000};
  std::string collected_at;
};

// The inputs of this program: its folders, the vendor origin in force, the current time.
DoctorInputs system_doctor_inputs();

// The report as compact JSON text with every object's keys in ascending order.
Result<std::string> doctor_report(const DoctorInputs& inputs);

// doctor_check (Runs::task; the folders from the host's shared state).
void register_doctor_commands(host::CommandTable& table);

}  // namespace orv::workspace
