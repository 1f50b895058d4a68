#pragma once
// An event channel for tests that keeps every event sent through it (parsed), with hooks that run
// before and after an event counts as delivered.

#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/agent_event.hpp"

namespace orv::testing {

class RecordingChannel final : public orv::records::EventChannel {
 public:
  orv::Result<void> send(std::string text) override {
    std::function<void(const nlohmann::json&)> hook;
    nlohmann::json parsed = nlohmann::json::parse(text);
    std::function<void(const nlohmann::json&)> before;
    {
      std::lock_guard lock(mutex_);
      before = before_;
    }
    if (before) before(parsed);  // runs before the event counts as delivered
    {
      std::lock_guard lock(mutex_);
      events_.push_back(parsed);
      hook = hook_;
    }
    if (hook) hook(parsed);
    return {};
  }
  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["type"]);
    return out;
  }
  // All Text contents joined.
  std::string text() const {
    std::string out;
    for (const auto& e : events())
      if (e["type"] == "Text") out += e["data"]["content"].get<std::string>();
    return out;
  }
  // The events of one type, in order.
  std::vector<nlohmann::json> of(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events())
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Called with each event once it counts as delivered.
  void set_hook(std::function<void(const nlohmann::json&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Called with each event before it counts as delivered.
  void set_before(std::function<void(const nlohmann::json&)> before) {
    std::lock_guard lock(mutex_);
    before_ = std::move(before);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::function<void(const nlohmann::json&)> hook_;
  std::function<void(const nlohmann::json&)> before_;
};

}  // namespace orv::testing
