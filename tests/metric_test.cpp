// Tests of OnlineMetricMatching: hand-checked runs with exact duals, the
// choice among free servers, the clamping of slacks, the rejection of
// requests that cannot be matched, a randomised check of optimality and
// dual feasibility against brute force, and bit-for-bit agreement with a
// search on the residual graph built in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geometry/format.h"
#include "geometry/point.h"
#include "metric/online_metric_matching.h"
#include "tests/reference/explicit_metric_step.h"
#include "tests/support/test_support.h"

namespace {

Point_np P(double x, double y) { return Point_np({x, y}); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Everything a matcher holds, comparable with ==.
struct Snapshot {
    std::vector<std::vector<double>> servers, requests;
    std::vector<double> server_duals, request_duals;
    std::vector<int> arrival_server, matched_server, matched_request;
    std::set<int> free_servers;
    double stretch;
    int num_servers;

    explicit Snapshot(const OnlineMetricMatching& m)
        : server_duals(m.server_duals), request_duals(m.request_duals),
          arrival_server(m.arrival_server), matched_server(m.matched_server),
          matched_request(m.matched_request), free_servers(m.free_servers),
          stretch(m.stretch), num_servers(m.num_servers) {
        for (const auto& p : m.server_points) servers.emplace_back(p.coords.begin(), p.coords.end());
        for (const auto& p : m.request_points) requests.emplace_back(p.coords.begin(), p.coords.end());
    }
    bool operator==(const Snapshot& o) const {
        return servers == o.servers && requests == o.requests && server_duals == o.server_duals &&
               request_duals == o.request_duals && arrival_server == o.arrival_server &&
               matched_server == o.matched_server && matched_request == o.matched_request &&
               free_servers == o.free_servers && stretch == o.stretch &&
               num_servers == o.num_servers;
    }
};

// Servers (0,0) and (10,0), nothing else.
class TwoServersOnLine : public ::testing::Test {
protected:
    void SetUp() override { m.loadServers({P(0, 0), P(10, 0)}); }
    OnlineMetricMatching m;
};

TEST_F(TwoServersOnLine, FirstRequestTakesNearestServer) {
    m.processRequest(P(4, 0));
    EXPECT_EQ(m.arrival_server, std::vector<int>({0}));
    EXPECT_EQ(m.matched_server, std::vector<int>({0}));
    EXPECT_EQ(m.matched_request, std::vector<int>({0, -1}));
    EXPECT_EQ(m.free_servers, std::set<int>({1}));
    EXPECT_EQ(m.server_duals, std::vector<double>({0.0, 0.0}));
    EXPECT_EQ(m.request_duals, std::vector<double>({4.0}));
    EXPECT_EQ(m.getTotalCost(), 4.0);
}

// The second request reaches server 1 through server 0 and request 0
// (distances 1, 1, 3), so request 0 moves over to server 1.
TEST_F(TwoServersOnLine, SecondRequestAugmentsThroughMatchedServer) {
    m.processRequest(P(4, 0));
    m.processRequest(P(1, 0));
    EXPECT_EQ(m.arrival_server, std::vector<int>({0, 1}));
    EXPECT_EQ(m.matched_server, std::vector<int>({1, 0}));
    EXPECT_EQ(m.matched_request, std::vector<int>({1, 0}));
    EXPECT_TRUE(m.free_servers.empty());
    EXPECT_EQ(m.server_duals, std::vector<double>({-2.0, 0.0}));
    EXPECT_EQ(m.request_duals, std::vector<double>({6.0, 3.0}));
    EXPECT_EQ(m.getTotalCost(), 7.0);
}

// Stretch 2 doubles the non-matching edges; each request on the augmenting
// path then gives back (stretch - 1) times its new distance.
TEST_F(TwoServersOnLine, StretchScalesEdgesAndCorrectsPathDuals) {
    m.stretch = 2.0;
    m.processRequest(P(4, 0));  // weights 8 and 20; D = 8, then 8 - 4
    EXPECT_EQ(m.request_duals, std::vector<double>({4.0}));
    // Weights: new->s0 2, new->s1 18, r0->s1 12 - 0 - 4 = 8; D = 10 via s0, r0.
    m.processRequest(P(1, 0));
    EXPECT_EQ(m.matched_server, std::vector<int>({1, 0}));
    EXPECT_EQ(m.arrival_server, std::vector<int>({0, 1}));
    EXPECT_EQ(m.server_duals, std::vector<double>({-8.0, 0.0}));
    EXPECT_EQ(m.request_duals, std::vector<double>({12.0 - 6.0, 10.0 - 1.0}));
    EXPECT_EQ(m.getTotalCost(), 7.0);
}

TEST_F(TwoServersOnLine, LoadedWithoutRequests) {
    EXPECT_EQ(m.getTotalCost(), 0.0);
    EXPECT_EQ(m.num_servers, 2);
    EXPECT_EQ(m.stretch, 1.0);
    EXPECT_EQ(m.server_duals, std::vector<double>({0.0, 0.0}));
    EXPECT_EQ(m.matched_request, std::vector<int>({-1, -1}));
    EXPECT_EQ(m.free_servers, std::set<int>({0, 1}));
    EXPECT_TRUE(m.request_points.empty());
}

// A slack below zero (or NaN) on a new request's edge counts as weight 0:
// server 1 is then at distance 0 and taken, with D = 0.
TEST_F(TwoServersOnLine, NewRequestEdgeSlackClampedToZero) {
    for (double dual : {20.0, kNaN, kInf}) {
        SCOPED_TRACE("server_duals[1] = " + format_double_exact(dual));
        OnlineMetricMatching mm;
        mm.loadServers({P(0, 0), P(10, 0)});
        mm.server_duals[1] = dual;
        EXPECT_NO_THROW(mm.processRequest(P(4, 0)));
        EXPECT_EQ(mm.matched_server, std::vector<int>({1}));
        EXPECT_EQ(mm.request_duals, std::vector<double>({0.0}));
        EXPECT_EQ(mm.server_duals[0], 0.0);
        EXPECT_EQ(mm.free_servers, std::set<int>({0}));
    }
}

// Same for an earlier request's edge r0 -> s1: the new request reaches
// server 1 through server 0 at distance 1, beating the direct edge (9).
TEST_F(TwoServersOnLine, EarlierRequestEdgeSlackClampedToZero) {
    for (double dual : {100.0, kNaN, kInf}) {
        SCOPED_TRACE("request_duals[0] = " + format_double_exact(dual));
        OnlineMetricMatching mm;
        mm.loadServers({P(0, 0), P(10, 0)});
        mm.processRequest(P(4, 0));
        mm.request_duals[0] = dual;
        EXPECT_NO_THROW(mm.processRequest(P(1, 0)));
        EXPECT_EQ(mm.matched_server, std::vector<int>({1, 0}));
        EXPECT_EQ(mm.arrival_server, std::vector<int>({0, 1}));
        EXPECT_EQ(mm.request_duals[1], 1.0);
        EXPECT_EQ(mm.server_duals, std::vector<double>({0.0, 0.0}));
    }
}

struct TargetCase {
    const char* name;
    std::vector<double> server_x;  // servers (x, 0)
    double request_x;              // request (x, 0)
    int expected;
};

// Among free servers the first (lowest index) at the smallest distance wins;
// a later one replaces the current best only when more than 1e-9 closer.
TEST(MetricMatchingTarget, LowestIndexWinsUnlessClearlyCloser) {
    const std::vector<TargetCase> cases = {
        {"exact tie, mirrored", {-1.0, 1.0}, 0.0, 0},
        {"exact tie, midpoint", {0.0, 10.0}, 5.0, 0},
        {"exact tie behind a farther server", {3.0, 1.0, -1.0}, 0.0, 1},
        {"later server 5e-10 closer", {1.0, 1.0 - 5e-10}, 0.0, 0},
        {"later server 2e-9 closer", {1.0, 1.0 - 2e-9}, 0.0, 1},
        {"compared with the current best, not the first",
         {1.0, 1.0 - 2e-9, 1.0 - 2.5e-9}, 0.0, 1},
        {"first server slightly closer", {1.0 - 5e-10, 1.0}, 0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Point_np> servers;
        for (double x : c.server_x) servers.push_back(P(x, 0));
        OnlineMetricMatching m;
        m.loadServers(servers);
        m.processRequest(P(c.request_x, 0));
        EXPECT_EQ(m.arrival_server, std::vector<int>({c.expected}));
        EXPECT_EQ(m.matched_server, std::vector<int>({c.expected}));
        EXPECT_EQ(m.request_duals[0], servers[c.expected].distance(P(c.request_x, 0)));
        EXPECT_EQ(m.server_duals, std::vector<double>(servers.size(), 0.0));
    }
}

// As many requests as servers, all at the middle server: each arrival takes a
// different free server, every server ends up with exactly one request, and
// the cost is the optimum 1 + 0 + 1.
TEST(MetricMatchingLifecycle, FillsEveryServer) {
    OnlineMetricMatching m;
    m.loadServers({P(0, 0), P(1, 0), P(2, 0)});
    for (double x : {1.0, 1.0, 1.0}) m.processRequest(P(x, 0));
    EXPECT_TRUE(m.free_servers.empty());
    std::vector<int> arrivals = m.arrival_server;
    std::sort(arrivals.begin(), arrivals.end());
    EXPECT_EQ(arrivals, std::vector<int>({0, 1, 2}));
    for (int j = 0; j < 3; ++j) {
        ASSERT_NE(m.matched_server[j], -1);
        EXPECT_EQ(m.matched_request[m.matched_server[j]], j);
    }
    EXPECT_EQ(m.getTotalCost(), 2.0);
}

// A request that cannot be matched writes one line and leaves every member
// as it was: no servers ever loaded, or all servers taken.
TEST(MetricMatchingLifecycle, NoFreeServerLeavesStateUntouched) {
    OnlineMetricMatching never_loaded;
    OnlineMetricMatching full;
    full.loadServers({P(0, 0)});
    full.processRequest(P(3, 4));
    for (OnlineMetricMatching* m : {&never_loaded, &full}) {
        const Snapshot before(*m);
        testing::internal::CaptureStderr();
        m->processRequest(P(0.1, -2));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "No free server for request: 0.1,-2\n");
        EXPECT_TRUE(Snapshot(*m) == before);
    }
    EXPECT_EQ(full.getTotalCost(), 5.0);
}

// Distances that overflow to infinity leave no free server reachable; the
// request is turned away like one without a free server.
TEST(MetricMatchingLifecycle, UnreachableServerLeavesStateUntouched) {
    OnlineMetricMatching m;
    m.loadServers({P(1e300, 0)});
    const Snapshot before(m);
    testing::internal::CaptureStderr();
    m.processRequest(P(-1e300, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "No reachable free server for request: -1e+300,0\n");
    EXPECT_TRUE(Snapshot(m) == before);
}

using test_support::brute_force_optimum;

// After every request: the matching is consistent, the arrival took a
// previously free server, the cost is optimal, and the duals are feasible
// and tight on matched pairs. Lattice instances force many exact ties.
TEST(MetricMatchingProperty, OptimalAndDualFeasibleAfterEveryRequest) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const bool lattice = seed % 2 == 0;
        std::uniform_int_distribution<int> size_dist(1, 8);
        std::uniform_int_distribution<int> grid(0, 4);
        std::uniform_real_distribution<double> coord(0.0, 100.0);
        auto random_point = [&]() {
            if (lattice) {
                const double x = grid(rng);
                return P(x, grid(rng));
            }
            const double x = coord(rng);
            return P(x, coord(rng));
        };
        const int n = size_dist(rng);
        std::vector<Point_np> servers;
        for (int i = 0; i < n; ++i) servers.push_back(random_point());

        OnlineMetricMatching m;
        m.loadServers(servers);
        std::vector<Point_np> requests;
        for (int step = 0; step < n; ++step) {
            SCOPED_TRACE("request " + std::to_string(step));
            const std::set<int> free_before = m.free_servers;
            requests.push_back(random_point());
            m.processRequest(requests.back());
            ASSERT_EQ(m.request_points.size(), requests.size());

            const int arrival = m.arrival_server[step];
            EXPECT_EQ(free_before.count(arrival), 1u);
            std::set<int> expected_free = free_before;
            expected_free.erase(arrival);
            EXPECT_EQ(m.free_servers, expected_free);

            for (int j = 0; j <= step; ++j) {
                const int k = m.matched_server[j];
                ASSERT_GE(k, 0);
                ASSERT_LT(k, n);
                EXPECT_EQ(m.matched_request[k], j);
            }
            for (int k = 0; k < n; ++k) {
                EXPECT_EQ(m.matched_request[k] == -1, m.free_servers.count(k) == 1) << "server " << k;
            }

            const double opt = brute_force_optimum(servers, requests);
            EXPECT_LE(std::abs(m.getTotalCost() - opt), 1e-9 * std::max(1.0, opt));

            for (int j = 0; j <= step; ++j) {
                for (int k = 0; k < n; ++k) {
                    const double d = servers[k].distance(requests[j]);
                    const double sum = m.request_duals[j] + m.server_duals[k];
                    EXPECT_LE(sum, d + 1e-7) << "request " << j << ", server " << k;
                    if (m.matched_server[j] == k) {
                        EXPECT_NEAR(sum, d, 1e-7) << "matched request " << j << ", server " << k;
                    }
                }
            }
        }
    }
}

// The bit patterns of doubles, so that -0.0, 0.0 and NaNs compare exactly.
std::vector<std::uint64_t> bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(&out[i], &values[i], sizeof(double));
    return out;
}

// The matcher against the same insertion on the residual graph built in full,
// request by request: every dual, the matching, the arrivals and the cost
// agree bit for bit. The point sets force what the search skips to matter:
// lattices and duplicated points give exact ties among paths and free
// servers, tight clusters give long augmenting paths through many held
// requests, lattice points moved by a few 1e-9 give distances within the
// tolerance of one another, and a stretch above 1 gives nonzero path
// corrections. Each run
// serves as many requests as servers, then one more that is turned away.
TEST(MetricMatchingImplicitGraph, AgreesBitForBitWithFullGraph) {
    enum class Shape { uniform, lattice, clusters, jittered };
    for (unsigned seed = 1; seed <= 48; ++seed) {
        const Shape shape = static_cast<Shape>(seed % 4);
        const double stretch = seed % 4 == 3 ? 1.5 : 1.0;
        const int n = seed <= 40 ? 5 + static_cast<int>(seed % 10) * 4 : 120;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", n " + std::to_string(n));
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> grid(0, 5);
        std::uniform_int_distribution<int> cluster(0, 2);
        auto random_point = [&]() {
            switch (shape) {
                case Shape::lattice: {
                    const double x = grid(rng);
                    return P(x, grid(rng));
                }
                case Shape::clusters: {
                    const double c = 10.0 * cluster(rng);
                    const double x = c + 1e-3 * unit(rng);
                    return P(x, c + 1e-3 * unit(rng));
                }
                case Shape::jittered: {
                    const double x = grid(rng) + 3e-9 * unit(rng);
                    return P(x, grid(rng) + 3e-9 * unit(rng));
                }
                default: {
                    const double x = unit(rng);
                    return P(x, unit(rng));
                }
            }
        };
        std::vector<Point_np> servers;
        for (int i = 0; i < n; ++i) servers.push_back(random_point());
        OnlineMetricMatching fast, full;
        fast.loadServers(servers);
        full.loadServers(servers);
        fast.stretch = full.stretch = stretch;
        for (int step = 0; step <= n; ++step) {
            SCOPED_TRACE("request " + std::to_string(step));
            const Point_np r = step % 7 == 6 ? fast.server_points[static_cast<std::size_t>(step) % servers.size()]
                                             : random_point();
            testing::internal::CaptureStderr();
            fast.processRequest(r);
            const std::string fast_err = testing::internal::GetCapturedStderr();
            testing::internal::CaptureStderr();
            explicit_process_request(full, r);
            ASSERT_EQ(fast_err, testing::internal::GetCapturedStderr());
            ASSERT_EQ(bits(fast.server_duals), bits(full.server_duals));
            ASSERT_EQ(bits(fast.request_duals), bits(full.request_duals));
            ASSERT_EQ(fast.matched_server, full.matched_server);
            ASSERT_EQ(fast.matched_request, full.matched_request);
            ASSERT_EQ(fast.arrival_server, full.arrival_server);
            ASSERT_EQ(fast.free_servers, full.free_servers);
            ASSERT_EQ(bits({fast.getTotalCost()}), bits({full.getTotalCost()}));
        }
        EXPECT_TRUE(fast.free_servers.empty());
    }
}

}  // namespace
