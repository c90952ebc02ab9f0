// lx: companion tool of the experiment driver (point files, single runs,
// evaluation against the offline optimum and baselines).
// Exit status: 0 on success, 1 when a command failed (bad input, a file or
// standard output that could not be written), 2 on a bad command line.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>

#include "data/console.h"
#include "data/cores.h"
#include "lx/commands.h"
#include "lx/version.h"

namespace {

std::string version_text() {
    std::string text = std::string("lx ") + LX_VERSION;
    if (std::string(LX_GIT_COMMIT).empty()) return text;
    return text + " (git " + LX_GIT_COMMIT + ")";
}

std::string subcommand_names(CLI::App& app) {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

}  // namespace

int capped_threads(const std::string& option, int threads) {
    const int capped = cap_to_available_cores(threads);
    if (capped != threads)
        write_line(stderr, option + " " + std::to_string(threads) + " is more than the " +
                               std::to_string(capped) + " cores available; using " + std::to_string(capped));
    return capped;
}

bool same_file(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) {
        const bool same = fs::equivalent(a, b, ec);
        return !ec && same;
    }
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec) return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && ca.lexically_normal() == cb.lexically_normal();
}

int main(int argc, char** argv) {
    ignore_sigpipe();
    CLI::App app{"lx: online Euclidean matching experiment tool"};
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text(), "Print the version (and git commit) and exit");
    int status = 0;
    register_experiment_commands(app, status);
    register_eval_commands(app, status);
    register_sweep_commands(app, status);

    const auto known = [&app](const std::string& name) {
        for (const CLI::App* sub : app.get_subcommands({}))
            if (sub->check_name(name)) return true;
        return false;
    };
    if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
        write_line(stderr, std::string("lx: unknown subcommand: ") + argv[1] + " (one of " + subcommand_names(app) +
                               "; see lx --help)");
        return 2;
    }
    if (argc == 1) {
        write_line(stderr, "lx: a subcommand is required: one of " + subcommand_names(app) + " (see lx --help)");
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        const bool output_ok = finish_stdout("lx");
        if (rc != 0) return 2;
        return output_ok ? 0 : 1;
    }
    // Whatever the command printed must have reached its destination.
    if (!finish_stdout("lx") && status == 0) status = 1;
    return status;
}
