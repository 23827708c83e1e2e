// Pseudo-terminals: a pair of connected terminal devices. The slave behaves
// like a serial port to whoever opens it; the master is the far end of its
// line. Users: the simulator's serial line (the slave is the PLC's port) and
// the telephony stand-in (the slave is a connected call's byte stream).
//  - OpenPtyPair makes a pair: the master non-blocking, the slave opened once
//    and held (non-blocking), so the master sees no hang-up while nobody else
//    has the slave open. The slave's terminal is in raw mode (no echo, no line
//    editing, no translation, 8 bits; VMIN 1, VTIME 0). Every descriptor made
//    here is close-on-exec.
//  - OpenPtySlave gives another descriptor of the slave, each call a new one,
//    as long as the master is open.
//  - Closing the master (and the held slave) is the hang-up: the slave's
//    descriptors then report it (poll: hang-up; reads: end of file or EIO),
//    and the slave path cannot be opened again.
//  - A symbolic link names the slave under a path that stays the same when
//    the pair is remade (the simulator's --pty LINK); only a symbolic link is
//    ever replaced or removed, never another file.
//  - PtyRead / PtyWrite: non-blocking reads and bounded writes on either side,
//    retrying on EINTR. Waits for readiness are platform/handle_wait.h's.
// Failures give the reason as text; nothing here logs. The functions keep no
// state: a pair belongs to its caller, who serialises its own use of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/native_types.h"

namespace platform {

struct PtyPair {
    NativeHandle master = kInvalidNativeHandle;
    NativeHandle slave = kInvalidNativeHandle;  // the held descriptor of the slave
    std::string slavePath;                      // "/dev/pts/N"
};

// Makes a new pair into *pair (which must hold none); false with *error set
// (and nothing left open) when the system refuses.
bool OpenPtyPair(PtyPair* pair, std::string* error = nullptr);
// Closes both sides (each when open) and clears the pair; the slave path is
// kept so a link to it can still be recognised and removed.
void ClosePtyPair(PtyPair* pair);
// Closes one descriptor when open and sets it to kInvalidNativeHandle.
inline void ClosePtyHandle(NativeHandle* handle) { CloseNativeHandle(handle); }

// A new descriptor of the slave at path (read/write, no controlling terminal,
// close-on-exec, non-blocking when asked); kInvalidNativeHandle with *error
// set when it cannot be opened (the master is gone, no such device).
NativeHandle OpenPtySlave(const std::string& path, bool nonBlocking, std::string* error = nullptr);
// Puts the terminal of a descriptor in raw mode (as OpenPtyPair does); false
// when it is not a terminal.
bool SetPtyRaw(NativeHandle handle);

// Makes link a symbolic link to target, replacing a symbolic link already
// there (atomically: the link never disappears in between). A path that
// exists and is not a symbolic link is left alone: false with
// "<link> exists and is not a symbolic link; not replaced".
bool MakePtyLink(const std::string& link, const std::string& target, std::string* error = nullptr);
// Removes link when it is a symbolic link to target (a link remade meanwhile
// by someone else stays); true when it was removed.
bool RemovePtyLink(const std::string& link, const std::string& target);

// Reads what is there, up to count bytes, without waiting: the bytes read,
// 0 when nothing is there now, -1 when the other side hung up or the read
// failed.
long PtyRead(NativeHandle handle, uint8_t* buffer, size_t count);
// Writes all count bytes, waiting for room at most timeoutMs in all (real
// time): the bytes written (fewer on a time-out), or -1 when the other side
// hung up or the write failed before anything was written.
long PtyWrite(NativeHandle handle, const uint8_t* data, size_t count, uint32_t timeoutMs);

}  // namespace platform
