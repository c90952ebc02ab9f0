// Running the lx binary from tests, and the point files of a user's own
// sweep: shared by the sweep command-line suites.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "sweep/sweep.h"

namespace test_support {

inline const std::string& lx_binary() {
    static const std::string path = std::string(LX_BINARY_DIR) + "/lx/lx";
    return path;
}

// `a` in single quotes for the shell.
inline std::string shell_quote(const std::string& a) {
    std::string q;
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "'" + q + "'";
}

// lx with these arguments in `cwd`, run by bash after the shell text `before`
// (variables, ulimit); its output goes to a fresh folder named after
// `suite`. Exit status (-1 when it did not exit), standard output and error.
inline int run_lx(const std::string& suite, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  std::string* out, std::string* err, const std::string& before) {
    static int calls = 0;
    const std::filesystem::path logs = fresh_dir(suite) / std::to_string(++calls);
    std::filesystem::create_directories(logs);
    std::string cmd = "cd " + shell_quote(cwd.string()) + " && " + before + " " + shell_quote(lx_binary());
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    cmd += " >" + shell_quote((logs / "out").string()) + " 2>" + shell_quote((logs / "err").string());
    const int rc = std::system(("bash -c " + shell_quote(cmd)).c_str());
    if (out) *out = read_file(logs / "out");
    if (err) *err = read_file(logs / "err");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// n point pairs of a generated uniform instance (seed 11), as a user's file.
inline std::string user_points_text(int n, int instance) {
    SweepPlan plan;
    plan.seed = 11;
    SweepTask t;
    t.n = n;
    t.instance = instance;
    return point_file_text(plan, t);
}

}  // namespace test_support
