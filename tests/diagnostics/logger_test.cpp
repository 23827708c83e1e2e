#include "diagnostics/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/version.h"
#include "tests/support/temp_log.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::LogEntry;
using testing_support::ParseLogText;
using testing_support::ReadFileText;

constexpr platform::LocalTime kMarch5{2024, 3, 5, 13, 4, 5, 678};
const std::string kSeparator = "\r\n" + std::string(78, '=') + "\r\n";

std::string Hex4(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04X", v);
    return text;
}

// A logger writing into a fresh directory, on a fixed wall clock.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "halvorn-logger-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        logger = CreateLogger();
        ASSERT_TRUE(logger);
    }
    void TearDown() override {
        logger = nullptr;
        platform::OverrideProcessIdForTesting(0);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string PathOf(const std::string& name) const { return dir + "/" + name; }
    std::string Read(const std::string& name) const { return ReadFileText(PathOf(name)); }
    void Open(const std::string& name) { logger->Redirect(PathOf(name).c_str()); }
    // The header of a line written now by this thread, up to the tab.
    std::string Header(const char* category, const platform::LocalTime& t = kMarch5) const {
        char text[64];
        std::snprintf(text, sizeof(text), "%02u/%02u/%04u %02u:%02u:%02u.%03u ", unsigned{t.day}, unsigned{t.month},
                      unsigned{t.year}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second},
                      unsigned{t.millisecond});
        return std::string(text) + "(" + Hex4(platform::CurrentThreadId()) + ") " + category + "\t";
    }
    std::string OpeningLines(const platform::LocalTime& t = kMarch5) const {
        return "\r\n" + Header("DRIVER", t) + "Driver name:  " + halvorn::kDriverName + "\r\n" + Header("DRIVER", t) +
               halvorn::kFrameworkVersionLine;
    }
    // Messages of a file, after its two opening lines.
    std::vector<std::string> MessagesOf(const std::string& name) const {
        std::vector<std::string> out;
        std::vector<LogEntry> entries = ParseLogText(Read(name));
        for (size_t i = 2; i < entries.size(); ++i) out.push_back(entries[i].message);
        return out;
    }

    platform::TestWallClock wall{kMarch5};
    platform::ScopedWallClock scopedWall{wall};
    std::string dir;
    RefPtr<IIOLogger> logger;
};

TEST_F(LoggerTest, ExactLayoutFromOpeningToClosing) {
    Open("a.log");
    logger->Log(LOG_DRIVER, kLogReserved, "value=%d text=%s", 42, "ok");
    const uint8_t frame[] = {0x80, 0x00, 0x02, 0xAF};
    logger->LogData(LOG_TX, kLogReserved, frame, sizeof(frame));
    logger->Log(LOG_SOCKET, kLogReserved, "done");
    logger->Close();

    EXPECT_EQ(Read("a.log"), OpeningLines() + "\r\n" + Header("DRIVER") + "value=42 text=ok" + "\r\n" + Header("IO") +
                                 "TX:  80 00 02 AF" + "\r\n" + Header("SOCKET") + "done" + kSeparator);
}

// A traced request's lines and dumps, from its own and from another thread,
// reach the file together when it ends, laid out as if written one by one.
TEST_F(LoggerTest, ARequestsLinesAreWrittenTogetherWhenItEnds) {
    auto* own = static_cast<CIOLogger*>(logger.Get());
    const uint8_t frame[] = {0x80, 0x00, 0x02, 0xAF};
    auto request = [&](IIOLogger* l) {
        l->LogData(LOG_TX, kLogReserved, frame, sizeof(frame));
        std::thread([&] { l->LogData(LOG_RX, kLogReserved, frame, 2); }).join();
        l->Log(LOG_TAG, kLogReserved, "<== (%.3lf) %s = %u", 0.001, "Tag(D100)", 1234u);
    };
    Open("plain.log");
    request(logger.Get());
    logger->Close();
    // The helper threads differ between the runs; their ids are left out.
    auto withoutThreads = [](std::string text) {
        return std::regex_replace(text, std::regex("\\([0-9A-F]{4,}\\)"), "(thread)");
    };
    const std::string plain = withoutThreads(Read("plain.log"));

    Open("held.log");
    const std::string opened = Read("held.log");
    own->HoldForRequest();
    own->HoldForRequest();  // a second host thread's request overlaps
    request(logger.Get());
    EXPECT_EQ(Read("held.log"), opened);
    own->ReleaseAfterRequest();
    EXPECT_EQ(Read("held.log"), opened);  // still held by the other request
    own->ReleaseAfterRequest();
    EXPECT_NE(Read("held.log"), opened);
    own->ReleaseAfterRequest();  // unbalanced: harmless
    logger->Close();
    EXPECT_EQ(withoutThreads(Read("held.log")), plain);
}

TEST_F(LoggerTest, ARequestThatTakesLongHasItsLinesWrittenAsTheyCome) {
    auto* own = static_cast<CIOLogger*>(logger.Get());
    Open("a.log");
    own->HoldForRequest();
    logger->Log(LOG_DRIVER, kLogReserved, "first");
    const std::string staged = Read("a.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(CIOLogger::kHoldLimitMs + 5));
    logger->Log(LOG_DRIVER, kLogReserved, "second");
    EXPECT_THAT(MessagesOf("a.log"), ElementsAre("first", "second"));
    EXPECT_EQ(staged.find("first"), std::string::npos);
    own->ReleaseAfterRequest();
}

TEST_F(LoggerTest, StagedLinesAreWrittenWhenTheRequestGoesToSleep) {
    auto* own = static_cast<CIOLogger*>(logger.Get());
    Open("a.log");
    own->HoldForRequest();
    const uint8_t frame[] = {0x80, 0x00};
    logger->LogData(LOG_TX, kLogReserved, frame, sizeof(frame));
    WriteStagedLines(logger.Get());
    EXPECT_THAT(MessagesOf("a.log"), ElementsAre("TX:  80 00"));
    logger->Log(LOG_TAG, kLogReserved, "done");
    EXPECT_THAT(MessagesOf("a.log"), ElementsAre("TX:  80 00"));  // held again until the request ends
    own->ReleaseAfterRequest();
    EXPECT_THAT(MessagesOf("a.log"), ElementsAre("TX:  80 00", "done"));
}

TEST_F(LoggerTest, OpeningAppendsToExistingContents) {
    { std::ofstream(PathOf("keep.log"), std::ios::binary) << "older"; }
    Open("keep.log");
    EXPECT_EQ(Read("keep.log"), "older" + OpeningLines());
    EXPECT_EQ(std::filesystem::status(PathOf("keep.log")).permissions() & std::filesystem::perms::group_write,
              std::filesystem::perms::none);
}

TEST_F(LoggerTest, RedirectAnnouncesTheNewFileInTheOldOneAndReopensTheSameName) {
    Open("one.log");
    Open("two.log");
    EXPECT_EQ(Read("one.log"), OpeningLines() + "\r\n" + Header("DRIVER") + "Log redirected to '" + PathOf("two.log") +
                                   "'.");
    EXPECT_EQ(Read("two.log"), OpeningLines());

    Open("two.log");  // the same name: closed, reopened, header written again
    EXPECT_EQ(Read("two.log"), OpeningLines() + "\r\n" + Header("DRIVER") + "Log redirected to '" +
                                   PathOf("two.log") + "'." + OpeningLines());
}

TEST_F(LoggerTest, DatePlaceholderSwitchesToANewFileAtMidnight) {
    logger->Redirect((dir + "/FINS_%DATE%.log").c_str());
    logger->Log(LOG_DRIVER, kLogReserved, "before midnight");

    const platform::LocalTime march6{2024, 3, 6, 0, 0, 0, 1};
    wall.Set(march6);
    logger->Log(LOG_LUMOX, kLogReserved, "after midnight");

    // The old file gets neither a separator nor a redirect line.
    EXPECT_EQ(Read("FINS_2024_03_05.log"), OpeningLines() + "\r\n" + Header("DRIVER") + "before midnight");
    EXPECT_EQ(Read("FINS_2024_03_06.log"), OpeningLines(march6) + "\r\n" + Header("LUMOX", march6) + "after midnight");
}

TEST_F(LoggerTest, DayChangeAlsoAppliesToDumps) {
    logger->Redirect((dir + "/d_%DATE%.log").c_str());
    const uint8_t b[] = {1};
    logger->LogData(LOG_RX, kLogReserved, b, 1);
    wall.Set({2024, 3, 6, 0, 0, 0, 0});
    logger->LogData(LOG_RX, kLogReserved, b, 1);
    EXPECT_THAT(MessagesOf("d_2024_03_05.log"), ElementsAre("RX:  01"));
    EXPECT_THAT(MessagesOf("d_2024_03_06.log"), ElementsAre("RX:  01"));
}

TEST_F(LoggerTest, PlaceholdersAreExpandedEverywhereTheyAppear) {
    platform::OverrideProcessIdForTesting(0x1A4);
    struct Case {
        const char* pattern;
        const char* expanded;
    } cases[] = {
        {"p%PROCESS%.log", "p01A4.log"},
        {"%PROCESS%-%DATE%-%PROCESS%_%DATE%.log", "01A4-2024_03_05-01A4_2024_03_05.log"},
        {"%process%_%Date%.log", "%process%_%Date%.log"},  // matching is case-sensitive
        {"%PROCESS%%PROCESS%.log", "01A401A4.log"},
    };
    for (const Case& c : cases) {
        Open(c.pattern);
        logger->Close();
        EXPECT_TRUE(std::filesystem::exists(PathOf(c.expanded))) << c.pattern;
    }
}

TEST_F(LoggerTest, EmptyOrNullRedirectClosesTheLog) {
    for (const char* closing : {static_cast<const char*>(nullptr), ""}) {
        std::filesystem::remove(PathOf("c.log"));
        Open("c.log");
        logger->Redirect(closing);
        logger->Log(LOG_DRIVER, kLogReserved, "not written");
        EXPECT_EQ(Read("c.log"), OpeningLines() + kSeparator);
    }
}

TEST_F(LoggerTest, ClosingTwiceWritesNothingMore) {
    Open("twice.log");
    logger->Close();
    logger->Close();
    Open("twice.log");
    // No stray separator from the second Close reaches the reopened file.
    EXPECT_EQ(Read("twice.log"), OpeningLines() + kSeparator + OpeningLines());
}

TEST_F(LoggerTest, WhileClosedNothingIsWrittenAndNothingIsKept) {
    logger->Log(LOG_DRIVER, kLogReserved, "lost %d", 1);
    const uint8_t b[] = {0xAA};
    logger->LogData(LOG_TX, kLogReserved, b, 1);
    Open("late.log");
    EXPECT_EQ(Read("late.log"), OpeningLines());
}


// Sets an environment variable for the scope of a test (null unsets it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        m_had = std::getenv(name) != nullptr;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

struct UserFolderCase {
    const char* name;
    const char* stateHome;  // relative to the test folder; null: unset; "relative": not absolute
    const char* expected;   // the folder, relative to the test folder
};

class LoggerUserFolderTest : public LoggerTest, public testing::WithParamInterface<UserFolderCase> {};

// A bare name lands in the user's own log folder, made (0700) when the file opens.
TEST_P(LoggerUserFolderTest, ABareNameGoesIntoTheUsersLogFolder) {
    const UserFolderCase& c = GetParam();
    std::string stateHome;
    if (c.stateHome != nullptr) stateHome = std::string(c.stateHome) == "relative" ? "state" : dir + "/" + c.stateHome;
    ScopedEnv home("HOME", (dir + "/home").c_str());
    ScopedEnv state("XDG_STATE_HOME", c.stateHome ? stateHome.c_str() : nullptr);
    platform::OverrideProcessIdForTesting(0x1A4);
    logger->Redirect("FINS_%PROCESS%.log");
    logger->Log(LOG_DRIVER, kLogReserved, "here");
    const std::string folder = dir + "/" + c.expected;
    EXPECT_EQ(static_cast<CIOLogger*>(logger.Get())->FileName(), folder + "/FINS_01A4.log");
    EXPECT_THAT(MessagesOf(std::string(c.expected) + "/FINS_01A4.log"), testing::Contains("here"));
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Environments, LoggerUserFolderTest,
                         testing::Values(UserFolderCase{"StateHome", "xdg/state", "xdg/state/halvorn"},
                                         UserFolderCase{"Home", nullptr, "home/.local/state/halvorn"},
                                         UserFolderCase{"RelativeStateHome", "relative", "home/.local/state/halvorn"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LinkCase {
    const char* name;
    mode_t folderMode;   // of the folder holding the link
    bool othersFolder;   // the folder belongs to another user
    bool othersLink;     // the link belongs to another user
    bool followed;
};

class LoggerLinkTest : public LoggerTest, public testing::WithParamInterface<LinkCase> {};

// In a folder another user may write to, only the user's own links are followed.
TEST_P(LoggerLinkTest, LinksOfOtherUsersInSharedFoldersAreNotFollowed) {
    const LinkCase& c = GetParam();
    if ((c.othersLink || c.othersFolder) && ::geteuid() != 0) GTEST_SKIP() << "another user's files need root";
    const std::string shared = dir + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
    std::ofstream(PathOf("target.log")).flush();
    const std::string link = shared + "/FINS.log";
    ASSERT_EQ(::symlink(PathOf("target.log").c_str(), link.c_str()), 0);
    if (c.othersLink) {
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
    if (c.othersFolder) {
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    }

    logger->Redirect(link.c_str());
    logger->Log(LOG_DRIVER, kLogReserved, "secret");
    EXPECT_EQ(Read("target.log").find("secret") != std::string::npos, c.followed);
    EXPECT_EQ(static_cast<CIOLogger*>(logger.Get())->FileName().empty(), !c.followed);
}

INSTANTIATE_TEST_SUITE_P(Links, LoggerLinkTest,
                         testing::Values(LinkCase{"OthersInShared", 01777, false, true, false},
                                         LinkCase{"OwnInShared", 01777, false, false, true},
                                         LinkCase{"OthersInGroupWritable", 0775, false, true, false},
                                         LinkCase{"OwnInGroupWritable", 0775, false, false, true},
                                         LinkCase{"OthersInAFolderOfTheirs", 0755, true, true, false},
                                         LinkCase{"OthersInPrivate", 0700, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO at the log path, read by someone or not, or a device, is refused at
// once: the log stays closed and nothing waits for a reader.
TEST_F(LoggerTest, OnlyARegularFileIsOpened) {
    const std::string fifo = PathOf("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader);
        const int fd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        platform::AppendFile file;
        EXPECT_FALSE(file.Open(fifo.c_str()));
        EXPECT_EQ(file.ErrorText(), "not a regular file");
        if (fd >= 0) ::close(fd);
    }
    platform::AppendFile device;
    EXPECT_FALSE(device.Open("/dev/null"));
    EXPECT_EQ(device.ErrorText(), "not a regular file");

    logger->Redirect(fifo.c_str());
    logger->Log(LOG_DRIVER, kLogReserved, "nowhere");
    Open("ok.log");
    logger->Log(LOG_DRIVER, kLogReserved, "here");
    EXPECT_THAT(MessagesOf("ok.log"), ElementsAre("here"));
}

TEST_F(LoggerTest, CategoriesOutsideTheTableAndNullFormatsWriteNothing) {
    Open("cat.log");
    const std::string before = Read("cat.log");
    const uint8_t b[] = {1, 2};
    for (int category : {-1, 14, 1000}) {
        logger->Log(category, kLogReserved, "x");
        logger->LogData(category, kLogReserved, b, 2);
    }
    logger->Log(LOG_DRIVER, kLogReserved, nullptr);
    EXPECT_EQ(Read("cat.log"), before);
}

TEST_F(LoggerTest, CategoryNamesAndPrefixes) {
    Open("names.log");
    for (int c = 0; c < LOG_CATEGORY_COUNT; ++c) logger->Log(c, kLogReserved, "\n%d", c);
    std::vector<LogEntry> entries = ParseLogText(Read("names.log"));
    ASSERT_EQ(entries.size(), 2u + LOG_CATEGORY_COUNT);
    const char* names[] = {"DRIVER", "FRAMES", "LUMOX", "SERIAL", "TAPI", "SOCKET",     "RAS",
                           "IO",     "IO",     "CACHE", "TAG",    "SUPERBLOCK", "DEBUG", "QUEUE"};
    for (int c = 0; c < LOG_CATEGORY_COUNT; ++c) {
        std::string prefix = c == LOG_TX ? "TX: " : c == LOG_RX ? "RX: " : "";
        EXPECT_EQ(entries[2 + c].category, names[c]);
        EXPECT_EQ(entries[2 + c].message, prefix + std::to_string(c));
    }
}

// When consecutive calls continue one line and when they start a new one.
TEST_F(LoggerTest, LineContinuation) {
    const uint8_t a[] = {0x01, 0x02};
    const uint8_t b[] = {0x03};
    auto onOtherThread = [](const std::function<void()>& f) { std::thread(f).join(); };
    struct Case {
        const char* name;
        std::function<void(IIOLogger*)> calls;
        std::vector<std::string> messages;
    } cases[] = {
        {"dumps from one thread continue",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             l->LogData(LOG_TX, kLogReserved, b, 1);
         },
         {"TX:  01 02 03"}},
        {"dumps from two threads split",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             onOtherThread([&] { l->LogData(LOG_TX, kLogReserved, b, 1); });
         },
         {"TX:  01 02", "TX:  03"}},
        {"a count-0 dump breaks the line",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             l->LogData(LOG_TX, kLogReserved, a, 0);
             l->LogData(LOG_TX, kLogReserved, b, 1);
         },
         {"TX:  01 02", "TX:  03"}},
        {"a null dump breaks the line",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             l->LogData(LOG_TX, kLogReserved, nullptr, 5);
             l->LogData(LOG_TX, kLogReserved, b, 1);
         },
         {"TX:  01 02", "TX:  03"}},
        {"TX then RX split",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             l->LogData(LOG_RX, kLogReserved, b, 1);
         },
         {"TX:  01 02", "RX:  03"}},
        {"DRIVER lines never continue",
         [&](IIOLogger* l) {
             l->Log(LOG_DRIVER, kLogReserved, "one");
             l->Log(LOG_DRIVER, kLogReserved, "two");
         },
         {"one", "two"}},
        {"text under TX continues a dump",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             l->Log(LOG_TX, kLogReserved, " <write error %d>", 5);
         },
         {"TX:  01 02 <write error 5>"}},
        {"a leading new line forces a new line",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             l->Log(LOG_TX, kLogReserved, "\nerror");
         },
         {"TX:  01 02", "TX: error"}},
        {"a run of CRLF and LF is skipped whole",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             l->Log(LOG_TX, kLogReserved, "\r\n\n\r\nerror");
         },
         {"TX:  01 02", "TX: error"}},
        {"a lone CR is not a new line",
         [&](IIOLogger* l) {
             l->LogData(LOG_TX, kLogReserved, a, 2);
             l->Log(LOG_TX, kLogReserved, "\r!");
         },
         {"TX:  01 02\r!"}},
        {"FRAMES text continues",
         [&](IIOLogger* l) {
             l->Log(LOG_FRAMES, kLogReserved, "a");
             l->Log(LOG_FRAMES, kLogReserved, "b");
         },
         {"ab"}},
    };
    for (const Case& c : cases) {
        std::string name = std::string("cont_") + std::to_string(&c - cases) + ".log";
        Open(name);
        c.calls(logger.Get());
        logger->Close();
        std::vector<std::string> messages;
        std::vector<LogEntry> entries = ParseLogText(Read(name));
        for (size_t i = 2; i < entries.size(); ++i) messages.push_back(entries[i].message);
        // Drop the separator the parser glued to the last message.
        if (!messages.empty()) {
            size_t at = messages.back().find("\n" + std::string(78, '='));
            if (at != std::string::npos) messages.back().erase(at);
        }
        // A lone CR stays inside the line; compare it raw.
        EXPECT_THAT(messages, ElementsAreArray(c.messages)) << c.name;
    }
}

TEST_F(LoggerTest, AMessageEndingWithLineFeedIsNotFollowedByAnEmptyLine) {
    Open("lf.log");
    logger->Log(LOG_DRIVER, kLogReserved, "first\n");
    logger->Log(LOG_DRIVER, kLogReserved, "second");
    EXPECT_EQ(Read("lf.log"), OpeningLines() + "\r\n" + Header("DRIVER") + "first\n" + Header("DRIVER") + "second");
}

TEST_F(LoggerTest, AVeryLongMessageIsCutOnItsOwnLine) {
    Open("long.log");
    const uint8_t a[] = {0x0A};
    logger->LogData(LOG_TX, kLogReserved, a, 1);
    const std::string text(40000, 'x');
    logger->Log(LOG_DRIVER, kLogReserved, "%s", text.c_str());
    logger->Log(LOG_DRIVER, kLogReserved, "after");
    EXPECT_THAT(MessagesOf("long.log"), ElementsAre("TX:  0A", std::string(32767, 'x'), "after"));
}

TEST_F(LoggerTest, AMessageThatDoesNotFitBehindStagedTextIsWrittenWhole) {
    Open("fit.log");
    const std::string text(32760, 'y');
    logger->Log(LOG_TAG, kLogReserved, "%s", text.c_str());  // header plus text: past the free part
    EXPECT_THAT(MessagesOf("fit.log"), ElementsAre(text));
}

TEST_F(LoggerTest, LargeHexDumpStaysOnOneLine) {
    Open("dump.log");
    std::vector<uint8_t> data(12000);
    std::string expected = "TX: ";
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13);
        char hex[8];
        std::snprintf(hex, sizeof(hex), " %02X", data[i]);
        expected += hex;
    }
    logger->LogData(LOG_TX, kLogReserved, data.data(), static_cast<uint32_t>(data.size()));
    std::vector<std::string> messages = MessagesOf("dump.log");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), 4u + 36000u);
    EXPECT_EQ(messages[0], expected);
}

TEST_F(LoggerTest, DumpAsTextRendersControlBytesInBrackets) {
    EXPECT_EQ(logger->SetOptions(kLogDumpAsText), 1);
    Open("text.log");
    const uint8_t frame[] = {'@', '0', '0', 'F', 'A', 0x7E, 0x7F, 0x1F, 0x00, '*', '\r'};
    logger->LogData(LOG_RX, kLogReserved, frame, sizeof(frame));
    EXPECT_EQ(logger->SetOptions(1), kLogDumpAsText);
    logger->LogData(LOG_RX, kLogReserved, frame, 2);
    EXPECT_THAT(MessagesOf("text.log"), ElementsAre("RX: @00FA~[7F][1F][00]*[0D] 40 30"));
}

TEST_F(LoggerTest, LargeTextDumpStaysWhole) {
    logger->SetOptions(kLogDumpAsText);
    Open("tdump.log");
    std::vector<uint8_t> data(20000, 0x01);
    logger->LogData(LOG_TX, kLogReserved, data.data(), static_cast<uint32_t>(data.size()));
    std::string expected = "TX: ";
    for (size_t i = 0; i < data.size(); ++i) expected += "[01]";
    EXPECT_THAT(MessagesOf("tdump.log"), ElementsAre(expected));
}

TEST_F(LoggerTest, OutsideTextIsNeverAFormat) {
    Open("pct.log");
    logger->Log(LOG_TAG, kLogReserved, "tag %s", "%s%n%d");
    logger->Redirect(PathOf("pct_%n%s.log").c_str());
    EXPECT_THAT(MessagesOf("pct.log"), ElementsAre("tag %s%n%d", "Log redirected to '" + PathOf("pct_%n%s.log") + "'."));
    EXPECT_TRUE(std::filesystem::exists(PathOf("pct_%n%s.log")));
}

TEST_F(LoggerTest, QueryInterfaceAnswersTheLoggerIdentifier) {
    RefPtr<IIOLogger> again = QueryAs<IIOLogger>(logger.Get());
    EXPECT_EQ(again.Get(), logger.Get());
    RefPtr<IIOServiceProvider> none = QueryAs<IIOServiceProvider>(logger.Get());
    EXPECT_FALSE(none);
}

TEST(TempLog, CollectsMessagesAcrossCloseAndReopen) {
    testing_support::TempLog log;
    IIOLogger* logger = log.Logger();
    logger->Log(LOG_DRIVER, kLogReserved, "first");
    logger->Log(LOG_DRIVER, kLogReserved, "two\nlines");
    logger->Close();
    log.Reopen();
    logger->Log(LOG_LUMOX, kLogReserved, "after reopen");
    EXPECT_THAT(log.Messages(), ElementsAre("first", "two\nlines", "after reopen"));
    EXPECT_THAT(log.Categories(), ElementsAre("DRIVER", "DRIVER", "LUMOX"));
    log.Mark();
    logger->Log(LOG_TAG, kLogReserved, "marked");
    EXPECT_THAT(log.MessagesIn("TAG"), ElementsAre("marked"));
    EXPECT_THAT(log.Messages(), ElementsAre("marked"));
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].thread, platform::CurrentThreadId());
}

// Many threads log through one logger at once: every line arrives whole and
// lines of different threads never mix.
// A line logged while another thread is inside a Redirect (the old file
// closed, the new one not yet open) waits and lands in the new file.
TEST(LoggerConcurrency, ALineDuringARedirectReachesTheNewFile) {
    std::string templ = (std::filesystem::temp_directory_path() / "halvorn-logger-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const std::string path = templ + "/new.log";
    RefPtr<IIOLogger> logger = CreateLogger();
    logger->Redirect((templ + "/old.log").c_str());
    std::atomic<bool> done{false};
    logger->Lock();  // what Redirect holds while it changes files
    logger->Close();
    std::thread writer([&] {
        logger->Log(LOG_DRIVER, kLogReserved, "from the other thread");
        done = true;
    });
    // Give the writer a moment to reach the lock; a writer that comes later
    // finds the new file open either way.
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    logger->Redirect(path.c_str());
    logger->Unlock();
    writer.join();
    logger->Close();
    EXPECT_NE(ReadFileText(path).find("from the other thread"), std::string::npos);
    std::error_code ignored;
    std::filesystem::remove_all(templ, ignored);
}

TEST(LoggerConcurrency, LinesOfManyThreadsNeverInterleave) {
    testing_support::TempLog log;
    IIOLogger* logger = log.Logger();
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([logger, t] {
            uint8_t frame[64];
            for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<uint8_t>(t);
            for (int i = 0; i < kLines; ++i) {
                logger->Log(LOG_LUMOX, kLogReserved, "thread %d line %d %s", t, i, std::string(100, 'a' + t).c_str());
                logger->LogData(LOG_TX, kLogReserved, frame, sizeof(frame));
                logger->LogData(LOG_TX, kLogReserved, frame, sizeof(frame));
                if (i % 16 == 0) logger->SetOptions(1);
            }
        });
    }
    // One more writer keeps its lines together with Lock/Unlock.
    threads.emplace_back([logger] {
        for (int i = 0; i < kLines; ++i) {
            logger->Lock();
            logger->Log(LOG_DEBUG, kLogReserved, "pair %d first", i);
            logger->Log(LOG_DEBUG, kLogReserved, "pair %d second", i);
            logger->Unlock();
        }
    });
    for (std::thread& t : threads) t.join();

    std::vector<LogEntry> entries = log.Entries();
    std::vector<int> nextLine(kThreads, 0);
    std::map<uint32_t, int> lumoxThread;  // thread id -> writer index
    std::map<uint32_t, size_t> dumpBytes;  // thread id -> bytes dumped
    int pairs = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntry& e = entries[i];
        if (e.category == "DEBUG") {
            ASSERT_LT(i + 1, entries.size());
            EXPECT_EQ(e.message, "pair " + std::to_string(pairs) + " first");
            EXPECT_EQ(entries[i + 1].message, "pair " + std::to_string(pairs) + " second");
            ++pairs;
            ++i;
            continue;
        }
        if (e.category == "LUMOX") {
            int t = -1;
            int line = -1;
            ASSERT_EQ(std::sscanf(e.message.c_str(), "thread %d line %d", &t, &line), 2) << e.message;
            ASSERT_GE(t, 0);
            ASSERT_LT(t, kThreads);
            EXPECT_EQ(line, nextLine[t]++);
            EXPECT_EQ(e.message, "thread " + std::to_string(t) + " line " + std::to_string(line) + " " +
                                     std::string(100, static_cast<char>('a' + t)));
            auto [it, added] = lumoxThread.emplace(e.thread, t);
            EXPECT_EQ(it->second, t);
            continue;
        }
        ASSERT_EQ(e.category, "IO") << e.message;
        // A dump line holds whole 64-byte frames of its own thread only.
        ASSERT_GE(e.message.size(), 4u + 64u * 3u);
        ASSERT_EQ((e.message.size() - 4) % (64 * 3), 0u) << e.message;
        ASSERT_TRUE(lumoxThread.count(e.thread)) << "a dump before its thread's first line";
        char expected[8];
        std::snprintf(expected, sizeof(expected), " %02X", lumoxThread[e.thread]);
        for (size_t at = 4; at < e.message.size(); at += 3) ASSERT_EQ(e.message.substr(at, 3), expected);
        dumpBytes[e.thread] += (e.message.size() - 4) / 3;
    }
    EXPECT_EQ(pairs, kLines);
    EXPECT_EQ(lumoxThread.size(), static_cast<size_t>(kThreads));
    for (const auto& [id, bytes] : dumpBytes) EXPECT_EQ(bytes, size_t{2 * kLines * 64}) << id;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextLine[t], kLines);
}

}  // namespace

namespace {

// A host's listener: keeps "CATEGORY|TEXT" of every line it hears.
class RecordingListener final : public CInterfaceImpl<IIOLogListener> {
public:
    void OnLogLine(const char* category, const char* text) override {
        lines.push_back(std::string(category) + "|" + text);
    }
    std::vector<std::string> lines;
};

TEST_F(LoggerTest, AListenerHearsEveryLineWithOrWithoutAFile) {
    RefPtr<RecordingListener> listener = RefPtr<RecordingListener>::Adopt(new RecordingListener());
    RefPtr<IIOLogger> heard = CreateLogger(listener.Get());
    // No file is open, yet the lines are made: someone listens.
    EXPECT_TRUE(LogWrites(heard.Get()));
    heard->Log(LOG_DRIVER, kLogReserved, "Failed, %s...", "physical layer not connected");
    heard->Log(LOG_RX, kLogReserved, " TIMEOUT");
    heard->Log(LOG_SOCKET, kLogReserved, "\r\nline %d\r\n", 3);
    heard->LogData(LOG_TX, kLogReserved, "\x01\x02", 2);  // dumps stay in the file
    heard->Redirect(PathOf("heard.log").c_str());
    heard->Log(LOG_TAG, kLogReserved, "in the file too");
    EXPECT_THAT(listener->lines, ElementsAre("DRIVER|Failed, physical layer not connected...", "IO|RX:  TIMEOUT",
                                             "SOCKET|line 3", "DRIVER|Log redirected to '" + PathOf("heard.log") + "'.",
                                             "DRIVER|Driver name:  " + std::string(halvorn::kDriverName),
                                             "DRIVER|" + std::string(halvorn::kFrameworkVersionLine),
                                             "TAG|in the file too"));
    EXPECT_EQ(MessagesOf("heard.log"), std::vector<std::string>{"in the file too"});
    // A logger nobody listens to and with no file makes no text.
    EXPECT_FALSE(LogWrites(logger.Get()));
}

TEST_F(LoggerTest, AFileThatCannotBeOpenedIsSaidOnceAndLeavesTheLogClosedUntilTheNextRedirect) {
    RefPtr<RecordingListener> listener = RefPtr<RecordingListener>::Adopt(new RecordingListener());
    logger = CreateLogger(listener.Get());
    Open("missing/dir/x.log");
    logger->Log(LOG_DRIVER, kLogReserved, "nowhere");
    logger->Log(LOG_SOCKET, kLogReserved, "nowhere either");
    EXPECT_FALSE(std::filesystem::exists(PathOf("missing")));  // directories are not created
    EXPECT_FALSE(LogFileIsOpen(logger.Get()));
    const std::string said = "DRIVER|Cannot open the log file '" + PathOf("missing/dir/x.log") +
                             "': No such file or directory; the log stays closed.";
    EXPECT_THAT(listener->lines, ElementsAre("DRIVER|Log redirected to '" + PathOf("missing/dir/x.log") + "'.", said,
                                             "DRIVER|nowhere", "SOCKET|nowhere either"));

    Open("ok.log");
    logger->Log(LOG_DRIVER, kLogReserved, "here");
    EXPECT_TRUE(LogFileIsOpen(logger.Get()));
    EXPECT_THAT(MessagesOf("ok.log"), ElementsAre("here"));
    EXPECT_EQ(std::count(listener->lines.begin(), listener->lines.end(), said), 1);
}

// A file that has reached the bound becomes NAME.1 before the next line; the
// new file begins with the opening lines, and an older NAME.1 is replaced.
TEST_F(LoggerTest, AFileThatReachesItsSizeBoundRollsOverToDotOne) {
    SetLogFileSizeBound(logger.Get(), 400);
    Open("big.log");
    const std::string line(100, 'x');
    for (int i = 0; i < 12; ++i) logger->Log(LOG_DRIVER, kLogReserved, "%02d %s", i, line.c_str());

    // Each file holds the opening lines and whole lines; none is cut, none lost
    // between the last file and the one before it.
    std::vector<std::string> newest = MessagesOf("big.log");
    std::vector<std::string> before = MessagesOf("big.log.1");
    ASSERT_FALSE(newest.empty());
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(newest.back(), "11 " + line);
    EXPECT_EQ(std::stoi(before.back().substr(0, 2)) + 1, std::stoi(newest.front().substr(0, 2)));
    EXPECT_EQ(Read("big.log").rfind(OpeningLines(), 0), 0u);
    for (const char* name : {"big.log", "big.log.1"}) {
        EXPECT_LT(Read(name).size(), 400u + 200u) << name;  // past the bound by one line at most
        for (const std::string& m : MessagesOf(name)) EXPECT_EQ(m.size(), 3 + line.size()) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(PathOf("big.log.2")));
}

// A full file that cannot be renamed (NAME.1 is a folder) keeps growing; that
// is said once, and the log goes on writing.
TEST_F(LoggerTest, AFullFileThatCannotBeRenamedIsSaidOnceAndKeepsGrowing) {
    ASSERT_TRUE(std::filesystem::create_directories(PathOf("big.log.1/taken")));
    RefPtr<RecordingListener> listener = RefPtr<RecordingListener>::Adopt(new RecordingListener());
    logger = CreateLogger(listener.Get());
    SetLogFileSizeBound(logger.Get(), 300);
    Open("big.log");
    const std::string line(100, 'y');
    for (int i = 0; i < 10; ++i) logger->Log(LOG_DRIVER, kLogReserved, "%d %s", i, line.c_str());
    const std::string said = "DRIVER|Cannot rename the log file '" + PathOf("big.log") + "' to '" +
                             PathOf("big.log") + ".1': it grows past its size bound.";
    EXPECT_EQ(std::count(listener->lines.begin(), listener->lines.end(), said), 1);
    std::vector<std::string> messages = MessagesOf("big.log");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "9 " + line);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m[1] == ' '; }), 10);
}

// Two loggers on one file (instances of one host, other processes): when one
// has rolled it over, the other moves to the new file without a second
// rename, so the first one's NAME.1 is not replaced.
TEST_F(LoggerTest, TwoWritersOfOneFileRollItOverOnce) {
    RefPtr<IIOLogger> other = CreateLogger();
    for (IIOLogger* l : {logger.Get(), other.Get()}) {
        SetLogFileSizeBound(l, 1000);
        l->Redirect(PathOf("shared.log").c_str());
    }
    const std::string line(100, 'a');
    std::vector<std::string> written;
    for (int i = 0; i < 14; ++i) {
        IIOLogger* l = i % 2 == 0 ? logger.Get() : other.Get();
        written.push_back(std::to_string(100 + i) + " " + line);
        l->Log(LOG_DRIVER, kLogReserved, "%s", written.back().c_str());
    }
    std::vector<std::string> kept;
    for (const char* name : {"shared.log.1", "shared.log"})
        for (const LogEntry& e : ParseLogText(Read(name)))
            if (e.message.size() == written[0].size()) kept.push_back(e.message);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, written);
}

}  // namespace
