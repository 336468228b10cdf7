// For tests only: a function the service's stubs call once an operation's
// body has run and before its answer leaves, so a test can end the service
// exactly there (kill -9): the request was carried out and its caller never
// hears so. Nothing but tests includes this header.
#pragma once

#include <cstdint>

namespace talvek::vplib::testing {

// Called with the operation's number (VP_RPC_<name>).
using AnswerHook = void (*)(std::uint32_t operation);

// Null (the default) turns the call off.
void set_answer_hook(AnswerHook hook);

} // namespace talvek::vplib::testing
