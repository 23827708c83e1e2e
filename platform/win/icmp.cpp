// ICMP echo through ICMP.DLL, loaded at run time (LoadLibraryW). An echo is
// sent with IcmpSendEcho2 and a completion event, so the wait for its reply
// can also end on the abort event; without IcmpSendEcho2 the blocking
// IcmpSendEcho is used (bounded by its time-out).
#include <winsock2.h>
#include <windows.h>

#include "platform/icmp.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/win/wait_core.h"

namespace platform {
namespace {

struct EchoReply {  // ICMP_ECHO_REPLY of the 32-bit address family
    ULONG address;
    ULONG status;
    ULONG roundTripTime;
    USHORT dataSize;
    USHORT reserved;
    void* data;
    struct {
        UCHAR ttl, tos, flags, optionsSize;
        UCHAR* optionsData;
    } options;
};

using CreateFileFn = HANDLE(WINAPI*)();
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
using SendEchoFn = DWORD(WINAPI*)(HANDLE, ULONG, void*, WORD, void*, void*, DWORD, DWORD);
using SendEcho2Fn = DWORD(WINAPI*)(HANDLE, HANDLE, void*, void*, ULONG, void*, WORD, void*, void*, DWORD, DWORD);
using ParseRepliesFn = DWORD(WINAPI*)(void*, DWORD);

struct IcmpLibrary {
    HMODULE module = nullptr;
    CreateFileFn create = nullptr;
    CloseHandleFn close = nullptr;
    SendEchoFn send = nullptr;
    SendEcho2Fn send2 = nullptr;
    ParseRepliesFn parse = nullptr;
    DWORD error = 0;
};

// Loaded once and kept for the life of the process.
const IcmpLibrary& Library() {
    static IcmpLibrary library;
    static std::once_flag once;
    std::call_once(once, [] {
        library.module = LoadLibraryW(L"ICMP.DLL");
        if (library.module == nullptr) {
            library.error = GetLastError();
            return;
        }
        auto symbol = [](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library.module, name)); };
        library.create = reinterpret_cast<CreateFileFn>(symbol("IcmpCreateFile"));
        library.close = reinterpret_cast<CloseHandleFn>(symbol("IcmpCloseHandle"));
        library.send = reinterpret_cast<SendEchoFn>(symbol("IcmpSendEcho"));
        library.send2 = reinterpret_cast<SendEcho2Fn>(symbol("IcmpSendEcho2"));
        library.parse = reinterpret_cast<ParseRepliesFn>(symbol("IcmpParseReplies"));
        if (!library.create || !library.close || !library.send) library.error = ERROR_PROC_NOT_FOUND;
    });
    return library;
}

}  // namespace

int IcmpLoad() { return static_cast<int>(Library().error); }

IcmpHandle IcmpOpen(int* systemError) {
    const IcmpLibrary& library = Library();
    if (library.error != 0) {
        if (systemError) *systemError = static_cast<int>(library.error);
        return kInvalidIcmp;
    }
    HANDLE handle = library.create();
    if (handle == INVALID_HANDLE_VALUE) {
        if (systemError) *systemError = static_cast<int>(GetLastError());
        return kInvalidIcmp;
    }
    if (systemError) *systemError = 0;
    return handle;
}

void IcmpClose(IcmpHandle handle) {
    if (handle != kInvalidIcmp && Library().close) Library().close(handle);
}

uint32_t IcmpSendEcho(IcmpHandle handle, const uint8_t address[4], uint32_t timeoutMs, Event* abort, bool* aborted) {
    if (aborted) *aborted = false;
    const IcmpLibrary& library = Library();
    if (handle == kInvalidIcmp || library.error != 0) return 0;
    ULONG destination = 0;
    std::memcpy(&destination, address, 4);  // network order, first octet first
    // Room for one reply, its (empty) payload and an ICMP error's 8 bytes.
    alignas(8) unsigned char replies[sizeof(EchoReply) + 8 + 64] = {};
    const DWORD real = CurrentClock().RealWaitMs(timeoutMs);
    if (abort == nullptr || library.send2 == nullptr || library.parse == nullptr) {
        const DWORD n = library.send(handle, destination, nullptr, 0, nullptr, replies, sizeof(replies), real);
        if (n == 0 && timeoutMs != 0) CurrentClock().OnWaitTimedOut(timeoutMs);
        return n > 0 && reinterpret_cast<EchoReply*>(replies)->status == 0 ? 1u : 0u;
    }
    // The request owns its buffer until it completes: on an abort the wait
    // for that completion is handed to a thread of its own, so the caller
    // does not wait out the echo.
    struct Pending {
        HANDLE done = nullptr;
        alignas(8) unsigned char replies[sizeof(EchoReply) + 8 + 64] = {};
    };
    auto pending = std::make_unique<Pending>();
    pending->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pending->done == nullptr) return 0;
    uint32_t count = 0;
    const DWORD started = library.send2(handle, pending->done, nullptr, nullptr, destination, nullptr, 0, nullptr,
                                        pending->replies, sizeof(pending->replies), real);
    if (started != 0) {
        count = reinterpret_cast<EchoReply*>(pending->replies)->status == 0 ? 1u : 0u;  // answered at once
    } else if (GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {abort->state().handle, pending->done};
        // The echo's own time-out ends it; a little more for the completion to arrive.
        const uint32_t woke = detail::WaitForKernelHandles(waits, 2, false, real + 1000, &SystemClock());
        if (woke == kWaitObject0) {
            if (aborted) *aborted = true;
            Pending* left = pending.release();
            std::thread([left, real] {
                // Freed once the request let go of it; kept if it never does.
                if (WaitForSingleObject(left->done, real + 5000) != WAIT_OBJECT_0) return;
                CloseHandle(left->done);
                delete left;
            }).detach();
            return 0;
        }
        if (woke == kWaitObject0 + 1) {
            const DWORD n = library.parse(pending->replies, sizeof(pending->replies));
            count = n > 0 && reinterpret_cast<EchoReply*>(pending->replies)->status == 0 ? 1u : 0u;
        } else {
            // The completion never came: the buffer stays with the request.
            pending.release();
            return 0;
        }
        if (count == 0 && timeoutMs != 0) CurrentClock().OnWaitTimedOut(timeoutMs);
    }
    CloseHandle(pending->done);
    return count;
}

}  // namespace platform
