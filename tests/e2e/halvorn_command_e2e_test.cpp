// The halvorn command against an in-process finsim: a value written with
// `halvorn ... write D100 1234` is what `halvorn ... read D100` prints, and
// `read PLC.Clock` and `read PLC.Model` print the simulator's clock and model, over
// FINS/UDP, over Host Link on TCP and over FINS/TCP; through a simulated RAS
// device that must be dialled with an AT command first; and `dial`/`hangup`
// with the simulated modem on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <string>

#include "sim/frontends.h"
#include "sim/serial_line.h"
#include "tests/e2e/e2e_support.h"
#include "tests/host/run_halvorn.h"
#include "tests/support/temp_log.h"

using ::testing::HasSubstr;

namespace {

// Runs halvorn with the settings file; its exit status, and its output in *out.
int Halvorn(const std::string& settings, const std::string& arguments, const std::string& dir, std::string* out) {
    const std::string capture = dir + "/halvorn.out";
    const std::string command = "'" HALVORN_BIN_DIR "/halvorn' --settings '" + settings + "' " + arguments + " >'" +
                                capture + "' 2>&1";
    int status = std::system(command.c_str());
    *out = testing_support::ReadFileText(capture);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// finsim's AT modem on a pseudo-terminal with a PLC behind it, modem 4 of
// machine settings of its own, and a settings file that dials it only when
// told (IO.ConnectionMode 1), with its log in driver.log.
struct SimulatedModemSetup {
    explicit SimulatedModemSetup(testing_support::TempLog& temp)
        : dir(temp.Directory()), machine(dir + "/lumox.conf"), settings(dir + "/s.cfg"), log(dir + "/driver.log") {}

    // machineLines: more lines of the modem's section ("GuardMs=400\n").
    ::testing::AssertionResult Start(const finsim::AtModemOptions& modem, const std::string& machineLines = "") {
        std::string error;
        if (!server.Start(finsim::ServerOptions{}, &error)) return ::testing::AssertionFailure() << error;
        finsim::SerialLineOptions options;
        options.link = dir + "/modem.link";
        options.modem = true;
        options.modemOptions = modem;
        if (!line.Start(options, &error)) return ::testing::AssertionFailure() << error;
        std::ofstream(machine) << "[Software\\Brennic Software\\Lumox\\Modems\\4]\nName=Sim\nDevice=" << options.link
                               << "\n" << machineLines;
        std::string out;
        for (const std::string& step : {std::string("config init"), std::string("config target modem://4/5550199"),
                                        std::string("config set IO.ConnectionMode 1"), std::string("config set IO.Log.Enable 1"),
                                        "config set IO.Log.Filename '" + log + "'"})
            if (Halvorn(settings, step, dir, &out) != 0) return ::testing::AssertionFailure() << step << ": " << out;
        return ::testing::AssertionSuccess();
    }

    const std::string dir, machine, settings, log;
    finsim::Server server;
    finsim::SerialLine line{server};
};

TEST(HalvornCommandE2E, WriteThenReadOverEveryEthernetTransport) {
    for (const std::string scheme : {"udp", "tcp", "fins-tcp"}) {
        SCOPED_TRACE(scheme);
        testing_support::TempLog temp;
        finsim::Server server;
        finsim::ServerOptions options;
        (scheme == "udp" ? options.udp : scheme == "tcp" ? options.tcp : options.finsTcp) = {"127.0.0.1", 0};
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
        const uint16_t port = scheme == "udp"   ? server.UdpPort()
                              : scheme == "tcp" ? server.TcpPort()
                                                : server.FinsTcpPort();
        const std::string settings = temp.Directory() + "/s.cfg";
        std::string out;
        ASSERT_EQ(Halvorn(settings, "config init", temp.Directory(), &out), 0) << out;
        ASSERT_EQ(Halvorn(settings, "config target " + scheme + "://127.0.0.1:" + std::to_string(port),
                          temp.Directory(), &out),
                  0)
            << out;
        ASSERT_EQ(Halvorn(settings, "write D100 1234", temp.Directory(), &out), 0) << out;
        uint16_t stored = 0;
        ASSERT_TRUE(server.Model().ReadWord(0x82, 100, &stored));
        EXPECT_EQ(stored, 1234);
        ASSERT_EQ(Halvorn(settings, "read D100", temp.Directory(), &out), 0) << out;
        EXPECT_THAT(out, HasSubstr("1234"));
        EXPECT_EQ(server.Requests(), 2u);
        // The controller's clock, as the simulator keeps it (it runs on from what was set).
        ASSERT_TRUE(server.Model().SetClock(finsim::ClockTime{2024, 5, 17, 12, 30, 0}));
        ASSERT_EQ(Halvorn(settings, "read PLC.Clock", temp.Directory(), &out), 0) << out;
        // The PLC's clock is local time; halvorn prints UTC, to the minute here.
        HVTIME local{};
        ASSERT_TRUE(hvCalendarToTime(2024, 5, 17, 12, 30, 0, 0, &local));
        const time_t seconds = local.seconds;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M", &utc);
        EXPECT_THAT(out, HasSubstr(expected));
        // The model and version, from the controller's data (more than the driver uses).
        ASSERT_EQ(Halvorn(settings, "read PLC.Model", temp.Directory(), &out), 0) << out;
        EXPECT_THAT(out, HasSubstr("CJ2M-CPU33"));
        EXPECT_THAT(out, HasSubstr("02.00"));
    }
}

TEST(HalvornCommandE2E, WriteThenReadThroughARasDevice) {
    testing_support::TempLog temp;
    finsim::Server server;
    finsim::ServerOptions options;
    options.tcp = {"127.0.0.1", 0};
    options.ras = true;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    const std::string settings = temp.Directory() + "/s.cfg";
    std::string out;
    ASSERT_EQ(Halvorn(settings, "config init", temp.Directory(), &out), 0) << out;
    // The command carries an escaped blank; the device connects on any AT line.
    ASSERT_EQ(Halvorn(settings, "config target ras://127.0.0.1:" + std::to_string(server.TcpPort()) + "/ATD%205550199",
                      temp.Directory(), &out),
              0)
        << out;
    EXPECT_THAT(out, HasSubstr("IO.RAS.ATCommand = 'ATD 5550199'"));
    ASSERT_EQ(Halvorn(settings, "write D100 4321", temp.Directory(), &out), 0) << out;
    uint16_t stored = 0;
    ASSERT_TRUE(server.Model().ReadWord(0x82, 100, &stored));
    EXPECT_EQ(stored, 4321);
    ASSERT_EQ(Halvorn(settings, "read D100", temp.Directory(), &out), 0) << out;
    EXPECT_EQ(out, "4321\n");
    EXPECT_EQ(server.Requests(), 2u) << "the AT exchange reaches no PLC";
}

TEST(HalvornCommandE2E, DialAndHangUpTheSimulatedModemInOneSession) {
    testing_support::TempLog temp;
    SimulatedModemSetup modem(temp);
    finsim::AtModemOptions modemOptions;
    // The modem asks for less silence around "+++" than the driver keeps, so a busy
    // machine cannot make the escape look like data.
    modemOptions.guardMs = 100;
    ASSERT_TRUE(modem.Start(modemOptions, "GuardMs=400\n"));
    const std::string env = "LUMOX_MACHINE_CONFIG='" + modem.machine + "' ";
    const std::string& settings = modem.settings;
    const std::string& log = modem.log;
    finsim::Server& server = modem.server;
    std::string out;
    const std::string input = temp.Directory() + "/in.txt";
    {
        std::ofstream in(input);
        in << "start\ndial 5550100\ndial 5550199\nwrite D100 4321\nread D100\ndial 5550101\nhangup\nhangup\nstop\n";
    }
    const std::string command = "'" HALVORN_BIN_DIR "/halvorn' --settings '" + settings + "' exec <'" + input + "' >'" +
                                temp.Directory() + "/out.txt' 2>&1";
    int status = std::system((env + command).c_str());
    out = testing_support::ReadFileText(temp.Directory() + "/out.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    const std::string expected =
        "OK\n"
        "ERROR dial: Error: busy! (modem status: Disconnected OK!)\n"
        "Connected!\n"
        "OK\n"
        "4321\n"
        "ERROR dial: a call is already in course, the number was not dialled (hang up first) "
        "(modem status: Connected!)\n"
        "Disconnected OK!\n"
        "ERROR IO.TAPI.HangUp: ";
    EXPECT_EQ(out.substr(0, expected.size()), expected) << testing_support::ReadFileText(log);
    // The layer's own words say why a hang-up without a call failed (beside the lost connection, at times).
    const std::string last = out.substr(std::min(out.size(), expected.size()));
    EXPECT_THAT(last, HasSubstr("HangUpCall():  no call to hang-up"));
    EXPECT_THAT(last, ::testing::EndsWith(")\nOK\n"));
    uint16_t stored = 0;
    ASSERT_TRUE(server.Model().ReadWord(0x82, 100, &stored));
    EXPECT_EQ(stored, 4321);

    // A number that never answers: dial gives up after its own bound, and stop still ends the call.
    {
        std::ofstream in(input);
        in << "start\ndial 5550105 --wait 1\nstop\n";
    }
    status = std::system((env + command).c_str());
    out = testing_support::ReadFileText(temp.Directory() + "/out.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_THAT(out, ::testing::StartsWith("OK\nERROR dial: no result within 1 s (modem status: "));
    EXPECT_THAT(out, ::testing::EndsWith(")\nOK\n"));
}

// One Ctrl-C while a dial waits for a modem that takes its time to answer
// (75 s by default) ends it at once: the driver is taken offline and stopped.
TEST(HalvornCommandE2E, CtrlCEndsADialThatWaitsForTheModem) {
    testing_support::TempLog temp;
    SimulatedModemSetup modem(temp);
    finsim::AtModemOptions modemOptions;
    modemOptions.connectDelayMs = 600000;  // answers long after the test
    ASSERT_TRUE(modem.Start(modemOptions));
    const std::string& log = modem.log;
    hostcli::testing::Child child({"/usr/bin/env", "LUMOX_MACHINE_CONFIG=" + modem.machine, HALVORN_BIN_DIR "/halvorn",
                                   "--settings", modem.settings, "dial", "5550199"},
                                  temp.Directory());
    // The call is placed once the layer has logged it (a bound far below the dial's 75 s).
    for (int i = 0; i < 2000 && testing_support::ReadFileText(log).find("MakeCall '5550199'") == std::string::npos; ++i)
        usleep(10000);
    ASSERT_THAT(testing_support::ReadFileText(log), HasSubstr("MakeCall '5550199'"));
    child.Signal(SIGINT);
    hostcli::testing::ProcessResult r = child.Finish();
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("halvorn: interrupted, stopping"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("no result within")));
    EXPECT_THAT(testing_support::ReadFileText(log), HasSubstr("drvStopComm(0,0,0,0)"));
}

}  // namespace
