// lx sample and the coordinate-scale check: reproducible samples with a
// seed, fresh ones without, the labelled and CSV outputs, every way the
// command refuses, and the warning for coordinates too fine for omega = 1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "runner/runner.h"
#include "runner/scale_check.h"
#include "geometry/format.h"
#include "matching/online_dynamic_matching.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The fields of one line ended by '\n', split at `sep`, each with its
// expected prefix removed; empty when the text is not such a line.
std::vector<std::string> fields_of(const std::string& text, char sep, const std::vector<std::string>& prefixes) {
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return {};
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t k = 0; k < prefixes.size(); ++k) {
        const std::size_t end = k + 1 < prefixes.size() ? text.find(sep, start) : text.size() - 1;
        if (end == std::string::npos) return {};
        const std::string field = text.substr(start, end - start);
        if (field.rfind(prefixes[k], 0) != 0 || field.size() == prefixes[k].size()) return {};
        out.push_back(field.substr(prefixes[k].size()));
        start = end + 1;
    }
    if (start != text.size()) return {};
    return out;
}

const std::string kLx = std::string(LX_BINARY_DIR) + "/lx/lx";

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs lx with `args` (already quoted where needed) in `dir`.
Outcome lx(const fs::path& dir, const std::string& args, const std::string& stdout_to = "") {
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    const std::string cmd = "'" + kLx + "' " + args + " > " + (stdout_to.empty() ? "'" + out.string() + "'" : stdout_to) +
                            " 2> '" + err.string() + "'";
    const int raw = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = stdout_to.empty() ? test_support::read_file(out) : "";
    o.err = test_support::read_file(err);
    return o;
}

// A location file of `lines` data lines of integer coordinates in [0, 100),
// and the points the sampling readers make of each line (coordinates
// reversed).
using Location = test_support::LocationFile;

Location location_file(const fs::path& dir, const std::string& name, int lines, unsigned seed = 5) {
    return test_support::write_location_file(dir / name, lines, seed);
}

bool same_points(const std::vector<Point_np>& a, const std::vector<Point_np>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].coords != b[k].coords) return false;
    return true;
}

class SampleCommandTest : public testing::Test {
protected:
    void SetUp() override { dir = test_support::fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name()); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(SampleCommandTest, SeedFixesBothSamplesAndTheDefaultDrawsFromTheDevice) {
    const Location f = location_file(dir, "loc.csv", 400);
    const int lines = 401;  // header + 400 data lines
    std::mt19937 a(7), b(7), c(8);
    const SampledInstance first = sample_location_file(f.path.string(), 50, lines, &a);
    const SampledInstance again = sample_location_file(f.path.string(), 50, lines, &b);
    const SampledInstance other = sample_location_file(f.path.string(), 50, lines, &c);
    ASSERT_EQ(first.servers.size(), 50u);
    ASSERT_EQ(first.requests.size(), 50u);
    EXPECT_TRUE(same_points(first.servers, again.servers));
    EXPECT_TRUE(same_points(first.requests, again.requests));
    EXPECT_FALSE(same_points(first.servers, other.servers));
    // The two samples of one seed are drawn one after the other, not alike:
    // the request sample does not take the server sample's lines.
    std::vector<Point_np> requests_of_server_lines;
    for (const Point_np& s : first.servers)
        for (std::size_t k = 0; k < f.servers.size(); ++k)
            if (f.servers[k].coords == s.coords) {
                requests_of_server_lines.push_back(f.requests[k]);
                break;
            }
    EXPECT_FALSE(same_points(requests_of_server_lines, first.requests));

    // Without an engine every sample comes from a fresh device seed.
    const SampledInstance d1 = sample_location_file(f.path.string(), 50, lines, nullptr);
    const SampledInstance d2 = sample_location_file(f.path.string(), 50, lines, nullptr);
    EXPECT_EQ(d1.servers.size(), 50u);
    EXPECT_FALSE(same_points(d1.servers, d2.servers));
    EXPECT_FALSE(same_points(d1.requests, d2.requests));

    // The same through the command: equal seeds give equal costs, no seed
    // gives a new sample each time.
    const std::string file = "'" + f.path.string() + "' --requests 40 --quiet";
    const Outcome s1 = lx(dir, "sample " + file + " --seed 11");
    const Outcome s2 = lx(dir, "sample " + file + " --seed 11");
    const Outcome s3 = lx(dir, "sample " + file + " --seed 12");
    const Outcome u1 = lx(dir, "sample " + file);
    const Outcome u2 = lx(dir, "sample " + file);
    for (const Outcome* o : {&s1, &s2, &s3, &u1, &u2}) ASSERT_EQ(o->status, 0) << o->err;
    const auto cost = [](const std::string& out) { return out.substr(0, out.find(' ')); };
    EXPECT_EQ(cost(s1.out), cost(s2.out));
    EXPECT_NE(cost(s1.out), cost(s3.out));
    EXPECT_NE(cost(u1.out), cost(u2.out));
}

// With as many requests as data lines both samples are the whole file, so the
// cost is known: the matcher over every line in file order.
TEST_F(SampleCommandTest, LabelledLineAndCsvOfAWholeFileSample) {
    const Location f = location_file(dir, "small.csv", 30);
    OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
    for (const Point_np& s : f.servers) m.add_server(s);
    for (const Point_np& q : f.requests) m.match_request(q);
    const std::string cost = format_double_exact(m.getTotalcost());

    const Outcome labelled = lx(dir, "sample '" + f.path.string() + "' --requests 30 --quiet");
    ASSERT_EQ(labelled.status, 0) << labelled.err;
    EXPECT_EQ(labelled.err, "");
    const std::vector<std::string> g = fields_of(labelled.out, ' ', {"cost=", "mean_match_ms=", "mean_gap_ms=", "requests="});
    ASSERT_EQ(g.size(), 4u) << labelled.out;
    EXPECT_EQ(g[0], cost);
    EXPECT_GT(std::stod(g[1]), 0.0);
    EXPECT_GE(std::stod(g[2]), 0.0);
    EXPECT_EQ(g[3], "30");

    const Outcome csv = lx(dir, "sample '" + f.path.string() + "' --requests 30 --quiet --csv --seed 3");
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::string header = "cost,mean_match_ms,mean_gap_ms,requests\n";
    ASSERT_EQ(csv.out.rfind(header, 0), 0u) << csv.out;
    const std::vector<std::string> row = fields_of(csv.out.substr(header.size()), ',', {"", "", "", ""});
    ASSERT_EQ(row.size(), 4u) << csv.out;
    EXPECT_EQ(row[0], cost);
    EXPECT_EQ(row[3], "30");

    // Progress goes to standard error, never into the result on standard output.
    const Outcome loud = lx(dir, "sample '" + f.path.string() + "' --requests 30");
    ASSERT_EQ(loud.status, 0);
    EXPECT_EQ(loud.out.rfind("cost=" + cost + " ", 0), 0u) << loud.out;
    EXPECT_NE(loud.err.find("Request 30 is processed with cost"), std::string::npos) << loud.err;

    // More requests than lines: every line, said once on standard error.
    const Outcome short_file = lx(dir, "sample '" + f.path.string() + "' --requests 50 --quiet");
    ASSERT_EQ(short_file.status, 0) << short_file.err;
    EXPECT_NE(short_file.out.find(" requests=30\n"), std::string::npos) << short_file.out;
    EXPECT_EQ(short_file.err, "Too few requests in location file: " + f.path.string() +
                                  " gave 30 points, 50 requests asked\n");

    // --lines N draws from data lines 1 .. N only: N = 5 with 5 requests
    // takes exactly the first five lines.
    OnlineDynamicMatching first5(2, 0.001, 0.0, 100.0);
    for (int k = 0; k < 5; ++k) first5.add_server(f.servers[k]);
    for (int k = 0; k < 5; ++k) first5.match_request(f.requests[k]);
    const Outcome five = lx(dir, "sample '" + f.path.string() + "' --requests 5 --lines 5 --quiet");
    ASSERT_EQ(five.status, 0) << five.err;
    EXPECT_EQ(five.out.rfind("cost=" + format_double_exact(first5.getTotalcost()) + " ", 0), 0u) << five.out;
}

TEST_F(SampleCommandTest, RefusesWithOneLineAndNoResult) {
    std::ofstream(dir / "empty.csv").close();
    std::ofstream(dir / "header.csv") << "a,b,c,d\n";
    std::ofstream(dir / "cr.csv") << "a,b,c,d\r1,2,3,4\r5,6,7,8\r";
    std::ofstream(dir / "big.csv") << "a,b,c,d\n1,2,3,4\n1,-1e300,3,4\n";
    std::ofstream(dir / "word.csv") << "a,b,c,d\n1,2,3,4\n5,6,seven,8\n9,9,9,9\n";
    const Location f = location_file(dir, "loc.csv", 20);
    const std::string loc = "'" + f.path.string() + "' --quiet ";
    struct Case {
        std::string name, args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"missing file", "sample '" + (dir / "absent.csv").string() + "'", 1,
         "lx sample: cannot open the location file " + (dir / "absent.csv").string() + "\n"},
        {"directory", "sample '" + dir.string() + "'", 1, "lx sample: cannot open the location file " + dir.string() + "\n"},
        {"empty file", "sample '" + (dir / "empty.csv").string() + "'", 1,
         "lx sample: " + (dir / "empty.csv").string() + ": empty file (no header line)\n"},
        {"header only", "sample '" + (dir / "header.csv").string() + "'", 1,
         "lx sample: " + (dir / "header.csv").string() + ": no data lines after the header\n"},
        {"no point read", "sample '" + (dir / "header.csv").string() + "' --lines 50", 1,
         "lx sample: " + (dir / "header.csv").string() + ": no point read (50 candidate lines, the file has 0 data lines)\n"},
        {"lines zero", "sample " + loc + "--lines 0", 2, "--lines"},
        {"lines negative", "sample " + loc + "--lines -4", 2, "--lines"},
        {"lines not a number", "sample " + loc + "--lines many", 2, "--lines"},
        {"lines beyond int", "sample " + loc + "--lines 2147483647", 2, "--lines"},
        {"seed negative", "sample " + loc + "--seed -1", 2, "--seed"},
        {"seed beyond 32 bits", "sample " + loc + "--seed 4294967296", 2, "--seed"},
        {"seed not a number", "sample " + loc + "--seed abc", 2, "--seed"},
        {"requests zero", "sample " + loc + "--requests 0", 2, "--requests"},
        {"delta zero", "sample " + loc + "--delta 0", 2, "delta"},
        {"delta too small for the level count", "sample " + loc + "--delta 1e-309", 2,
         "delta 1e-309 is too small: the level count 2 / (9 delta) - 1 overflows"},
        {"bare CR line ends", "sample '" + (dir / "cr.csv").string() + "'", 1,
         "lx sample: " + (dir / "cr.csv").string() +
             ":1: carriage return inside a line: line ends written as a bare CR are not read; convert them to LF "
             "(or CRLF) line ends\n"},
        // The whole file is checked first, whichever lines are sampled.
        {"field not a number", "sample '" + (dir / "word.csv").string() + "' --requests 1 --seed 1", 1,
         "lx sample: " + (dir / "word.csv").string() +
             ":3: field rx is not a finite number: 'seven' (--lenient reads the file as the sampling runner does)\n"},
        // Both lines sampled: line 3's server is (-1e300, 1), coordinates reversed.
        {"coordinate beyond the limit", "sample '" + (dir / "big.csv").string() + "' --requests 2 --seed 1", 1,
         "lx sample: " + (dir / "big.csv").string() +
             ": sampled server 2: field coordinate 0 is -1e+300, beyond the coordinate limit of +-1e150 (distances "
             "would overflow)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = lx(dir, c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, "");
        if (c.status == 1) {
            EXPECT_EQ(o.err, c.message);
        } else {
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        }
    }
    // --lenient reads the sampled lines as the sampling runner does.
    const Outcome lenient = lx(dir, "sample '" + (dir / "word.csv").string() + "' --requests 3 --seed 1 --lenient --quiet");
    EXPECT_EQ(lenient.status, 0) << lenient.err;
    EXPECT_EQ(lenient.err, "Invalid location value: seven\n");
    EXPECT_EQ(lenient.out.rfind("cost=", 0), 0u) << lenient.out;
    // A result that cannot reach standard output is a failure too.
    const Outcome full = lx(dir, "sample " + loc + "--seed 1", "/dev/full");
    EXPECT_EQ(full.status, 1);
    // Reported once, by the check of standard output that every subcommand ends with.
    const std::string lost = "lx: write error on standard output (No space left on device)\n";
    const std::size_t at = full.err.find(lost);
    EXPECT_EQ(at + lost.size(), full.err.size()) << full.err;             // the last line
    EXPECT_EQ(full.err.find("standard output"), at + lost.find("standard output")) << full.err;  // and the only one
}

// ---------------------------------------------------------------------------
// Coordinate scale: uniform points over [0, 1e-6) are too fine for a matcher
// that starts at omega = 1; the same points over [0, 100) are what it was made for.

std::vector<Point_np> uniform(int n, double hi, unsigned seed) {
    std::mt19937 engine(seed);
    return generateRandomPoints(n, 0.0, hi, 2, engine);
}

void write_point_file(const fs::path& path, const std::vector<Point_np>& servers, const std::vector<Point_np>& requests) {
    std::ofstream out(path);
    out << "server_x,server_y,request_x,request_y\n";
    for (std::size_t k = 0; k < servers.size(); ++k)
        out << format_coords(servers[k]) << ',' << format_coords(requests[k]) << '\n';
}

TEST_F(SampleCommandTest, CoordinateScaleWarning) {
    struct Case {
        double hi;
        bool warns;
    };
    for (const Case c : {Case{1e-6, true}, Case{1e-3, true}, Case{1.0, false}, Case{100.0, false}}) {
        SCOPED_TRACE("coordinates in [0, " + std::to_string(c.hi) + ")");
        const std::vector<Point_np> servers = uniform(2000, c.hi, 1), requests = uniform(2000, c.hi, 2);
        const ScaleCheck check = check_coordinate_scale(servers, requests);
        EXPECT_EQ(check.too_fine, c.warns) << check.level0_figure;
        EXPECT_EQ(check.sampled, 256u);
        // Median nearest-server distance of uniform points: about 0.47 hi / sqrt(n).
        EXPECT_NEAR(check.median_nearest / (0.47 * c.hi / std::sqrt(2000.0)), 1.0, 0.25);

        const fs::path file = dir / ("points_" + std::to_string(c.hi) + ".csv");
        write_point_file(file, servers, requests);
        const Outcome run = lx(dir, "run '" + file.string() + "' --requests 3");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string warning = "Warning: " + file.string() + ": coordinates too fine";
        EXPECT_EQ(run.err.rfind(warning, 0) == 0, c.warns) << run.err;
        EXPECT_EQ(run.err.find("Warning:") == std::string::npos, !c.warns) << run.err;
        EXPECT_EQ(run.err.find("Warning:", run.err.find("Warning:") + 1), std::string::npos) << "one line only";
        if (c.warns) {
            EXPECT_NE(run.err.find("made for coordinates in [0, 100)"), std::string::npos);
        }
        const Outcome sample = lx(dir, "sample '" + file.string() + "' --requests 300 --quiet --seed 4");
        ASSERT_EQ(sample.status, 0) << sample.err;
        EXPECT_EQ(sample.err.rfind(warning, 0) == 0, c.warns) << sample.err;
    }
    // Nothing to measure: no warning.
    EXPECT_FALSE(check_coordinate_scale({}, uniform(3, 1e-9, 1)).too_fine);
    EXPECT_FALSE(check_coordinate_scale(uniform(3, 1e-9, 1), {}).too_fine);
    // Coincident points (every distance 0) are not a question of scale.
    const std::vector<Point_np> same(10, Point_np({1e-9, 1e-9}));
    EXPECT_FALSE(check_coordinate_scale(same, same).too_fine);
}

}  // namespace
