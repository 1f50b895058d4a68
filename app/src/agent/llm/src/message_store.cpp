/*
 * Copies a chat message into a database row and passes it to the event store. Ids are supplied by
 * the caller, and the store's result is returned unchanged.
 */
#include "llm/message_store.hpp"

#include "records/event_store.hpp"

namespace orv::llm {

orv::records::MessageRow to_message_row(std::string id, std::string session_id, const ChatMessage& message) {
  orv::records::MessageRow row;
  row.id = std::move(id);
  row.session_id = std::move(session_id);
  row.role = std::string(role_text(message.role));
  row.content = message.content;
  // Calls are stored as JSON text; without any call list the column keeps its default.
  if (message.tool_calls) row.tool_calls = tool_calls_to_json(*message.tool_calls);
  row.tool_call_id = message.tool_call_id;
  row.reasoning = message.reasoning;
  return row;
}

orv::Result<std::int64_t> persist_message(orv::records::EventStore& store, std::string id, std::string session_id,
                                          const ChatMessage& message) {
  return store.persist_message(to_message_row(std::move(id), std::move(session_id), message));
}

}  // namespace orv::llm
