// The public header's framework tag table against what the real module validates.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/value_text.h"
#include "halvorn/tags.h"
#include "host/driver_host.h"
#include "tests/host/run_halvorn.h"

namespace hostcli {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

TEST(PublicTagHeader, EveryFrameworkTagValidatesToItsNumbersTypeAndAccess) {
    char pattern[] = "/tmp/halvorn-tags-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string halvorn = std::string(HALVORN_BIN_DIR) + "/halvorn";
    ASSERT_EQ(RunProcess({halvorn, "--settings", dir + "/s.cfg", "config", "init"}, "", dir).status, 0);
    // The macro below adds one line to each of these strings for every tag, so command and answer
    // stay in step. All tags then go through a single exec session instead of one process each.
    std::string input;
    std::string expected;
#define HALVORN_EXPECT_TAG(name, n3, n4, type, access, block)                                              \
    input += std::string("validate ") + name + "\n";                                                     \
    expected += "-1.0." + std::to_string(n3) + "." + std::to_string(n4) +                                \
                ((block) ? "[" + std::to_string(block) + "]" : std::string()) + " " + TypeName(type) + " " + \
                AccessText(access) + "\n";
    HALVORN_FRAMEWORK_TAGS(HALVORN_EXPECT_TAG)
#undef HALVORN_EXPECT_TAG
    ProcessResult r = RunProcess({halvorn, "--settings", dir + "/s.cfg", "exec"}, input, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // IO.TAPI.PhoneNumber is also a configuration key: validated by name it is
    // that parameter (-1.0.0.5), by its numbers the modem's tag.
    const std::string modem = "-1.0.3.0 STR rw\n";
    size_t at = expected.find(modem);
    // Without this stop a missing line would make replace throw instead of reporting a plain
    // failure.
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, modem.size(), "-1.0.0.5 STR rw\n");
    EXPECT_EQ(r.out, expected);
    // The expected lines spell the leading -1 out, so the header's constant is checked on its own.
    EXPECT_EQ(HALVORN_TAG_N1, -1);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace hostcli
