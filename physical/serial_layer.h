// CPhysicalLayer_Serial: the physical layer over one COM port (CSerialPort).
//  - Connect opens the port (raising "Error opening serial port: %s" when it
//    cannot) and sets the byte time-out to IO.TimeoutMs.
//  - Send frames each write with BeginTransmit / EndTransmit (input drained,
//    the RTS discipline, the drain to the wire).
//  - A serial line is reported lost only when the device itself went away (an
//    unplugged adapter, a closed pseudo-terminal); the core then reopens it
//    per the recover settings.
// Threads: the core's operations run on the layer thread; WakeUp (Stop's
// thread) ends a running read or write.
#pragma once

#include <cstdint>
#include <string>

#include "physical/physical_layer.h"
#include "physical/serial_port.h"

class CPhysicalLayer_Serial : public CPhysicalLayer {
public:
    // device: the line to use; the termios device when null (tests script one).
    CPhysicalLayer_Serial(IIOHost* host, CConfigData& config, CIOGlobals* globals,
                          std::unique_ptr<platform::SerialDevice> device = nullptr);

    HRESULT ReadByte(uint8_t* byte) override;
    HRESULT ReadBytes(uint8_t* buffer, uint32_t count) override;
    HRESULT ReadQueued(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got) override;

    bool Initialize() override;
    bool Connect() override;
    bool Send(ByteBuffer& frame) override;
    bool IsConnectionLost(bool* switchNow) override;
    bool CheckIncomingConnection() override { return false; }
    bool IsDataAvailable() override { return m_port.IsDataAvailable(); }
    void Disconnect() override { m_port.Close(); }
    void Terminate() override {}
    void WakeUp() override { m_port.Abort(); }
    platform::Event* GetWaitHandle() override { return &m_port.CommEvent(); }

    CSerialPort& Port() { return m_port; }
    uint16_t PortNumber() const { return m_portNumber; }

protected:
    ~CPhysicalLayer_Serial() override;

private:
    uint16_t m_portNumber;
    std::string m_settingsError;  // a stored value out of its range: Initialize fails
    CSerialPort m_port;
};
