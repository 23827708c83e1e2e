// ICMP echo on Linux: SOCK_DGRAM/IPPROTO_ICMP (the kernel fills in the
// identifier and filters replies), falling back to SOCK_RAW (we build the
// checksum and skip the IP header and foreign replies ourselves).
#include "platform/icmp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/posix/wait_core.h"

namespace platform {
namespace {

// Handles are descriptors; raw ones are told apart by a bit above any descriptor.
constexpr int kRawFlag = 0x40000000;

std::atomic<uint16_t> g_sequence{1};

uint16_t Checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

int IcmpLoad() {
    int error = 0;
    IcmpHandle probe = IcmpOpen(&error);
    if (probe == kInvalidIcmp) return error != 0 ? error : EACCES;
    IcmpClose(probe);
    return 0;
}

IcmpHandle IcmpOpen(int* systemError) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) return fd;
    int first = errno;
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) return fd | kRawFlag;
    if (systemError) *systemError = first;
    return kInvalidIcmp;
}

void IcmpClose(IcmpHandle handle) {
    if (handle == kInvalidIcmp) return;
    ::close(handle & ~kRawFlag);
}

uint32_t IcmpSendEcho(IcmpHandle handle, const uint8_t address[4], uint32_t timeoutMs, Event* abort,
                      bool* aborted) {
    if (aborted) *aborted = false;
    if (handle == kInvalidIcmp) return 0;
    const int fd = handle & ~kRawFlag;
    const bool raw = (handle & kRawFlag) != 0;
    const uint16_t id = static_cast<uint16_t>(::getpid());
    const uint16_t sequence = g_sequence.fetch_add(1);

    uint8_t request[8] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                          static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    uint16_t sum = Checksum(request, sizeof(request));
    request[2] = static_cast<uint8_t>(sum >> 8);
    request[3] = static_cast<uint8_t>(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, address, 4);
    ssize_t n;
    do {
        n = ::sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return 0;

    const uint64_t frequency = HighResolutionFrequency();
    const uint64_t start = HighResolutionCounter();
    for (;;) {
        uint64_t elapsedMs = (HighResolutionCounter() - start) * 1000 / frequency;
        if (elapsedMs >= timeoutMs) return 0;
        uint32_t left = static_cast<uint32_t>(timeoutMs - elapsedMs);
        const pollfd readable{fd, POLLIN, 0};
        detail::WaitInput input;
        input.fds = &readable;
        input.fdCount = 1;
        input.ready = [](const pollfd* fds, size_t) { return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0; };
        Event* events[1] = {abort};
        const uint32_t count = abort != nullptr ? 1 : 0;
        uint32_t woke = detail::WaitForEventsOrInput(events, count, &input, left);
        if (abort != nullptr && woke == kWaitObject0) {
            if (aborted) *aborted = true;
            return 0;
        }
        if (woke == kWaitTimeout || woke == kWaitFailed) return 0;
        uint8_t reply[1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        n = ::recvfrom(fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return 0;
        }
        const uint8_t* icmp = reply;
        size_t length = static_cast<size_t>(n);
        if (raw) {
            if (length < 20) continue;
            size_t header = static_cast<size_t>(reply[0] & 0x0F) * 4;
            if (length < header + 8) continue;
            icmp += header;
            length -= header;
        }
        if (length < 8 || icmp[0] != 0) continue;  // echo replies only
        if (std::memcmp(&from.sin_addr, address, 4) != 0) continue;
        uint16_t replySequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
        if (replySequence != sequence) continue;
        if (raw && static_cast<uint16_t>(icmp[4] << 8 | icmp[5]) != id) continue;
        return 1;
    }
}

}  // namespace platform
