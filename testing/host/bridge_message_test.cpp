// The page's wire form: the per-run key, the split into name and unread arguments, and reading
// the arguments on the thread that runs the command.
#include "host/body_uploads.hpp"
#include "host/bridge_message.hpp"
#include "host/dispatcher.hpp"
#include "host_fakes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace orv::host {
namespace {

// Checks how a page's message becomes a command call and how a body sent in pieces is put together
// again. A text message is the key, a newline, the name, a newline, then a letter for the form (j,
// b or B) and the arguments. parse_bridge_message checks the key first and leaves the arguments
// unread until read() is called, while parse_byte_call parses its JSON at once. BodyUploads
// gathers pieces under an id until take() hands the body over.
const std::string run_key = "0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BridgeMessage, KeysAreFreshAndLong) {
  const auto a = new_bridge_key();
  const auto b = new_bridge_key();
  EXPECT_EQ(a.size(), 48u);
  // Both keys come from one process, so a key made once and cached would fail here.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BridgeMessage, OnlyTheKeyHolderIsHeard) {
  struct Case {
    std::string message;
    std::string error;  // empty: accepted
  };
  // Index 47 is the last of the 48 characters, so "f" becomes "0" there and the rest matches. A
  // comparison that stops short of the end would accept this key.
  const std::string wrong_key = std::string(run_key).replace(47, 1, "0");
  // The key is judged before the shape: the bare key with no newline after it counts as a foreign
  // caller, and the malformed text appears once key and newline are right. A caller without the
  // key so learns nothing about the form.
  const std::vector<Case> cases = {
      {run_key + "\nget_remote_online\nj{}", ""},
      {run_key + "\nx\nb[1,2]", ""},
      {"", std::string(foreign_caller_text)},
      {R"({"cmd":"set_remote_online","args":{"online":true}})", std::string(foreign_caller_text)},
      {wrong_key + "\nget_remote_online\nj{}", std::string(foreign_caller_text)},
      {run_key.substr(0, 47) + "\nget_remote_online\nj{}", std::string(foreign_caller_text)},
      {run_key, std::string(foreign_caller_text)},
      {run_key + "get_remote_online\nj{}", std::string(foreign_caller_text)},
      {run_key + "\nget_remote_online", std::string(malformed_message_text)},
      {run_key + "\nget_remote_online\n", std::string(malformed_message_text)},
      {run_key + "\nget_remote_online\nx{}", std::string(malformed_message_text)},
  };
  for (const auto& c : cases) {
    auto got = parse_bridge_message(c.message, run_key);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.message;
  }
  // The message's key part equals the expected key here, both being empty. An empty expected key
  // has to refuse, or a host without a key would hear any page.
  EXPECT_FALSE(parse_bridge_message("\nx\nj{}", "").has_value());
}

// The byte path: the key from its header, the name and arguments from the request, the body as
// the argument {"$body": true}.
TEST(BridgeMessage, ByteCallsTakeTheSameKeyAndCarryTheirBody) {
  // Differs in the first character, where the wrong key of the test above differs in the last.
  const std::string wrong_key = std::string(run_key).replace(0, 1, "f");
  struct Case {
    std::string given_key, name;
    std::string error;  // empty: accepted
  };
  // A key one character too long is refused, so a matching prefix is not enough. A name with a
  // newline is malformed here as well, since the newline is what ends the name in the text form.
  for (const auto& c : std::vector<Case>{{run_key, "install_skill_zip", ""},
                                         {wrong_key, "install_skill_zip", std::string(foreign_caller_text)},
                                         {run_key + "0", "install_skill_zip", std::string(foreign_caller_text)},
                                         {"", "install_skill_zip", std::string(foreign_caller_text)},
                                         {run_key, "", std::string(malformed_message_text)},
                                         {run_key, "a\nb", std::string(malformed_message_text)}}) {
    auto got = parse_byte_call(c.given_key, run_key, c.name, "{}", std::nullopt);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.given_key << " " << c.name;
  }
  EXPECT_FALSE(bridge_key_matches("", ""));

  // The zero and 0xff bytes would be lost or refused if the body were handled as a C string or as
  // UTF-8 text.
  const std::vector<std::uint8_t> body{'P', 'K', 0, 3, 0xff};
  auto call = parse_byte_call(run_key, run_key, "install_skill_zip",
                              R"({"slug":"s","zipBytes":{"$body":true},"b":{"$body":false}})", body);
  ASSERT_TRUE(call.has_value());
  // The arguments are parsed already, as the json() checks below show without a read(). Reading
  // them again must still succeed, so a caller can treat both kinds of call alike.
  ASSERT_TRUE(call->args.read("install_skill_zip"));
  ArgReader reader("install_skill_zip", call->args);
  EXPECT_EQ(reader.text("slug").value(), "s");
  EXPECT_EQ(reader.bytes("zipBytes").value(), (std::vector<std::uint8_t>{'P', 'K', 0, 3, 0xff}));
  // A marker that is not true is no body.
  EXPECT_FALSE(reader.bytes("b").has_value());
  // Nested (the HTTP plugin's clientConfig.data), and without a body the marker names nothing.
  auto nested = parse_byte_call(run_key, run_key, "plugin:http|fetch", R"({"clientConfig":{"url":"u","data":{"$body":true}}})", body);
  ASSERT_TRUE(nested.has_value());
  // The marker is replaced by a binary value inside the parsed tree, two levels down, so a command
  // finds the bytes where the marker stood.
  EXPECT_TRUE(nested->args.json()["clientConfig"]["data"].is_binary());
  auto bare = parse_byte_call(run_key, run_key, "install_skill_zip", R"({"zipBytes":{"$body":true}})", std::nullopt);
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(ArgReader("install_skill_zip", bare->args).bytes("zipBytes").has_value());
  // Empty arguments read as an empty object; broken or deep ones are refused at once.
  auto empty = parse_byte_call(run_key, run_key, "get_remote_online", "", std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->args.json().empty());
  EXPECT_EQ(parse_byte_call(run_key, run_key, "x", "{", std::nullopt).error(), std::string(malformed_message_text));
  EXPECT_EQ(parse_byte_call(run_key, run_key, "x", "[1]", std::nullopt).error(), std::string(malformed_message_text));
  // A shallow array is malformed because the arguments must be an object, yet this one gets the
  // depth error: nesting is judged before the kind of the top value.
  EXPECT_EQ(parse_byte_call(run_key, run_key, "x", std::string(200, '[') + std::string(200, ']'), std::nullopt).error(),
            "invalid args for command `x`: nested deeper than 127 levels");
}

TEST(BridgeMessage, ArgumentsStayUnreadUntilTheCommandRuns) {
  // bridge_message_text builds the form that parse_bridge_message splits, so this is a round trip,
  // with a character beyond ASCII in it.
  auto message = parse_bridge_message(bridge_message_text(run_key, "echo", R"({"value":[1,"é"]})"), run_key);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->name, "echo");
  EXPECT_TRUE(message->args.json().empty());  // nothing parsed yet
  // The name is passed in because the error text for deep nesting quotes the command.
  ASSERT_TRUE(message->args.read("echo").has_value());
  EXPECT_EQ(message->args.json(), nlohmann::json::parse(R"({"value":[1,"é"]})"));
  EXPECT_TRUE(message->args.read("echo").has_value());  // a second read changes nothing

  auto bytes = parse_bridge_message(run_key + "\nx\nb[0,255,7]", run_key);
  ASSERT_TRUE(bytes.has_value() && bytes->args.read("x").has_value());
  EXPECT_TRUE(bytes->args.is_bytes());
  // After the letter B comes base64. AP8H is the six-bit groups 0, 15, 60 and 7, which join to the
  // bytes 0, 255, 7, the same as the list after b above.
  auto base64_bytes = parse_bridge_message(run_key + "\nx\nBAP8H", run_key);
  ASSERT_TRUE(base64_bytes.has_value() && base64_bytes->args.read("x").has_value());
  EXPECT_TRUE(base64_bytes->args.is_bytes());
  EXPECT_EQ(parse_bridge_message("x" + run_key.substr(1) + "\nx\nBAP8H", run_key).error(), foreign_caller_text);
}

TEST(BridgeMessage, BrokenOrTooDeepArgumentsAreRefusedWhenRead) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string args;
    bool bytes;
    std::string error;
  };
  const std::string too_deep = "invalid args for command `c`: nested deeper than 127 levels";
  // The outer object counts as a level: 126 arrays inside it make 127 and pass, 127 make 128 and
  // fail. Brackets inside a string do not count. The case of 100000 levels must end in the same
  // error and not in an exhausted stack.
  const std::vector<Case> cases = {
      {"{\"v\":" + nested(126) + "}", false, ""},
      {"{\"v\":" + nested(127) + "}", false, too_deep},
      {"{\"v\":" + nested(100000) + "}", false, too_deep},
      {R"({"v":"[[[[[[ not nesting inside a string ]]]"})", false, ""},
      {"{", false, std::string(malformed_message_text)},
      {"", false, std::string(malformed_message_text)},
      {"{\"a\":1}", true, std::string(malformed_message_text)},
      {nested(200), true, too_deep},
  };
  for (const auto& c : cases) {
    // Neither factory reports an error, even for broken text. What is wrong comes out of read(),
    // which for the bytes form also refuses an object.
    auto args = c.bytes ? Arguments::unread_bytes(c.args) : Arguments::unread_json(c.args);
    auto read = args.read("c");
    // Cut to 40 characters so that a failure of the deepest case does not print some 200000
    // brackets.
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.args.substr(0, 40);
  }
}

TEST(BridgeMessage, WorkerCommandsReadTheirArgumentsOnTheWorker) {
  CommandTable table;
  StateRegistry states;
  std::thread::id body_thread;
  // Runs::task sends the command through the TaskRunner instead of running it inside dispatch().
  table.add({"echo", Runs::task, [&](CommandContext& ctx) -> Reply {
               body_thread = std::this_thread::get_id();
               auto v = ctx.args().value("value");
               if (!v) return fail(v.error());
               return JsonValue(*v);
             }});
  // Work is parked here and not run, so the test can look at the state between delivery and
  // execution. The function type is move-only because the work may own things that cannot be
  // copied, such as the responder.
  std::vector<std::move_only_function<void()>> posted;
  struct Queue : TaskRunner {
    std::vector<std::move_only_function<void()>>& q;
    explicit Queue(std::vector<std::move_only_function<void()>>& q) : q(q) {}
    void post(std::move_only_function<void()> work) override { q.push_back(std::move(work)); }
  } queue(posted);
  Dispatcher d(table, states, queue);

  struct Case {
    std::string args;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{{R"({"value":[1,2]})", "[1,2]"},
                                         {"{broken", std::string(malformed_message_text)}}) {
    auto responder = std::make_unique<testing::CapturingResponder>();
    // The responder is moved into the call below, so its shared slot is kept first. The answer is
    // read through it later.
    auto slot = responder->slot;
    CommandCall call{"echo", Arguments::unread_json(c.args), std::move(responder)};
    // Dispatch succeeds for the broken arguments too: the name is known, and the text is not
    // looked at until the work runs.
    ASSERT_TRUE(d.dispatch(call));
    EXPECT_FALSE(slot->has_value());  // nothing read or answered on the delivering thread
    ASSERT_EQ(posted.size(), 1u);
    std::thread worker([&] { posted.front()(); });
    // The join comes before the slot is read, so the worker's write is finished and visible to
    // this thread.
    worker.join();
    // Emptied so that the next case again finds exactly one piece of work.
    posted.clear();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ(**slot ? (**slot)->dump() : (**slot).error(), c.answer);
  }
}

// A reader that hands over `piece`, failing (as a longer body does) when the room is smaller.
BodyUploads::ReadInto piece_reader(std::string piece) {
  // The piece is captured by copy, so the reader outlives the argument. The returned count is how
  // add() learns the length of a piece, since it is otherwise given just the id, the offset and
  // the total.
  return [piece](std::span<std::uint8_t> room) -> Result<std::size_t> {
    if (piece.size() > room.size()) return fail(std::string("a body piece outside its body"));
    std::memcpy(room.data(), piece.data(), piece.size());
    return piece.size();
  };
}

TEST(BodyUploads, PiecesInAnyOrderMakeTheBody) {
  BodyUploads uploads;
  // Of ten bytes, this piece covers 4 to 7 and the next 8 to 9, so 0 to 3 stay missing.
  ASSERT_TRUE(uploads.add(7, 4, 10, piece_reader("efgh")));
  ASSERT_TRUE(uploads.add(7, 8, 10, piece_reader("ij")));
  EXPECT_EQ(uploads.take(7).error(), "the call's body did not arrive");  // a piece missing
  ASSERT_TRUE(uploads.add(9, 0, 3, piece_reader("xyz")));
  auto whole = uploads.take(9);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "xyz");
  EXPECT_EQ(uploads.take(9).error(), "the call's body did not arrive");  // taken once
  // Body 7 was never whole, yet it is not counted: a failed take() drops what had arrived as well.
  EXPECT_EQ(uploads.open_count(), 0u);
}

TEST(BodyUploads, PiecesOutsideTheirBodyAreRefused) {
  struct Case {
    std::uint64_t offset, total;
    std::string piece;
  };
  // In turn: an empty body, a piece starting at the end, a piece with 3 + 3 = 6 bytes against a
  // total of 5, and a total one above the limit.
  for (const auto& c : std::vector<Case>{{0, 0, ""},
                                        {5, 5, "a"},
                                        {3, 5, "abc"},
                                        {0, BodyUploads::max_total + 1, "a"}}) {
    BodyUploads uploads;
    EXPECT_FALSE(uploads.add(1, c.offset, c.total, piece_reader(c.piece))) << c.offset << " " << c.total;
    // A refused first piece leaves no entry, so refused calls do not use up the room for open
    // bodies.
    EXPECT_EQ(uploads.open_count(), 0u);
  }
  // A piece that names another size for the same body.
  BodyUploads uploads;
  // The first piece fixes the total at 4. The next one would fit at offset 2, but is refused
  // because it says 8.
  ASSERT_TRUE(uploads.add(1, 0, 4, piece_reader("ab")));
  EXPECT_FALSE(uploads.add(1, 2, 8, piece_reader("cd")));
}

// A piece sent again, or over part of another, would count bytes twice and let a body with a
// gap pass as whole: the body is refused instead.
TEST(BodyUploads, PiecesOverOtherPiecesAreRefused) {
  struct Case {
    std::uint64_t first_offset;
    std::string first;
    std::uint64_t second_offset;
    std::string second;
  };
  // Counting bytes alone would be fooled: "ab" sent twice at offset 0 adds up to 4 while bytes 2
  // and 3 are missing. The others overlap at byte 2, at byte 2 again, and over the whole first
  // piece.
  for (const auto& c : std::vector<Case>{{0, "ab", 0, "ab"}, {0, "abc", 2, "cd"}, {2, "cd", 1, "bc"}, {1, "bc", 0, "abcd"}}) {
    BodyUploads uploads;
    ASSERT_TRUE(uploads.add(1, c.first_offset, 4, piece_reader(c.first)));
    EXPECT_FALSE(uploads.add(1, c.second_offset, 4, piece_reader(c.second))) << c.second_offset << " " << c.second;
    // None of the first pieces fills four bytes, so a body here would mean that the refused piece
    // had counted.
    EXPECT_EQ(uploads.take(1).error(), "the call's body did not arrive");
  }
  BodyUploads uploads;  // pieces that only touch make the body
  // Bytes 2 to 3, then 0 to 1: an end equal to the other's start is no overlap.
  ASSERT_TRUE(uploads.add(1, 2, 4, piece_reader("cd")));
  ASSERT_TRUE(uploads.add(1, 0, 4, piece_reader("ab")));
  auto whole = uploads.take(1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "abcd");
}

TEST(BodyUploads, AbandonedBodiesMakeRoomForNewOnes) {
  BodyUploads uploads;
  // Each body is whole after its one byte, but it stays open until it is taken. The last two
  // additions therefore push out the oldest, ids 1 and 2.
  for (std::uint64_t id = 1; id <= BodyUploads::max_open + 2; ++id) ASSERT_TRUE(uploads.add(id, 0, 1, piece_reader("a")));
  EXPECT_EQ(uploads.open_count(), BodyUploads::max_open);
  EXPECT_FALSE(uploads.take(1));
  EXPECT_TRUE(uploads.take(BodyUploads::max_open + 2));
  uploads.clear();
  EXPECT_EQ(uploads.open_count(), 0u);
}

// Bodies are held whole from their first piece: the open ones together never hold more than the
// largest body, however many calls a page starts and leaves.
TEST(BodyUploads, OpenBodiesTogetherStayWithinTheLargestBody) {
  // The limit of 8 is filled by two bodies of 4. The third would make 12, so id 1 goes. Sizes
  // count by the announced total, not by what arrived: three single bytes would otherwise fit
  // easily.
  BodyUploads uploads(8);
  const std::uint64_t half = 4;
  ASSERT_TRUE(uploads.add(1, 0, half, piece_reader("a")));
  ASSERT_TRUE(uploads.add(2, 0, half, piece_reader("b")));
  EXPECT_EQ(uploads.open_count(), 2u);
  ASSERT_TRUE(uploads.add(3, 0, 4, piece_reader("c")));
  EXPECT_EQ(uploads.open_count(), 2u);  // the oldest made room
  EXPECT_FALSE(uploads.take(1));
}

}  // namespace
}  // namespace orv::host
