// lx generate / run / sample: point files for the driver, one run of a point
// file through the driver's runner, and one run of the sampling runner.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "data/atomic_file.h"
#include "data/console.h"
#include "data/dataset.h"
#include "data/families.h"
#include "runner/audit.h"
#include "runner/runner.h"
#include "runner/scale_check.h"
#include "eval/inputs.h"
#include "geometry/format.h"
#include "matching/online_dynamic_matching.h"
#include "lx/commands.h"
#include "sweep/plan.h"

namespace {

// Writes delta_level_warning as one line on standard error, if any.
void warn_about_delta(double delta) {
    // The exact text of delta is passed along, so the warning names the value without rounding. An
    // empty line means there is nothing to warn about.
    const std::string line = delta_level_warning(delta, format_double_exact(delta));
    if (!line.empty()) std::cerr << line << std::endl;
}

// Defaults shared by the subcommands: generate draws uniform points from this coordinate range and
// dimension, and run and sample pass both to the runner. kDriverDelta is the value used when
// --delta is not given.
constexpr double kDriverDelta = 0.001;
constexpr int kDriverDim = 2;
constexpr double kCoordMin = 0.0;
constexpr double kCoordMax = 100.0;

// family_text is what the option stores and shows as default; family is the parsed form that
// generate uses. The two defaults must name the same family, because no parsing takes place when
// --family is absent.
struct GenerateOptions {
    int size = 10000;
    int instances = 10;
    unsigned int seed = 20261222u;
    std::string dir = "PlotData";
    Family family = Family::uniform;
    std::string family_text = "uniform";
};

// Writes each file whole or not at all, so an interrupted or failed run never
// leaves a truncated point file that a later run would take as complete.
int generate(const GenerateOptions& o) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(o.dir) / std::to_string(o.size);
    std::error_code ec;
    // A directory that already exists is not an error, so a second run replaces files in the same
    // folder. The error_code form reports a failure in ec instead of throwing.
    fs::create_directories(dir, ec);
    if (ec) {
        write_line(stderr, "Could not create the directory: " + dir.string() + " (" + ec.message() + ")");
        return 1;
    }
    for (int i = 1; i <= o.instances; ++i) {
        // A fresh engine per file, seeded from the seed and the file number, makes a file
        // independent of how many are written: file 3 is the same with --instances 3 and
        // --instances 10.
        std::seed_seq seq{o.seed, static_cast<unsigned int>(i)};
        std::mt19937 engine(seq);
        std::vector<Point_np> servers, requests;
        if (o.family == Family::uniform) {
            // Both lists come from one engine, servers first. Swapping the two calls, or drawing
            // anything in between, would change the files for a given seed.
            servers = generateRandomPoints(o.size, kCoordMin, kCoordMax, kDriverDim, engine);
            requests = generateRandomPoints(o.size, kCoordMin, kCoordMax, kDriverDim, engine);
        } else {
            // The points a sweep with the same seed draws for this family.
            SweepPlan plan;
            // Only the seed is set; the remaining plan values, including the family parameters
            // used below, keep their defaults.
            plan.seed = o.seed;
            std::mt19937 family_seeded = family_engine(plan, o.family, i);
            PointLists lists = generate_family(o.family, o.size, family_seeded, plan.params);
            servers = std::move(lists.servers);
            requests = std::move(lists.requests);
        }
        // The name spells out 0.001000 and 2dim, which match kDriverDelta and kDriverDim. It does
        // not follow these constants, so a change of either needs a change here.
        const fs::path path = dir / (std::to_string(i) + "_Point_0.001000_Real_Eu_2dim.csv");
        std::string content = "server_x,server_y,request_x,request_y\n";
        // One row pairs server k with request k. The loop runs over the servers and indexes the
        // requests with the same k, so it needs at least as many requests as servers.
        for (std::size_t k = 0; k < servers.size(); ++k) {
            content += format_coords(servers[k]);
            content += ',';
            content += format_coords(requests[k]);
            content += '\n';
        }
        std::string error;
        // A failure ends the command at this file; the files of earlier instances stay, and each
        // of them is complete.
        if (!write_file_atomically(path.string(), content, &error)) {
            write_line(stderr, error);
            return 1;
        }
        // Printed once the file is in place, so a path on standard output names a finished file.
        write_line(stdout, path.string());
    }
    return 0;
}

// Progress on standard error: a one-line bar on a terminal, otherwise one
// line per request; each update is written in one piece.
RequestProgress stderr_progress() {
    // The choice is made once, when the callback is created, not at each update.
    if (isatty(STDERR_FILENO)) {
        auto last = std::make_shared<std::chrono::steady_clock::time_point>();
        return [last](int k, int total, double cost) {
            const auto now = std::chrono::steady_clock::now();
            // Updates closer than 100 ms are dropped, except the last one: it completes the bar
            // and adds the newline that releases the terminal line. k counts from 0, so the last
            // request has k + 1 == total.
            if (k + 1 != total && now - *last < std::chrono::milliseconds(100)) return;
            *last = now;
            const int width = 30;
            // The product is formed in long long because 30 * (k + 1) leaves the int range past
            // about 71 million requests. Example: k = 499 of 1000 gives 30 * 500 / 1000 = 15
            // filled cells. A total of 0 would divide by zero and counts as full.
            const int filled = total > 0 ? static_cast<int>(static_cast<long long>(width) * (k + 1) / total) : width;
            char numbers[96];
            std::snprintf(numbers, sizeof numbers, "] %d/%d  cost %.6g", k + 1, total, cost);
            std::string bar = "\r[" + std::string(filled, '#') + std::string(width - filled, '.') + numbers;
            if (k + 1 == total) bar += '\n';
            std::fwrite(bar.data(), 1, bar.size(), stderr);
            std::fflush(stderr);
        };
    }
    // Without a terminal nothing is dropped: a log gets a line for each reported request.
    return [](int k, int, double cost) {
        std::ostringstream line;
        line << "Request " << (k + 1) << " is processed with cost " << cost << ".";
        write_line(stderr, line.str());
    };
}

// Values of the run subcommand. requests = -1 stands for every request of the file; the option's
// range starts at 0, so -1 can come from the default alone.
struct RunOptions {
    std::string point_file;
    int requests = -1;
    double delta = kDriverDelta;
    std::string out;
    std::string events;  // with out: the events file, written together with the result
    int precision = 6;
    bool lenient = false;
    bool quiet = false;
    bool audit = false;
    bool saturations = false;
    RunVariant variant;  // --scale, --handover-free
};

// With the driver's reading a blank data line gives a copy of the point
// before it, without a message of its own: one line says so, naming the
// first such line and the count.
void warn_about_blank_lines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    long long line_no = 0, first = 0, count = 0;
    while (std::getline(in, line)) {
        if (++line_no == 1 || line.find_first_not_of(" \t\r") != std::string::npos) continue;
        if (count++ == 0) first = line_no;
    }
    if (count == 0) return;
    write_line(stderr, "lx run: warning: " + path + ":" + std::to_string(first) + ": blank line, read as a copy of the "
                       "point before it (the driver's reading; " + std::to_string(count) +
                       (count == 1 ? " blank line" : " blank lines") + " in the file)");
}

// One line naming the point file and the request at which the run stopped.
std::string stopped_line(const RunStopped& e) {
    return std::string(e.what()) + " (request " + std::to_string(e.request) + " of " + e.path + ")";
}

// Checks the paths, runs the matcher on the file and writes the result, with the events if asked.
// The checks come first so that a bad path is reported before a possibly long run. Any failure
// gives a line on standard error and status 1, and an exception handled here leaves the output
// files untouched.
int run(const RunOptions& o) {
    // Refuses directories and other special files, which opening a stream would not reliably do.
    if (!std::filesystem::is_regular_file(o.point_file)) {
        write_line(stderr, "Could not open the file: " + o.point_file);
        return 1;
    }
    {
        // The probe lives in its own block so the file is closed again before the run reads it.
        // Peeking tells an empty file from one with a header without consuming anything.
        std::ifstream probe(o.point_file);
        if (!probe.is_open()) {
            write_line(stderr, "Could not open the file: " + o.point_file);
            return 1;
        }
        if (probe.peek() == std::char_traits<char>::eof()) {
            write_line(stderr, "Empty point file (no header line): " + o.point_file);
            return 1;
        }
    }
    const RequestProgress progress = o.quiet ? RequestProgress() : stderr_progress();
    // Writing the result would replace the input file. An empty --out means standard output, so
    // there is nothing to compare.
    if (!o.out.empty() && same_file(o.out, o.point_file)) {
        write_line(stderr, "lx run: --out names the point file itself: " + o.out);
        return 1;
    }
    if (!o.events.empty() && same_file(o.events, o.point_file)) {
        write_line(stderr, "lx run: --events names the point file itself: " + o.events);
        return 1;
    }
    // Both outputs are put in place by name, so with a shared name one would overwrite the other.
    // --events needs --out in the parser, so o.out is given whenever this test applies.
    if (!o.events.empty() && same_file(o.events, o.out)) {
        write_line(stderr, "lx run: --events and --out name the same file: " + o.out);
        return 1;
    }
    std::unique_ptr<Result> result;
    RunEvents events;
    // A null pointer tells the runner that no events are wanted.
    RunEvents* events_out = o.events.empty() ? nullptr : &events;
    RunAudit audit(o.point_file);  // counts saturated conversions from here on, used as a check or not
    const auto saturation_line = [&](const std::string& requests) {
        return "saturations: " + std::to_string(audit.saturations()) + " saturated int conversions in " + requests;
    };
    RequestCheck check;
    // Passed by reference so the runner's calls update this very object; a copy would keep its
    // counts to itself, and the summary below would miss them. Without --audit the check stays
    // empty.
    if (o.audit) check = std::ref(audit);
    // Announced before the run, so even a run that stops early is marked as a variant.
    if (!o.variant.is_default()) write_line(stderr, "lx run: research variant: " + o.variant.label());
    try {
        warn_about_coordinate_scale(o.point_file);
        warn_about_delta(o.delta);
        if (!o.lenient) {
            // The points are read and checked here, then handed to the runner; the file name goes
            // along separately because the point lists do not carry it. result takes ownership of
            // the returned pointer.
            PointFile points = read_point_file(o.point_file);
            result.reset(run_points(std::move(points.servers), points.requests, o.requests, kCoordMin, kCoordMax,
                                    kDriverDim, o.delta, progress, events_out, o.point_file, check, o.variant));
        } else {
            // Needed on this path alone: here the runner reads the file itself and accepts a blank
            // line, whereas the checked reading stops at the first defect.
            warn_about_blank_lines(o.point_file);
            result.reset(run_point_file(o.point_file, o.requests, kCoordMin, kCoordMax, kDriverDim, o.delta,
                                        progress, events_out, check, o.variant));
        }
    } catch (const InputError& e) {
        // Line ends the driver's reader cannot read either get no hint.
        const bool line_ends = std::string(e.what()).find(kInnerCarriageReturnReason) != std::string::npos;
        write_line(stderr, std::string("lx run: ") + e.what() +
                               (line_ends ? "" : " (--lenient reads the file as the driver does)"));
        return 1;
    } catch (const PointFileRefused& e) {
        write_line(stderr, std::string("lx run: ") + e.what());
        return 1;
    } catch (const RunStopped& e) {
        // The run ended early and result is still null, so the lines below take their counts from
        // audit and speak of the requests before the stop.
        write_line(stderr, stopped_line(e));
        if (o.audit)
            write_line(stderr, "audit: " + std::to_string(audit.checked()) + " requests checked before the stop, " +
                                   std::to_string(audit.saturations()) + " saturated conversions");
        if (o.saturations) write_line(stderr, saturation_line("the requests before the stop"));
        return 1;
    } catch (const RequestUnmatched& e) {
        write_line(stderr, std::string("lx run: ") + e.what() + "; no result written");
        return 1;
    } catch (const AuditFailed& e) {
        write_line(stderr, std::string(e.what()) + "; no result written");
        return 1;
    }
    // Every handler above returns, so from here on the run has finished and result is set.
    if (o.audit) write_line(stderr, audit.summary());
    if (o.saturations) write_line(stderr, saturation_line(std::to_string(result->requests.size()) + " requests"));
    // Without events a single output remains, and write_result_to handles both a file and standard
    // output.
    if (o.events.empty()) return write_result_to(o.out, *result, o.precision) ? 0 : 1;
    // Both files are complete before either is renamed into place.
    std::ostringstream csv;
    // The CSV is formed in memory first, so both texts exist in full before any file is touched.
    write_result_csv(csv, *result, o.precision);
    const std::vector<FileContent> files = {{o.out, csv.str()}, {o.events, events_text(events)}};
    std::string error;
    if (write_files_together(files, &error)) return 0;  // the reason names the file that failed
    write_line(stderr, "lx run: " + error + "; neither the result nor the events file was changed");
    return 1;
}

// Values of the sample subcommand. seeded is kept apart from seed because 0 is a valid seed:
// --seed 0 gives repeatable samples, no --seed gives fresh ones.
struct SampleOptions {
    std::string location_file;
    int requests = 1000;
    double delta = kDriverDelta;
    long long lines = 0;  // candidate data lines 1 .. lines; 0: every data line of the file
    bool seeded = false;
    unsigned int seed = 0;
    bool csv = false;
    bool lenient = false;
    bool quiet = false;
};

// Lines of a file as std::getline counts them (a last line without '\n'
// counts), or -1 when it cannot be read. *bare_cr_line (when not null)
// receives the 1-based number of the first line holding a carriage return
// anywhere but at its end, 0 when none does.
long long count_lines(const std::string& path, long long* bare_cr_line = nullptr) {
    // Opened in binary mode so that carriage returns arrive as they are in the file; text mode
    // could hide them on some platforms.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    char buffer[1 << 16];
    long long lines = 0;
    long long bare_cr = 0;
    // Starting as if a newline had just been read makes an empty file count 0 lines. The variable
    // lives outside the read loop, so a carriage return at the end of one buffer is still judged
    // against the first byte of the next.
    char last = '\n';
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        for (std::size_t i = 0; i < got; ++i) {
            if (bare_cr == 0 && last == '\r' && buffer[i] != '\n') bare_cr = lines + 1;
            if (buffer[i] == '\n') ++lines;
            last = buffer[i];
        }
    }
    if (bare_cr_line) *bare_cr_line = bare_cr;
    // The read loop ends in the same way at the end of the file and on an error, so the error flag
    // is asked for, and it must be asked before the stream is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return -1;
    // Adds the last line when it has no newline: "a\nb" has one newline and ends in b, giving 2,
    // while "a\nb\n" also gives 2.
    return last == '\n' ? lines : lines + 1;
}

std::string sample_error(const std::string& message) { return "lx sample: " + message + "\n"; }

// Validates the location file, draws the sample, checks its coordinates, runs the matcher and
// prints one summary. The order matters: the line count fixes the range to draw from, and the
// coordinate checks apply to the drawn points. Returns 0 on success and 1 after an error line.
int sample(const SampleOptions& o) {
    const auto fail = [](const std::string& message) {
        std::cerr << sample_error(message) << std::flush;
        return 1;
    };
    long long bare_cr_line = 0;
    // Anything but a regular file is treated like an unreadable one, through the same -1.
    const long long file_lines =
        std::filesystem::is_regular_file(o.location_file) ? count_lines(o.location_file, &bare_cr_line) : -1;
    if (file_lines < 0) return fail("cannot open the location file " + o.location_file);
    if (file_lines == 0) return fail(o.location_file + ": empty file (no header line)");
    if (bare_cr_line > 0)
        return fail(o.location_file + ":" + std::to_string(bare_cr_line) + ": " + kInnerCarriageReturnReason);
    // The header is not a candidate: a file of 1001 lines has 1000. An explicit --lines is taken
    // as given, even beyond the end of the file.
    const long long candidates = o.lines > 0 ? o.lines : file_lines - 1;
    // The sampler gets candidates + 1 as an int, so the largest candidate count is one below the
    // int maximum. This test has to come before the cast.
    if (candidates > std::numeric_limits<int>::max() - 1)
        return fail(o.location_file + ": " + std::to_string(candidates) + " data lines, more than --lines can take (" +
                    std::to_string(std::numeric_limits<int>::max() - 1) + ")");
    // Reached by a file with nothing but its header, when --lines was not given.
    if (candidates == 0) return fail(o.location_file + ": no data lines after the header");
    if (!o.lenient) {
        try {
            // Checks the whole file, including lines the sample may never draw, so whether a file
            // is accepted does not depend on the random choice.
            check_point_file(o.location_file);
        } catch (const InputError& e) {
            return fail(std::string(e.what()) + " (--lenient reads the file as the sampling runner does)");
        }
    }

    // The engine is always built but handed over only with --seed; a null pointer asks the sampler
    // for its own random seeding.
    std::mt19937 engine(o.seed);
    const SampledInstance instance = sample_location_file(
        o.location_file, o.requests, static_cast<int>(candidates + 1), o.seeded ? &engine : nullptr);
    // Possible in spite of the line counts, for instance when --lines reaches far beyond the file.
    // The message gives both counts so the mismatch can be seen.
    if (instance.servers.empty() || instance.requests.empty())
        return fail(o.location_file + ": no point read (" + std::to_string(candidates) +
                    " candidate lines, the file has " + std::to_string(file_lines - 1) + " data lines)");
    // A short sample is a warning, not an error; the run goes on with the points there are. The
    // cast is sound because the option's range keeps requests at 1 or more.
    if (static_cast<std::size_t>(o.requests) > instance.requests.size())
        std::cerr << "Too few requests in location file: " + o.location_file + " gave " +
                         std::to_string(instance.requests.size()) + " points, " + std::to_string(o.requests) +
                         " requests asked\n"
                  << std::flush;
    try {
        // The sampled points carry no line numbers: the message names the
        // server or request of the sample.
        check_coordinate_limit(std::string(), instance.servers, instance.requests, instance.requests.size());
    } catch (const PointFileRefused& e) {
        return fail(o.location_file + ": sampled " + e.what());
    }
    // Warnings come after the refusals, so a refused sample gives its error without them.
    warn_about_coordinate_scale(o.location_file, instance.servers, instance.requests);
    warn_about_delta(o.delta);

    // Declared outside the try because the output below needs it; both handlers return, so it is
    // filled once the block has been passed.
    SampledRun r;
    try {
        r = run_sampled_instance(instance, o.requests, kCoordMin, kCoordMax, kDriverDim, o.delta,
                                 o.quiet ? RequestProgress() : stderr_progress());
    } catch (const PromotionPastLastLevel& e) {
        return fail(e.what());
    } catch (const RequestUnmatched& e) {
        return fail(o.location_file + ": " + e.what());
    }
    char times[128];
    std::string text;
    // The cost is written exactly so results can be compared digit by digit; the mean times get
    // six significant digits. The CSV form always has its header line, so joining the output of
    // several runs repeats it.
    if (o.csv) {
        std::snprintf(times, sizeof times, "%.6g,%.6g,%d", r.mean_match_ms, r.mean_gap_ms, r.requests);
        text = "cost,mean_match_ms,mean_gap_ms,requests\n" + format_double_exact(r.cost) + "," + times + "\n";
    } else {
        std::snprintf(times, sizeof times, " mean_match_ms=%.6g mean_gap_ms=%.6g requests=%d", r.mean_match_ms,
                      r.mean_gap_ms, r.requests);
        text = "cost=" + format_double_exact(r.cost) + times + "\n";
    }
    std::cout << text;  // a failed write is reported once, by main's check of standard output
    return 0;
}

// delta must give a defined level bound (delta_is_supported).
const CLI::Validator kDelta = CLI::Validator(
    [](std::string& s) -> std::string {
        // The whole text must be a number. strtod leaves end at the start when it reads nothing,
        // and at the first unread character otherwise, so both "abc" and "0.01x" are refused.
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        if (end == s.c_str() || *end != '\0') return "delta must be a number, got " + quote_for_message(s);
        // An empty string means accepted in this parser's validators, and any other text is the
        // error shown. The original text is passed along so the message quotes what was typed.
        return delta_support_problem(d, quote_for_message(s));
    },
    "POSITIVE");

const CLI::Validator kFamily = CLI::Validator(
    [](std::string& s) -> std::string {
        // The validator decides about the text and nothing more; the parsed value is dropped here
        // and parsed again where the option stores it.
        Family unused{};
        if (parse_family(s, unused)) return {};
        std::string names;
        // Built from the list of families, so a new family appears in the message without a change
        // here.
        for (Family f : all_families()) names += (names.empty() ? "" : ", ") + family_name(f);
        return "family must be one of " + names + ", got " + quote_for_message(s);
    },
    "NAME");

const CLI::Validator kScale = CLI::Validator(
    [](std::string& s) -> std::string {
        // As for the family, parsing serves as the test and its own error text becomes the
        // parser's message.
        double unused = 0.0;
        std::string error;
        return parse_scale(s, unused, &error) ? std::string() : error;
    },
    "F");

const CLI::Validator kHandoverFree = CLI::Validator(
    [](std::string& s) -> std::string {
        // A throwaway object again: a refused text never reaches the run's variant.
        HandoverFree unused;
        std::string error;
        return parse_handover_free(s, unused, &error) ? std::string() : error;
    },
    "K");

// Footer of the help of both run and sample. Worked example for the level formula at the default
// 0.001: 2 / 0.009 - 1 is about 221.2, its base-3 logarithm about 4.91, so L = 5 and the levels
// are 0 to 6. At 0.01 the value is about 21.2, the logarithm 2.78 and L = 3.
const char* const kDeltaHelp =
    "What delta controls (N servers):\n"
    "  levels  L = min(5, ceil(log3(2 / (9 delta) - 1))), levels 0 .. L + 1: L = 5 below 1/369 (0.00271),\n"
    "          4 below 1/126 (0.00794), 3 below 1/45 (0.0222), 2 below 1/18 (0.0556), 1 below 1/9\n"
    "          (0.111), 0 below 1/6, and -1\n"
    "          (level 0 only: a run stops at the first request whose level-0 dual reaches its cap)\n"
    "          from 1/6 to 0.2\n"
    "  quotas  at most N^(1 - ceil((3^i - 1) delta)) requests at level i or above: no limit at level 0,\n"
    "          one request above level 0 (none at the top level L + 1 where ceil(...) reaches 2,\n"
    "          e.g. delta > 1/728); a broken quota doubles omega and rebuilds the matching\n"
    "  caps    a request's dual at level i is capped at N^(2 delta 3^i) * 25 / eps (eps = 0.2)\n"
    "Accepted: 1.2362e-309 <= delta <= 0.2; past 0.2 the level bound is not defined (below -1) and\n"
    "such deltas are refused, as are smaller ones, for which 2 / (9 delta) overflows.\n"
    "Meaningful values: 0 < delta < 1/9 (from 1/9 on there are at most two levels, with a warning).\n"
    "Below 1/728 (0.00137) the levels and quotas no longer change, only the caps approach 125.\n"
    "The experiment uses 0.001.\n"
    "The matcher starts at omega = 1 and suits coordinates of the scale of [0, 100); much finer\n"
    "coordinates get a warning on standard error.";

}  // namespace

// Declares generate, run and sample in the manner of the evaluation commands: options write into
// shared argument objects, which the callbacks keep alive, and each callback stores its exit
// status in status. Unlike there, no common wrapper catches exceptions; run and sample handle the
// expected ones themselves.
void register_experiment_commands(CLI::App& app, int& status) {
    auto gen = std::make_shared<GenerateOptions>();
    CLI::App* g = app.add_subcommand("generate", "Write the random point files the driver reads (uniform, or another family)");
    g->add_option("--size", gen->size, "Point pairs per file: servers and requests each")
        ->check(CLI::Range(1, 100000000))->capture_default_str();
    g->add_option("--instances", gen->instances, "Number of files, 1_Point_... to N_Point_...")->check(CLI::Range(1, 100000))->capture_default_str();
    g->add_option("--seed", gen->seed, "Seed of the files: the same arguments always give the same files")->capture_default_str();
    g->add_option("--dir", gen->dir, "Root folder; the files go to DIR/SIZE/")->capture_default_str();
    // The check refuses unknown names, so the second parse, which fills gen->family, can ignore
    // its return value. Without that step the option would change the text but not the family
    // drawn.
    g->add_option("--family", gen->family_text,
                  "Point family: uniform (the driver's files), clustered, concentrated, two-scale, "
                  "uniform-clustered (uniform servers, clustered requests) or clustered-uniform; every family "
                  "but uniform draws the points a sweep with the same seed draws (give each family its own --dir)")
        ->check(kFamily)
        ->each([gen](const std::string& text) { parse_family(text, gen->family); })
        ->capture_default_str();
    g->callback([gen, &status] { status = generate(*gen); });

    auto ro = std::make_shared<RunOptions>();
    CLI::App* r = app.add_subcommand("run", "Run one point file through the level-based matcher");
    r->add_option("POINTFILE", ro->point_file, "Point file: a header line, then one sx,sy,rx,ry line per point pair (required)")
        ->required();
    r->add_option("--requests", ro->requests, "Requests to run, the first K of the file, against all its servers (default: every request of the file)")
        ->check(CLI::Range(0, std::numeric_limits<int>::max()));
    r->add_option("--delta", ro->delta, "Accuracy parameter of the matcher, in [1.2362e-309, 0.2] (see below)")->check(kDelta)->capture_default_str();
    CLI::Option* out_option = r->add_option("--out", ro->out, "Result CSV, written whole or not at all (default: standard output)");
    // The dependency on --out is a rule run relies on: it writes events solely as a pair with a
    // named result file.
    r->add_option("--events", ro->events,
                  "Also write the run's events (\"event,request,omega\" lines: rebuild,<n>,<omega> for each "
                  "request that doubled omega, handover,<n>,<omega> for the first request after the hand-over, "
                  "end,<n>,<final omega>; a variant's label first) to FILE, together with the result: both or "
                  "neither are replaced (default: no events file; needs --out)")
        ->type_name("FILE")
        ->needs(out_option);
    r->add_option("--precision", ro->precision, "Significant digits of the result's doubles, 1 to 17 (17 is exact; 6 is the driver's)")
        ->check(CLI::Range(1, 17))->capture_default_str();
    r->add_flag("--lenient", ro->lenient,
                "Read the file as the driver does instead of checking it (default: off): a field that is not a "
                "number keeps the coordinate's previous value, with one line on standard error; a blank or short "
                "line repeats the point before it. Without it the file is read as lx optimum reads it: the first "
                "defect (file, line and field named) stops lx run before any request");
    // Bound to no variable, so it changes nothing; the empty group name keeps it out of the help
    // text.
    r->add_flag("--strict", "The default reading (kept for scripts that name it)")->group("");
    r->add_flag("--quiet", ro->quiet, "No per-request progress on standard error (default: progress shown)");
    r->add_flag("--audit", ro->audit,
                "After every request (outside the timed interval) check the committed matching: each request "
                "on its own server, every level quota held, the cost equal to the sum of the matched pairs' "
                "distances; then one line on standard error with the count of saturated int conversions. "
                "A failed check names the request and exits 1. Costs O(servers) per request (default: off)");
    r->add_flag("--saturations", ro->saturations,
                "At the end, one line on standard error with the count of the matcher's int conversions whose "
                "plain value was out of range (it saturates them; 0 on ordinary inputs), at no cost to the run (default: "
                "off)");
    // Fills two fields of the variant: the text as typed, and the number parsed from it. The parse
    // can pass a null error pointer because the check has already accepted the same text.
    r->add_option("--scale", ro->variant.scale_text,
                  "Research variant: multiply every coordinate by F before the run (e.g. 2^0.25; F in [1, 2) "
                  "moves the phase of the omega ladder, which starts at 1). Labelled in the events file and "
                  "on standard error")
        ->type_name("F")
        ->check(kScale)
        ->each([ro](const std::string& text) { parse_scale(text, ro->variant.scale, nullptr); });
    // Works like --scale: the typed text is kept in the variant, and the parsed form is stored
    // beside it after the check.
    r->add_option("--handover-free", ro->variant.handover_free.text,
                  "Research variant: hand over to the residual-graph matcher when K servers are left free "
                  "(default 50): a count (100), a fraction of the server count (0.01) or a percentage (1%). "
                  "Any other value than 50 is labelled in the events file and on standard error")
        ->type_name("K")
        ->check(kHandoverFree)
        ->each([ro](const std::string& text) { parse_handover_free(text, ro->variant.handover_free, nullptr); });
    r->footer(kDeltaHelp);
    r->callback([ro, &status] { status = run(*ro); });

    auto so = std::make_shared<SampleOptions>();
    CLI::App* s = app.add_subcommand("sample", "Run the sampling runner on a location file");
    s->add_option("LOCATIONFILE", so->location_file, "Location file: the point-file layout, sampled by line (required)")
        ->required();
    s->add_option("--requests", so->requests, "Sample size: sampled servers and sampled requests each")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()))->capture_default_str();
    s->add_option("--delta", so->delta, "Accuracy parameter of the matcher, in [1.2362e-309, 0.2] (see below)")->check(kDelta)->capture_default_str();
    // The upper limit equals the one tested in sample, so N + 1 still fits an int. The range
    // starts at 1, which leaves 0 free to mean that the option was not given.
    s->add_option("--lines", so->lines,
                  "Candidate lines: both samples are drawn from data lines 1 .. N (default: every data line "
                  "of the file; the sampling runner's fixed range is 2599999)")
        ->type_name("N")
        ->check(CLI::Range(1LL, static_cast<long long>(std::numeric_limits<int>::max()) - 1));
    // The extra step records that the option was present, which the number alone cannot show when
    // it equals the default 0.
    s->add_option("--seed", so->seed,
                  "Draw both samples from one engine seeded with S, so the same seed gives the same points "
                  "(default: a fresh random-device seed per sample)")
        ->type_name("S")
        ->each([so](const std::string&) { so->seeded = true; });
    s->add_flag("--lenient", so->lenient,
                "Read the sampled lines as the sampling runner does instead of checking the whole file first "
                "(default: off): a field that is not a number keeps the coordinate's previous value, with one line "
                "on standard error. Without it every data line must hold four finite numbers (file, line and field "
                "named), as lx optimum reads");
    s->add_flag("--csv", so->csv, "Write a CSV header and one row instead of the labelled line (default: the labelled line)");
    s->add_flag("--quiet", so->quiet, "No progress on standard error (default: progress shown)");
    s->footer(kDeltaHelp);
    s->callback([so, &status] { status = sample(*so); });
}
