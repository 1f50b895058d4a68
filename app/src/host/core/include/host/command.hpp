#pragma once
// One named command of the page: the call as delivered, the context a body runs in, and the
// command table that maps names to bodies.

#include "host/arguments.hpp"
#include "host/state_registry.hpp"
#include "orv/result.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::host {

// What a command answers: a JSON value (keys in the order the body gave them), or an error text
// (sent to the page as a JSON string).
using JsonValue = nlohmann::ordered_json;
using Reply = Result<JsonValue>;

// Takes the one answer of a call. May be answered from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void answer(Reply reply) = 0;
};

// A call as the shell delivers it.
struct CommandCall {
  std::string name;
  Arguments args;
  std::unique_ptr<Responder> responder;
};

// Where a command's body runs.
enum class Runs {
  now,       // at once, on the thread that delivered the call (the window thread): quick work only
  blocking,  // answered when done, but on a worker thread, so a long body never freezes the window
  task,      // as a task on the async runtime's worker threads
};

// What a body sees of its call.
class CommandContext {
 public:
  CommandContext(std::string_view command, const Arguments& args, const StateRegistry& states)
      : command_(command), reader_(command, args), states_(states) {}

  std::string_view command() const { return command_; }
  const ArgReader& args() const { return reader_; }

  // The registered shared state of type T; the error names the body's field and the command.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field) const {
    if (auto value = states_.get<T>()) return value;
    return fail(fmt::format("state not managed for field `{}` on command `{}`", field, command_));
  }

 private:
  std::string_view command_;
  ArgReader reader_;
  const StateRegistry& states_;
};

using CommandBody = std::function<Reply(CommandContext&)>;

// A body that answers later, from any thread: it reads its arguments and starts its work while
// the call runs, keeps the responder and answers once when the work ends (an agent turn), so no
// worker is held for the work's whole life. Only the first answer counts.
using DeferredBody = std::function<void(CommandContext&, std::shared_ptr<Responder>)>;

struct CommandSpec {
  std::string name;
  Runs runs = Runs::now;
  CommandBody body;
  // When set, used instead of `body`.
  DeferredBody deferred = {};
};

// Name → command. Lookup reads only the name: it picks the bucket of the name's byte length
// and compares whole names of that length; a length no command has is rejected at once.
class CommandTable {
 public:
  static constexpr std::size_t max_name_length = 64;

  // Adds a command; false when the name is taken or too long.
  bool add(CommandSpec spec);
  const CommandSpec* find(std::string_view name) const noexcept;
  std::size_t size() const { return specs_.size(); }
  std::vector<std::string> names() const;

 private:
  std::vector<std::unique_ptr<CommandSpec>> specs_;
  std::array<std::vector<const CommandSpec*>, max_name_length + 1> by_length_{};
};

// The answer for a name that no command has.
std::string unknown_command_text(std::string_view name);

}  // namespace orv::host
