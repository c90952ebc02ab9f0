// driver_LX: the batch experiment. Runs ten instances of each size in nested
// OpenMP parallel loops, writes one result file per instance under
// PlotData/<n>/, and prints progress lines, each in one piece. Takes no
// arguments but --help. An instance fails when its point file gives no
// request or is refused (line ends written as a bare CR, a coordinate beyond
// +-1e150 or not finite), its run stops or leaves a request unmatched, its
// result file cannot be written (an earlier one stays as it was), or its
// events file cannot be written (the result is written all the same and an
// earlier events file removed); the others go on, and the run ends with one
// line naming the failed instances and exit status 1.
#include <omp.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/console.h"
#include "runner/result.h"
#include "runner/runner.h"
#include "runner/seed_source.h"
#include "matching/online_dynamic_matching.h"

namespace {

const char* const kUsage =
    "Usage: driver_LX [--help]\n"
    "\n"
    "Runs the batch experiment from the current directory: for n = 10000, the ten\n"
    "instances i = 1..10 in parallel (OpenMP), delta 0.001, coordinates in [0, 100].\n"
    "\n"
    "Reads   PlotData/10000/<i>_Point_0.001000_Real_Eu_2dim.csv  (a header line, then\n"
    "        server_x,server_y,request_x,request_y lines; `lx generate` writes them)\n"
    "Writes  PlotData/10000/<i>_LX_0.001000_Real_Eu_2dim.csv     (header\n"
    "        n,cost,run_time,time_computing_distances,time_find_admissible,\n"
    "        time_dual_updates,time_update_matching, one row per request)\n"
    "        and beside it <i>_LX_0.001000_Real_Eu_2dim.events (the requests that\n"
    "        rebuilt the matching, the hand-over). A result file is written\n"
    "        through a temporary file renamed over it, or in place where a\n"
    "        rename would change more than its content (other hard links,\n"
    "        another owner) or no file can be created; one that cannot be\n"
    "        opened for writing is left alone and fails its instance\n"
    "Prints  one progress line per request and per instance on standard output;\n"
    "        problems with the point files on standard error.\n"
    "\n"
    "An instance whose point file is missing, has no data line, has line ends written\n"
    "as a bare CR or a coordinate beyond +-1e150, whose run stops (a request promoted\n"
    "past the last level) or leaves a request unmatched, or whose result file\n"
    "cannot be written writes no result (an earlier file stays as it was); one\n"
    "whose events file cannot be written keeps its new result, loses its earlier\n"
    "events file and fails. The other instances go on. Exit status: 0 when every\n"
    "instance was written, 1 when any failed (one line on standard error names\n"
    "them), 2 on a bad argument. Without OMP_MAX_ACTIVE_LEVELS or OMP_NESTED in\n"
    "the environment two nested levels are allowed.\n";

std::string instance_progress(int i, int n, double delta) {
    std::ostringstream text;
    text << "Instance " << (i + 1) << " of n = " << n << " in Taxi with delta = " << delta << " is done.";
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            const bool written = std::fputs(kUsage, stdout) >= 0;
            return written && finish_stdout("driver_LX") ? 0 : 1;
        }
        write_line(stderr, std::string("driver_LX: unexpected argument: ") + argv[1] +
                               " (driver_LX takes no arguments; see driver_LX --help)");
        return 2;
    }
    ignore_sigpipe();
    // The instance loop is nested in the size loop: without a second active
    // level it would run its instances one after another.
    // An explicit nesting setting of the user's wins.
    if (std::getenv("OMP_MAX_ACTIVE_LEVELS") == nullptr && std::getenv("OMP_NESTED") == nullptr)
        omp_set_max_active_levels(2);

    const double delta = 0.001;
    const int dim = 2;
    const double coord_min = 0.0;
    const double coord_max = 100.0;
    const int instances = 10;
    const std::vector<int> n_values = {10000};

    // failures[s * instances + i]: why instance i of size s failed, empty if
    // it did not. Each slot is written by the one thread that runs it.
    std::vector<std::string> failures(n_values.size() * static_cast<std::size_t>(instances));
    std::unique_ptr<SharedSeedSource> device(new SharedSeedSource());

#pragma omp parallel for schedule(dynamic, 1)
    for (int s = 0; s < static_cast<int>(n_values.size()); ++s) {
        const int n = n_values[static_cast<std::size_t>(s)];
#pragma omp parallel for schedule(dynamic, 1)
        for (int i = 0; i < instances; ++i) {
            const unsigned int draw = (*device)();
            const unsigned int seed =
                draw + 1000u * static_cast<unsigned int>(omp_get_thread_num()) + static_cast<unsigned int>(i);
            std::mt19937 engine(seed);
            std::string& failure = failures[static_cast<std::size_t>(s) * instances + static_cast<std::size_t>(i)];
            const std::string point_file = point_file_path(n, i, dim);
            std::unique_ptr<Result> result;
            RunEvents events;
            try {
                result.reset(runInstance(n, n, i, coord_min, coord_max, dim, delta, engine, &events));
            } catch (const RunStopped& e) {
                write_line(stderr, std::string(e.what()) + " (request " + std::to_string(e.request) + " of " +
                                       point_file + "); no result file for this instance");
                failure = "stopped at request " + std::to_string(e.request);
            } catch (const PromotionPastLastLevel& e) {
                write_line(stderr, std::string(e.what()) + " in " + point_file + "; no result file for this instance");
                failure = "stopped";
            } catch (const RequestUnmatched& e) {
                write_line(stderr, std::string(e.what()) + "; no result file for this instance");
                failure = "request " + std::to_string(e.request) + " left unmatched";
            } catch (const PointFileRefused& e) {
                write_line(stderr, "driver_LX: " + std::string(e.what()) + "; no result file for this instance");
                failure = "point file refused";
            } catch (const std::exception& e) {
                // Nothing may leave the parallel region: end this instance only.
                write_line(stderr, "driver_LX: " + point_file + ": " + e.what());
                failure = e.what();
            }
            if (result && result->requests.empty()) {
                failure = "no request read from " + point_file;
            } else if (result) {
                const std::string path = result_file_path(n, i, delta, dim);
                std::string failed_path;
                if (!write_result_and_events(path, *result, events, &failed_path))
                    failure = "could not write " + failed_path;
            }
            result.reset();
            write_line(stdout, instance_progress(i, n, delta));
        }
        write_line(stdout, "\nn_value = " + std::to_string(n) + " is done.\n");
    }
    device.reset();

    std::string failed;
    int failed_count = 0;
    for (std::size_t s = 0; s < n_values.size(); ++s) {
        for (int i = 0; i < instances; ++i) {
            const std::string& why = failures[s * instances + static_cast<std::size_t>(i)];
            if (why.empty()) continue;
            failed += (failed_count++ == 0 ? "" : "; ") + std::string("instance ") + std::to_string(i + 1) +
                      " of n = " + std::to_string(n_values[s]) + " (" + why + ")";
        }
    }
    const bool output_ok = finish_stdout("driver_LX");
    if (failed_count > 0) {
        write_line(stderr, "driver_LX: " + std::to_string(failed_count) + " of " +
                               std::to_string(failures.size()) + " instances failed: " + failed);
        return 1;
    }
    return output_ok ? 0 : 1;
}
