#pragma once
// The model and tool clients of the overlay's agent: the guarded chat-model class that every model
// profile names, the chat-model factory and the tool assembly behind the lead agent's slots.
namespace linvo_kestrum {

// Registers LinvoGuardedChatDeepSeek and installs create_chat_model and get_available_tools into
// the lead agent's slots. Idempotent.
void install_agent_clients();

}  // namespace linvo_kestrum
