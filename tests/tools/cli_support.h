// What the tests of the netfeat command share: a scratch folder per test,
// shell quoting, and running a shell command with its output kept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support.h"

namespace netfeat_cli_test {

inline std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A test with a scratch folder of its own, removed when it ends.
class ScratchTest : public testing::Test {
  protected:
    explicit ScratchTest(const char* prefix) : prefix_(prefix) {}

    void SetUp() override {
        std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + shell_quoted(dir_)).c_str()); }

    std::string tmp(const std::string& name) const { return dir_ + "/" + name; }

    // Runs `command` through the shell with its standard output and error
    // sent to files of the scratch folder, and returns the exit status and both.
    Outcome run_shell(const std::string& command) {
        const std::string full =
            command + " >" + shell_quoted(tmp("stdout")) + " 2>" + shell_quoted(tmp("stderr"));
        const int raw = std::system(full.c_str());
        Outcome r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = netfeat_test::read_file(tmp("stdout"));
        r.err = netfeat_test::read_file(tmp("stderr"));
        return r;
    }

    std::string dir_;

  private:
    std::string prefix_;
};

}  // namespace netfeat_cli_test
