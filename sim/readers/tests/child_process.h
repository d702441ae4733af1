// Test support: a program run as a child process with its standard input and output on pipes, so
// that a test types its commands and reads its answers line by line.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sim::test_support {

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    FILE* in = nullptr;   // what we write to it
    FILE* out = nullptr;  // what it writes

    static Child Start(std::vector<std::string> args, const std::string& logPath = "") {
        int toChild[2], fromChild[2];
        EXPECT_EQ(pipe(toChild), 0);
        EXPECT_EQ(pipe(fromChild), 0);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        Child child;
        child.pid = fork();
        if (child.pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            if (!logPath.empty()) {
                FILE* log = std::fopen(logPath.c_str(), "w");
                if (log) dup2(fileno(log), 2);
                if (log) dup2(fileno(log), 1);
            }
            close(toChild[1]);
            close(fromChild[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        child.in = fdopen(toChild[1], "w");
        child.out = fdopen(fromChild[0], "r");
        return child;
    }

    std::string Ask(const std::string& line) {
        std::fprintf(in, "%s\n", line.c_str());
        std::fflush(in);
        return ReadLine();
    }
    std::string ReadLine() {
        char buffer[512];
        if (!std::fgets(buffer, sizeof buffer, out)) return "(end)";
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    int Wait() {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        in = out = nullptr;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace sim::test_support
