// The chat-completions body, the vendor origin and the token store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "llm/chat_request.hpp"
#include "llm/user_token.hpp"
#include "llm/vendor.hpp"
#include "vendor/vendor.hpp"

using namespace orv::llm;
using namespace orv::vendor;

namespace {
// Leaves temperature, effort, tools, web search and pictures at their defaults, so that each case
// shows the effect of just the fields it sets.
ChatRequest basic() {
  ChatRequest r;
  r.model = "m1";
  r.messages = {ChatMessage::system("sys"), ChatMessage::user("hi")};
  return r;
}
}  // namespace

// Bodies are compared as exact text. Keys are sorted at every level and no spaces are written, so
// a change in key order fails here even when the JSON means the same.
TEST(ChatRequestBody, Golden) {
  struct Case {
    const char* name;
    ChatRequest request;
    std::string body;
  };
  std::vector<Case> cases;

  // JSON has no NaN, so the default temperature is written as null instead of being left out.
  // Neither "tools" nor "tool_choice" appears when there is nothing to offer.
  cases.push_back({"plain: NaN temperature is null, empty effort sent", basic(),
                   R"({"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],)"
                   R"("model":"m1","reasoning_effort":"","stream":true,"stream_options":{"include_usage":true},)"
                   R"("temperature":null})"});

  ChatRequest temp = basic();
  temp.temperature = 0.5;
  temp.reasoning_effort = "high";
  // A list that is present but empty counts as no tools: "tool_choice" is left out with it.
  temp.tools = std::vector<ToolDef>{};
  cases.push_back({"finite temperature; empty tool list sends no tools", std::move(temp),
                   R"({"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],)"
                   R"("model":"m1","reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true},)"
                   R"("temperature":0.5})"});

  ChatRequest search = basic();
  // The same empty list as in the case before, but web search alone is enough to bring in both
  // "tools" and "tool_choice".
  search.tools = std::vector<ToolDef>{};
  search.web_search = true;
  search.messages = {ChatMessage::user("q")};
  cases.push_back({"web search alone", std::move(search),
                   R"({"messages":[{"content":"q","role":"user"}],"model":"m1","reasoning_effort":"","stream":true,)"
                   R"("stream_options":{"include_usage":true},"temperature":null,"tool_choice":"auto",)"
                   R"("tools":[{"type":"web_search","web_search":{"enable":true}}]})"});

  ChatRequest tools = basic();
  tools.messages = {ChatMessage::user("q")};
  tools.tools = std::vector<ToolDef>{
      {"function", "read", "读文件", R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})"},
      {"function", "bash", "run", "{}"}};
  tools.web_search = true;
  cases.push_back({"two tools then web search", std::move(tools),
                   R"({"messages":[{"content":"q","role":"user"}],"model":"m1","reasoning_effort":"","stream":true,)"
                   R"("stream_options":{"include_usage":true},"temperature":null,"tool_choice":"auto","tools":[)"
                   R"({"function":{"description":"读文件","name":"read","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"},)"
                   R"({"function":{"description":"run","name":"bash","parameters":{}},"type":"function"},)"
                   R"({"type":"web_search","web_search":{"enable":true}}]})"});

  // Starts from an empty request instead of basic(), so the history holds just the call and its
  // result, tied together by the id "c1". Unlike a tool's schema, the call's arguments stay a
  // string in the body, so their quotes are escaped.
  ChatRequest history;
  history.model = "m2";
  ChatMessage call;
  call.role = ChatRole::assistant;
  call.content = "";
  call.reasoning = "think";
  call.tool_calls = std::vector<ToolCall>{{"c1", "function", {"read", R"({"path":"a"})"}}};
  history.messages = {call, ChatMessage::tool_result("c1", "data")};
  cases.push_back({"assistant call and tool result", std::move(history),
                   R"({"messages":[{"content":"","reasoning":"think","role":"assistant","tool_calls":[)"
                   R"({"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"c1","type":"function"}]},)"
                   R"({"content":"data","role":"tool","tool_call_id":"c1"}],"model":"m2","reasoning_effort":"",)"
                   R"("stream":true,"stream_options":{"include_usage":true},"temperature":null})"});

  ChatRequest pics = basic();
  // The pictures go to the second message: the search is for the latest user message, not the last
  // message, which here is the assistant's. That message's content changes from a string to an
  // array, with the text part first and then the pictures in their given order. The earlier user
  // message keeps its plain string.
  pics.messages = {ChatMessage::user("first"), ChatMessage::user("look"), ChatMessage::assistant("ok")};
  pics.images = std::vector<orv::agent::ImageInput>{{"QUJD", "image/png"}, {"REVG", "image/jpeg"}};
  cases.push_back({"pictures go to the latest user message", std::move(pics),
                   R"({"messages":[{"content":"first","role":"user"},{"content":[{"text":"look","type":"text"},)"
                   R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"},)"
                   R"({"image_url":{"url":"data:image/jpeg;base64,REVG"},"type":"image_url"}],"role":"user"},)"
                   R"({"content":"ok","role":"assistant"}],"model":"m1","reasoning_effort":"","stream":true,)"
                   R"("stream_options":{"include_usage":true},"temperature":null})"});

  ChatRequest no_user = basic();
  no_user.messages = {ChatMessage::system("s")};
  // With no user message to carry them, the pictures are dropped without an error and the rest of
  // the body is built as usual.
  no_user.images = std::vector<orv::agent::ImageInput>{{"QUJD", "image/png"}};
  cases.push_back({"pictures without a user message are left out", std::move(no_user),
                   R"({"messages":[{"content":"s","role":"system"}],"model":"m1","reasoning_effort":"","stream":true,)"
                   R"("stream_options":{"include_usage":true},"temperature":null})"});

  ChatRequest no_content = basic();
  // Content is absent here, not empty. The array form still starts with a text part, so an empty
  // one is made.
  ChatMessage bare;
  bare.role = ChatRole::user;
  no_content.messages = {bare};
  no_content.images = std::vector<orv::agent::ImageInput>{{"QUJD", "image/png"}};
  cases.push_back({"user message without content gets an empty text part", std::move(no_content),
                   R"({"messages":[{"content":[{"text":"","type":"text"},)"
                   R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"}],)"
                   R"("model":"m1","reasoning_effort":"","stream":true,"stream_options":{"include_usage":true},)"
                   R"("temperature":null})"});

  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(build_chat_request(c.request), c.body) << c.name;
}

TEST(VendorOrigin, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* given;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com:8443", "https://api.example.com:8443"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://127.1.2.3:5000", "http://127.1.2.3:5000"},
      {"http://localhost:5000", "http://localhost:5000"},
      {"http://[::1]:5000", "http://[::1]:5000"},
      {"http://api.example.com", nullptr},
      {"http://10.0.0.1", nullptr},
      {"http://127.0.0.1.evil.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"https://api.example.com/base", nullptr},
      {"https://user:pw@api.example.com", nullptr},
      {"https://api.example.com?x=1", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_vendor_origin(c.given);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.given << ": " << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r.has_value()) << c.given;
    }
  }
  // The path is joined straight onto the origin, which is why a normalized origin carries no
  // trailing slash.
  EXPECT_EQ(chat_completions_url("http://127.0.0.1:9"), "http://127.0.0.1:9/desk/api/llm/v1/chat/completions");

  // The variable is changed between two calls in one process, so vendor_origin() has to read it on
  // each call; a value cached from the first would fail the next check.
  setenv("QV_VENDOR_ORIGIN", "http://127.0.0.1:4242", 1);
  EXPECT_EQ(vendor_origin().value_or(""), "http://127.0.0.1:4242");
  // A refused override is an error and does not fall back to the built-in origin.
  setenv("QV_VENDOR_ORIGIN", "http://example.com", 1);
  EXPECT_FALSE(vendor_origin().has_value());
  // Also keeps the override from reaching tests that run later in this process.
  unsetenv("QV_VENDOR_ORIGIN");
  EXPECT_TRUE(vendor_origin().has_value());  // the build's default is itself valid
}

// The token is shared by the whole process. The first check expects none to be set, so a test that
// runs earlier and leaves a token behind would break this one; the last lines put the empty state
// back.
TEST(UserToken, StoredAndCopied) {
  EXPECT_EQ(current_user_token(), "");
  set_user_token("tok-1");
  EXPECT_EQ(current_user_token(), "tok-1");
  set_user_token("");
  EXPECT_EQ(current_user_token(), "");
}
