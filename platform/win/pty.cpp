// Pseudo-terminals do not exist on Windows: the simulator's serial line and
// the modem bridge report "not available" here.
#include "platform/pty.h"

namespace platform {
namespace {

constexpr char kNotAvailable[] = "pseudo-terminals are not available on Windows";

bool Refuse(std::string* error) {
    if (error) *error = kNotAvailable;
    return false;
}

}  // namespace

bool OpenPtyPair(PtyPair*, std::string* error) { return Refuse(error); }
void ClosePtyPair(PtyPair* pair) {
    if (pair == nullptr) return;
    CloseNativeHandle(&pair->master);
    CloseNativeHandle(&pair->slave);
}
NativeHandle OpenPtySlave(const std::string&, bool, std::string* error) {
    Refuse(error);
    return kInvalidNativeHandle;
}
bool SetPtyRaw(NativeHandle) { return false; }
bool MakePtyLink(const std::string&, const std::string&, std::string* error) { return Refuse(error); }
bool RemovePtyLink(const std::string&, const std::string&) { return false; }
long PtyRead(NativeHandle, uint8_t*, size_t) { return -1; }
long PtyWrite(NativeHandle, const uint8_t*, size_t, uint32_t) { return -1; }

}  // namespace platform
