// Level-based matcher: worked examples with exact duals, the search's
// tie-breaks, the level constants, the quota/rebuild driver and its mends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "matching/online_dynamic_matching.h"
#include "tests/support/test_support.h"

namespace {

Point_np P(double x, double y) { return Point_np({x, y}); }

OnlineDynamicMatching make_matcher(const std::vector<Point_np>& servers, double delta = 0.001) {
    OnlineDynamicMatching m(2, delta, 0.0, 100.0);
    for (const Point_np& p : servers) m.add_server(p);
    return m;
}

using test_support::brute_force_optimum;

// n servers with L = 1 uniform in [0, 100)^2, about one in five at the point
// of an earlier one.
std::vector<Server_np> random_servers(std::mt19937& rng, int n) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Server_np> servers;
    for (int i = 0; i < n; ++i) {
        const bool duplicate = i > 0 && rng() % 5 == 0;
        servers.emplace_back(duplicate ? servers[rng() % static_cast<unsigned>(i)].point
                                       : P(100 * unit(rng), 100 * unit(rng)),
                             1);
    }
    return servers;
}

}  // namespace

TEST(PointTest, DistanceAndCachedCoordinates) {
    const Point_np a({3.0, 4.0});
    EXPECT_EQ(a.x, 3.0);
    EXPECT_EQ(a.y, 4.0);
    EXPECT_EQ(a.distance(P(0, 0)), 5.0);
    EXPECT_EQ(Point_np(std::vector<double>{}).distance(Point_np(std::vector<double>{})), 0.0);
    const Point_np b({1.0, 2.0, 2.0});
    EXPECT_EQ(b.x, 0.0);
    EXPECT_EQ(b.y, 0.0);
    EXPECT_EQ(b.distance(Point_np({0.0, 0.0, 0.0})), 3.0);
    const Point_np p({0.1, 0.7}), q({0.3, -1e-3});
    EXPECT_EQ(p.distance(q), q.distance(p));
    Point_np c = a;
    c = b;
    EXPECT_EQ(c.coords.size(), 3u);
    EXPECT_EQ(c.x, 0.0);
}

TEST(PointDeathTest, DimensionMismatchAborts) {
    EXPECT_DEATH(P(0, 0).distance(Point_np({0.0, 0.0, 0.0})),
                 "ERROR: Point::distance dimension mismatch: this has dim=2, other has dim=3");
}

TEST(RecordsTest, ServerRequestAndStateBasics) {
    Server_np s(P(1, 2), 5);
    EXPECT_EQ(s.y, std::vector<int>(7, 0));
    EXPECT_EQ(s.matched_request, -1);
    s.y[3] = -4;
    s.matched_request = 2;
    s.reset_y();
    s.reset_matched_request();
    EXPECT_EQ(s.y, std::vector<int>(7, 0));
    EXPECT_EQ(s.matched_request, -1);

    AlgorithmState st({s}, 1.0);
    EXPECT_EQ(st.get_max_level_of_requests(), 0.0);
    EXPECT_EQ(st.get_number_of_requests_level(0), 0.0);
    EXPECT_EQ(st.getTotalcost(), 0.0);
    for (int level : {0, 2, 1}) {
        Request_np r(P(0, 0), 5);
        r.level = level;
        st.add_request(r);
    }
    EXPECT_EQ(st.get_max_level_of_requests(), 2.0);
    EXPECT_EQ(st.get_number_of_requests_level(1), 2.0);
    EXPECT_EQ(st.get_number_of_requests_level(-3), 3.0);
    EXPECT_EQ(st.get_number_of_requests_level(3), 0.0);
    EXPECT_EQ(st.getTotalcost(), 0.0);  // every server free

    AlgorithmState copy;
    copy = st;
    copy.servers[0].y[0] = 9;
    copy.requests[0].y[1] = 9;
    EXPECT_EQ(st.servers[0].y[0], 0);
    EXPECT_EQ(st.requests[0].y[1], 0);
}

// Dual arrays keep value semantics on both sides of the inline capacity:
// copies, moves and assignments between lengths that live inline and on the
// heap give independent arrays with the right entries.
TEST(RecordsTest, DualArrayCopiesAreIndependentInlineAndOnTheHeap) {
    const auto filled = [](std::size_t n, int base) {
        DualArray a(n, 0);
        for (std::size_t i = 0; i < n; ++i) a[i] = base + static_cast<int>(i);
        return a;
    };
    const auto expect = [](const DualArray& a, std::size_t n, int base) {
        ASSERT_EQ(a.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(a[i], base + static_cast<int>(i)) << "entry " << i;
    };
    const std::size_t sizes[] = {0, 1, DualArray::kInline, DualArray::kInline + 1, 20};
    for (std::size_t from : sizes) {
        for (std::size_t to : sizes) {
            SCOPED_TRACE(testing::Message() << from << " entries into " << to);
            DualArray src = filled(from, 100);
            DualArray dst = filled(to, -50);
            dst = src;
            expect(dst, from, 100);
            if (from > 0) dst[0] = 7;
            expect(src, from, 100);

            DualArray copy(src);
            DualArray moved(std::move(copy));
            expect(moved, from, 100);
            DualArray target = filled(to, 3);
            target = std::move(moved);
            expect(target, from, 100);

            const std::vector<int> v(from, 5);
            DualArray assigned = filled(to, 1);
            assigned.assign(v.begin(), v.end());
            EXPECT_TRUE(assigned == v);
        }
    }
    DualArray self = filled(20, 0);
    self.assign(self.begin() + 2, self.begin() + 5);  // a part of itself
    expect(self, 3, 2);
    DualArray heap_self = filled(20, 0);
    heap_self.assign(heap_self.begin() + 10, heap_self.end());
    expect(heap_self, 10, 10);
}
TEST(MatcherConstantsTest, LevelBoundForDelta) {
    struct Case { double delta; int L; };
    const double nan = std::nan("");
    for (const Case c : {Case{0.001, 5}, Case{0.01, 3}, Case{0.005, 4}, Case{0.1, 1}, Case{0.0001, 5},
                         Case{0.15, 0},
                         // [1/6, 0.2]: A = -1, level 0 only
                         Case{1.0 / 6.0, -1}, Case{0.2, -1},
                         // A <= -2 past 0.2 (the tools refuse such deltas): taken as 0
                         Case{0.2000001, 0},
                         // logarithm argument not positive, or A not finite: A is taken as 0
                         Case{2.0 / 9.0, 0}, Case{0.5, 0}, Case{-1.0, 0}, Case{0.0, 0}, Case{nan, 0}}) {
        OnlineDynamicMatching m(2, c.delta, 0.0, 100.0);
        EXPECT_EQ(m.L, c.L) << "delta " << c.delta;
        EXPECT_EQ(m.eps, 0.2);
        m.add_server(P(0, 0));
        EXPECT_EQ(m.servers[0].y.size(), static_cast<std::size_t>(c.L + 2));
    }
}

TEST(MatcherConstantsTest, CapsForTenThousandServers) {
    OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
    for (int i = 0; i < 10000; ++i) m.add_server(P(i % 100, i / 100));
    const int expected[] = {127, 132, 147, 205, 555, 10987, 84900454};
    for (int a = 0; a <= 6; ++a) EXPECT_EQ(static_cast<int>(m.y_max(a)), expected[a]) << "level " << a;
    EXPECT_NEAR(m.y_max(0), 127.3239, 1e-4);
    EXPECT_EQ(m.big_phi(0), 0.0);
    for (int a = 1; a <= 6; ++a) EXPECT_EQ(m.big_phi(a), 1.0);
}

TEST(InsertionTest, OneServerExample) {
    OnlineDynamicMatching m = make_matcher({P(0, 0)});
    const double expected_sd[] = {50, 18, 7, 3, 2, 1, 1};
    for (int a = 0; a <= 6; ++a) {
        EXPECT_EQ(m.y_max(a), 125.0);
        EXPECT_EQ(m.scaled_distance(a, P(0, 0), P(3, 4), 1.0), expected_sd[a]) << "level " << a;
    }
    AlgorithmState st(m.servers, 1.0);
    m.match_request_in_state(st, P(3, 4));
    ASSERT_EQ(st.requests.size(), 1u);
    EXPECT_EQ(st.requests[0].y[0], 51);
    EXPECT_EQ(st.requests[0].level, 0);
    EXPECT_EQ(st.servers[0].matched_request, 0);
    EXPECT_EQ(st.servers[0].y[0], -1);
    EXPECT_EQ(st.getTotalcost(), 5.0);
}

TEST(InsertionTest, TwoServerExampleDisplacesBackAndForth) {
    OnlineDynamicMatching m = make_matcher({P(0, 0), P(10, 0)});
    m.match_request(P(4, 0));
    EXPECT_EQ(m.states[0].requests[0].y[0], 81);
    EXPECT_EQ(m.states[0].servers[0].matched_request, 0);
    m.match_request(P(1, 0));
    const AlgorithmState& st = m.states[0];
    EXPECT_EQ(st.servers[0].matched_request, 1);
    EXPECT_EQ(st.servers[0].y[0], -40);
    EXPECT_EQ(st.servers[1].matched_request, 0);
    EXPECT_EQ(st.servers[1].y[0], -1);
    EXPECT_EQ(st.requests[0].y[0], 121);
    EXPECT_EQ(st.requests[1].y[0], 60);
    EXPECT_EQ(st.requests[0].level, 0);
    EXPECT_EQ(st.requests[1].level, 0);
    EXPECT_EQ(m.omega, 1.0);
    EXPECT_EQ(m.getTotalcost(), 7.0);
}

TEST(InsertionTest, PromotionThenRebuildDoublesOmega) {
    OnlineDynamicMatching m = make_matcher({P(0, 0), P(1, 0), P(0, 1), P(1, 1)});
    EXPECT_EQ(m.getTotalcost(), 0.0);  // before the first request
    m.match_request(P(5, 0));
    {
        const AlgorithmState& st = m.states[0];
        EXPECT_EQ(st.requests[0].level, 1);
        EXPECT_EQ(st.requests[0].y[0], 125);
        EXPECT_EQ(st.requests[0].y[1], 57);
        EXPECT_EQ(st.servers[1].matched_request, 0);
        EXPECT_EQ(st.omega, 1.0);
        EXPECT_EQ(m.getTotalcost(), 4.0);
    }
    m.match_request(P(0, 5));
    const AlgorithmState& st = m.states[0];
    EXPECT_EQ(m.omega, 2.0);
    EXPECT_EQ(st.omega, 2.0);
    EXPECT_EQ(m.states[1].omega, 2.0);
    ASSERT_EQ(st.requests.size(), 2u);
    EXPECT_EQ(st.requests[0].point.coords, (std::vector<double>{5, 0}));  // order kept
    EXPECT_EQ(st.requests[0].level, 0);
    EXPECT_EQ(st.requests[1].level, 0);
    EXPECT_EQ(st.requests[0].y[0], 81);
    EXPECT_EQ(st.requests[1].y[0], 81);
    EXPECT_EQ(st.servers[1].matched_request, 0);
    EXPECT_EQ(st.servers[2].matched_request, 1);
    EXPECT_EQ(m.getTotalcost(), 8.0);
    EXPECT_EQ(m.get_time_distance(), 0.0);
    EXPECT_EQ(m.get_time_match_request(), 0.0);
}

// A rebuild is decided without inserting only when more requests than the
// servers a level-0 request can hold must stand at level 1 or above, and no
// request can be promoted past the last level.
TEST(RebuildTest, CertainFailureNeedsTooFewReachableServersAndNoLastPromotion) {
    const std::vector<Point_np> near = {P(0, 0), P(1, 0), P(2, 0)};
    const std::vector<Point_np> requests = {P(0.5, 0), P(1.5, 0), P(2.5, 0), P(0.2, 0.3)};
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<Point_np> far;
        double w;
        Point_np point;
        int committed;  // requests of `requests` already committed
        bool fails;
    };
    const Case cases[] = {
        // Level-0 scaled distance to the far servers about 3000, reachable
        // from level 6: two requests must leave level 0, the quota is one.
        {"far servers out of level-0 reach", {P(1e5, 0), P(1e5, 1), P(1e5, 2), P(1e5, 3)}, 1024, P(1.1, 0.1), 4, true},
        {"one request too few", {P(1e5, 0), P(1e5, 1), P(1e5, 2), P(1e5, 3)}, 1024, P(1.1, 0.1), 3, false},
        {"far servers within level-0 reach", {P(1e5, 0), P(1e5, 1), P(1e5, 2), P(1e5, 3)}, 1073741824.0,
         P(1.1, 0.1), 4, false},
        // Servers beyond reach even at the last level: a request may be
        // promoted past it, unless a free server in reach is left for sure.
        {"two servers beyond the last level", {P(1e5, 0), P(1e5, 1), P(1e13, 0), P(1e13, 1)}, 1024, P(1.1, 0.1), 4,
         true},
        {"three servers beyond the last level", {P(1e5, 0), P(1e13, 1), P(1e13, 0), P(1e13, 1)}, 1024, P(1.1, 0.1),
         4, false},
        {"more requests than servers", {P(1e5, 0)}, 1024, P(1.1, 0.1), 4, false},
        // No server within level-0 reach, but a single request may stand at
        // level 1 or above.
        {"one request, nothing within level-0 reach", {P(1e5, 0), P(1e5, 1)}, 1024, P(1e5, 2e5), 0, false},
        {"a coordinate that is not a number", {P(1e5, 0), P(1e5, 1), P(1e5, 2), P(1e5, 3)}, 1024, P(nan, 0.1), 4,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Point_np> points = near;
        points.insert(points.end(), c.far.begin(), c.far.end());
        OnlineDynamicMatching m = make_matcher(points);
        AlgorithmState committed(m.servers, c.w);
        for (int k = 0; k < c.committed; ++k) committed.add_request(Request_np(requests[static_cast<std::size_t>(k)], m.L));
        EXPECT_EQ(m.rebuild_must_fail(committed, c.point, c.w), c.fails);
    }
}

// With 100000 servers the last level's cap exceeds the int range, and a dual
// saturated at the int maximum is promoted as well: a server whose last-level
// scaled distance lies between the two is out of reach.
TEST(RebuildTest, IntSaturationCountsAsOutOfReach) {
    const int n = 100000;
    const double w = 1024;
    OnlineDynamicMatching probe = make_matcher(std::vector<Point_np>(n, P(0, 0)));
    const int top = probe.L + 1;
    ASSERT_GT(probe.y_max(top), 2147483647.0 + 2);
    // The smallest x whose last-level scaled distance + 1 reaches the int maximum.
    double lo = 0, hi = 1e20;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        (probe.scaled_distance(top, P(mid, 0), P(0, 0), w) + 1.0 >= 2147483647.0 ? hi : lo) = mid;
    }
    ASSERT_LT(probe.scaled_distance(top, P(hi, 0), P(0, 0), w) + 1.0, probe.y_max(top));
    std::vector<Point_np> points(n - 2, P(0, 0));
    points.push_back(P(hi, 0));
    points.push_back(P(hi, 0));
    OnlineDynamicMatching m = make_matcher(points);
    AlgorithmState committed(m.servers, w);
    for (int k = 0; k + 1 < n; ++k) committed.add_request(Request_np(P(0, 0), m.L));
    EXPECT_FALSE(m.rebuild_must_fail(committed, P(0, 0), w));
}

TEST(AdmissibleEdgeTest, TieBreaksAndEligibility) {
    // Two servers at the same distance from the request at (0.5, 0).
    OnlineDynamicMatching m = make_matcher({P(0, 0), P(1, 0), P(40, 0)});
    AlgorithmState st(m.servers, 1.0);
    Request_np a(P(0, 0), m.L);
    st.add_request(a);
    st.servers[0].matched_request = 0;
    st.add_request(Request_np(P(0.5, 0), m.L));
    const int r = 1;
    const double sd = m.scaled_distance(0, P(0, 0), P(0.5, 0), 1.0);
    ASSERT_EQ(sd, m.scaled_distance(0, P(1, 0), P(0.5, 0), 1.0));
    st.requests[r].y[0] = static_cast<int>(sd) + 1;  // both near servers tight

    // A tight free server with a higher index wins over a tight matched one.
    Edge_np e = m.find_admissible_edge(st, r, 0);
    EXPECT_EQ(e.server_index, 1);
    EXPECT_EQ(e.value, r);

    // Without a tight free server the lowest tight eligible matched server is the candidate.
    st.servers[1].y[0] = -5;
    e = m.find_admissible_edge(st, r, 0);
    EXPECT_EQ(e.server_index, 0);
    EXPECT_EQ(e.value, -1);  // the minimum slack is that of the tight edge

    // A server matched to a request below the searched level is neither a
    // candidate nor part of the minimum slack.
    const int j = 1;
    const double sd1 = m.scaled_distance(j, P(0, 0), P(0.5, 0), 1.0);
    st.requests[r].y[j] = static_cast<int>(sd1) + 1;  // tight with server 0 at level 1
    e = m.find_admissible_edge(st, r, j);
    const double slack1 = (m.scaled_distance(j, P(1, 0), P(0.5, 0), 1.0) - st.requests[r].y[j]) - 0;
    const double slack2 = (m.scaled_distance(j, P(40, 0), P(0.5, 0), 1.0) - st.requests[r].y[j]) - 0;
    EXPECT_EQ(e.server_index, 1) << "server 1 is free and tight at level 1 as well";
    st.servers[1].y[j] = -3;
    e = m.find_admissible_edge(st, r, j);
    EXPECT_EQ(e.server_index, -1);
    EXPECT_EQ(e.value, static_cast<int>(std::min(slack1 + 3, slack2)));
    st.requests[0].level = 1;  // now server 0 is eligible and tight
    e = m.find_admissible_edge(st, r, j);
    EXPECT_EQ(e.server_index, 0);
}

TEST(InsertionTest, NoFreeServerLeavesStateUnchanged) {
    OnlineDynamicMatching m = make_matcher({P(0, 0)});
    m.match_request(P(1, 0));
    testing::internal::CaptureStderr();
    m.match_request(P(2.5, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No free server for request: 2.5,3\n");
    EXPECT_EQ(m.states[0].requests.size(), 1u);
    EXPECT_EQ(m.states[0].servers[0].matched_request, 0);
    EXPECT_EQ(m.getTotalcost(), 1.0);

    OnlineDynamicMatching empty = make_matcher({});
    testing::internal::CaptureStderr();
    empty.match_request(P(1, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No free server for request: 1,1\n");
    EXPECT_EQ(empty.getTotalcost(), 0.0);
}

// With level 0 only (L = -1, delta in [1/6, 0.2]) a request whose level-0
// dual reaches its cap has no level to go to: on 200 uniform points the first
// request is promoted past the last level, while delta 0.15 (L = 0) runs them.
TEST(InsertionTest, LevelZeroOnlyStopsAtTheFirstCappedRequest) {
    std::mt19937 engine(7);
    std::vector<Point_np> servers, requests;
    for (int k = 0; k < 200; ++k) {
        std::uniform_real_distribution<double> u(0.0, 100.0);
        servers.push_back(P(u(engine), u(engine)));
        requests.push_back(P(u(engine), u(engine)));
    }
    OnlineDynamicMatching level0(2, 0.2, 0.0, 100.0);
    ASSERT_EQ(level0.L, -1);
    for (const Point_np& s : servers) level0.add_server(s);
    EXPECT_THROW(level0.match_request(requests[0]), PromotionPastLastLevel);

    OnlineDynamicMatching two_levels(2, 0.15, 0.0, 100.0);
    ASSERT_EQ(two_levels.L, 0);
    for (const Point_np& s : servers) two_levels.add_server(s);
    for (const Point_np& r : requests) two_levels.match_request(r);
    EXPECT_GT(two_levels.getTotalcost(), 0.0);
}

TEST(InsertionTest, PromotionPastLastLevelThrows) {
    OnlineDynamicMatching m = make_matcher({P(0, 0)});
    AlgorithmState st(m.servers, 1.0);
    std::fill(st.servers[0].y.begin(), st.servers[0].y.end(), -1000000);
    try {
        m.match_request_in_state(st, P(3, 4));
        FAIL() << "no exception";
    } catch (const PromotionPastLastLevel& e) {
        EXPECT_STREQ(e.what(), "Request promoted past the last level: 3,4");
        EXPECT_EQ(e.point.coords, P(3, 4).coords);
    }
}

// Coordinates far beyond the int range of the scaled distances: every
// conversion saturates instead of overflowing (the sanitizer build checks
// it), and the first request, whose duals cannot reach such distances at any
// level, ends the run as a reported failure.
TEST(InsertionTest, HugeCoordinatesRunWithoutOverflow) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1e9);
    std::vector<Point_np> servers;
    for (int i = 0; i < 12; ++i) servers.push_back(P(u(rng), u(rng)));
    OnlineDynamicMatching m = make_matcher(servers);
    EXPECT_THROW(
        {
            for (int i = 0; i < 12; ++i) m.match_request(P(u(rng), u(rng)));
        },
        PromotionPastLastLevel);
}

// After every request: each request is matched to exactly one server, the
// quotas hold, the cost is the sum of the matched distances and never below
// the offline optimum of the requests so far.
TEST(MatcherPropertyTest, RandomSmallInstances) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        const int n = 1 + static_cast<int>(rng() % 8);
        const bool grid = seed % 3 == 0;  // coarse grid: many coincident points and ties
        auto coord = [&] {
            return grid ? static_cast<double>(rng() % 3) : std::uniform_real_distribution<double>(0, 100)(rng);
        };
        std::vector<Point_np> servers, requests;
        for (int i = 0; i < n; ++i) servers.push_back(P(coord(), coord()));
        OnlineDynamicMatching m = make_matcher(servers, seed % 2 ? 0.001 : 0.05);
        for (int k = 0; k < n; ++k) {
            requests.push_back(P(coord(), coord()));
            m.match_request(requests.back());
            const AlgorithmState& st = m.states[0];
            ASSERT_EQ(st.requests.size(), requests.size()) << "seed " << seed;
            std::vector<int> owners(requests.size(), 0);
            double cost = 0.0;
            for (const Server_np& s : st.servers) {
                if (s.matched_request == -1) continue;
                ASSERT_GE(s.matched_request, 0);
                ASSERT_LT(s.matched_request, static_cast<int>(requests.size()));
                ++owners[s.matched_request];
                cost += s.point.distance(requests[s.matched_request]);
            }
            for (int c : owners) ASSERT_EQ(c, 1) << "seed " << seed;
            EXPECT_TRUE(m.verify_solution(st)) << "seed " << seed;
            EXPECT_NEAR(m.getTotalcost(), cost, 1e-9 * (1 + cost)) << "seed " << seed;
            EXPECT_GE(m.getTotalcost() + 1e-9, brute_force_optimum(servers, requests)) << "seed " << seed;
            EXPECT_EQ(st.omega, m.omega);
        }
    }
}

// The level-0 index against a scan of every server, on states with flat and
// with spread keys: many equal scaled distances (a coarse scale, duplicate
// points), mixed free and matched servers, negative duals, targets below, at
// and above the minimum key, with and without a request region, and after
// single-server updates.
TEST(Level0IndexTest, SearchesEqualAScan) {
    struct Scan {
        std::int64_t min_key = INT64_MAX;
        int free_tight = -1, matched_tight = -1, free_at_min = -1, matched_at_min = -1;
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 60; ++round) {
        const int n = 1 + static_cast<int>(rng() % 300);
        const bool gathered = round % 3 == 0;  // requests in a small box away from most servers
        // A tiny box at a scale where the far servers' cell distances
        // exceed the int16 range of the stored ones (they are saturated),
        // and every 16th server a little outside the box.
        const bool tiny = gathered && round % 2 == 1;
        const double bx0 = 49.0, by0 = 50.0, bw = tiny ? 0.004 : 0.5, bh = tiny ? 0.002 : 0.2;
        std::vector<Server_np> servers = random_servers(rng, n);
        if (tiny) {
            for (std::size_t i = 0; i < servers.size(); i += 16) {
                servers[i].point = P(bx0 + 0.02 * unit(rng), by0 + 0.02 * unit(rng));
            }
        }
        AlgorithmState state(servers, 1.0);
        for (Server_np& s : state.servers) {
            if (rng() % 2) s.matched_request = 0;
            s.y[0] = -static_cast<int>(rng() % (round % 2 || gathered ? 3 : 400));
        }
        // Large scales put whole subtrees at one scaled distance (all of
        // them at 2^20, some at 100 n).
        const double omega = tiny            ? 0.0014 * n
                             : gathered      ? 2048.0
                             : round % 4 == 1 ? 4096.0
                             : round % 8 == 2 ? 1048576.0
                             : round % 8 == 6 ? 100.0 * n
                                              : 1.0 + (rng() % 64);
        const Level0Index::Scale scale(static_cast<double>(n), 0.2, omega);
        Level0Index index;
        ASSERT_TRUE(index.build(state.servers));
        ASSERT_TRUE(index.sync(state));
        if (gathered) index.set_region(bx0, bx0 + bw, by0, by0 + bh, scale);
        // Directional bounds in two rounds of three, kept up to date through
        // the changes below.
        if (round % 3 != 2) index.use_scale(scale);
        const bool region_used = gathered && index.region_holds(bx0 + 0.4 * bw, by0 + 0.5 * bh, scale);
        if (gathered && n >= 40) {
            ASSERT_TRUE(region_used) << "round " << round;
        }
        for (int q = 0; q < 40; ++q) {
            if (q % 5 == 4) {
                // One server changes: taken by the insertion (its dual falls
                // and it is matched), or given back its dual or its freedom
                // as an undo does.
                const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
                Server_np& s = state.servers[static_cast<std::size_t>(i)];
                switch (rng() % 3) {
                    case 0:
                        s.y[0] -= 1;
                        s.matched_request = 0;
                        break;
                    case 1:
                        s.y[0] += 1 + static_cast<int>(rng() % 3);
                        break;
                    default:
                        s.matched_request = -1;
                        break;
                }
                index.set_server(i, s.y[0], s.matched_request == -1);
            }
            const double rx = gathered ? bx0 + bw * unit(rng) : 100 * unit(rng);
            const double ry = gathered ? by0 + bh * unit(rng) : 100 * unit(rng);
            const Point_np r = P(rx, ry);
            std::vector<std::int64_t> keys;
            std::int64_t lowest = INT64_MAX;
            for (const Server_np& s : state.servers) {
                keys.push_back(static_cast<std::int64_t>(scale.of(s.point.distance(r))) - s.y[0]);
                lowest = std::min(lowest, keys.back());
            }
            const std::int64_t target = lowest - 1 + static_cast<std::int64_t>(rng() % 3);
            Scan want;
            for (int i = 0; i < n; ++i) {
                const bool is_free = state.servers[static_cast<std::size_t>(i)].matched_request == -1;
                const std::int64_t k = keys[static_cast<std::size_t>(i)];
                if (k == target && is_free && want.free_tight == -1) want.free_tight = i;
                if (k == target && !is_free && want.matched_tight == -1) want.matched_tight = i;
                if (k == lowest && is_free && want.free_at_min == -1) want.free_at_min = i;
                if (k == lowest && !is_free && want.matched_at_min == -1) want.matched_at_min = i;
            }
            want.min_key = lowest;
            ASSERT_TRUE(index.exact_for(r, scale));
            ASSERT_EQ(index.region_holds(rx, ry, scale), region_used);
            const Level0Index::TightResult got = index.tight(rx, ry, scale, target);
            SCOPED_TRACE(testing::Message() << "round " << round << " query " << q);
            ASSERT_EQ(got.free_tight, want.free_tight);
            if (want.free_tight == -1) {
                ASSERT_EQ(got.matched_tight, want.matched_tight);
                ASSERT_EQ(got.min_key, want.min_key);
                ASSERT_EQ(got.free_at_min, want.free_at_min);
                ASSERT_EQ(got.matched_at_min, want.matched_at_min);
            }
            ASSERT_EQ(index.min_key(rx, ry, scale, INT64_MAX), lowest);
        }
    }
}

// The division-free bounds of the scaled distance enclose it, on both sides
// of every rounding: distances at and next to multiples of the scaled unit,
// zero and tiny distances, and scales whose reciprocal or product leaves the
// normal range.
TEST(Level0IndexTest, ScaleBoundsEncloseTheScaledDistance) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const double n : {1.0, 3.0, 10000.0, 100000.0}) {
        for (const double omega : {1e-300, 1e-9, 1.0, 3.0, 65536.0, 1e12, 1e300, 1e307}) {
            for (const double eps : {0.2, 10.0}) {
                const Level0Index::Scale scale(n, eps, omega);
                const double step = scale.den / (2 * n);  // one scaled unit as a distance
                std::vector<double> ds = {0.0, 4.9e-324, 1e-310, 1e-200, step, 1e6, 1e300};
                for (int t = 0; t < 400; ++t) {
                    const double d = std::floor(unit(rng) * 64) * step;
                    ds.push_back(d);
                    ds.push_back(std::nextafter(d, 0.0));
                    ds.push_back(std::nextafter(d, INFINITY));
                    ds.push_back(unit(rng) * 100 * step);
                }
                for (const double d : ds) {
                    if (!std::isfinite(d) || d < 0.0) continue;
                    const double of = scale.of(d);
                    SCOPED_TRACE(testing::Message() << "n " << n << " eps " << eps << " omega " << omega << " d " << d);
                    if (std::isfinite(of)) {
                        ASSERT_LE(scale.below(d), of);
                    }
                    ASSERT_GE(scale.above(d), of);
                }
            }
        }
    }
}

// exact_for says whether every scaled distance from a request to the box of
// the servers stays below 2^50: for points inside and outside that box, at a
// scale where the whole box passes, one where only its middle does, and one
// where nothing does (the corners are servers or the box's other corners).
TEST(Level0IndexTest, ExactnessMatchesTheFarthestCorner) {
    const std::vector<Server_np> servers = {Server_np(P(0, 0), 1), Server_np(P(1e6, 1e6), 1)};
    Level0Index index;
    ASSERT_TRUE(index.build(servers));
    const std::vector<Point_np> corners = {P(0, 0), P(1e6, 1e6), P(0, 1e6), P(1e6, 0)};
    // n = 2 and eps 0.2: the diagonal scales to about 2.83e7 / omega.
    for (const double omega : {1.0, 1.8856e-8, 1e-9}) {
        const Level0Index::Scale scale(2.0, 0.2, omega);
        for (const Point_np& r : {P(5e5, 5e5), P(0, 0), P(1e6, 3e5), P(2e5, 9e5), P(-10, 5e5), P(3e6, -2e6)}) {
            double far = 0.0;
            for (const Point_np& c : corners) far = std::max(far, scale.of(c.distance(r)));
            SCOPED_TRACE(testing::Message() << "omega " << omega << " at " << r.coords[0] << "," << r.coords[1]);
            ASSERT_EQ(index.exact_for(r, scale), far < 1125899906842624.0);
        }
    }
}

// Lists of near servers against a scan: a list taken for a request holds
// exactly the servers whose key is at most its (possibly lowered) limit, and
// as servers are taken later (their duals fall, so keys only grow) the list
// either declines or answers the search exactly as the scan does, ties
// included, with flat and spread keys, with and without a request region.
TEST(Level0IndexTest, NearListsDecideSearchesExactly) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 40; ++round) {
        const int n = 1 + static_cast<int>(rng() % 250);
        const bool gathered = round % 3 == 0;
        AlgorithmState state(random_servers(rng, n), 1.0);
        for (Server_np& s : state.servers) {
            if (rng() % 2) s.matched_request = 0;
            s.y[0] = -static_cast<int>(rng() % (round % 2 ? 3 : 200));
        }
        const double omega = gathered ? 2048.0 : round % 4 == 1 ? 4096.0 : 1.0 + (rng() % 64);
        const Level0Index::Scale scale(static_cast<double>(n), 0.2, omega);
        Level0Index index;
        ASSERT_TRUE(index.build(state.servers));
        ASSERT_TRUE(index.sync(state));
        if (gathered) index.set_region(49.0, 49.5, 50.0, 50.2, scale);
        if (round % 2 == 0) index.use_scale(scale);
        // A few requests, each with the list last taken for it.
        struct Held {
            Point_np point;
            std::vector<Level0Index::Near> list;
            std::int64_t limit = 0;
            bool valid = false;
        };
        std::vector<Held> held;
        for (int h = 0; h < 4; ++h) {
            held.push_back({gathered ? P(49.0 + 0.5 * unit(rng), 50.0 + 0.2 * unit(rng))
                                     : P(100 * unit(rng), 100 * unit(rng)),
                            {}, 0, false});
        }
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
            if (step % 3 == 2) {
                const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
                Server_np& s = state.servers[static_cast<std::size_t>(i)];
                s.y[0] -= 1;
                s.matched_request = 0;
                index.set_server(i, s.y[0], false);
            }
            Held& r = held[rng() % held.size()];
            std::vector<std::int64_t> keys;
            std::int64_t lowest = INT64_MAX;
            for (const Server_np& s : state.servers) {
                keys.push_back(static_cast<std::int64_t>(scale.of(s.point.distance(r.point))) - s.y[0]);
                lowest = std::min(lowest, keys.back());
            }
            const std::int64_t target = lowest - 1 + static_cast<std::int64_t>(rng() % 4);
            if (r.valid) {
                Level0Index::TightResult got;
                if (index.tight_from(r.list.data(), r.list.size(), r.limit, target, got)) {
                    int free_tight = -1, matched_tight = -1, free_at_min = -1, matched_at_min = -1;
                    for (int i = n - 1; i >= 0; --i) {
                        const bool is_free = state.servers[static_cast<std::size_t>(i)].matched_request == -1;
                        const std::int64_t k = keys[static_cast<std::size_t>(i)];
                        if (k == target) (is_free ? free_tight : matched_tight) = i;
                        if (k == lowest) (is_free ? free_at_min : matched_at_min) = i;
                    }
                    ASSERT_EQ(got.free_tight, free_tight);
                    if (free_tight == -1) {
                        ASSERT_EQ(got.min_key, lowest);
                        ASSERT_EQ(got.matched_tight, matched_tight);
                        ASSERT_EQ(got.free_at_min, free_at_min);
                        ASSERT_EQ(got.matched_at_min, matched_at_min);
                    }
                } else {
                    // It may decline only when the minimum or the target
                    // lies above its limit.
                    ASSERT_TRUE(lowest > r.limit || target > r.limit);
                }
            }
            if (rng() % 2) {
                std::int64_t limit = lowest + static_cast<std::int64_t>(rng() % 5);
                const std::int64_t asked = limit;
                const std::size_t cap = 1 + rng() % 20;
                r.list.assign(cap, Level0Index::Near{0, -1});
                std::size_t count = 0;
                const bool any = index.collect(r.point.coords[0], r.point.coords[1], scale, limit, cap,
                                               r.list.data(), count);
                r.list.resize(count);
                ASSERT_LE(limit, asked);
                ASSERT_LE(count, cap);
                ASSERT_EQ(any, count > 0);
                std::vector<int> want, got;
                for (int i = 0; i < n; ++i) {
                    if (keys[static_cast<std::size_t>(i)] <= limit) want.push_back(i);
                }
                for (const Level0Index::Near& e : r.list) {
                    const int server = index.server_of_slot(e.slot);
                    got.push_back(server);
                    ASSERT_EQ(e.sd, keys[static_cast<std::size_t>(server)] + state.servers[static_cast<std::size_t>(server)].y[0]);
                }
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, want);
                // Lowered only as far as needed: one more key value would not fit.
                if (limit < asked) {
                    std::size_t next = 0;
                    for (std::int64_t k : keys) next += k <= limit + 1 ? 1 : 0;
                    ASSERT_GT(next, cap);
                }
                r.limit = limit;
                r.valid = any;
            }
        }
    }
}

// The cost read after each request is the plain in-order sum of the matched
// distances to the last bit, also where additions round from an exact tie
// and where the partial sums cross powers of two. Each request lies right
// above its own server (servers 10 apart), so its distance is chosen
// exactly: 1.0, 0.75 or powers of two that land halfway between two
// doubles of the partial sums. Requests come in a shuffled order, so the
// sums ahead of a block (and of a group of blocks) change while its own
// distances do not.
TEST(CostReadTest, EqualsThePlainSumThroughTiesAndBinades) {
    const int n = 9000;
    std::mt19937 rng(7);
    const double choices[] = {1.0, 0.75, 0x1p-45, 3 * 0x1p-45, 0x1p-46, 0.5 + 0x1p-44, 0x1p-40, 2.0};
    OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
    std::vector<Point_np> requests;
    for (int i = 0; i < n; ++i) {
        m.add_server(Point_np({10.0 * i, 0.0}));
        requests.push_back(Point_np({10.0 * i, choices[rng() % 8]}));
    }
    std::shuffle(requests.begin(), requests.end(), rng);
    for (int k = 0; k < n - 50; ++k) {
        m.match_request(requests[static_cast<std::size_t>(k)]);
        const double plain = m.states[0].getTotalcost();
        const double read = m.getTotalcost();
        ASSERT_EQ(std::memcmp(&plain, &read, sizeof plain), 0) << "request " << k + 1 << ": " << read << " vs " << plain;
    }
}
