// Research variants of a run (coordinate scale, hand-over count) and the
// omega a run reports: parsing, labels, the default's bit-identity with the
// experiment's own run, and the omegas of the events file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "data/families.h"
#include "eval/inputs.h"
#include "eval/optimum.h"
#include "matching/online_dynamic_matching.h"
#include "runner/result.h"
#include "runner/runner.h"
#include "runner/variant.h"
#include "sweep/plan.h"
#include "sweep/store.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

PointLists instance(Family f, int n, unsigned seed) {
    std::mt19937 engine(seed);
    return generate_family(f, n, engine);
}

// Costs of run_points over the instance, with `variant`, and its events.
std::vector<double> run_costs(const PointLists& p, const RunVariant& variant, RunEvents* events = nullptr) {
    std::unique_ptr<Result> r(run_points(p.servers, p.requests, -1, 0.0, 100.0, 2, 0.001, RequestProgress(), events,
                                         std::string(), RequestCheck(), variant));
    return r->cost;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(VariantTest, ScaleParsing) {
    struct Case {
        const char* text;
        double value;  // 0: refused
    };
    const Case cases[] = {
        {"2^0.25", std::pow(2.0, 0.25)}, {"2^0.5", std::pow(2.0, 0.5)}, {"1", 1.0}, {"1.5", 1.5},
        {"2^-1", 0.5}, {"1e-3", 1e-3}, {"0", 0}, {"-1", 0}, {"-2^0.5", 0}, {"inf", 0}, {"nan", 0},
        {"", 0}, {"2^", 0}, {"^2", 0}, {"2^x", 0}, {"1e400", 0}, {"2^2000", 0}, {" 2", 0}, {"2 ", 0},
        {"2^0.5^2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double v = -7.0;
        std::string error;
        const bool ok = parse_scale(c.text, v, &error);
        EXPECT_EQ(ok, c.value != 0.0);
        if (ok) {
            EXPECT_EQ(v, c.value);
        } else {
            EXPECT_EQ(v, -7.0);
            EXPECT_EQ(error.find('\n'), std::string::npos);
            EXPECT_NE(error.find("scale must be"), std::string::npos) << error;
        }
    }
}

TEST(VariantTest, HandoverFreeParsingAndResolution) {
    struct Case {
        const char* text;
        bool ok;
        bool fraction;
        long long n, resolved;
    };
    const Case cases[] = {
        {"50", true, false, 10000, 50},     {"1", true, false, 10, 1},          {"0.01", true, true, 100000, 1000},
        {"1%", true, true, 100000, 1000},   {"5%", true, true, 1000000, 50000}, {"0.1%", true, true, 10000, 10},
        {"1e-2", true, true, 3162, 32},     {"100%", true, true, 700, 700},     {"1", true, false, 5, 1},
        {"0.0001", true, true, 1000, 1},  // rounds to 0: at least one server
        {"0", false, false, 0, 0},          {"0.0", false, false, 0, 0},        {"1.5", false, false, 0, 0},
        {"101%", false, false, 0, 0},       {"-3", false, false, 0, 0},         {"", false, false, 0, 0},
        {"abc", false, false, 0, 0},        {"%", false, false, 0, 0},          {"1%%", false, false, 0, 0},
        {"50 ", false, false, 0, 0},        {"9999999999999999", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HandoverFree h;
        std::string error;
        ASSERT_EQ(parse_handover_free(c.text, h, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find("handover_free must be"), std::string::npos) << error;
            EXPECT_TRUE(h.is_default());  // untouched
            continue;
        }
        EXPECT_EQ(h.fraction_of_n, c.fraction);
        EXPECT_EQ(h.resolve(c.n), c.resolved);
        EXPECT_EQ(h.text, c.text);
        EXPECT_EQ(h.is_default(), std::string(c.text) == "50");
    }
}

TEST(VariantTest, LabelsNameEveryNonDefaultSetting) {
    RunVariant v;
    EXPECT_TRUE(v.is_default());
    EXPECT_EQ(v.label(1000), "");
    ASSERT_TRUE(parse_scale("2^0.25", v.scale, nullptr));
    v.scale_text = "2^0.25";
    EXPECT_EQ(v.label(), "scale=2^0.25 (1.189207115002721)");
    ASSERT_TRUE(parse_handover_free("1%", v.handover_free, nullptr));
    EXPECT_EQ(v.label(20000), "scale=2^0.25 (1.189207115002721); handover_free=1% (200 servers)");
    v.scale = 1.0;
    EXPECT_EQ(v.label(), "handover_free=1%");
    // The count 50 written out is the default; 50 servers given as a share is not.
    ASSERT_TRUE(parse_handover_free("50", v.handover_free, nullptr));
    EXPECT_TRUE(v.is_default());
    ASSERT_TRUE(parse_handover_free("0.05", v.handover_free, nullptr));
    EXPECT_FALSE(v.is_default());
}

// The default variant is the experiment's run: the same cost doubles as a
// plain loop over the matcher, on uniform and clustered points; and the
// matcher's omega after each request is what the events report.
TEST(VariantTest, DefaultRunIsBitIdenticalAndEventsCarryOmega) {
    for (Family f : {Family::uniform, Family::clustered}) {
        SCOPED_TRACE(family_name(f));
        const PointLists p = instance(f, 900, 11);
        OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
        for (const Point_np& s : p.servers) m.add_server(s);
        std::vector<double> plain;
        std::vector<double> omegas;
        std::vector<int> rebuilt;
        for (std::size_t k = 0; k < p.requests.size(); ++k) {
            const double before = m.omega;
            m.match_request(p.requests[k]);
            plain.push_back(m.getTotalcost());
            if (m.omega != before) {
                rebuilt.push_back(static_cast<int>(k));
                omegas.push_back(m.omega);
            }
        }
        RunEvents events;
        const std::vector<double> by_default = run_costs(p, RunVariant(), &events);
        EXPECT_TRUE(same_bits(by_default, plain));
        RunVariant explicit_50;
        ASSERT_TRUE(parse_handover_free("50", explicit_50.handover_free, nullptr));
        ASSERT_TRUE(parse_scale("1", explicit_50.scale, nullptr));
        EXPECT_TRUE(same_bits(run_costs(p, explicit_50), plain));

        EXPECT_EQ(events.rebuilds, rebuilt);
        EXPECT_EQ(events.rebuild_omegas, omegas);
        EXPECT_EQ(events.final_omega, m.omega);
        EXPECT_EQ(events.requests, 900);
        EXPECT_EQ(events.handover, 850);
        ASSERT_FALSE(omegas.empty());
        for (std::size_t i = 0; i < omegas.size(); ++i) {
            int e = 0;
            EXPECT_EQ(std::frexp(omegas[i], &e), 0.5) << "not a power of two: " << omegas[i];
            if (i > 0) {
                EXPECT_GT(omegas[i], omegas[i - 1]);
            }
        }

        // The events file: one line per rebuild with its omega, the hand-over
        // at the frozen omega, the end line with the final omega.
        const std::string text = events_text(events);
        std::string expected = "event,request,omega\n";
        for (std::size_t i = 0; i < rebuilt.size(); ++i)
            expected += "rebuild," + std::to_string(rebuilt[i] + 1) + "," +
                        std::to_string(static_cast<long long>(omegas[i])) + "\n";
        const std::string w = std::to_string(static_cast<long long>(m.omega));
        expected += "handover,851," + w + "\nend,900," + w + "\n";
        EXPECT_EQ(text, expected);
    }
}

TEST(VariantTest, HandoverFreeMovesTheHandOverAndIsLabelled) {
    const PointLists p = instance(Family::clustered, 1000, 5);
    RunEvents base_events;
    const std::vector<double> base = run_costs(p, RunVariant(), &base_events);
    RunVariant v;
    ASSERT_TRUE(parse_handover_free("5%", v.handover_free, nullptr));
    RunEvents events;
    const std::vector<double> variant = run_costs(p, v, &events);
    EXPECT_EQ(base_events.handover, 950);  // 50 servers left free at request 951
    EXPECT_EQ(events.handover, 950);
    // 5% of 1000 is 50: the same servers, the same run, but labelled.
    EXPECT_TRUE(same_bits(variant, base));
    EXPECT_EQ(events_text(events).rfind("event,request,omega\nvariant: handover_free=5% (50 servers),,\n", 0), 0u);

    ASSERT_TRUE(parse_handover_free("0.1", v.handover_free, nullptr));
    RunEvents tenth;
    const std::vector<double> early = run_costs(p, v, &tenth);
    EXPECT_EQ(tenth.handover, 900);
    // Identical up to the earlier hand-over, different after it.
    EXPECT_TRUE(same_bits(std::vector<double>(early.begin(), early.begin() + 900),
                          std::vector<double>(base.begin(), base.begin() + 900)));
    EXPECT_FALSE(same_bits(early, base));
    EXPECT_LE(tenth.final_omega, base_events.final_omega);
}

// A scaled run is the run of the scaled points, and its omega ladder is that
// of the scaled points.
TEST(VariantTest, ScaleRunsTheScaledPoints) {
    const PointLists p = instance(Family::uniform, 700, 8);
    RunVariant v;
    ASSERT_TRUE(parse_scale("2^0.5", v.scale, nullptr));
    v.scale_text = "2^0.5";
    PointLists scaled = p;
    scale_points(scaled.servers, v.scale);
    scale_points(scaled.requests, v.scale);
    EXPECT_EQ(scaled.servers[3].x, p.servers[3].x * std::sqrt(2.0));
    RunEvents by_variant, by_hand;
    EXPECT_TRUE(same_bits(run_costs(p, v, &by_variant), run_costs(scaled, RunVariant(), &by_hand)));
    EXPECT_EQ(by_variant.rebuild_omegas, by_hand.rebuild_omegas);
    EXPECT_EQ(events_text(by_variant).rfind("event,request,omega\nvariant: scale=2^0.5 (1.4142135623730951),,\n", 0),
              0u);
    // Scaling by 2^k only moves the whole ladder: the same matching decisions.
    RunVariant two;
    two.scale = 2.0;
    two.scale_text = "2";
    RunEvents doubled, plain;
    const std::vector<double> c2 = run_costs(p, two, &doubled), c1 = run_costs(p, RunVariant(), &plain);
    ASSERT_FALSE(doubled.rebuilds.empty());
    EXPECT_EQ(doubled.rebuilds, plain.rebuilds);
    for (std::size_t i = 0; i < plain.rebuild_omegas.size(); ++i)
        EXPECT_EQ(doubled.rebuild_omegas[i], 2.0 * plain.rebuild_omegas[i]);
    for (std::size_t k = 0; k < c1.size(); ++k) ASSERT_EQ(c2[k], 2.0 * c1[k]) << k;
}

// The mixed pair: uniform servers with clustered requests and the reverse,
// each side drawn as the family it comes from, after the same centres.
TEST(VariantTest, MixedFamiliesDrawEachSideFromItsDistribution) {
    const int n = 300;
    for (Family f : {Family::uniform_clustered, Family::clustered_uniform}) {
        SCOPED_TRACE(family_name(f));
        std::mt19937 a(21), b(21), c(22);
        const PointLists p = generate_family(f, n, a);
        const PointLists again = generate_family(f, n, b);
        const PointLists other = generate_family(f, n, c);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(p.servers[i].coords, again.servers[i].coords);
            EXPECT_EQ(p.requests[i].coords, again.requests[i].coords);
        }
        EXPECT_NE(p.servers[0].coords, other.servers[0].coords);
        // The uniform side: the draws after the 20 centres.
        std::mt19937 ref(21);
        const std::vector<Point_np> centres = generateRandomPoints(20, 0.0, 100.0, 2, ref);
        const std::vector<Point_np>& uniform_side = f == Family::uniform_clustered ? p.servers : p.requests;
        const std::vector<Point_np>& clustered_side = f == Family::uniform_clustered ? p.requests : p.servers;
        if (f == Family::uniform_clustered) {
            const std::vector<Point_np> u = generateRandomPoints(n, 0.0, 100.0, 2, ref);
            for (int i = 0; i < n; ++i) EXPECT_EQ(uniform_side[i].coords, u[i].coords);
        }
        for (const Point_np& q : uniform_side) {
            EXPECT_GE(q.x, 0.0);
            EXPECT_LT(q.x, 100.0);
        }
        // Every clustered point within 6 standard deviations of a centre.
        for (const Point_np& q : clustered_side) {
            double nearest = 1e300;
            for (const Point_np& z : centres) nearest = std::min(nearest, q.distance(z));
            EXPECT_LT(nearest, 6.0) << q.x << "," << q.y;
        }
    }
}

const std::string kLx = std::string(LX_BINARY_DIR) + "/lx/lx";

int run_lx(const std::string& args, const fs::path& err, const std::string& out = "/dev/null") {
    const int raw = std::system(("'" + kLx + "' " + args + " > '" + out + "' 2> '" + err.string() + "'").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// `lx generate --family` writes the sweep's points of the family; `lx run`
// labels a variant and refuses a bad factor or count with one line.
TEST(VariantTest, CommandLine) {
    const fs::path dir = test_support::fresh_dir("variant_cli");
    const fs::path err = dir / "err.txt";
    ASSERT_EQ(run_lx("generate --size 120 --instances 2 --seed 9 --family clustered-uniform --dir '" +
                         (dir / "P").string() + "'",
                     err),
              0)
        << test_support::read_file(err);
    SweepPlan plan;
    plan.seed = 9;
    std::mt19937 engine = family_engine(plan, Family::clustered_uniform, 2);
    const PointLists want = generate_family(Family::clustered_uniform, 120, engine, plan.params);
    const fs::path file = dir / "P" / "120" / "2_Point_0.001000_Real_Eu_2dim.csv";
    const std::string text = test_support::read_file(file);
    std::size_t line_end = text.find('\n');
    const std::string second = text.substr(line_end + 1, text.find('\n', line_end + 1) - line_end - 1);
    double sx = 0, sy = 0, rx = 0, ry = 0;
    ASSERT_EQ(std::sscanf(second.c_str(), "%lf,%lf,%lf,%lf", &sx, &sy, &rx, &ry), 4) << second;
    EXPECT_EQ(sx, want.servers[0].x);
    EXPECT_EQ(ry, want.requests[0].y);

    const std::string f = "'" + file.string() + "'";
    const std::string out = "'" + (dir / "r.csv").string() + "'", ev = "'" + (dir / "r.events").string() + "'";
    ASSERT_EQ(run_lx("run " + f + " --quiet --handover-free 10 --scale 2^0.75 --out " + out + " --events " + ev, err),
              0);
    EXPECT_EQ(test_support::read_file(err),
              "lx run: research variant: scale=2^0.75 (1.681792830507429); handover_free=10\n");
    EXPECT_EQ(test_support::read_file(dir / "r.events")
                  .rfind("event,request,omega\nvariant: scale=2^0.75 (1.681792830507429); handover_free=10 (10 "
                         "servers),,\n",
                         0),
              0u);
    const std::string events = test_support::read_file(dir / "r.events");
    EXPECT_NE(events.find("\nhandover,111,"), std::string::npos) << events;
    EXPECT_NE(events.find("\nend,120,"), std::string::npos) << events;

    // A factor that takes a coordinate beyond the limit is refused before the run, naming the factor.
    test_support::put(dir / "big.csv", "sx,sy,rx,ry\n1e149,1,2,3\n4,5,6,7\n");
    EXPECT_EQ(run_lx("run '" + (dir / "big.csv").string() + "' --quiet --scale 100", err), 1);
    EXPECT_NE(test_support::read_file(err).find(
                  "big.csv:2: field sx is 1e+151, beyond the coordinate limit of +-1e150 (distances would overflow), "
                  "the coordinates scaled by 100\n"),
              std::string::npos)
        << test_support::read_file(err);

    for (const char* bad : {"--scale 0", "--scale -2", "--scale inf", "--scale 2^x", "--handover-free 0",
                            "--handover-free 150%", "--handover-free x"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(run_lx("run " + f + " --quiet " + bad, err), 0);
        const std::string e = test_support::read_file(err);
        EXPECT_EQ(e.rfind(std::string(bad).substr(0, std::string(bad).find(' ')) + ": ", 0), 0u) << e;
        EXPECT_NE(e.find("must be"), std::string::npos) << e;
    }
    fs::remove_all(dir);
}


// The rows of a CSV without quoted fields, each as column name -> field.
std::vector<std::map<std::string, std::string>> csv_records(const std::string& text) {
    std::vector<std::map<std::string, std::string>> records;
    std::istringstream in(text);
    std::vector<std::string> header;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            fields.push_back(line.substr(at, comma - at));
        fields.push_back(line.substr(at));
        if (header.empty()) {
            header = fields;
            continue;
        }
        std::map<std::string, std::string> r;
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) r[header[i]] = fields[i];
        records.push_back(r);
    }
    return records;
}

// A sweep over scale factors and hand-over settings: every setting is a task
// of its own with its own files (the experiment's keeps its names), a power
// of two as scale gives the same ratio with omega doubled, the hand-over and
// the final omega reach runs.csv (counted from 1) and the rows are labelled.
TEST(VariantTest, SweepKeysMakeTasksOfTheirOwn) {
    const fs::path dir = test_support::fresh_dir("variant_sweep");
    const fs::path err = dir / "err.txt";
    test_support::put(dir / "plan.txt",
                      "sizes = 300\nfamilies = uniform, clustered-uniform\ninstances = 2\ndeltas = 0.001\n"
                      "scale = 1, 2, 2^0.5\nhandover_free = 50, 10%\ndir = d\ndir_base = plan_file\n");
    ASSERT_EQ(run_lx("sweep run '" + (dir / "plan.txt").string() + "' --no-plot --threads 4", err), 0)
        << test_support::read_file(err);
    const auto runs = csv_records(test_support::read_file(dir / "d" / "runs.csv"));
    ASSERT_EQ(runs.size(), 24u);
    std::map<std::string, const std::map<std::string, std::string>*> by;
    for (const auto& r : runs) {
        EXPECT_EQ(r.at("status"), "ok");
        by[r.at("family") + "/" + r.at("instance") + "/" + r.at("scale") + "/" + r.at("handover_free")] = &r;
    }
    ASSERT_EQ(by.size(), 24u);
    for (const char* family : {"uniform", "clustered-uniform"}) {
        for (const char* instance : {"1", "2"}) {
            for (const char* hf : {"50", "10%"}) {
                const std::string key = std::string(family) + "/" + instance + "/";
                const auto& plain = *by.at(key + "1/" + hf);
                const auto& doubled = *by.at(key + "2/" + hf);
                SCOPED_TRACE(key + hf);
                EXPECT_EQ(doubled.at("online_opt"), plain.at("online_opt"));
                EXPECT_EQ(std::stod(doubled.at("final_omega")), 2.0 * std::stod(plain.at("final_omega")));
                EXPECT_EQ(plain.at("handover"), std::string(hf) == "50" ? "251" : "271");
                // The last rebuild's omega is the final omega (no rebuild after the hand-over).
                const std::string& omegas = plain.at("rebuild_omegas");
                EXPECT_EQ(omegas.substr(omegas.rfind(';') + 1), plain.at("final_omega"));
            }
        }
    }
    // The experiment's setting keeps its file names; a variant's add its settings.
    const auto& base = *by.at("uniform/1/1/50");
    const std::string stem = base.at("point_file").substr(7, base.at("point_file").size() - 11);  // points/<stem>.csv
    EXPECT_TRUE(fs::exists(dir / "d" / "results" / (stem + "_LX_0.001.csv")));
    const fs::path variant_meta = dir / "d" / "results" / (stem + "_LX_0.001_scale2_hf0.1n.meta");
    ASSERT_TRUE(fs::exists(variant_meta));
    EXPECT_NE(test_support::read_file(variant_meta).find("\nvariant=scale=2 (2); handover_free=10% (30 servers)\n"),
              std::string::npos);
    EXPECT_EQ(test_support::read_file(dir / "d" / "results" / (stem + "_LX_0.001.meta")).find("variant="),
              std::string::npos);

    // The final omega is the one lx run's events file ends with.
    const fs::path ev = dir / "run.events";
    ASSERT_EQ(run_lx("run '" + (dir / "d" / base.at("point_file")).string() + "' --quiet --out '" +
                         (dir / "run.csv").string() + "' --events '" + ev.string() + "'",
                     err),
              0);
    EXPECT_NE(test_support::read_file(ev).find("\nend,300," + base.at("final_omega") + "\n"), std::string::npos);

    // sweep.csv: one row per family and setting, with its settings.
    const auto rows = csv_records(test_support::read_file(dir / "d" / "sweep.csv"));
    ASSERT_EQ(rows.size(), 12u);
    int variants = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(r.at("instances"), "2");
        variants += r.at("scale") != "1" || r.at("handover_free") != "50";
        EXPECT_FALSE(r.at("final_omega_median").empty());
    }
    EXPECT_EQ(variants, 10);
    ASSERT_EQ(run_lx("sweep report '" + (dir / "d").string() + "' --no-plot", err, (dir / "table.txt").string()), 0)
        << test_support::read_file(err);
    EXPECT_NE(test_support::read_file(dir / "table.txt").find("clustered-uniform scale=2^0.5 handover_free=10%"),
              std::string::npos)
        << test_support::read_file(dir / "table.txt");

    // The record of the plan names the variants; a plan without them has no such keys.
    EXPECT_NE(test_support::read_file(dir / "d" / "plan.txt").find("\nscale = 1, 2, 2^0.5\nhandover_free = 50, 10%\n"),
              std::string::npos);
    SweepPlan plain;
    EXPECT_EQ(plan_text(plain).find("scale"), std::string::npos);
    EXPECT_EQ(plan_text(plain).find("handover_free"), std::string::npos);
    for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
             {"scale", "1, 0"}, {"scale", "2, 2^1"}, {"handover_free", "1%, 0.01"}, {"handover_free", "0"}}) {
        SweepPlan p;
        std::string why;
        EXPECT_FALSE(set_plan_key(p, bad.first, bad.second, &why)) << bad.second;
        EXPECT_NE(why.find(bad.first), std::string::npos) << why;
    }
    fs::remove_all(dir);
}

// Prefix optima: added to a finished sweep they are computed without
// redoing its evaluations or runs; prefix.csv sets each run's cost after k
// requests against the optimum of those k requests.
TEST(VariantTest, SweepPrefixOptima) {
    const fs::path dir = test_support::fresh_dir("variant_prefix");
    const fs::path err = dir / "err.txt";
    const std::string base = "sizes = 200\nfamilies = clustered\ninstances = 2\ndeltas = 0.001\nscale = 1, 2\n"
                             "dir = d\ndir_base = plan_file\n";
    test_support::put(dir / "plan.txt", base);
    const std::string run = "sweep run '" + (dir / "plan.txt").string() + "' --no-plot --threads 2";
    ASSERT_EQ(run_lx(run, err), 0) << test_support::read_file(err);
    EXPECT_FALSE(fs::exists(dir / "d" / "prefix.csv"));
    std::map<std::string, std::string> evals;
    for (const auto& e : fs::directory_iterator(dir / "d" / "points"))
        if (e.path().extension() == ".eval") evals[e.path().string()] = test_support::read_file(e.path());
    ASSERT_EQ(evals.size(), 2u);

    test_support::put(dir / "plan.txt", base + "prefix_optima = 0.5, 0.1\n");
    ASSERT_EQ(run_lx(run, err), 0) << test_support::read_file(err);
    EXPECT_NE(test_support::read_file(err).find("4/4 tasks done (2 already complete)"), std::string::npos)
        << test_support::read_file(err);
    for (const auto& e : evals) EXPECT_EQ(test_support::read_file(e.first), e.second) << e.first;
    EXPECT_NE(test_support::read_file(dir / "d" / "plan.txt").find("\nprefix_optima = 0.1, 0.5\n"), std::string::npos);

    const auto rows = csv_records(test_support::read_file(dir / "d" / "prefix.csv"));
    ASSERT_EQ(rows.size(), 8u);  // 2 instances x 2 scales x k = 20, 100
    const auto runs = csv_records(test_support::read_file(dir / "d" / "runs.csv"));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.at("instance") + " " + r.at("scale") + " " + r.at("k"));
        const int k = std::stoi(r.at("k"));
        EXPECT_TRUE(k == 20 || k == 100);
        std::string point_file;
        for (const auto& run_row : runs)
            if (run_row.at("instance") == r.at("instance")) point_file = run_row.at("point_file");
        PointFile pf = read_point_file((dir / "d" / point_file).string());
        pf.requests.resize(static_cast<std::size_t>(k));
        const double f = r.at("scale") == "2" ? 2.0 : 1.0;
        EXPECT_EQ(std::stod(r.at("prefix_optimum")), f * min_cost_matching(pf.servers, pf.requests).cost);
        // The online cost after k requests, from the run's result file.
        const std::string result = test_support::read_file(
            dir / "d" / "results" /
            (fs::path(point_file).stem().string() + "_LX_0.001" + (f == 2.0 ? "_scale2" : "") + ".csv"));
        std::istringstream lines(result);
        std::string line;
        for (int i = 0; i <= k; ++i) std::getline(lines, line);
        const std::size_t comma = line.find(',');
        EXPECT_EQ(line.substr(0, comma), std::to_string(k));
        EXPECT_EQ(std::stod(line.substr(comma + 1)), std::stod(r.at("online_cost")));
        EXPECT_GE(std::stod(r.at("online_opt")), 1.0 - 1e-12);
    }
    fs::remove_all(dir);
}

}  // namespace
