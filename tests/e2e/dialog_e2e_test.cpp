// The configuration dialog asked of a started driver that cannot show it
// (no display, no dialog library): E_FAIL with the reason in the log, the
// settings untouched, and the driver's requests go on as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/frontends.h"
#include "tests/e2e/e2e_support.h"

using ::testing::HasSubstr;

namespace {

TEST(DialogE2E, AnUnavailableDialogLeavesAStartedDriverWorking) {
    e2e::Module module;
    ASSERT_TRUE(module.Loaded()) << module.Error();
    testing_support::TempLog temp;
    finsim::Server server;
    finsim::ServerOptions options;
    options.udp = {"127.0.0.1", 0};
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    e2e::Session session(module, temp, e2e::Transport::Udp, server.UdpPort());
    ASSERT_TRUE(session.Started());
    ASSERT_EQ(session.WriteDM(200, 4321), S_OK);

    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    EXPECT_EQ(session.Instance()->DriverDialog(nullptr), E_FAIL);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HALVORN_DIALOGS_LIBRARY", "/nonexistent/libhalvorn-dialogs.so", 1);
    EXPECT_EQ(session.Instance()->DriverDialog(nullptr), E_FAIL);
    unsetenv("HALVORN_DIALOGS_LIBRARY");
    unsetenv("QT_QPA_PLATFORM");

    uint16_t value = 0;
    ASSERT_EQ(session.ReadDM(200, &value), S_OK);
    EXPECT_EQ(value, 4321);
    const std::string log = session.LogText();
    EXPECT_THAT(log, HasSubstr("drvDriverDialog() - ERROR: the configuration dialog is not available: no display"));
    EXPECT_THAT(log, HasSubstr("the configuration dialog is not available: cannot load the dialog library: "
                               "/nonexistent/libhalvorn-dialogs.so"));
}

}  // namespace
