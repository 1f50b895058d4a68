#pragma once
// Storing chat messages as rows of the agent database's message table.

#include <cstdint>
#include <string>

#include "llm/chat_message.hpp"
#include "orv/result.hpp"

namespace orv::records {
class EventStore;
struct MessageRow;
}  // namespace orv::records

namespace orv::llm {

// The row form of a message: role text, content, the call list as compact JSON text, tool-call id
// and reasoning; absent fields stay absent (stored as NULL).
orv::records::MessageRow to_message_row(std::string id, std::string session_id, const ChatMessage& message);

// Stores one message (search rows for user and assistant text); the stored seq or an error text
// ("DB 锁失败: …", "写入消息失败: …").
orv::Result<std::int64_t> persist_message(orv::records::EventStore& store, std::string id, std::string session_id,
                                          const ChatMessage& message);

}  // namespace orv::llm
