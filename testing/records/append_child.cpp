// Test helper: appends events (and a message every tenth event) to one session for ever,
// reporting "<seq> <event id>" on standard output after each append the store confirmed.
// The durability test kills it with SIGKILL mid-stream. An optional third argument pads each
// event's text to that many bytes (enough of them keep the log's checkpoints running).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orv/uuid.hpp"
#include "records/agent_db.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: append_child <agent.db> <session id> [event bytes]\n");
    return 2;
  }
  const std::string padding(argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0, 'x');
  auto store = orv::records::open_event_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  const std::string session = argv[2];
  for (long i = 0;; ++i) {
    auto appended = (*store)->append_event(session, "turn", "text", "{\"content\":\"piece " + std::to_string(i) + padding + "\"}");
    if (!appended) {
      std::fprintf(stderr, "%s\n", appended.error().c_str());
      return 1;
    }
    if (i % 10 == 0)
      (void)(*store)->persist_message(orv::records::MessageRow{orv::new_uuid_v4(), session, "assistant",
                                                               "message " + std::to_string(i), {}, {}, {}});
    const std::string line = std::to_string(appended->seq) + " " + appended->id + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
