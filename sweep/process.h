// Running another program without a shell: the arguments are handed over as
// an argv vector, so no text of the caller is ever interpreted by a shell.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
    int status = -1;       // exit status; -1: could not be started, -2: did not exit normally
    std::string output;    // its standard output, when captured
};

// Runs args[0] (looked up on PATH when it holds no '/') with args, waits for
// it and returns its exit status; with `capture` its standard output is
// collected (its standard error goes to ours either way).
ProgramRun run_program(const std::vector<std::string>& args, bool capture);
