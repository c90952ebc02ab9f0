// The fast matcher against the plain transcription: on seeded instances of
// several shapes, the same matches, duals, levels, omega, hand-over and cost
// after every request, compared exactly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "data/families.h"
#include "matching/online_dynamic_matching.h"
#include "tests/reference/reference_matcher.h"

namespace {

struct Instance {
    std::vector<Point_np> servers, requests;
};

enum class Shape { Uniform, Clustered, Duplicates, LargeCoordinates };

Instance make_instance(Shape shape, int n_servers, int n_requests, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point_np> centres;
    for (int c = 0; c < 4; ++c) centres.push_back(Point_np({100 * unit(rng), 100 * unit(rng)}));
    std::normal_distribution<double> spread(0.0, 0.4);
    auto point = [&]() {
        switch (shape) {
            case Shape::Uniform: {
                const double x = 100 * unit(rng);
                return Point_np({x, 100 * unit(rng)});
            }
            case Shape::Clustered: {
                const Point_np& c = centres[rng() % centres.size()];
                const double x = c.coords[0] + spread(rng);
                return Point_np({x, c.coords[1] + spread(rng)});
            }
            case Shape::Duplicates: {
                const Point_np& c = centres[rng() % 3];
                return c;
            }
            case Shape::LargeCoordinates: {
                const double x = 1e5 * unit(rng);
                return Point_np({x, 1e5 * unit(rng)});
            }
        }
        return Point_np({0.0, 0.0});
    };
    Instance inst;
    for (int i = 0; i < n_servers; ++i) inst.servers.push_back(point());
    for (int i = 0; i < n_requests; ++i) inst.requests.push_back(point());
    return inst;
}

testing::AssertionResult same_state(const AlgorithmState& a, const AlgorithmState& b) {
    if (!(a.omega == b.omega)) return testing::AssertionFailure() << "omega " << a.omega << " vs " << b.omega;
    if (a.servers.size() != b.servers.size() || a.requests.size() != b.requests.size())
        return testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < a.servers.size(); ++i) {
        const Server_np &s = a.servers[i], &t = b.servers[i];
        if (s.matched_request != t.matched_request || s.y != t.y || s.point.coords != t.point.coords)
            return testing::AssertionFailure() << "server " << i << " differs";
    }
    for (std::size_t i = 0; i < a.requests.size(); ++i) {
        const Request_np &r = a.requests[i], &q = b.requests[i];
        if (r.level != q.level || r.y != q.y || r.point.coords != q.point.coords)
            return testing::AssertionFailure() << "request " << i << " differs";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult same_metric(const OnlineMetricMatching& a, const OnlineMetricMatching& b) {
    if (a.matched_server != b.matched_server || a.matched_request != b.matched_request ||
        a.server_duals != b.server_duals || a.request_duals != b.request_duals ||
        a.free_servers != b.free_servers || a.server_points.size() != b.server_points.size())
        return testing::AssertionFailure() << "residual-graph matchers differ";
    for (std::size_t i = 0; i < a.server_points.size(); ++i)
        if (a.server_points[i].coords != b.server_points[i].coords)
            return testing::AssertionFailure() << "handed-over server " << i << " differs";
    return testing::AssertionSuccess();
}

struct Case {
    const char* name;
    Shape shape;
    int servers;
    int requests;
    unsigned seed;
};

// `skipped`, if given, receives the number of rebuild attempts that the fast
// matcher decided without inserting.
void run_instance(const char* name, const Instance& inst, unsigned long long* skipped = nullptr);

void run_case(const Case& c) { run_instance(c.name, make_instance(c.shape, c.servers, c.requests, c.seed)); }

void run_instance(const char* name, const Instance& inst, unsigned long long* skipped) {
    SCOPED_TRACE(name);
    OnlineDynamicMatching fast(2, 0.001, 0.0, 100.0);
    ReferenceMatcher ref(0.001);
    for (const Point_np& p : inst.servers) {
        fast.add_server(p);
        ref.add_server(p);
    }
    int rebuilds = 0;
    double last_omega = 1.0;
    for (std::size_t k = 0; k < inst.requests.size(); ++k) {
        testing::internal::CaptureStderr();
        fast.match_request(inst.requests[k]);
        const std::string fast_err = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        ref.match_request(inst.requests[k]);
        const std::string ref_err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(fast_err, ref_err) << "request " << k + 1;
        ASSERT_EQ(fast.omega, ref.omega) << "request " << k + 1;
        ASSERT_EQ(fast.switched, ref.switched) << "request " << k + 1;
        ASSERT_TRUE(same_state(fast.states[0], ref.states[0])) << "committed, request " << k + 1;
        ASSERT_TRUE(same_state(fast.states[1], ref.states[1])) << "working, request " << k + 1;
        ASSERT_TRUE(same_metric(fast.metric_matcher, ref.metric_matcher)) << "request " << k + 1;
        ASSERT_EQ(fast.getTotalcost(), ref.getTotalcost()) << "request " << k + 1;
        if (fast.omega != last_omega) ++rebuilds;
        last_omega = fast.omega;
    }
    testing::Test::RecordProperty(std::string(name) + "_rebuilds", rebuilds);
    if (skipped) *skipped = fast.rebuilds_skipped;
}

}  // namespace

TEST(DifferentialTest, FastMatcherEqualsPlainTranscription) {
    const Case cases[] = {
        {"uniform-300", Shape::Uniform, 300, 300, 11},
        {"uniform-2000", Shape::Uniform, 2000, 2000, 12},
        {"clustered-1000", Shape::Clustered, 1000, 1000, 13},
        {"duplicates-500", Shape::Duplicates, 500, 500, 14},
        {"large-coordinates-400", Shape::LargeCoordinates, 400, 400, 15},
        {"fewer-servers-than-requests", Shape::Uniform, 40, 43, 16},
    };
    for (const Case& c : cases) run_case(c);
}

// The instance families, where the scaled distances are nearly flat over
// many servers (requests in one small box, servers 1e5 apart, tight
// clusters) and where omega doubles many times.
TEST(DifferentialTest, InstanceFamilies) {
    struct FamilyCase {
        const char* name;
        Family family;
        int n;
        unsigned seed;
        FamilyParams params;
    };
    FamilyParams near_1e5;
    near_1e5.coord_min = 99900.0;
    near_1e5.coord_max = 100000.0;
    FamilyParams box_near_1e5 = near_1e5;
    box_near_1e5.box_x = 99950.0;
    box_near_1e5.box_y = 99950.0;
    FamilyParams few_clusters;
    few_clusters.clusters = 3;
    few_clusters.cluster_sd = 0.05;
    const FamilyCase cases[] = {
        {"uniform-700", Family::uniform, 700, 31, {}},
        {"clustered-800", Family::clustered, 800, 32, {}},
        {"clustered-tight-500", Family::clustered, 500, 33, few_clusters},
        {"concentrated-600", Family::concentrated, 600, 34, {}},
        {"concentrated-near-1e5-400", Family::concentrated, 400, 35, box_near_1e5},
        {"two-scale-300", Family::two_scale, 300, 36, {}},
        {"two-scale-near-1e5-250", Family::two_scale, 250, 37, near_1e5},
        {"uniform-near-1e5-500", Family::uniform, 500, 38, near_1e5},
    };
    for (const FamilyCase& c : cases) {
        std::mt19937 engine(c.seed);
        PointLists lists = generate_family(c.family, c.n, engine, c.params);
        Instance inst;
        inst.servers = std::move(lists.servers);
        inst.requests = std::move(lists.requests);
        unsigned long long skipped = 0;
        run_instance(c.name, inst, &skipped);
        // Where the far servers come into play, rebuilds that must fail are
        // decided without inserting; the comparison covers them.
        if (c.family == Family::two_scale) {
            EXPECT_GT(skipped, 0u) << c.name;
        }
    }
}

TEST(DifferentialTest, AroundTheHandOver) {
    for (int n = 49; n <= 60; ++n) {
        const Case c{"hand-over", n % 2 ? Shape::Uniform : Shape::Clustered, n, n + 1, 100u + static_cast<unsigned>(n)};
        run_case(c);
    }
}

// Public operations on states that a caller built or altered directly give the
// plain results too.
TEST(DifferentialTest, CallerBuiltStates) {
    const Instance inst = make_instance(Shape::Uniform, 30, 30, 21);
    OnlineDynamicMatching fast(2, 0.001, 0.0, 100.0);
    ReferenceMatcher ref(0.001);
    for (const Point_np& p : inst.servers) {
        fast.add_server(p);
        ref.add_server(p);
    }
    AlgorithmState a(fast.servers, 4.0), b(fast.servers, 4.0);
    for (int k = 0; k < 30; ++k) {
        if (k == 10) {
            // Positive duals, a moved server and a state of another scale.
            for (AlgorithmState* s : {&a, &b}) {
                s->servers[3].y[0] = 7;
                s->servers[5].point = Point_np({50.0, 50.0});
                s->omega = 8.0;
            }
        }
        fast.match_request_in_state(a, inst.requests[k]);
        ref.match_request_in_state(b, inst.requests[k]);
        ASSERT_TRUE(same_state(a, b)) << "request " << k + 1;
        for (int r = 0; r <= k; ++r) {
            const Edge_np e = fast.find_admissible_edge(a, r, 0), f = ref.find_admissible_edge(b, r, 0);
            ASSERT_EQ(e.server_index, f.server_index);
            ASSERT_EQ(e.value, f.value);
        }
    }
    // The matcher's committed state altered between requests.
    fast.match_request(inst.requests[0]);
    ref.match_request(inst.requests[0]);
    fast.states[0].servers[0].y[0] = -3;
    ref.states[0].servers[0].y[0] = -3;
    fast.states_changed();
    for (int k = 1; k < 30; ++k) {
        fast.match_request(inst.requests[k]);
        ref.match_request(inst.requests[k]);
        ASSERT_TRUE(same_state(fast.states[0], ref.states[0])) << "request " << k + 1;
        ASSERT_EQ(fast.getTotalcost(), ref.getTotalcost()) << "request " << k + 1;
    }
}
