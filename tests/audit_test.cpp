// The count of saturated int conversions, the audit of a run's committed
// matching (on real runs and on hand-damaged matchers), and `lx run --audit`.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/families.h"
#include "geometry/format.h"
#include "matching/int_arith.h"
#include "matching/online_dynamic_matching.h"
#include "runner/audit.h"
#include "runner/runner.h"
#include "support/test_support.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SaturationCount, CountsOnlyConversionsThatLeaveTheDefinedRange) {
    struct Case {
        const char* name;
        std::function<std::int64_t()> convert;
        std::int64_t value;
        std::uint64_t counted;
    };
    const std::int64_t imax = lx_int::kIntMax, imin = lx_int::kIntMin, big = std::int64_t{1} << 62;
    const std::vector<Case> cases = {
        {"trunc_int in range", [] { return lx_int::trunc_int(-12.9); }, -12, 0},
        {"trunc_int just below 2^31", [] { return lx_int::trunc_int(2147483647.75); }, imax, 0},
        {"trunc_int just above -2^31 - 1", [] { return lx_int::trunc_int(-2147483648.75); }, imin, 0},
        {"trunc_int 2^31", [] { return lx_int::trunc_int(2147483648.0); }, imax, 1},
        {"trunc_int -2^31 - 1", [] { return lx_int::trunc_int(-2147483649.0); }, imin, 1},
        {"trunc_int infinity", [] { return lx_int::trunc_int(INFINITY); }, imax, 1},
        {"trunc_int NaN", [] { return lx_int::trunc_int(kNaN); }, 0, 1},
        {"trunc_i64 in range", [] { return lx_int::trunc_i64(4e18); }, 4000000000000000000, 0},
        {"trunc_i64 2^62", [] { return lx_int::trunc_i64(0x1p62); }, big, 1},
        {"trunc_i64 -1e300", [] { return lx_int::trunc_i64(-1e300); }, -big, 1},
        {"trunc_i64 NaN", [] { return lx_int::trunc_i64(kNaN); }, 0, 1},
        {"clamp_int in range", [] { return lx_int::clamp_int(-2147483648LL); }, imin, 0},
        {"clamp_int above", [] { return lx_int::clamp_int(2147483648LL); }, imax, 1},
        {"clamp_int below", [] { return lx_int::clamp_int(-2147483649LL); }, imin, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lx_int::reset_saturation_count();
        EXPECT_EQ(c.convert(), c.value);
        EXPECT_EQ(lx_int::saturation_count(), c.counted);
    }
}

TEST(SaturationCount, EachThreadKeepsItsOwn) {
    lx_int::reset_saturation_count();
    lx_int::trunc_int(1e10);
    std::uint64_t other = 99;
    std::thread([&] {
        other = lx_int::saturation_count();
        lx_int::clamp_int(std::int64_t{1} << 40);
        lx_int::clamp_int(std::int64_t{1} << 40);
        other += lx_int::saturation_count();
    }).join();
    EXPECT_EQ(other, 2u);
    EXPECT_EQ(lx_int::saturation_count(), 1u);
}

TEST(SaturationCount, MatcherCountsARequestBeyondTheIntRange) {
    // Ten servers near the origin and a request 1e9 away: its level-0 slack
    // (about 1e11 scaled units) has no int value; the dual saturates at every
    // level until the request is promoted past the last one.
    OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
    for (int i = 0; i < 10; ++i) m.add_server(Point_np({static_cast<double>(i), 0.0}));
    m.match_request(Point_np({1.0, 1.0}));
    lx_int::reset_saturation_count();
    m.match_request(Point_np({2.0, 1.0}));
    EXPECT_EQ(lx_int::saturation_count(), 0u) << "an ordinary request";
    EXPECT_THROW(m.match_request(Point_np({1e9, 0.0})), PromotionPastLastLevel);
    EXPECT_GE(lx_int::saturation_count(), 2u);
}

PointLists family(Family f, int n, unsigned seed) {
    std::mt19937 engine(seed);
    return generate_family(f, n, engine);
}

TEST(RunAudit, PassesOnRealRunsAndLeavesTheCostsAsTheyAre) {
    // Clustered points rebuild often; 300 requests on 300 servers hand over
    // at request 251.
    for (Family f : {Family::uniform, Family::clustered}) {
        SCOPED_TRACE(family_name(f));
        const PointLists p = family(f, 300, 11);
        RunAudit audit("p.csv");
        RunEvents events;
        std::unique_ptr<Result> audited(
            run_points(p.servers, p.requests, -1, 0.0, 100.0, 2, 0.001, nullptr, &events, "p.csv", std::ref(audit)));
        std::unique_ptr<Result> plain(run_points(p.servers, p.requests, -1, 0.0, 100.0, 2, 0.001, nullptr));
        EXPECT_EQ(audit.checked(), 300);
        EXPECT_EQ(events.handover, 250);
        EXPECT_EQ(audit.summary(), "audit: 300 requests checked, every quota held, 0 saturated conversions");
        EXPECT_EQ(audited->cost, plain->cost);
        if (f == Family::clustered) {
            EXPECT_FALSE(events.rebuilds.empty());
        }
    }
}

// A matcher after `count` requests of a small uniform instance, and the
// requests it was given.
struct Ran {
    std::unique_ptr<OnlineDynamicMatching> m;
    std::vector<Point_np> requests;
};

Ran run_matcher(int servers, int count) {
    const PointLists p = family(Family::uniform, servers, 5);
    Ran r{std::make_unique<OnlineDynamicMatching>(2, 0.001, 0.0, 100.0), {}};
    for (const Point_np& s : p.servers) r.m->add_server(s);
    for (int k = 0; k < count; ++k) {
        r.requests.push_back(p.requests[static_cast<std::size_t>(k)]);
        r.m->match_request(r.requests.back());
    }
    return r;
}

int server_of(const AlgorithmState& st, int request) {
    for (std::size_t s = 0; s < st.servers.size(); ++s)
        if (st.servers[s].matched_request == request) return static_cast<int>(s);
    return -1;
}

int a_free_server(const AlgorithmState& st) { return server_of(st, -1); }

TEST(RunAudit, NamesTheFirstBrokenCheck) {
    struct Case {
        const char* name;
        int requests;  // of 80 servers: 30 before the hand-over, 40 after
        std::function<void(Ran&, double& reported)> damage;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one request on two servers", 30,
         [](Ran& r, double&) { r.m->states[0].servers[a_free_server(r.m->states[0])].matched_request = 4; },
         "committed request 5 is matched to servers"},
        {"a request without a server", 30,
         [](Ran& r, double&) { r.m->states[0].servers[server_of(r.m->states[0], 2)].matched_request = -1; },
         "committed request 3 has no server"},
        {"a request moved", 30, [](Ran& r, double&) { r.requests[6] = Point_np({-1.0, -1.0}); },
         "committed request 7 differs from arriving request 7"},
        {"a request missing", 30, [](Ran& r, double&) { r.requests.push_back(r.requests[0]); },
         "the matcher holds 30 requests (30 committed, 0 after the hand-over), 31 arrived"},
        {"two requests above level 0", 30,
         [](Ran& r, double&) { r.m->states[0].requests[3].level = r.m->states[0].requests[9].level = 1; },
         "requests at level 1 or above, at most 1 allowed"},
        {"cost one unit in the last place off", 30,
         [](Ran&, double& reported) { reported = std::nextafter(reported, 1e300); }, "reported, "},
        {"handed-over requests on one server", 40,
         [](Ran& r, double&) { r.m->metric_matcher.matched_server[1] = r.m->metric_matcher.matched_server[0]; },
         "request 32 has no server of its own in the residual-graph matcher"},
        {"a handed-over server moved", 40,
         [](Ran& r, double&) { r.m->metric_matcher.server_points[3] = Point_np({-5.0, 0.0}); },
         "handed-over server 4 is not the committed state's free server 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ran r = run_matcher(80, c.requests);
        double reported = r.m->getTotalcost();
        ASSERT_EQ(audit_matcher(*r.m, r.requests, reported), "");
        c.damage(r, reported);
        const std::string fault = audit_matcher(*r.m, r.requests, reported);
        EXPECT_NE(fault.find(c.expected), std::string::npos) << fault;
    }
    // Through RunAudit: the request and the file are named.
    Ran r = run_matcher(80, 30);
    RunAudit audit("p.csv");
    EXPECT_NO_THROW(audit(29, *r.m, r.requests, r.m->getTotalcost()));
    try {
        audit(29, *r.m, r.requests, r.m->getTotalcost() + 1.0);
        ADD_FAILURE() << "no AuditFailed";
    } catch (const AuditFailed& e) {
        EXPECT_EQ(e.request, 30);
        EXPECT_EQ(std::string(e.what()).rfind("audit: request 30 of p.csv: cost ", 0), 0u) << e.what();
    }
    EXPECT_EQ(audit.checked(), 1);
}

int run_shell(const std::string& cmd) {
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Every column of a result CSV but run_time (the third).
std::string without_run_time(const std::string& csv) {
    std::istringstream in(csv);
    std::string line, out;
    while (std::getline(in, line)) {
        const std::size_t a = line.find(',');
        const std::size_t b = line.find(',', a + 1);
        const std::size_t c = line.find(',', b + 1);
        out += line.substr(0, b) + line.substr(c) + "\n";
    }
    return out;
}

TEST(LxRunAudit, SameResultColumnsAndOneSummaryLine) {
    const auto dir = test_support::fresh_dir("lx_run_audit");
    const PointLists p = family(Family::clustered, 200, 3);
    std::string text = "server_x,server_y,request_x,request_y\n";
    for (std::size_t k = 0; k < p.servers.size(); ++k)
        text += format_coords(p.servers[k]) + "," + format_coords(p.requests[k]) + "\n";
    test_support::put(dir / "p.csv", text);
    const std::string lx = std::string(LX_BINARY_DIR) + "/lx/lx";
    const std::string base = "cd '" + dir.string() + "' && '" + lx + "' run p.csv --quiet --precision 17 ";
    ASSERT_EQ(run_shell(base + "--audit --out audited.csv 2> err.txt"), 0) << test_support::read_file(dir / "err.txt");
    ASSERT_EQ(run_shell(base + "--out plain.csv"), 0);
    EXPECT_EQ(test_support::read_file(dir / "err.txt"),
              "audit: 200 requests checked, every quota held, 0 saturated conversions\n");
    const std::string audited = test_support::read_file(dir / "audited.csv");
    EXPECT_EQ(std::count(audited.begin(), audited.end(), '\n'), 201);
    EXPECT_EQ(without_run_time(audited), without_run_time(test_support::read_file(dir / "plain.csv")));

    // A request 1e9 away saturates and is promoted past the last level: the
    // stop is reported with the count so far, and no result is written.
    test_support::put(dir / "far.csv", "server_x,server_y,request_x,request_y\n0,0,1,1\n1,0,2,1\n2,0,1e9,0\n3,0,5,5\n");
    const std::string far = "cd '" + dir.string() + "' && '" + lx + "' run far.csv --quiet --audit --out far_out.csv";
    EXPECT_EQ(run_shell(far + " 2> far_err.txt"), 1);
    const std::string err = test_support::read_file(dir / "far_err.txt");
    EXPECT_NE(err.find("(request 3 of far.csv)\naudit: 2 requests checked before the stop, "), std::string::npos) << err;
    EXPECT_EQ(err.find("before the stop, 0 saturated"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir / "far_out.csv"));

    // --saturations: the count alone, without the checks (0 on the ordinary
    // file, the same count as the audit's on the far one).
    ASSERT_EQ(run_shell(base + "--saturations --out counted.csv 2> sat.txt"), 0);
    EXPECT_EQ(test_support::read_file(dir / "sat.txt"), "saturations: 0 saturated int conversions in 200 requests\n");
    const std::string far_count =
        "cd '" + dir.string() + "' && '" + lx + "' run far.csv --quiet --saturations --out far_out.csv";
    EXPECT_EQ(run_shell(far_count + " 2> far_sat.txt"), 1);
    const std::string audit_count = err.substr(err.find("before the stop, ") + 17);
    const std::string sat = test_support::read_file(dir / "far_sat.txt");
    EXPECT_NE(sat.find("saturations: " + audit_count.substr(0, audit_count.find(' ')) +
                       " saturated int conversions in the requests before the stop"),
              std::string::npos)
        << sat << " / " << err;
}

}  // namespace
