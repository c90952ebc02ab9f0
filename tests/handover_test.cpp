// Hand-over from the level-based matcher to the residual-graph matcher once
// exactly `threshold` (50) free servers remain.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "matching/online_dynamic_matching.h"

namespace {

std::vector<Point_np> uniform_points(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::vector<Point_np> points;
    for (int i = 0; i < count; ++i) {
        const double x = u(rng);
        points.push_back(Point_np({x, u(rng)}));
    }
    return points;
}

OnlineDynamicMatching matcher_with(const std::vector<Point_np>& servers) {
    OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
    for (const Point_np& p : servers) m.add_server(p);
    return m;
}

// Cost of the residual-graph matcher's pairs, recomputed from its matching.
double metric_pairs_cost(const OnlineMetricMatching& mm) {
    double c = 0.0;
    for (std::size_t j = 0; j < mm.request_points.size(); ++j)
        c += mm.server_points[mm.matched_server[j]].distance(mm.request_points[j]);
    return c;
}

}  // namespace

TEST(HandOverTest, FiftyServersHandOverAtTheFirstRequest) {
    const auto servers = uniform_points(50, 1);
    OnlineDynamicMatching m = matcher_with(servers);
    const Point_np r({50.0, 50.0});
    m.match_request(r);
    EXPECT_TRUE(m.switched);
    ASSERT_EQ(m.states.size(), 2u);
    EXPECT_TRUE(m.states[0].requests.empty());
    ASSERT_EQ(m.metric_matcher.server_points.size(), 50u);
    double nearest = INF_np;
    for (const Point_np& s : servers) nearest = std::min(nearest, s.distance(r));
    EXPECT_EQ(m.getTotalcost(), 0.0 + m.metric_matcher.getTotalCost());
    EXPECT_EQ(m.getTotalcost(), nearest);
}

TEST(HandOverTest, FortyNineServersNeverHandOver) {
    const auto servers = uniform_points(49, 2);
    const auto requests = uniform_points(49, 3);
    OnlineDynamicMatching m = matcher_with(servers);
    for (const Point_np& r : requests) {
        m.match_request(r);
        EXPECT_FALSE(m.switched);
    }
    EXPECT_TRUE(m.metric_matcher.server_points.empty());
    EXPECT_EQ(m.states[0].requests.size(), 49u);
}

// 70 servers: requests 1 to 20 take the level-based path, request 21 finds 50
// free servers. The residual-graph matcher gets exactly those, in server index
// order; the committed state and omega stay frozen; the cost adds up.
TEST(HandOverTest, FreeServersInIndexOrderAndFrozenState) {
    const auto servers = uniform_points(70, 4);
    const auto requests = uniform_points(70, 5);
    OnlineDynamicMatching m = matcher_with(servers);
    for (int k = 0; k < 20; ++k) m.match_request(requests[k]);
    EXPECT_FALSE(m.switched);
    std::vector<Point_np> expected_free;
    for (const Server_np& s : m.states[0].servers)
        if (s.matched_request == -1) expected_free.push_back(s.point);
    ASSERT_EQ(expected_free.size(), 50u);

    const double frozen_cost = m.states[0].getTotalcost();
    const double frozen_omega = m.omega;
    const AlgorithmState frozen = m.states[0];

    m.match_request(requests[20]);
    ASSERT_TRUE(m.switched);
    ASSERT_EQ(m.metric_matcher.server_points.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(m.metric_matcher.server_points[i].coords, expected_free[i].coords);
    const int taken = m.metric_matcher.matched_server[0];
    EXPECT_EQ(m.getTotalcost(), frozen_cost + m.metric_matcher.server_points[taken].distance(requests[20]));

    for (int k = 21; k < 70; ++k) m.match_request(requests[k]);
    EXPECT_EQ(m.omega, frozen_omega);
    EXPECT_EQ(m.states[0].requests.size(), 20u);
    for (std::size_t i = 0; i < frozen.servers.size(); ++i) {
        EXPECT_EQ(m.states[0].servers[i].matched_request, frozen.servers[i].matched_request);
        EXPECT_EQ(m.states[0].servers[i].y, frozen.servers[i].y);
    }
    EXPECT_TRUE(m.metric_matcher.free_servers.empty());
    EXPECT_EQ(m.metric_matcher.request_points.size(), 50u);
    EXPECT_EQ(m.getTotalcost(), frozen_cost + m.metric_matcher.getTotalCost());
    EXPECT_NEAR(m.metric_matcher.getTotalCost(), metric_pairs_cost(m.metric_matcher), 1e-9);
}

// A few hundred points through both phases; every request is served and more
// requests than servers are refused with one message each.
TEST(HandOverTest, InstanceRunsThroughBothPhases) {
    const auto servers = uniform_points(300, 6);
    const auto requests = uniform_points(302, 7);
    OnlineDynamicMatching m = matcher_with(servers);
    for (int k = 0; k < 300; ++k) {
        m.match_request(requests[k]);
        EXPECT_EQ(m.switched, k >= 250) << "request " << k + 1;
    }
    EXPECT_EQ(m.states[0].requests.size(), 250u);
    EXPECT_EQ(m.metric_matcher.request_points.size(), 50u);
    const double cost = m.getTotalcost();
    testing::internal::CaptureStderr();
    m.match_request(requests[300]);
    m.match_request(requests[301]);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("No free server for request: "), 0u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    EXPECT_EQ(m.getTotalcost(), cost);
}
