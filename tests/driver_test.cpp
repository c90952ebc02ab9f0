// Experiment driver: result-file format, the instance runner and its mends,
// an end-to-end run of driver_LX on small point files, and lx run matching it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "runner/result.h"
#include "runner/runner.h"
#include "geometry/format.h"
#include "matching/online_dynamic_matching.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::fresh_dir;

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A point file of `lines` uniform random server/request pairs in [0, 100).
void write_point_file(const fs::path& path, int lines, unsigned seed) {
    std::mt19937 engine(seed);
    const auto servers = generateRandomPoints(lines, 0.0, 100.0, 2, engine);
    const auto requests = generateRandomPoints(lines, 0.0, 100.0, 2, engine);
    std::ofstream out(path);
    out << "sx,sy,rx,ry\n";
    for (int k = 0; k < lines; ++k) out << format_coords(servers[k]) << ',' << format_coords(requests[k]) << '\n';
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string f; std::getline(ss, f, ',');) out.push_back(f);
    return out;
}

}  // namespace

TEST(ResultFileTest, FormatRowsAndOverwrite) {
    Result r;
    r.servers.assign(3, Point_np({0.0, 0.0}));
    r.cost = {0.0, 0.5, 1234567.25, 7.0};  // one entry more than servers: not written
    r.run_time = {1e-5, 1234.5678, 100000.0, 1.0};
    for (auto* s : {&r.time_computing_distances, &r.time_find_admissible, &r.time_dual_updates,
                    &r.time_update_matching})
        s->assign(4, 0.0);
    std::ostringstream out;
    write_result_csv(out, r);
    EXPECT_EQ(out.str(),
              "n,cost,run_time,time_computing_distances,time_find_admissible,time_dual_updates,time_update_matching\n"
              "1,0,1e-05,0,0,0,0\n"
              "2,0.5,1234.57,0,0,0,0\n"
              "3,1.23457e+06,100000,0,0,0,0\n");

    r.servers.assign(5, Point_np({0.0, 0.0}));  // more servers than entries: stop at the series
    const fs::path dir = fresh_dir("format");
    const fs::path path = dir / "r.csv";
    { std::ofstream(path) << "old content that is longer than the new one\n\n\n\n\n\n\n\n\n"; }
    ASSERT_TRUE(write_result_file(path.string(), r));
    EXPECT_EQ(read_lines(path).size(), 5u);
    EXPECT_EQ(read_lines(path)[4], "4,7,1,0,0,0,0");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_result_file((dir / "missing" / "r.csv").string(), r));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not write the result file: " + (dir / "missing" / "r.csv").string() +
                  " (No such file or directory)\n");
    fs::remove_all(dir);
}

TEST(RunnerTest, FilePaths) {
    EXPECT_EQ(point_file_path(10000, 0, 2), "PlotData/10000/1_Point_0.001000_Real_Eu_2dim.csv");
    EXPECT_EQ(result_file_path(10000, 9, 0.001, 2), "PlotData/10000/10_LX_0.001000_Real_Eu_2dim.csv");
    EXPECT_EQ(result_file_path(50, 0, 0.01, 3), "PlotData/50/1_LX_0.010000_Real_Eu_3dim.csv");
}

TEST(RunnerTest, SeriesAndShortFile) {
    const fs::path dir = fresh_dir("runner");
    const fs::path path = dir / "points.csv";
    write_point_file(path, 40, 3);

    Result* r = run_point_file(path.string(), 25, 0.0, 100.0, 2, 0.001, nullptr);
    EXPECT_EQ(r->servers.size(), 40u);  // every server, even with fewer requests
    EXPECT_EQ(r->requests.size(), 25u);
    for (const auto* s : {&r->zero_a, &r->cost, &r->zero_b, &r->zero_c, &r->run_time, &r->gap_time_a,
                          &r->gap_time_b, &r->gap_time_c, &r->time_computing_distances,
                          &r->time_find_admissible, &r->time_dual_updates, &r->time_update_matching})
        EXPECT_EQ(s->size(), 25u);
    for (std::size_t k = 0; k < 25; ++k) {
        EXPECT_EQ(r->zero_a[k], 0.0);
        EXPECT_EQ(r->time_find_admissible[k], 0.0);
        EXPECT_GE(r->run_time[k], 0.0);
        if (k > 0) {
            EXPECT_GE(r->cost[k], r->cost[k - 1] - 1e-9);
        }
    }
    // The cost series is what a direct run of the matcher reports.
    DataSet data(path.string(), 25);
    OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
    for (const Point_np& s : data.server_static()) m.add_server(s);
    const auto requests = data.request_static();
    for (int k = 0; k < 25; ++k) {
        m.match_request(requests[k]);
        EXPECT_EQ(r->cost[k], m.getTotalcost()) << "request " << k + 1;
    }
    delete r;

    testing::internal::CaptureStderr();
    r = run_point_file(path.string(), 100, 0.0, 100.0, 2, 0.001, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Too few requests in point file: " + path.string() + " has 40 data lines, 100 requests asked\n");
    EXPECT_EQ(r->cost.size(), 40u);
    delete r;

    // A file that cannot be opened (missing, or a directory) is named once;
    // a header-only file is a short file of no data lines.
    { std::ofstream(dir / "header.csv") << "sx,sy,rx,ry\n"; }
    struct Unread {
        fs::path path;
        std::string message;
    };
    const Unread unread[] = {
        {dir / "missing.csv", "Could not open the file: " + (dir / "missing.csv").string() + "\n"},
        {dir, "Could not open the file: " + dir.string() + "\n"},
        {dir / "header.csv",
         "Too few requests in point file: " + (dir / "header.csv").string() + " has 0 data lines, 10 requests asked\n"},
    };
    for (const Unread& u : unread) {
        testing::internal::CaptureStderr();
        r = run_point_file(u.path.string(), 10, 0.0, 100.0, 2, 0.001, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), u.message);
        EXPECT_TRUE(r->cost.empty());
        EXPECT_TRUE(r->servers.empty());
        delete r;
    }

    // runInstance with a negative count processes no request; run_point_file
    // takes every request of the file.
    r = run_point_file(path.string(), -1, 0.0, 100.0, 2, 0.001, nullptr);
    EXPECT_EQ(r->cost.size(), 40u);
    delete r;
    fs::create_directories(dir / "PlotData" / "40");
    fs::copy_file(path, dir / "PlotData" / "40" / "1_Point_0.001000_Real_Eu_2dim.csv");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    std::mt19937 engine(1);
    testing::internal::CaptureStdout();
    r = runInstance(40, -3, 0, 0.0, 100.0, 2, 0.001, engine);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fs::current_path(cwd);
    EXPECT_EQ(r->servers.size(), 40u);
    EXPECT_TRUE(r->cost.empty());
    EXPECT_TRUE(r->requests.empty());
    delete r;
    fs::remove_all(dir);
}

// Every request must be matched: one the matcher cannot serve (here: more
// requests than servers) ends the run with RequestUnmatched, in both runners.
TEST(RunnerTest, UnmatchedRequestFailsTheRun) {
    const std::vector<Point_np> servers = {Point_np({1.0, 1.0}), Point_np({2.0, 2.0})};
    const std::vector<Point_np> requests = {Point_np({1.0, 1.5}), Point_np({2.0, 2.5}), Point_np({3.0, 3.0})};
    testing::internal::CaptureStderr();
    try {
        delete run_points(servers, requests, -1, 0.0, 100.0, 2, 0.001, nullptr, nullptr, "p.csv");
        ADD_FAILURE() << "no RequestUnmatched";
    } catch (const RequestUnmatched& e) {
        EXPECT_EQ(e.request, 3);
        EXPECT_EQ(e.path, "p.csv");
        EXPECT_STREQ(e.what(), "Request left unmatched: 3,3 (request 3 of p.csv)");
    }
    // Two requests of three: every one is served.
    Result* r = run_points(servers, requests, 2, 0.0, 100.0, 2, 0.001, nullptr);
    EXPECT_EQ(r->cost.size(), 2u);
    delete r;
    SampledInstance sampled{servers, requests};
    EXPECT_THROW(run_sampled_instance(sampled, 3, 0.0, 100.0, 2, 0.001, nullptr), RequestUnmatched);
    EXPECT_EQ(run_sampled_instance(sampled, 2, 0.0, 100.0, 2, 0.001, nullptr).requests, 2);
    // The matcher said why, once per unmatched request.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "No free server for request: 3,3\nNo free server for request: 3,3\n");
}

// Coordinates whose distances could overflow are refused before the run,
// naming line and field; the limit itself and everything within pass.
TEST(RunnerTest, CoordinatesBeyondTheLimitAreRefused) {
    const double above = std::nextafter(1e150, 2e150);
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::vector<Point_np> servers, requests;
        std::size_t count;
        std::string path;
        std::string message;  // empty: accepted
    } cases[] = {
        {"at the limit", {Point_np({1e150, -1e150})}, {Point_np({-1e150, 1e150})}, 1, "f.csv", ""},
        {"server sy", {Point_np({0, 0}), Point_np({0, -above})}, {Point_np({0, 0}), Point_np({0, 0})}, 2, "f.csv",
         "f.csv:3: field sy is -1.0000000000000002e+150, beyond the coordinate limit of +-1e150 (distances would "
         "overflow)"},
        {"request rx first on its line", {Point_np({0, 0}), Point_np({0, inf})}, {Point_np({above, 0}), Point_np({0, 0})},
         2, "f.csv", "f.csv:2: field rx is 1.0000000000000002e+150, beyond the coordinate limit of +-1e150 (distances "
                     "would overflow)"},
        {"request not run", {Point_np({0, 0}), Point_np({0, 0})}, {Point_np({0, 0}), Point_np({1e300, 0})}, 1, "f.csv",
         ""},
        {"server beyond the requests", {Point_np({0, 0}), Point_np({1e160, 0})}, {Point_np({0, 0})}, 1, "f.csv",
         "f.csv:3: field sx is 1e+160, beyond the coordinate limit of +-1e150 (distances would overflow)"},
        {"no path", {Point_np({0, 0})}, {Point_np({0, -inf})}, 1, "",
         "request 1: field coordinate 1 is -inf, not a finite number"},
        {"server NaN", {Point_np({std::nan(""), 0})}, {}, 0, "f.csv", "f.csv:2: field sx is nan, not a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            check_coordinate_limit(c.path, c.servers, c.requests, c.count);
            EXPECT_EQ(c.message, "");
        } catch (const PointFileRefused& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Through the runner: refused before any request is run.
    const fs::path dir = fresh_dir("limit");
    std::ofstream(dir / "p.csv") << "sx,sy,rx,ry\n1,2,3,4\n5,6,1.35e154,8\n";
    std::ofstream(dir / "cr.csv") << "sx,sy,rx,ry\r1,2,3,4\r";
    int progress_calls = 0;
    const RequestProgress count = [&](int, int, double) { ++progress_calls; };
    EXPECT_THROW(delete run_point_file((dir / "p.csv").string(), -1, 0.0, 100.0, 2, 0.001, count), PointFileRefused);
    EXPECT_THROW(delete run_point_file((dir / "cr.csv").string(), -1, 0.0, 100.0, 2, 0.001, count), PointFileRefused);
    EXPECT_EQ(progress_calls, 0);
    fs::remove_all(dir);
}

// driver_LX on ten truncated point files: ten result files with one row per
// request that exists, the progress lines, and lx run agreeing on the costs.
TEST(DriverEndToEndTest, TenShortInstances) {
    const fs::path dir = fresh_dir("e2e");
    fs::create_directories(dir / "PlotData" / "10000");
    for (int i = 1; i <= 10; ++i)
        write_point_file(dir / "PlotData" / "10000" / (std::to_string(i) + "_Point_0.001000_Real_Eu_2dim.csv"),
                         60 + i, 100 + i);
    const std::string driver = std::string(LX_BINARY_DIR) + "/driver_LX/driver_LX";
    const std::string cmd = "cd '" + dir.string() + "' && OMP_MAX_ACTIVE_LEVELS=2 '" + driver +
                            "' > out.txt 2> err.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    // Lines of parallel instances never run into each other: every line is
    // empty or one whole progress line.
    const auto out = read_lines(dir / "out.txt");
    // "<prefix><digits><suffix>" and, when number_after, then a double and ".".
    const auto whole = [](const std::string& line, const std::string& prefix, const std::string& suffix,
                          bool number_after, int* number) {
        if (line.rfind(prefix, 0) != 0) return false;
        std::size_t pos = prefix.size();
        const std::size_t digits = line.find_first_not_of("0123456789", pos);
        if (digits == pos || digits == std::string::npos) return false;
        *number = std::stoi(line.substr(pos, digits - pos));
        if (line.compare(digits, suffix.size(), suffix) != 0) return false;
        pos = digits + suffix.size();
        if (!number_after) return pos == line.size();
        char* end = nullptr;
        std::strtod(line.c_str() + pos, &end);
        return end != line.c_str() + pos && std::string(end) == ".";
    };
    int requests = 0;
    std::vector<int> instances;
    for (const std::string& line : out) {
        int number = 0;
        if (whole(line, "Request ", " is processed with cost ", true, &number)) {
            ++requests;
        } else if (whole(line, "Instance ", " of n = 10000 in Taxi with delta = 0.001 is done.", false, &number)) {
            instances.push_back(number);
        } else {
            EXPECT_TRUE(line.empty() || line == "n_value = 10000 is done.") << "mixed line: " << line;
        }
    }
    EXPECT_EQ(requests, 10 * 60 + 55);
    std::sort(instances.begin(), instances.end());
    EXPECT_EQ(instances, std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[out.size() - 2], "n_value = 10000 is done.");
    EXPECT_EQ(read_lines(dir / "err.txt").size(), 10u);  // one short-file line per instance

    for (int i = 1; i <= 10; ++i) {
        const fs::path result = dir / "PlotData" / "10000" / (std::to_string(i) + "_LX_0.001000_Real_Eu_2dim.csv");
        const auto lines = read_lines(result);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(60 + i + 1)) << result;
        EXPECT_EQ(lines[0], RESULT_HEADER);
        EXPECT_EQ(split(lines[1])[0], "1");
        EXPECT_EQ(split(lines.back())[0], std::to_string(60 + i));
    }

    // lx run on instance 3: same n and cost columns as the driver's file.
    const fs::path point3 = dir / "PlotData" / "10000" / "3_Point_0.001000_Real_Eu_2dim.csv";
    const std::string lx = std::string(LX_BINARY_DIR) + "/lx/lx";
    ASSERT_EQ(std::system(("'" + lx + "' run '" + point3.string() + "' --out '" + (dir / "run3.csv").string() +
                           "' 2> /dev/null")
                              .c_str()),
              0);
    const auto driver3 = read_lines(dir / "PlotData" / "10000" / "3_LX_0.001000_Real_Eu_2dim.csv");
    const auto run3 = read_lines(dir / "run3.csv");
    ASSERT_EQ(run3.size(), driver3.size());
    for (std::size_t k = 0; k < run3.size(); ++k) {
        EXPECT_EQ(split(run3[k])[0], split(driver3[k])[0]);
        EXPECT_EQ(split(run3[k])[1], split(driver3[k])[1]) << "row " << k;
    }
    // --precision 17 reproduces every cost exactly.
    ASSERT_EQ(std::system(("'" + lx + "' run '" + point3.string() + "' --precision 17 --requests 20 --out '" +
                           (dir / "exact.csv").string() + "' 2> /dev/null")
                              .c_str()),
              0);
    Result* r = run_point_file(point3.string(), 20, 0.0, 100.0, 2, 0.001, nullptr);
    const auto exact = read_lines(dir / "exact.csv");
    ASSERT_EQ(exact.size(), 21u);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(std::strtod(split(exact[k + 1])[1].c_str(), nullptr), r->cost[k]);
    delete r;
    fs::remove_all(dir);
}
