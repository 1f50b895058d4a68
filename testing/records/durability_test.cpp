// Durability: a child process appending events is killed with SIGKILL mid-stream; on reopen
// every event it was told was written is there, in order, and the store keeps working. With
// large events the log's checkpoints run beside the appends when the kill comes.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "orv/process.hpp"
#include "records/agent_db.hpp"
#include "store_fixture.hpp"

namespace {

using namespace orv::records;

struct Reported {
  std::int64_t seq;
  std::string id;
};

// Reads "<seq> <id>" lines until `stop_after` have arrived (or EOF when 0).
void read_reports(int fd, std::string& pending, std::vector<Reported>& out, std::size_t stop_after) {
  char buf[4096];
  while (stop_after == 0 || out.size() < stop_after) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20'000), 0) << "child stopped reporting";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, nl));
      Reported r{};
      line >> r.seq >> r.id;
      out.push_back(r);
      pending.erase(0, nl + 1);
    }
  }
}

struct Stream {
  const char* name;
  const char* event_bytes;  // padding of each event's text
  std::size_t per_round;    // events reported before each kill, at least
};

class Durability : public ::testing::TestWithParam<Stream> {};

TEST_P(Durability, EventsReportedBeforeSigkillSurviveInOrder) {
  const auto& stream = GetParam();
  orv::testing::TempDir dir;
  const auto db = dir.path() / "agent.db";
  std::vector<Reported> reported;
  for (int round = 0; round < 3; ++round) {
    auto child = orv::process::spawn({.argv = {APPEND_CHILD_PROGRAM, db.string(), "durable-session", stream.event_bytes},
                                      .stdin_mode = orv::process::Stdio::null,
                                      .stderr_mode = orv::process::Stdio::inherit});
    ASSERT_TRUE(child.has_value()) << child.error();
    std::string pending;
    read_reports(child->stdout_fd(), pending, reported, reported.size() + stream.per_round + 37 * static_cast<std::size_t>(round));
    ASSERT_EQ(::kill(static_cast<pid_t>(child->pid()), SIGKILL), 0);
    read_reports(child->stdout_fd(), pending, reported, 0);  // what it reported before dying
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
  }

  auto store = open_event_store(db);
  ASSERT_TRUE(store.has_value()) << store.error();
  auto rows = (*store)->locked([](sql::Database& conn) -> orv::Result<std::vector<Reported>> {
    auto st = conn.prepare("SELECT seq, id FROM event WHERE session_id = 'durable-session' ORDER BY seq");
    std::vector<Reported> out;
    while (*st->step()) out.push_back({*st->column_int(0), *st->column_text(1)});
    return out;
  });
  ASSERT_TRUE(rows.has_value());
  ASSERT_GE(rows->size(), reported.size());
  // A child may be killed after a write and before it reports it, so the reported events are
  // an ordered subset of the stored ones: each is stored under its sequence number.
  for (std::size_t i = 0; i < reported.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(reported[i].seq, reported[i - 1].seq);
    }
    ASSERT_GE(reported[i].seq, 1);
    ASSERT_LE(static_cast<std::size_t>(reported[i].seq), rows->size());
    EXPECT_EQ((*rows)[static_cast<std::size_t>(reported[i].seq) - 1].id, reported[i].id);
  }
  // Sequence numbers stay contiguous across the kills.
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].seq, static_cast<std::int64_t>(i + 1));

  // Every transcript line is whole and the reported events appear in order.
  const auto transcript = orv::testing::read_text(dir.path() / "transcripts" / "durable-session.jsonl");
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back(), '\n');
  std::size_t pos = 0;
  for (const auto& r : reported) {
    pos = transcript.find("\"id\":\"" + r.id + "\",\"seq\":" + std::to_string(r.seq) + ",", pos);
    ASSERT_NE(pos, std::string::npos) << r.seq;
  }

  // The store keeps working after the crashes.
  auto next = (*store)->append_event("durable-session", "t", "text", "{}");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->seq, static_cast<std::int64_t>(rows->size() + 1));
  auto check = (*store)->locked([](sql::Database& conn) -> orv::Result<std::string> {
    auto st = conn.prepare("PRAGMA integrity_check");
    (void)st->step();
    return st->column_text(0);
  });
  EXPECT_EQ(check.value_or("error"), "ok");
  auto history = (*store)->load_session_history("durable-session", false);
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_GE(history->size(), reported.size() / 10);
}

// Large events: about 6 MB of log per round, several checkpoints' worth.
INSTANTIATE_TEST_SUITE_P(Events, Durability,
                         ::testing::Values(Stream{"Small", "0", 200}, Stream{"Large", "4000", 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
