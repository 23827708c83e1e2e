// Runs the built halvorn command as a child process, as a user would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace hostcli::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A running child with its standard input, output and error on pipes.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const std::string& dir = "") {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        // A child that ends before reading its input must not kill the test with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        // Built before fork: the child of a threaded test may only make system calls.
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~Child() {
        CloseInput();
        if (m_out >= 0) close(m_out);
        if (m_err >= 0) close(m_err);
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    void Write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(m_in, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void CloseInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    // Only a child that was started: kill(-1) would signal every process of the user.
    void Signal(int sig) {
        if (m_pid > 0) kill(m_pid, sig);
    }
    // Waits until the child has mapped a file whose path ends in name (a library
    // it loads on demand); false when the child ended first.
    bool WaitUntilMapped(const std::string& name) {
        const std::string path = "/proc/" + std::to_string(m_pid) + "/maps";
        for (;;) {
            std::ifstream in(path);
            std::string line;
            while (std::getline(in, line))
                if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
                    line[line.size() - name.size() - 1] == '/')
                    return true;
            if (!in.eof() || !Alive()) return false;
            usleep(1000);
        }
    }

    // Reads output until it holds text (or the child closed its output).
    bool WaitForOutput(const std::string& text) {
        return WaitUntil([&] { return m_result.out.find(text) != std::string::npos; });
    }
    // Reads output and error output until holds() is true; false when the
    // child closed both first. What came so far is in Output() and Errors().
    bool WaitUntil(const std::function<bool()>& holds) {
        while (!holds()) {
            if (!Pump(-1)) return false;
        }
        return true;
    }
    const std::string& Output() const { return m_result.out; }
    const std::string& Errors() const { return m_result.err; }

    ProcessResult Finish() {
        CloseInput();
        while (Pump(-1)) {
        }
        // A child that never started has no status; waitpid(-1) would reap another one.
        if (m_pid <= 0) return m_result;
        int st = 0;
        waitpid(m_pid, &st, 0);
        m_reaped = true;
        m_result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return m_result;
    }

private:
    // Whether the child has not ended (a zombie has ended).
    bool Alive() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // One round of reading; false when both outputs are closed.
    bool Pump(int timeoutMs) {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (m_out < 0 && m_err < 0) return false;
        if (poll(fds, 2, timeoutMs) < 0) return false;
        int* fdp[2] = {&m_out, &m_err};
        std::string* sinks[2] = {&m_result.out, &m_result.err};
        for (int i = 0; i < 2; ++i) {
            if (*fdp[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(*fdp[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(*fdp[i]);
                *fdp[i] = -1;
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    bool m_reaped = false;
    ProcessResult m_result;
};

inline ProcessResult RunProcess(const std::vector<std::string>& args, const std::string& input = "",
                                const std::string& dir = "") {
    Child child(args, dir);
    child.Write(input);
    return child.Finish();
}

}  // namespace hostcli::testing
