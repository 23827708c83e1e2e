// The simulated AT modem as a state machine: its command line, the dial
// results, data mode to the PLC and back, the "+++" escape with its guard
// times, incoming calls, and the line dropped by either end. The clock is
// the test's own: every byte and tick carries its time.
#include "sim/at_modem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using finsim::AtModem;
using finsim::AtModemOptions;
using State = AtModem::State;

const std::string kFrame = "@00FA000000000010182000A000001*\r";
const std::string kReply = "@00FA-REPLY*\r";

class Modem {
public:
    explicit Modem(AtModemOptions options = {})
        : modem(options, [this](const std::vector<uint8_t>& frame) {
              frames.emplace_back(frame.begin(), frame.end());
              return dropReplies ? std::vector<uint8_t>{} : std::vector<uint8_t>(kReply.begin(), kReply.end());
          }, 0) {
        modem.SetCallerPresent(true, now);
    }
    // Bytes from the caller at the present time; what came back.
    std::string Send(const std::string& text) {
        auto out = modem.Receive(reinterpret_cast<const uint8_t*>(text.data()), text.size(), now);
        return std::string(out.begin(), out.end());
    }
    // The clock moves on by ms; what the modem sent meanwhile.
    std::string Wait(uint64_t ms) {
        now += ms;
        auto out = modem.Tick(now);
        return std::string(out.begin(), out.end());
    }
    // Dials a number that connects and checks that it did.
    void Call() {
        ASSERT_EQ(Send("ATE0\r"), "ATE0\r\r\nOK\r\n");
        ASSERT_EQ(Send("ATD1234\r"), "\r\nCONNECT 9600\r\n");
        ASSERT_EQ(modem.GetState(), State::Online);
    }

    uint64_t now = 100000;
    bool dropReplies = false;
    std::vector<std::string> frames;  // what reached the PLC
    AtModem modem;
};

TEST(AtModem, CommandLinesAreAnsweredAsARealModemDoes) {
    const struct {
        const char* line;
        const char* answer;  // after the echo of the line
    } cases[] = {
        {"AT", "OK"},
        {"at", "OK"},
        {"ATZ", "OK"},
        {"ATE1", "OK"},
        {"ATH", "OK"},
        {"ATH0", "OK"},
        {"AT&F", "OK"},
        {"AT&D2", "OK"},
        {"ATS0=1", "OK"},
        {"AT E1 &C1 S7=60", "OK"},
        {"ATE1S0=0H0", "OK"},
        {"ATX4", "ERROR"},
        {"ATV1", "ERROR"},
        {"ATE2", "ERROR"},
        {"ATH1", "ERROR"},
        {"ATS", "ERROR"},
        {"ATS7=300", "ERROR"},
        {"AT&", "ERROR"},
        {"ATE1X4", "ERROR"},
        {"hello", "ERROR"},
        {"A", "ERROR"},
        {"+++", "ERROR"},
        {"ATD", "ERROR"},           // nothing to dial
        {"ATDL", "ERROR"},          // no stored numbers
        {"ATO", "NO CARRIER"},      // no call to go back to
        {"ATA", "NO CARRIER"},      // no call is coming in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Modem m;
        const std::string line = std::string(c.line) + "\r";
        EXPECT_EQ(m.Send(line), line + "\r\n" + c.answer + "\r\n");
        EXPECT_EQ(m.modem.GetState(), State::Command);
    }
}

TEST(AtModem, EchoLineEditingAndRegisters) {
    Modem m;
    EXPECT_EQ(m.Send("\r"), "\r") << "an empty line is echoed, not answered";
    EXPECT_EQ(m.Send("A"), "A");
    EXPECT_EQ(m.Send("TX\b\r\n"), "TX\b\r\r\nOK\r\n\n") << "backspace takes the X back; the LF is ignored";
    EXPECT_EQ(m.Send("ATS7=45S7?S8?\r"), "ATS7=45S7?S8?\r\r\n045\r\n\r\n000\r\n\r\nOK\r\n");
    EXPECT_EQ(m.Send("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_FALSE(m.modem.EchoOn());
    EXPECT_EQ(m.Send("AT\r"), "\r\nOK\r\n");
    EXPECT_EQ(m.Send("ATZ\r"), "\r\nOK\r\n");
    EXPECT_TRUE(m.modem.EchoOn());
    EXPECT_EQ(m.Send("ATS7?\r"), "ATS7?\r\r\n000\r\n\r\nOK\r\n") << "ATZ clears the registers";

    // A line longer than the modem takes is refused as a whole.
    m.Send("ATE0\r");
    EXPECT_EQ(m.Send("AT" + std::string(AtModem::kMaxCommandLine, 'E') + "\r"), "\r\nERROR\r\n");
    EXPECT_EQ(m.Send("AT\r"), "\r\nOK\r\n");
}

TEST(AtModem, DialledNumbersGiveTheirResults) {
    const struct {
        const char* command;
        const char* result;  // "" while dialling on
        State state;
    } cases[] = {
        {"ATD5550100", "BUSY", State::Command},
        {"ATDT5550101", "NO ANSWER", State::Command},
        {"ATDP 555-0102", "NO DIALTONE", State::Command},
        {"atdt5550103", "ERROR", State::Command},
        {"ATD5550104", "NO CARRIER", State::Command},
        {"ATD5550105", "", State::Dialling},
        {"ATDT9W555,0199", "CONNECT 9600", State::Online},
        {"ATE0DT5550199", "CONNECT 9600", State::Online},
        {"ATD555?0199", "ERROR", State::Command},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Modem m;
        m.Send("ATE0\r");
        const std::string expected = *c.result ? std::string("\r\n") + c.result + "\r\n" : "";
        EXPECT_EQ(m.Send(std::string(c.command) + "\r"), expected);
        EXPECT_EQ(m.modem.GetState(), c.state);
        EXPECT_EQ(m.modem.Calls(), c.state == State::Online ? 1u : 0u);
    }

    AtModemOptions fast;
    fast.connectRate = 57600;
    Modem m(fast);
    EXPECT_EQ(m.Send("ATD42\r"), "ATD42\r\r\nCONNECT 57600\r\n");
}

TEST(AtModem, NumberThatNeverAnswersEndsAtTheCallersNextKey) {
    Modem m;
    m.Send("ATE0\r");
    EXPECT_EQ(m.Send("ATD5550105\r\n"), "") << "the LF of the dial command does not end the attempt";
    EXPECT_EQ(m.Wait(600000), "") << "no answer, however long";
    EXPECT_EQ(m.modem.NextDueMs(), UINT64_MAX);
    // The key that ends the attempt is the start of the next command.
    EXPECT_EQ(m.Send("ATH\r"), "\r\nNO CARRIER\r\n\r\nOK\r\n");
    EXPECT_EQ(m.modem.GetState(), State::Command);

    // The "+++" of a caller's hang-up ends it too, and ATH still works.
    m.Send("ATD5550105\r");
    m.Wait(2000);
    EXPECT_EQ(m.Send("+++"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(m.Wait(1000), "");
    EXPECT_EQ(m.Send("ATH\r"), "\r\nOK\r\n");
}

TEST(AtModem, DataModeCarriesFramesToThePlcAndCommandModeDoesNot) {
    Modem m;
    m.Call();
    EXPECT_EQ(m.Send(kFrame.substr(0, 10)), "");
    EXPECT_EQ(m.Send(kFrame.substr(10) + kFrame), kReply + kReply) << "split and joined frames";
    ASSERT_EQ(m.frames.size(), 2u);
    EXPECT_EQ(m.frames[0], kFrame);
    EXPECT_EQ(m.Send("AT\r"), "") << "AT in data mode is data";

    m.Wait(1000);
    m.Send("+++");
    EXPECT_EQ(m.Wait(1000), "\r\nOK\r\n");
    ASSERT_EQ(m.modem.GetState(), State::OnlineCommand);
    EXPECT_TRUE(m.modem.InCall());
    EXPECT_EQ(m.Send(kFrame), "\r\nERROR\r\n") << "a frame in command mode is a bad command line";
    EXPECT_EQ(m.frames.size(), 2u);
    EXPECT_EQ(m.Send("ATD1\r"), "\r\nERROR\r\n") << "no second call";
    EXPECT_EQ(m.Send("ATA\r"), "\r\nERROR\r\n");

    EXPECT_EQ(m.Send("ATO\r"), "\r\nCONNECT 9600\r\n");
    EXPECT_EQ(m.Send(kFrame), kReply);
    m.Wait(1000);
    m.Send("+++");
    m.Wait(1000);
    EXPECT_EQ(m.Send("ATH\r"), "\r\nOK\r\n");
    EXPECT_FALSE(m.modem.InCall());
    EXPECT_EQ(m.Send("ATO\r"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(m.modem.Calls(), 1u);
}

TEST(AtModem, EscapeNeedsTheGuardTimeBeforeAndAfter) {
    const struct {
        const char* name;
        uint64_t before;       // silence before the first "+"
        const char* pluses;    // sent at once, or split at '|' (each part after gap ms)
        uint64_t gap;
        uint64_t after;        // silence after
        const char* then;      // sent after that silence ("" none)
        bool escapes;
    } cases[] = {
        {"guard kept", 1000, "+++", 0, 1000, "", true},
        {"long silences", 5000, "+++", 0, 3000, "", true},
        {"pluses spread out", 1000, "+|+|+", 400, 1000, "", true},
        {"too soon after data", 999, "+++", 0, 1000, "", false},
        {"data too soon after", 1000, "+++", 0, 999, "x", false},
        {"four pluses", 1000, "++++", 0, 1000, "", false},
        {"two pluses", 1000, "++", 0, 1000, "", false},
        {"pluses too far apart", 1000, "+|+|+", 1001, 1000, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Modem m;
        m.Call();
        m.Send(kFrame);
        m.Wait(c.before);
        std::string pluses = c.pluses;
        std::string output;
        for (size_t start = 0; start <= pluses.size();) {
            size_t bar = pluses.find('|', start);
            if (start > 0) output += m.Wait(c.gap);
            output += m.Send(pluses.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        output += m.Wait(c.after);
        if (*c.then) output += m.Send(c.then);
        output += m.Wait(5000);
        EXPECT_EQ(output, c.escapes ? "\r\nOK\r\n" : "");
        EXPECT_EQ(m.modem.GetState(), c.escapes ? State::OnlineCommand : State::Online);
    }
}

// The guard time counts bytes on the line either way: the modem's own
// CONNECT or a reply that left late keeps the line busy as the caller's do.
TEST(AtModem, EscapeCountsTheGuardFromTheModemsOwnBytesToo) {
    const struct {
        const char* name;
        uint32_t connectDelayMs;  // the CONNECT comes that long after the dial
        uint64_t replyLeftAfterMs;  // a reply that left that long after its frame (0: none)
        uint64_t before;  // silence from the dial (or the frame) to the "+"
        bool escapes;
    } cases[] = {
        {"a second after a late CONNECT", 1500, 0, 2500, true},
        {"too soon after a late CONNECT", 1500, 0, 2000, false},
        {"a second after a late reply", 0, 500, 1500, true},
        {"too soon after a late reply", 0, 500, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AtModemOptions options;
        options.connectDelayMs = c.connectDelayMs;
        Modem m(options);
        m.Send("ATE0\r");
        m.Send("ATD1234\r");
        const uint64_t start = m.now;
        if (c.connectDelayMs != 0) EXPECT_EQ(m.Wait(c.connectDelayMs), "\r\nCONNECT 9600\r\n");
        else ASSERT_EQ(m.modem.GetState(), State::Online);
        if (c.replyLeftAfterMs != 0) {
            EXPECT_EQ(m.Send(kFrame), kReply);
            m.modem.Sent(m.now + c.replyLeftAfterMs);
        }
        m.Wait(start + c.before - m.now);
        std::string output = m.Send("+++");
        output += m.Wait(1000) + m.Wait(5000);
        EXPECT_EQ(output, c.escapes ? "\r\nOK\r\n" : "");
        EXPECT_EQ(m.modem.GetState(), c.escapes ? State::OnlineCommand : State::Online);
    }
}

TEST(AtModem, AModemThatIgnoresTheEscapeEndsTheCallOnlyWhenThePortCloses) {
    AtModemOptions options;
    options.ignoreEscape = true;
    Modem m(options);
    m.Call();
    m.Wait(1000);
    EXPECT_EQ(m.Send("+++"), "");
    EXPECT_EQ(m.Wait(1000) + m.Wait(5000), "");
    EXPECT_EQ(m.Send("ATH\r"), "") << "data, not a command";
    EXPECT_EQ(m.modem.GetState(), State::Online);
    m.modem.SetCallerPresent(false, m.now);
    EXPECT_FALSE(m.modem.InCall());
}

TEST(AtModem, ALateConnectionIgnoresKeysAndEndsWhenThePortCloses) {
    AtModemOptions options;
    options.connectDelayMs = 3000;
    for (const bool portCloses : {false, true}) {
        SCOPED_TRACE(portCloses ? "the port closed meanwhile" : "left alone");
        Modem m(options);
        m.Send("ATE0\r");
        EXPECT_EQ(m.Send("ATD1234\r"), "");
        EXPECT_EQ(m.modem.NextDueMs(), m.now + 3000);
        EXPECT_EQ(m.Send("\r"), "") << "a key does not end the handshake";
        EXPECT_EQ(m.Wait(1000), "");
        if (portCloses) {
            m.modem.SetCallerPresent(false, m.now);
            m.modem.SetCallerPresent(true, m.now);
        }
        EXPECT_EQ(m.Wait(2000), portCloses ? "" : "\r\nCONNECT 9600\r\n");
        EXPECT_EQ(m.modem.GetState(), portCloses ? State::Command : State::Online);
    }
}

TEST(AtModem, EscapeTimeIsDueAfterTheGuard) {
    AtModemOptions options;
    options.guardMs = 50;
    Modem m(options);
    m.Call();
    m.Wait(50);
    m.Send("+++");
    EXPECT_EQ(m.modem.NextDueMs(), m.now + 50);
    EXPECT_EQ(m.Wait(49), "");
    EXPECT_EQ(m.Wait(1), "\r\nOK\r\n");
    EXPECT_EQ(m.modem.NextDueMs(), UINT64_MAX);

    // "+++" in command mode is dropped from the line, as a modem that waits
    // for "AT" ignores it, so the ATH after it is understood.
    m.Send("ATH\r");
    m.Wait(100);
    EXPECT_EQ(m.Send("+++"), "");
    m.Wait(100);
    EXPECT_EQ(m.Send("ATH\r"), "\r\nOK\r\n");
}

TEST(AtModem, IncomingCallsRingUntilAnswered) {
    AtModemOptions options;
    options.ringEverySec = 2;
    Modem m(options);
    EXPECT_EQ(m.Send("ATA\r"), "ATA\r\r\nNO CARRIER\r\n") << "nothing has rung yet";
    EXPECT_EQ(m.modem.NextDueMs(), m.now + 2000);
    EXPECT_EQ(m.Wait(1999), "");
    EXPECT_EQ(m.Wait(1), "\r\nRING\r\n");
    EXPECT_EQ(m.Wait(1000), "");
    EXPECT_EQ(m.Wait(1000), "\r\nRING\r\n");
    EXPECT_EQ(m.Send("ATA\r"), "ATA\r\r\nCONNECT 9600\r\n");
    EXPECT_EQ(m.modem.Calls(), 1u);
    EXPECT_EQ(m.Wait(10000), "") << "no ring during a call";
    EXPECT_EQ(m.Send(kFrame), kReply);

    // No caller, no ring.
    m.modem.SetCallerPresent(false, m.now);
    EXPECT_FALSE(m.modem.InCall());
    EXPECT_EQ(m.modem.NextDueMs(), UINT64_MAX);
    EXPECT_EQ(m.Wait(10000), "");
    m.modem.SetCallerPresent(true, m.now);
    EXPECT_EQ(m.Send("ATA\r"), "ATA\r\r\nNO CARRIER\r\n") << "the new caller has not been rung";
    EXPECT_EQ(m.Wait(2000), "\r\nRING\r\n");
}

TEST(AtModem, FarEndDropsTheLineAfterTheGivenReplies) {
    AtModemOptions options;
    options.hangupAfter = 2;
    Modem m(options);
    m.Call();
    EXPECT_EQ(m.Send(kFrame), kReply);
    m.dropReplies = true;
    EXPECT_EQ(m.Send(kFrame), "") << "a frame without a reply does not count";
    m.dropReplies = false;
    // The rest of what came with the last answered frame is command input.
    EXPECT_EQ(m.Send(kFrame + "AT\r"), kReply + "\r\nNO CARRIER\r\n\r\nOK\r\n");
    EXPECT_EQ(m.modem.GetState(), State::Command);
    EXPECT_EQ(m.frames.size(), 3u);
    EXPECT_EQ(m.Send(kFrame), "\r\nERROR\r\n");
    EXPECT_EQ(m.frames.size(), 3u);

    // Each call counts its own replies.
    EXPECT_EQ(m.Send("ATD1\r"), "\r\nCONNECT 9600\r\n");
    EXPECT_EQ(m.Send(kFrame), kReply);
    EXPECT_EQ(m.Send(kFrame), kReply + "\r\nNO CARRIER\r\n");
}

TEST(AtModem, CallerClosingThePortEndsTheCall) {
    Modem m;
    m.Call();
    m.Send(kFrame.substr(0, 8));
    m.modem.SetCallerPresent(false, m.now);
    EXPECT_EQ(m.modem.GetState(), State::Command);
    m.modem.SetCallerPresent(true, m.now);
    EXPECT_EQ(m.Send(kFrame.substr(8)), "\r\nERROR\r\n") << "the half frame went with the call";
    EXPECT_TRUE(m.frames.empty());
    EXPECT_EQ(m.Send("ATD1\r"), "\r\nCONNECT 9600\r\n");
    EXPECT_EQ(m.Send(kFrame), kReply);

    // A caller that goes away while dialling ends the attempt as well.
    Modem d;
    d.Send("ATD5550105\r");
    d.modem.SetCallerPresent(false, d.now);
    d.modem.SetCallerPresent(true, d.now);
    EXPECT_EQ(d.Send("AT\r"), "AT\r\r\nOK\r\n");
}

}  // namespace
