// The finsim command as a child process of a test: started with its output
// in files, waits for what it prints, and its exit status once it ended.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_log.h"

extern char** environ;

namespace testing_support {

// Starts finsim with the arguments, stdout and stderr going to the files; its pid, or -1.
inline pid_t SpawnFinsim(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {HALVORN_BIN_DIR "/finsim"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child to end: its exit code, 128 + the signal that ended it, or -1.
inline int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (10 s at most) until the file holds text; the file's text.
inline std::string AwaitFileText(const std::string& file, const std::string& text) {
    std::string got;
    for (int i = 0; i < 1000; ++i) {
        got = ReadFileText(file);
        if (got.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

}  // namespace testing_support
