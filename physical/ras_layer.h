// CPhysicalLayer_RAS: the Ethernet layer for a remote-access device that must
// be told to dial before the socket carries frames.
//  - After each socket connection it sends IO.RAS.ATCommand + CR LF and reads
//    answer lines until one begins with "CONNECT" (success), one begins with
//    "NO CARRIER", IO.RAS.CommandTimeoutSec has passed (0: at the first
//    check), kMaxAnswerBytes came without either, the socket closes, the
//    layer stops or a forced disconnection is asked for. What the device sent
//    before the command is dropped without waiting for more. The
//    exchange's dumps are written as text; the logger's options are restored.
//  - Every received block is watched for "NO CARRIER": the device's report
//    that the remote modem hung up closes the socket, so the core reconnects
//    and the device dials again. One trip per connection attempt.
// Threads: everything runs on the layer thread, except an exchange that a
// host thread borrowed (the socket's receive path then calls OnDataReceived
// on that thread, one exchange at a time); ForceDisconnect only leaves a request.
#pragma once

#include <cstdint>
#include <string>

#include "physical/ethernet_layer.h"

// Finds a pattern in bytes fed one at a time, ignoring the case of the
// input (the pattern is upper case). After a partial match fails, the
// matched text is scanned again from its second character, so a pattern
// that follows an incomplete start of itself is still found. Once found,
// it stays found until Reset.
class TextDetector {
public:
    explicit TextDetector(std::string pattern) : m_pattern(std::move(pattern)) {}

    void Reset();
    // Returns true once the pattern has been completed.
    bool Feed(uint8_t c);
    bool Found() const { return m_found; }

private:
    std::string m_pattern;
    std::string m_matched;
    uint32_t m_position = 0;
    bool m_found = false;
};

class CPhysicalLayer_RAS : public CPhysicalLayer_Ethernet {
public:
    // Answer lines longer than this keep their beginning only.
    static constexpr size_t kMaxResponseLine = 1024;
    // The most the device may send after the command without "CONNECT" or
    // "NO CARRIER" (several lines of the longest length).
    static constexpr uint32_t kMaxAnswerBytes = 8 * 1024;

    CPhysicalLayer_RAS(IIOHost* host, CConfigData& config, CIOGlobals* globals);

    bool Connect() override;
    HRESULT AfterConnect() override;
    void OnDataReceived(const uint8_t* data, uint32_t count) override;

protected:
    ~CPhysicalLayer_RAS() override;

private:
    // The AT exchange: drop what came before, send the command, read answer lines.
    HRESULT Dial();
    void RaiseNoCarrier();

    std::string m_atCommand;
    uint32_t m_commandTimeoutSec;
    TextDetector m_carrier{"NO CARRIER"};
};
