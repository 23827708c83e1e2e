// CPhysicalLayer_Modem: the physical layer over a dial-up data modem (CTapi).
//  - Initialize opens the modem's line; when it cannot, the error and the list
//    of data modems (permanent ID and name) are raised as events, so the
//    modem ID can be corrected, and the layer ends.
//  - As master (accept incoming off) Connect dials the phone number and waits
//    for the call to connect or end; as slave the layer is passive and an
//    answered incoming call becomes the connection, reported by the peer.
//  - The modem tags read the number, the status text, the connected flag,
//    the call's rate and the connection state; writing them sets the number,
//    dials (on the layer thread's next turn) or hangs up.
//  - The connection is up while the call's data handle is open, and belongs to
//    the call it came up on: a call placed or answered after that one ended is
//    a new connection, and ending the old one leaves it alone.
//  - A line the device closed is opened again before the next dial.
// Threads: the core's operations run on the layer thread; the tags run on the
// host's threads. A hang-up asked by a host thread is carried out by the layer
// thread (which owns the port) and its result handed back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "physical/physical_layer.h"
#include "physical/tapi.h"
#include "platform/sync.h"

class CPhysicalLayer_Modem : public CPhysicalLayer {
public:
    // lines: the line-device functions (the platform's when null); device:
    // the serial device of the call's stream (termios when null).
    CPhysicalLayer_Modem(IIOHost* host, CConfigData& config, CIOGlobals* globals, LineApi* lines = nullptr,
                         std::unique_ptr<platform::SerialDevice> device = nullptr);

    HRESULT ReadByte(uint8_t* byte) override;
    HRESULT ReadBytes(uint8_t* buffer, uint32_t count) override;
    HRESULT ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) override;
    HRESULT WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) override;

    bool Initialize() override;
    bool Connect() override;
    bool Send(ByteBuffer& frame) override;
    void OnIdle() override;
    bool IsConnectionLost(bool* switchNow) override;
    bool CheckIncomingConnection() override;
    bool IsDataAvailable() override { return m_tapi.IsDataAvailable(); }
    void Disconnect() override;
    void Terminate() override;
    void WakeUp() override;
    bool IsPassive() override { return m_acceptIncoming; }
    platform::Event* GetWaitHandle() override { return &m_tapi.CommEvent(); }

    CTapi& Tapi() { return m_tapi; }

protected:
    ~CPhysicalLayer_Modem() override;

private:
    // A host thread's hang-up, run by the layer thread while it runs its loop.
    bool HangUpFromHost();
    // Layer thread: carries out a hang-up a host thread is waiting for.
    void ServeHangUp();
    // Opens the line again when the device closed it (it went away); false
    // when it cannot be opened now.
    bool EnsureLineOpen();

    enum class HangUp { None, Wanted, Taken };

    CTapi m_tapi;
    uint32_t m_modemId;
    bool m_acceptIncoming;
    platform::CriticalSection m_lock;
    std::string m_phoneNumber;   // guarded by m_lock
    std::string m_pendingDial;   // guarded by m_lock; non-empty: dial on the next turn
    HangUp m_hangUp = HangUp::None;  // guarded by m_lock
    bool m_hangUpResult = false;     // guarded by m_lock
    platform::Event m_hangUpDone{platform::Event::Reset::Manual};
    platform::CriticalSection m_hostHangUpLock;  // one host hang-up at a time
    // Layer thread: the call the core's connection is on (CTapi::CallSerial), 0 when none.
    uint32_t m_connectionCall = 0;
};
