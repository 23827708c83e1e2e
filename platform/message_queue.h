// Per-thread message queues: the stand-in for window messages. Other threads
// (and the owner itself) post callbacks to a thread; the owner removes and
// runs them between its work. A thread may also watch sockets for
// readability: readable data counts as input for the owner's waits, so a
// socket wakes the thread that owns it at once (on Windows through socket
// notifications to the thread's hidden message window).
//
// MsgWaitForEvents is the wait on "any of these events, or input for this
// thread, for at most N ms". Input is level-triggered: a message that is not
// dispatched, or data left unread on a watched socket, counts again at the next
// wait. A queue ends with its thread; messages still waiting then are dropped.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/native_types.h"
#include "platform/sync.h"

namespace platform {

using Message = std::function<void()>;

// Creates the calling thread's queue if it has none (idempotent).
void EnsureMessageQueue();
// Posts to a thread by its CurrentThreadId(); false when it has no queue
// (or the message is empty).
bool PostToThread(uint32_t threadId, Message message);
// True when a message is waiting for the calling thread (nothing is removed).
bool HasWaitingMessage();
// Removes and runs one waiting message; false when none was waiting.
bool DispatchOneMessage();
// Removes and runs the messages waiting on entry (one posted meanwhile waits
// for the next call); returns how many ran.
uint32_t DispatchMessages();

// Watches a socket for readability on behalf of the calling thread's waits
// (creating its queue); readable data, a pending connection, hang-up or error
// count as input. A socket closed while still watched is ignored by the waits.
void WatchSocket(NativeSocket socket);
void UnwatchSocket(NativeSocket socket);

// Waits for one of the events (kWaitObject0 + index; an auto-reset event is
// consumed), for a waiting message or a readable watched socket
// (kWaitObject0 + count), or until the timeout (kWaitTimeout); kWaitFailed
// for bad arguments. Creates the calling thread's queue if it has none.
uint32_t MsgWaitForEvents(Event* const* events, uint32_t count, uint32_t timeoutMs);

}  // namespace platform
