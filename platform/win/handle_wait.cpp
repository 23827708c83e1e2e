// Waits on handles and sockets on Windows. Handles are waited on as kernel
// objects (signalled counts as ready); sockets through a network event each
// (WSAEventSelect, which also reports a condition that holds already), and
// their readiness is then read with WSAPoll.
#include <winsock2.h>
#include <windows.h>

#include "platform/handle_wait.h"

#include <vector>

#include "platform/clock.h"
#include "platform/win/wait_core.h"

namespace platform {
namespace {

bool GatherEvents(Event* const* events, uint32_t eventCount, std::vector<HANDLE>* handles) {
    if (eventCount > kMaxWaitEvents || (eventCount > 0 && events == nullptr)) return false;
    for (uint32_t i = 0; i < eventCount; ++i) {
        if (events[i] == nullptr) return false;
        handles->push_back(events[i]->state().handle);
    }
    return true;
}

}  // namespace

uint32_t WaitForHandles(HandleWait* handles, size_t count, Event* const* events, uint32_t eventCount,
                        uint32_t timeoutMs) {
    if (count > 0 && handles == nullptr) return kWaitFailed;
    if (count == 0 && eventCount == 0) return kWaitFailed;
    std::vector<HANDLE> waits;
    if (!GatherEvents(events, eventCount, &waits)) return kWaitFailed;
    std::vector<size_t> index;  // wait slot -> handle
    for (size_t i = 0; i < count; ++i) {
        handles[i].ready = false;
        if (handles[i].handle == kInvalidNativeHandle || handles[i].handle == nullptr) continue;
        if (handles[i].writable) {
            // Room to write is not a state Windows waits for: a write may start.
            handles[i].ready = true;
            continue;
        }
        waits.push_back(handles[i].handle);
        index.push_back(i);
    }
    for (size_t i = 0; i < count; ++i)
        if (handles[i].ready) {
            const DWORD set = eventCount > 0 ? WaitForMultipleObjects(eventCount, waits.data(), FALSE, 0) : WAIT_TIMEOUT;
            if (set < WAIT_OBJECT_0 + eventCount) {
                handles[i].ready = false;
                return kWaitObject0 + (set - WAIT_OBJECT_0);
            }
            return kWaitObject0 + eventCount;
        }
    if (waits.size() > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
    if (waits.empty()) return kWaitFailed;
    const uint32_t woke = detail::WaitForKernelHandles(waits.data(), static_cast<uint32_t>(waits.size()), false,
                                                       timeoutMs, &SystemClock());
    if (woke == kWaitTimeout || woke == kWaitFailed || woke < kWaitObject0 + eventCount) return woke;
    handles[index[woke - kWaitObject0 - eventCount]].ready = true;
    // The others that are ready too.
    for (size_t slot = 0; slot < index.size(); ++slot)
        if (WaitForSingleObject(waits[eventCount + slot], 0) == WAIT_OBJECT_0) handles[index[slot]].ready = true;
    return kWaitObject0 + eventCount;
}

uint32_t WaitForSockets(SocketWait* sockets, size_t count, Event* const* events, uint32_t eventCount,
                        uint32_t timeoutMs) {
    if (count > 0 && sockets == nullptr) return kWaitFailed;
    if (count == 0 && eventCount == 0) return kWaitFailed;
    std::vector<HANDLE> waits;
    if (!GatherEvents(events, eventCount, &waits)) return kWaitFailed;
    if (eventCount + count > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
    std::vector<WSAPOLLFD> polls;
    std::vector<size_t> index;  // poll slot -> socket
    for (size_t i = 0; i < count; ++i) {
        sockets[i].ready = false;
        if (sockets[i].socket == kInvalidNativeSocket) continue;
        polls.push_back(WSAPOLLFD{static_cast<SOCKET>(sockets[i].socket),
                                  static_cast<SHORT>(sockets[i].writable ? POLLWRNORM : POLLRDNORM), 0});
        index.push_back(i);
    }
    auto look = [&]() {
        bool any = false;
        for (WSAPOLLFD& p : polls) p.revents = 0;
        if (!polls.empty() && WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), 0) > 0) {
            for (size_t slot = 0; slot < polls.size(); ++slot) {
                const bool ready = (polls[slot].revents & (POLLRDNORM | POLLWRNORM | POLLHUP | POLLERR)) != 0;
                sockets[index[slot]].ready = ready;
                any = any || ready;
            }
        }
        return any;
    };
    // Events first, then sockets ready already.
    if (eventCount > 0) {
        const DWORD set = WaitForMultipleObjects(eventCount, waits.data(), FALSE, 0);
        if (set < WAIT_OBJECT_0 + eventCount) return kWaitObject0 + (set - WAIT_OBJECT_0);
    }
    if (look()) return kWaitObject0 + eventCount;

    // One network event per socket for the blocking part of the wait.
    std::vector<WSAEVENT> networkEvents;
    for (size_t slot = 0; slot < polls.size(); ++slot) {
        WSAEVENT e = WSACreateEvent();
        if (e == WSA_INVALID_EVENT) break;
        const long wanted = sockets[index[slot]].writable ? (FD_WRITE | FD_CLOSE) : (FD_READ | FD_ACCEPT | FD_CLOSE);
        WSAEventSelect(polls[slot].fd, e, wanted);  // a closed socket just never signals
        networkEvents.push_back(e);
        waits.push_back(e);
    }
    const uint32_t woke = detail::WaitForKernelHandles(waits.data(), static_cast<uint32_t>(waits.size()), false,
                                                       timeoutMs, &SystemClock());
    for (size_t slot = 0; slot < networkEvents.size(); ++slot) {
        WSAEventSelect(polls[slot].fd, nullptr, 0);
        WSACloseEvent(networkEvents[slot]);
    }
    if (woke == kWaitTimeout || woke == kWaitFailed || woke < kWaitObject0 + eventCount) return woke;
    look();
    return kWaitObject0 + eventCount;
}

}  // namespace platform
