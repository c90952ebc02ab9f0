// lx: companion tool of the experiment driver (point files, single runs,
// evaluation against the offline optimum and baselines).
#include <CLI/CLI.hpp>

#include "lx/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"lx: online Euclidean matching experiment tool"};
    app.require_subcommand(1);
    int status = 0;
    register_experiment_commands(app, status);
    register_eval_commands(app, status);
    register_sweep_commands(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    return status;
}
