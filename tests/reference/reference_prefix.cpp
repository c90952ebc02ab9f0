// reference_prefix POINTFILE RESULT_CSV K [--delta D]
// Runs the plain transcription (ReferenceMatcher) on every server of the
// point file and its first K requests, read as `lx run` reads them, and
// compares its cost after each request with the cost column of the first K
// rows of RESULT_CSV, bit for bit (the file should come from
// `lx run --precision 17`, whose text is exact). Prints
//   first K costs identical
// or
//   request k differs: result file <cost>, reference <cost>
// (the run stops there), then the reference's count of saturated int
// conversions over the requests it ran. Exit status 0 when identical, 1 when
// a cost differs, 2 for a usage or input error (one line naming the argument
// or file). Not installed; built with the tests.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/console.h"
#include "data/dataset.h"
#include "eval/inputs.h"
#include "geometry/format.h"
#include "matching/int_arith.h"
#include "runner/scale_check.h"
#include "tests/reference/reference_matcher.h"

namespace {

constexpr int kUsage = 2;

int fail(const std::string& message) {
    write_line(stderr, "reference_prefix: " + message);
    return kUsage;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = "usage: reference_prefix POINTFILE RESULT_CSV K [--delta D]";
    std::vector<std::string> positional;
    double delta = 0.001;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--delta") {
            if (i + 1 >= argc) return fail("--delta needs a value; " + usage);
            const std::string v = argv[++i];
            if (!parse_finite_double(v, delta) || !delta_is_supported(delta))
                return fail("--delta must be a positive finite number the level count allows, got " +
                            quote_for_message(v));
        } else if (a == "-h" || a == "--help") {
            write_line(stdout, usage);
            return 0;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 3) return fail(usage);
    const std::string& point_file = positional[0];
    const std::string& result_file = positional[1];
    char* end = nullptr;
    errno = 0;
    const long long k = std::strtoll(positional[2].c_str(), &end, 10);
    if (positional[2].empty() || *end != '\0' || errno != 0 || k < 1)
        return fail("K must be a positive whole number, got " + quote_for_message(positional[2]));

    std::vector<double> costs;
    try {
        costs = read_result_file(result_file).cost;
    } catch (const InputError& e) {
        return fail(e.what());
    }
    if (static_cast<long long>(costs.size()) < k)
        return fail(result_file + ": " + std::to_string(costs.size()) + " rows, " + std::to_string(k) + " asked");

    if (!std::filesystem::is_regular_file(point_file) || !std::ifstream(point_file).is_open())
        return fail("cannot open the point file " + point_file);
    DataSet data(point_file, 0);
    const std::vector<Point_np> servers = data.server_static();
    const std::vector<Point_np> requests = data.request_static();
    if (static_cast<long long>(requests.size()) < k)
        return fail(point_file + " has " + std::to_string(requests.size()) + " requests, " + std::to_string(k) +
                    " asked");

    const auto start = std::chrono::steady_clock::now();
    ReferenceMatcher ref(delta);
    for (const Point_np& s : servers) ref.add_server(s);
    lx_int::reset_saturation_count();
    int status = 0;
    long long ran = 0;
    for (long long i = 0; i < k; ++i) {
        ref.match_request(requests[static_cast<std::size_t>(i)]);
        ++ran;
        const double cost = ref.getTotalcost();
        if (!same_bits(cost, costs[static_cast<std::size_t>(i)])) {
            write_line(stdout, "request " + std::to_string(i + 1) + " differs: result file " +
                                   format_double_exact(costs[static_cast<std::size_t>(i)]) + ", reference " +
                                   format_double_exact(cost));
            status = 1;
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status == 0) write_line(stdout, "first " + std::to_string(k) + " costs identical");
    char took[64];
    std::snprintf(took, sizeof took, " (%.1f s, %zu servers)", seconds, servers.size());
    write_line(stdout, "reference: " + std::to_string(lx_int::saturation_count()) + " saturated conversions in " +
                           std::to_string(ran) + " requests" + took);
    if (!finish_stdout("reference_prefix")) return kUsage;
    return status;
}
