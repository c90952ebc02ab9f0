// lx: companion tool of the experiment driver (point files, single runs,
// evaluation against the offline optimum and baselines).
// Exit status: 0 on success, 1 when a command failed (bad input, a file or
// standard output that could not be written), 2 on a bad command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "data/console.h"
#include "data/cores.h"
#include "geometry/format.h"
#include "lx/commands.h"
#include "lx/version.h"

namespace {

std::string version_text() {
    std::string text = std::string("lx ") + LX_VERSION;
    if (std::string(LX_GIT_COMMIT).empty()) return text;
    return text + " (git " + LX_GIT_COMMIT + ")";
}

// Edit distance of a and b (insertions, deletions, substitutions).
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The subcommand the parse reached last ("lx sweep run"), and its path of names.
CLI::App* deepest_subcommand(CLI::App& app, std::string& path) {
    CLI::App* at = &app;
    path = "lx";
    for (;;) {
        const std::vector<CLI::App*> parsed = at->get_subcommands();
        if (parsed.empty()) return at;
        at = parsed.front();
        path += " " + at->get_name();
    }
}

// The shown option of `app` nearest to `name` ("--sizes" for "--size").
std::string nearest_option(const CLI::App* app, const std::string& name) {
    std::string best;
    std::size_t best_distance = std::string::npos;
    for (const CLI::Option* o : app->get_options()) {
        if (o->get_group().empty()) continue;  // hidden spellings
        std::vector<std::string> names;
        for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
        for (const std::string& s : o->get_snames()) names.push_back("-" + s);
        for (const std::string& n : names) {
            const std::size_t d = edit_distance(name, n);
            if (d < best_distance) {
                best_distance = d;
                best = n;
            }
        }
    }
    return best;
}

// One line for arguments the parse did not expect: the first unknown option
// (in command-line order) with the nearest known one, else the first
// unexpected positional argument.
std::string unexpected_arguments_line(CLI::App& app, int argc, char** argv) {
    std::string path;
    const CLI::App* sub = deepest_subcommand(app, path);
    const std::vector<std::string> extra = app.remaining(true);
    const auto is_extra = [&](const std::string& a) { return std::find(extra.begin(), extra.end(), a) != extra.end(); };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-' || !is_extra(a)) continue;
        const std::string name = a.substr(0, a.find('='));
        const std::string near = nearest_option(sub, name);
        return path + ": unknown option " + quote_for_message(name) +
               (near.empty() ? std::string() : "; the nearest known option is " + near) + " (see " + path +
               " --help)";
    }
    const std::string first = extra.empty() ? std::string() : extra.back();
    return path + ": unexpected argument '" + quote_for_message(first) + "' (see " + path + " --help)";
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
    // lx sweep slurm PLAN ... -- SBATCH_ARGS: what follows "--" is sbatch's,
    // everything before it lx's own.
    std::vector<char*> args(argv, argv + argc);
    if (argc > 2 && std::string(argv[1]) == "sweep" && std::string(argv[2]) == "slurm") {
        for (int i = 3; i < argc; ++i) {
            if (std::string(argv[i]) != "--") continue;
            sbatch_arguments().assign(argv + i + 1, argv + argc);
            args.resize(static_cast<std::size_t>(i));
            break;
        }
    }
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ExtrasError&) {
        write_line(stderr, unexpected_arguments_line(app, static_cast<int>(args.size()), args.data()));
        return 2;
    } catch (const CLI::ParseError& e) {
        // An unknown option is named first, whatever else the parse found
        // (a required option it then seems to lack).
        const bool help = dynamic_cast<const CLI::CallForHelp*>(&e) || dynamic_cast<const CLI::CallForAllHelp*>(&e) ||
                          dynamic_cast<const CLI::CallForVersion*>(&e);
        if (!help) {
            const std::vector<std::string> extra = app.remaining(true);
            if (std::any_of(extra.begin(), extra.end(), [](const std::string& a) { return a.size() > 1 && a[0] == '-'; })) {
                write_line(stderr, unexpected_arguments_line(app, static_cast<int>(args.size()), args.data()));
                return 2;
            }
        }
        const int rc = app.exit(e);
        const bool output_ok = finish_stdout("lx");
        if (rc != 0) return 2;
        return output_ok ? 0 : 1;
    }
    // Whatever the command printed must have reached its destination.
    if (!finish_stdout("lx") && status == 0) status = 1;
    return status;
}
