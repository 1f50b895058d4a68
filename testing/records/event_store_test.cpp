// EventStore on real database files: sessions, events with seq and transcripts, the text
// buffer, history loading, message rows with their search rows, and the broken lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "records/agent_event.hpp"
#include "store_fixture.hpp"

namespace {

using namespace orv::records;
using orv::records::test_support::read_file;
using orv::records::test_support::StoreTest;

using EventStoreTest = StoreTest;

// Checks what the store leaves behind as well as what it returns, reading the tables with SQL and
// the transcripts as files. A successful append is expected to add a row numbered within its
// session and, when the session id can name a file, one JSON line to that session's transcript.
// The row decides the outcome: a failed transcript write does not fail the append, while a failed
// row leaves no line. Tests set the clock through now_ and use locked() to reach the raw
// connection, where they refuse an SQL function or throw to break the lock.
TEST_F(EventStoreTest, SequenceNumbersTranscriptLinesAndSessionTouch) {
  ASSERT_TRUE(store().create_session_row("s1", std::nullopt, "agent-a", std::string("/work")));
  // Set ahead of the append, since this value must turn up as the timestamp in the transcript. The
  // later append's time must end up in the session's updated_at.
  now_ = 1'700'000'000'500;
  // The payload already holds an escaped quote and backslash. The transcript stores it as a JSON
  // string, so it is escaped a second time: \" in the payload becomes \\\" in the line.
  auto first = store().append_event("s1", "t1", "tool_result", R"({"ok":"a\"b\\c","n":1})");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->id.size(), 36u);
  // Position 14 of the 36-character form is the first digit of the third group, which holds the
  // version of a UUID.
  EXPECT_EQ(first->id[14], '4');
  now_ = 1'700'000'000'900;
  auto second = store().append_event("s1", "t1", "text", R"({"content":"中文"})");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->seq, 2);
  // Sequences are per session.
  auto other = store().append_event("s2", "t9", "text", "{}");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->seq, 1);

  EXPECT_EQ(count("SELECT updated_at FROM session WHERE id = 's1'"), 1'700'000'000'900);
  // Still the time at which the row was created: appending moves updated_at only.
  EXPECT_EQ(count("SELECT created_at FROM session WHERE id = 's1'"), 1'700'000'000'000);
  // An event for a session without a row is stored and transcribed; no session row appears.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE session_id = 's2'"), 1);

  // Fixes the line format in full: keys in alphabetical order, `data` as a string rather than a
  // nested object, Chinese text unescaped, and a newline after every line, the last included.
  const std::string expected =
      R"({"data":"{\"ok\":\"a\\\"b\\\\c\",\"n\":1}","id":")" + first->id +
      R"(","seq":1,"sessionId":"s1","timestamp":1700000000500,"turnId":"t1","type":"tool_result"})" "\n"
      R"({"data":"{\"content\":\"中文\"}","id":")" + second->id +
      R"(","seq":2,"sessionId":"s1","timestamp":1700000000900,"turnId":"t1","type":"text"})" "\n";
  EXPECT_EQ(read_file(transcripts() / "s1.jsonl"), expected);
  EXPECT_TRUE(std::filesystem::exists(transcripts() / "s2.jsonl"));
}

TEST_F(EventStoreTest, SessionIdsThatCannotNameATranscriptGetRowsButNoFile) {
  // The length passed with the NUL id matters: built from the literal alone, the string would end
  // at "nul" and be an ordinary, acceptable name.
  const std::vector<std::string> bad_ids = {"a\\b", "a/b", "../escape", "..", "c:x", std::string("nul\0x", 5), ""};
  for (const auto& id : bad_ids) {
    auto r = store().append_event(id, "t", "text", "{}");
    ASSERT_TRUE(r.has_value()) << r.error();
    // Starting at 1 for every id shows that no two of them are folded into the same session, for
    // instance by cutting or cleaning the name.
    EXPECT_EQ(r->seq, 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM event"), static_cast<std::int64_t>(bad_ids.size()));
  std::vector<std::filesystem::path> files;
  // Walks the whole temporary directory and not just the transcripts folder, because an id such as
  // ../escape would put its file outside that folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) files.push_back(e.path());
  for (const auto& f : files) {
    EXPECT_NE(f.extension(), ".jsonl") << f;
  }
  // The same rule asked directly: an id that would leave the folder has no path at all, while an
  // ordinary UUID has one.
  EXPECT_FALSE(transcript_path(transcripts(), "../x").has_value());
  EXPECT_TRUE(transcript_path(transcripts(), "7c9e6679-7425-40de-944b-e07fc1f90ae7").has_value());
}

TEST_F(EventStoreTest, CreatingASessionTwiceFails) {
  ASSERT_TRUE(store().create_session_row("dup", std::string("parent"), "a", std::nullopt));
  // Passes no parent this time, so that overwriting the first row would be visible in the count
  // below.
  auto again = store().create_session_row("dup", std::nullopt, "a", std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("创建 session 失败: ")) << again.error();
  // Finds the row by the first call's values, which shows it was left as it was. It also pins the
  // defaults: an absent work directory is stored as NULL and a new session is active.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE parent_id = 'parent' AND work_dir IS NULL AND status = 'active'"), 1);
}

TEST_F(EventStoreTest, FailingSequenceQueryFailsTheWriteInsteadOfReusingOne) {
  ASSERT_TRUE(store().append_event("s", "t", "text", "{}"));
  // Refuse the MAX() of the seq query only; the insert itself would still work.
  store().locked([](sql::Database& db) -> orv::Result<void> {
    // SQLite consults this callback while it compiles a statement, and SQLITE_DENY makes the
    // compilation fail. The sequence query can be broken this way while the tables stay intact.
    sqlite3_set_authorizer(
        db.handle(),
        [](void*, int action, const char*, const char* fn, const char*, const char*) {
          // For SQLITE_FUNCTION the function's name arrives in the second string argument. Other
          // actions may pass null there, so it is tested before a string_view is made from it.
          return action == SQLITE_FUNCTION && fn && std::string_view(fn) == "max" ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    return {};
  });
  auto r = store().append_event("s", "t", "text", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("写入事件失败: ")) << r.error();
  // Messages take their number from a MAX() query as well, so the same refusal must fail this
  // write, under its own error prefix.
  auto msg = store().persist_message(MessageRow{"m", "s", "user", "x", {}, {}, {}});
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(msg.error().starts_with("写入消息失败: ")) << msg.error();
  store().locked([](sql::Database& db) -> orv::Result<void> {
    sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
    return {};
  });
  // Only the append made before the refusal is there. Falling back to some default number would
  // have added a second row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM event"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);
  // A failing insert: no transcript line, session untouched.
  exec("DROP TABLE event");
  auto gone = store().append_event("s", "t", "text", "{}");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().starts_with("写入事件失败: ")) << gone.error();
  const auto transcript = read_file(transcripts() / "s.jsonl");
  // The one line belongs to the first append; neither the refused query nor the dropped table
  // added another.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 1);
}

// A full disk mid-line: the transcript is cut back to whole lines, and the next event's line
// stands on its own. The file-size limit stands in for the full disk: a write past it is cut
// short and the rest fails.
TEST_F(EventStoreTest, AShortTranscriptWriteLeavesNoPartialLine) {
  ASSERT_TRUE(store().create_session_row("s", std::nullopt, "general", std::nullopt));
  ASSERT_TRUE(store().append_event("s", "t", "text", R"({"content":"一"})"));
  const auto path = transcripts() / "s.jsonl";
  // Far larger than the database files, so that only the transcript reaches the limit.
  const off_t big = 64 << 20;
  {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Extends the file to 64 MiB with a hole that reads as zero bytes, which avoids writing all
    // that data.
    ASSERT_EQ(::ftruncate(fd, big), 0);
    // Ends the filler with a newline so that it counts as a whole line. Otherwise the store would
    // meet a torn line, which is the subject of the next test.
    ASSERT_EQ(::pwrite(fd, "\n", 1, big - 1), 1);
    ::close(fd);
  }
  // Lowers the limit for one scope only. It applies to the whole process, so it has to be lifted
  // before the test writes its last event.
  struct FileSizeLimit {
    rlimit before{};
    // By default SIGXFSZ ends the process; once ignored, the write returns an error instead. As a
    // member initializer this runs before the constructor body, so the signal is already ignored
    // when the limit takes effect.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    FileSizeLimit(rlim_t limit) {
      ::getrlimit(RLIMIT_FSIZE, &before);
      rlimit now = before;
      // Only the soft limit changes. An unprivileged process may raise that again up to the hard
      // limit, which the destructor relies on.
      now.rlim_cur = limit;
      ::setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, old_handler);
    }
  };
  {
    // Leaves room for 40 bytes past the filler, far less than a line with 500 letters needs, so
    // the write stops partway.
    FileSizeLimit limit(static_cast<rlim_t>(big) + 40);
    // The append still succeeds, because the event's row was stored; the transcript alone came up
    // short.
    EXPECT_TRUE(store().append_event("s", "t", "text", R"({"content":")" + std::string(500, 'x') + "\"}"));
  }
  // Back to exactly the earlier size: the bytes that did fit have been cut off again.
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(big));
  ASSERT_TRUE(store().append_event("s", "t", "text", R"({"content":"三"})"));
  std::ifstream in(path, std::ios::binary);
  // Skips the filler, so the tail holds just what was added after the failure.
  in.seekg(big);
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(tail.ends_with("\n"));
  // One newline and the third event's text at the front mean that neither a fragment nor the
  // failed event's line came before it.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 1) << tail;
  EXPECT_TRUE(tail.starts_with(R"({"data":"{\"content\":\"三\"}")")) << tail;
}

// A line torn by an earlier crash: the next line does not join it.
TEST_F(EventStoreTest, ALineTornByACrashIsNotGluedToTheNext) {
  ASSERT_TRUE(store().create_session_row("s", std::nullopt, "general", std::nullopt));
  const auto path = transcripts() / "s.jsonl";
  // No append has happened yet, so the test makes the folder itself before planting the file.
  std::filesystem::create_directories(path.parent_path());
  // Stops inside a string and without a newline, as a write cut off by a crash would.
  orv::testing::write_text(path, R"({"data":"{\"content\":\"半)");
  ASSERT_TRUE(store().append_event("s", "t", "text", R"({"content":"整"})"));
  const auto text = read_file(path);
  // Takes what follows the first newline. Had the new line been glued to the torn one, the only
  // newline would be at the very end and this would be empty, failing the check below.
  const auto second = text.substr(text.find('\n') + 1);
  EXPECT_TRUE(second.starts_with(R"({"data":"{\"content\":\"整\"}")")) << text;
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1);
}

TEST_F(EventStoreTest, TextBufferGroupsRunsOfOneKindAndCutsAt1500Bytes) {
  {
    TextEventBuffer buffer(store(), "s", "t");
    buffer.flush_text_event();  // empty: stores nothing
    EXPECT_EQ(count("SELECT COUNT(*) FROM event"), 0);
    buffer.push_delta("text", "Hel");
    buffer.push_delta("text", "lo");
    // A change of kind stores the run collected so far. "Hel" and "lo" become one event, and the
    // "!" after the reasoning starts a new one instead of joining "Hello".
    buffer.push_delta("reasoning", "hmm");
    buffer.push_delta("text", "!");
  }  // destruction flushes
  exec("CREATE TABLE got AS SELECT seq, type, data FROM event ORDER BY seq");
  auto rows = store().locked([](sql::Database& db) -> orv::Result<std::vector<std::string>> {
    auto st = db.prepare("SELECT type || ' ' || data FROM event ORDER BY seq");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(*st->column_text(0));
    return out;
  });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<std::string>{R"(text {"content":"Hello"})", R"(reasoning {"content":"hmm"})",
                                             R"(text {"content":"!"})"}));

  // Empties the table so that the counts below concern the second buffer alone.
  exec("DELETE FROM event");
  TextEventBuffer buffer(store(), "s2", "t");
  // 1,400 bytes is under the 1,500 limit, so the text stays in memory and no row appears yet.
  buffer.push_delta("text", std::string(1400, 'a'));
  EXPECT_EQ(count("SELECT COUNT(*) FROM event"), 0);
  buffer.push_delta("text", std::string(200, 'b'));  // 1,600 bytes: stored at once, whole
  EXPECT_EQ(count("SELECT COUNT(*) FROM event"), 1);
  // 1,400 + 200 = 1,600: the piece that crosses the limit is stored with the rest and not split at
  // 1,500. The letters are ASCII, so SQLite's length in characters equals the byte count.
  EXPECT_EQ(count("SELECT length(json_extract(data, '$.content')) FROM event"), 1600);
  buffer.push_delta("reasoning", "x");
  // Flushed by hand because this buffer is still alive when the rows are counted.
  buffer.flush_text_event();
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE type = 'reasoning'"), 1);
}

TEST_F(EventStoreTest, HistoryInSeqOrderWithCompactedRowsFiltered) {
  for (int i = 0; i < 3; ++i) {
    auto seq = store().persist_message(MessageRow{"m" + std::to_string(i), "s", i == 1 ? "assistant" : "user",
                                                  "msg " + std::to_string(i), std::nullopt, std::nullopt,
                                                  i == 1 ? std::optional<std::string>("why") : std::nullopt});
    ASSERT_TRUE(seq.has_value()) << seq.error();
    // Message numbers start at 1 and are returned to the caller, just as an event's are.
    EXPECT_EQ(*seq, i + 1);
  }
  ASSERT_TRUE(store().persist_message(MessageRow{"m3", "s", "tool", std::nullopt, std::nullopt, "call-1", std::nullopt}));
  auto all = store().load_session_history("s", false);
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[1], (StoredMessage{"assistant", "msg 1", std::nullopt, std::nullopt, "why", 2}));
  // Fields that were absent come back absent and not as empty strings, so a tool reply without
  // text can be told from one with empty text.
  EXPECT_EQ((*all)[3], (StoredMessage{"tool", std::nullopt, std::nullopt, "call-1", std::nullopt, 4}));

  exec("UPDATE message SET compacted = 1 WHERE session_id = 's'");
  // Passing true leaves out compacted rows. The rows themselves remain, as the call with false
  // shows by returning all four.
  auto kept = store().load_session_history("s", true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(store().load_session_history("s", false)->size(), 4u);
  // An unknown session gives an empty history, not an error.
  EXPECT_TRUE(store().load_session_history("nobody", false)->empty());
}

TEST_F(EventStoreTest, MessageSearchRowsOnlyForNonBlankUserAndAssistantText) {
  struct Case {
    std::string role;
    std::optional<std::string> content;
    bool indexed;
  };
  // U+3000, the ideographic space, counts as blank along with tab and newline, so trimming ASCII
  // spaces alone would not be enough. The "User" row shows that the role is matched by exact case.
  const std::vector<Case> cases = {
      {"user", "hello", true},           {"assistant", " 你好 ", true}, {"tool", "output", false},
      {"system", "prompt", false},       {"user", " \t\n\u3000", false}, {"assistant", std::nullopt, false},
      {"User", "wrong case role", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_TRUE(store().persist_message(MessageRow{id, "s", cases[i].role, cases[i].content, std::nullopt,
                                                   std::nullopt, std::nullopt}));
    const auto expected = cases[i].indexed ? 1 : 0;
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts WHERE message_id = '" + id + "'"), expected) << i;
    // Both search tables follow one rule: a message is in each of them or in neither.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts_cjk WHERE message_id = '" + id + "'"), expected) << i;
  }
  // The whole untrimmed content is indexed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts_cjk WHERE content = ' 你好 '"), 1);
  // A missing index table does not fail the message write.
  exec("DROP TABLE message_fts");
  auto r = store().persist_message(MessageRow{"late", "s", "user", "still stored", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The two index writes do not depend on each other: losing the first table does not keep the row
  // out of the second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts_cjk WHERE message_id = 'late'"), 1);
}

TEST_F(EventStoreTest, FaultWhileHoldingTheLockBreaksEveryLaterOperation) {
  ASSERT_TRUE(store().append_event("s", "t", "text", "{}"));
  EXPECT_FALSE(store().poisoned());
  // The exception passes through locked() to the caller, but the lock is marked broken on the way,
  // since the work under it may have been left half done.
  EXPECT_THROW(store().locked([](sql::Database&) -> orv::Result<void> { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_TRUE(store().poisoned());
  // The four operations must all give this same text in place of their own prefixes, which shows
  // that they stop at the lock before doing any work.
  const std::string expected = "DB 锁失败: poisoned lock: another task failed inside";
  EXPECT_EQ(store().append_event("s", "t", "text", "{}").error(), expected);
  EXPECT_EQ(store().create_session_row("x", std::nullopt, "a", std::nullopt).error(), expected);
  EXPECT_EQ(store().load_session_history("s", false).error(), expected);
  EXPECT_EQ(store().persist_message(MessageRow{"m", "s", "user", "x", {}, {}, {}}).error(), expected);
  // An ordinary error never breaks the lock (checked on a fresh store).
  reopen();
  // The first call creates the row and the second fails on the duplicate id, which makes the whole
  // condition false. That failure is returned, not thrown, so the lock stays usable.
  EXPECT_FALSE(store().create_session_row("y", std::nullopt, "a", std::nullopt) &&
               store().create_session_row("y", std::nullopt, "a", std::nullopt));
  EXPECT_FALSE(store().poisoned());
}

TEST_F(EventStoreTest, ConcurrentAppendsKeepSeqUniqueAndTranscriptOrdered) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this] {
      // A failed ASSERT inside the lambda returns from the lambda only, ending this thread's loop
      // while the others carry on.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(store().append_event("s", "t", "text", "{}"));
    });
  for (auto& t : threads) t.join();
  // 4 threads of 50 appends make 200 events. With 200 distinct numbers and a highest of 200, the
  // sequence has neither repeats nor gaps.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT seq) FROM event"), 200);
  EXPECT_EQ(count("SELECT MAX(seq) FROM event"), 200);
  const auto transcript = read_file(transcripts() / "s.jsonl");
  std::size_t pos = 0;
  for (int seq = 1; seq <= 200; ++seq) {
    // Each search starts at the previous match, so a line written out of order would not be found.
    // The comma keeps 2 from matching 20.
    pos = transcript.find("\"seq\":" + std::to_string(seq) + ",", pos);
    ASSERT_NE(pos, std::string::npos) << seq;
  }
}

}  // namespace
