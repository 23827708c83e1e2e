// Events on kernel events; the waits on WaitForMultipleObjects and
// MsgWaitForMultipleObjectsEx.
#include "platform/sync.h"

#include "platform/io_exception.h"
#include "platform/win/wait_core.h"

namespace platform {
namespace detail {

uint32_t WaitForKernelHandles(const HANDLE* handles, uint32_t count, bool messages, uint32_t timeoutMs,
                              Clock* clock) {
    const uint32_t limit = messages ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS;
    if (count > limit || (count == 0 && !messages) || (count > 0 && handles == nullptr)) return kWaitFailed;
    Clock& c = clock ? *clock : CurrentClock();
    const uint32_t real = c.RealWaitMs(timeoutMs);
    const DWORD wait = real == kInfinite ? INFINITE : real;
    const DWORD result = messages ? MsgWaitForMultipleObjectsEx(count, handles, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE)
                                  : WaitForMultipleObjects(count, handles, FALSE, wait);
    if (result < WAIT_OBJECT_0 + count + (messages ? 1 : 0)) return kWaitObject0 + (result - WAIT_OBJECT_0);
    // An abandoned handle is a mutex, which these waits never get.
    if (result == WAIT_TIMEOUT) {
        (clock ? *clock : CurrentClock()).OnWaitTimedOut(timeoutMs);
        return kWaitTimeout;
    }
    return kWaitFailed;
}

}  // namespace detail

Event::Event(Reset mode, bool initiallySet) : m_state(std::make_unique<State>()) {
    m_state->manual = mode == Reset::Manual;
    m_state->handle = CreateEventW(nullptr, m_state->manual ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr);
    if (m_state->handle == nullptr) throw IOException(HRESULT_FROM_SYSTEM(GetLastError()));
}

Event::~Event() {
    if (m_state && m_state->handle) CloseHandle(m_state->handle);
}

void Event::Set() { SetEvent(m_state->handle); }

void Event::ResetEvent() { ::ResetEvent(m_state->handle); }

bool Event::IsSet() const {
    if (WaitForSingleObject(m_state->handle, 0) != WAIT_OBJECT_0) return false;
    // Looking took an auto-reset event: it is set again.
    if (!m_state->manual) SetEvent(m_state->handle);
    return true;
}

bool Event::Wait(uint32_t timeoutMs) {
    return detail::WaitForKernelHandles(&m_state->handle, 1, false, timeoutMs) == kWaitObject0;
}

uint32_t WaitForEvents(Event* const* events, uint32_t count, uint32_t timeoutMs) {
    if (count == 0 || count > kMaxWaitEvents || events == nullptr) return kWaitFailed;
    HANDLE handles[kMaxWaitEvents];
    for (uint32_t i = 0; i < count; ++i) {
        if (events[i] == nullptr) return kWaitFailed;
        handles[i] = events[i]->state().handle;
    }
    return detail::WaitForKernelHandles(handles, count, false, timeoutMs);
}

}  // namespace platform
