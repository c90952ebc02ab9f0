// Evaluation: the certified optimum (against brute force and an independent
// Hungarian method), its certificate check, the greedy baseline, the strict
// input readers and the directory comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/families.h"
#include "eval/compare.h"
#include "eval/greedy.h"
#include "eval/inputs.h"
#include "eval/optimum.h"
#include "eval/optimum/adaptive_hierarchy.h"
#include "eval/optimum/candidates.h"
#include "eval/optimum/auction.h"
#include "eval/optimum/epsilon_scaling.h"
#include "eval/optimum/repair.h"
#include "eval/optimum/transport.h"
#include "eval/potential_tree.h"
#include "geometry/cancel.h"
#include "geometry/format.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

using Points = std::vector<Point_np>;

Points points(const std::vector<std::pair<double, double>>& xy) {
    Points out;
    for (const auto& p : xy) out.emplace_back(std::vector<double>{p.first, p.second});
    return out;
}

Points random_points(int count, unsigned seed, double side, double grid = 0.0) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> coord(0.0, side);
    Points out;
    for (int i = 0; i < count; ++i) {
        double x = coord(engine), y = coord(engine);
        if (grid > 0.0) {  // snapped coordinates: many coincident points and equal distances
            x = std::floor(x / grid) * grid;
            y = std::floor(y / grid) * grid;
        }
        out.emplace_back(std::vector<double>{x, y});
    }
    return out;
}

// Sum of the matched distances in request order, as every cost is reported.
double matching_cost(const Points& servers, const Points& requests, const std::vector<int>& of) {
    double sum = 0.0;
    for (std::size_t r = 0; r < requests.size(); ++r)
        sum = sum + servers[of[r]].distance(requests[r]);
    return sum;
}

using test_support::brute_force_optimum;

// Textbook O(m^2 n) Hungarian method (shortest augmenting paths with row and
// column potentials) for an m x n cost matrix, m <= n. Returns the column of
// every row.
template <typename T>
std::vector<int> hungarian(const std::vector<std::vector<T>>& a) {
    const int m = static_cast<int>(a.size());
    const int n = m ? static_cast<int>(a[0].size()) : 0;
    const T inf = std::numeric_limits<T>::max() / 4;
    std::vector<T> u(m + 1, 0), v(n + 1, 0);
    std::vector<int> p(n + 1, 0), way(n + 1, 0);
    for (int i = 1; i <= m; ++i) {
        p[0] = i;
        int j0 = 0;
        std::vector<T> minv(n + 1, inf);
        std::vector<char> used(n + 1, 0);
        do {
            used[j0] = 1;
            const int i0 = p[j0];
            T delta = inf;
            int j1 = 0;
            for (int j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const T cur = a[i0 - 1][j - 1] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (int j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const int j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> of(m, -1);
    for (int j = 1; j <= n; ++j)
        if (p[j] != 0) of[p[j] - 1] = j - 1;
    return of;
}

// Every request on its own valid server.
void expect_matching(const std::vector<int>& of, std::size_t servers) {
    std::vector<char> used(servers, 0);
    for (int s : of) {
        ASSERT_GE(s, 0);
        ASSERT_LT(static_cast<std::size_t>(s), servers);
        EXPECT_FALSE(used[s]) << "server " << s << " used twice";
        used[s] = 1;
    }
}

using test_support::fresh_dir;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string point_file_text(const Points& servers, const Points& requests) {
    std::string text = "sx,sy,rx,ry\n";
    for (std::size_t i = 0; i < servers.size(); ++i)
        text += format_coords(servers[i]) + "," + format_coords(requests[i]) + "\n";
    return text;
}

// ---------------------------------------------------------------------------
// Optimum against brute force on tiny instances.

struct TinyCase {
    std::string name;
    Points servers;
    Points requests;
};

std::vector<TinyCase> tiny_cases() {
    std::vector<TinyCase> cases = {
        {"OnePair", points({{3, 4}}), points({{0, 0}})},
        {"FewerRequestsThanServers", points({{0, 0}, {10, 0}, {5, 5}, {1, 1}}),
         points({{9, 1}, {0.5, 0.5}})},
        {"CoincidentServers", points({{2, 2}, {2, 2}, {2, 2}}), points({{0, 0}, {4, 4}, {2, 2}})},
        {"RequestsOnServers", points({{0, 0}, {1, 0}, {2, 0}}), points({{2, 0}, {0, 0}, {1, 0}})},
        {"AllPointsCoincide", points({{7, 7}, {7, 7}}), points({{7, 7}, {7, 7}})},
        {"CrossingIsWorse", points({{0, 0}, {10, 0}}), points({{0, 1}, {10, 1}})},
        {"EqualDistancesOnALine", points({{0, 0}, {2, 0}, {4, 0}, {6, 0}}),
         points({{1, 0}, {3, 0}, {5, 0}})},
        {"ChainNeedsLongEdge", points({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {100, 0}}),
         points({{0.5, 0}, {1.5, 0}, {2.5, 0}, {3.5, 0}, {4.5, 0}})},
        {"NegativeCoordinates", points({{-5, -5}, {-1, 2}, {3, -4}}),
         points({{-4.5, -5}, {0, 0}, {3, -3}})},
    };
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const int n = 3 + static_cast<int>(seed);  // 4 .. 7 servers
        cases.push_back({"Random" + std::to_string(seed), random_points(n, seed, 10.0),
                         random_points(n - static_cast<int>(seed % 2), seed + 100, 10.0)});
        cases.push_back({"RandomOnGrid" + std::to_string(seed),
                         random_points(n, seed + 7, 4.0, 1.0),
                         random_points(n - 1, seed + 200, 4.0, 1.0)});
    }
    return cases;
}

void PrintTo(const TinyCase& c, std::ostream* os) { *os << c.name; }

class OptimumTinyTest : public testing::TestWithParam<TinyCase> {};

TEST_P(OptimumTinyTest, MatchesBruteForceAndIsCertified) {
    const TinyCase& c = GetParam();
    const Optimum opt = min_cost_matching(c.servers, c.requests);
    ASSERT_EQ(opt.server_of.size(), c.requests.size());
    expect_matching(opt.server_of, c.servers.size());
    EXPECT_EQ(opt.cost, matching_cost(c.servers, c.requests, opt.server_of));
    const double brute = brute_force_optimum(c.servers, c.requests);
    EXPECT_LE(std::fabs(opt.cost - brute), opt.error_bound + 1e-12 * brute)
        << "optimum " << opt.cost << " brute force " << brute;
    EXPECT_EQ(check_certificate(c.servers, c.requests, opt.scale, opt.server_of, opt.duals), "");
}

INSTANTIATE_TEST_SUITE_P(Table, OptimumTinyTest, testing::ValuesIn(tiny_cases()),
                         [](const testing::TestParamInfo<TinyCase>& info) {
                             return info.param.name;
                         });

TEST(Optimum, NoRequests) {
    const Optimum opt = min_cost_matching(points({{1, 1}}), Points{});
    EXPECT_TRUE(opt.server_of.empty());
    EXPECT_EQ(opt.cost, 0.0);
    EXPECT_EQ(opt.error_bound, 0.0);
}

TEST(Optimum, RejectsUnsolvableInputs) {
    EXPECT_THROW(min_cost_matching(points({{0, 0}}), points({{1, 1}, {2, 2}})),
                 std::invalid_argument);  // more requests than servers
    const Points spatial = {Point_np(std::vector<double>{0, 0, 0})};
    EXPECT_THROW(min_cost_matching(spatial, spatial), std::invalid_argument);
    EXPECT_THROW(min_cost_matching(points({{0, 0}}), points({{1e308, 1e308}})),
                 std::invalid_argument);  // distances overflow
    OptimumOptions too_fine;
    too_fine.scale_exponent = 80;  // costs beyond 2^60
    EXPECT_THROW(min_cost_matching(points({{0, 0}}), points({{1, 1}}), too_fine),
                 std::invalid_argument);
    OptimumSolver solver(points({{0, 0}}), points({{1, 1}}));
    EXPECT_THROW(solver.solve(2), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Optimum against an independent Hungarian method on a few hundred points.
// With integer costs the Hungarian method is exact, so the rounded optimum
// must agree to the unit; the real costs agree within the stated bound.

struct MediumCase {
    std::string name;
    int servers;
    int requests;
    double grid;  // 0: continuous coordinates
    OptimumOptions options;
    double request_box = 0.0;  // > 0: requests in a square of this side centred at (50, 50)
};

std::string medium_case_name(const testing::TestParamInfo<MediumCase>& info) {
    return info.param.name;
}

std::vector<MediumCase> medium_cases() {
    OptimumOptions defaults;
    OptimumOptions no_seed;
    no_seed.seed_pairs = 0;
    OptimumOptions one_neighbour;  // many pricing rounds
    one_neighbour.neighbours = 1;
    one_neighbour.seed_pairs = 0;
    one_neighbour.pricing_pairs = 1;
    one_neighbour.near_slack = 0.0;
    OptimumOptions coarse_costs;  // costs rounded to quarters
    coarse_costs.scale_exponent = 2;
    // Every later round solves the grown network again.
    OptimumOptions always_resolve = one_neighbour;
    always_resolve.resolve_pairs = 0.0;
    OptimumOptions never_resolve;  // every later round reroutes
    never_resolve.resolve_pairs = 1e9;
    OptimumOptions auction;  // restart from the auction after the first solve
    auction.dense_fraction = -1.0;
    OptimumOptions coarse_auction = auction;  // eps far below the cost unit
    coarse_auction.scale_exponent = 2;
    OptimumOptions rough_auction = auction;  // eps of a few cost units: much to repair
    rough_auction.auction_precision = 1e-3;
    OptimumOptions cold_auction = auction;  // zero prices, epsilon from the box diagonal
    cold_auction.auction_from_duals = false;
    OptimumOptions threaded_auction = auction;  // pricing and check in parallel batches
    threaded_auction.threads = 3;
    // The restart asked for, but the input is beyond the dense auction's
    // size limit: the pricing rounds alone must reach the optimum.
    OptimumOptions beyond_dense = auction;
    beyond_dense.dense_pairs = 1000.0;
    OptimumOptions cold_first;  // the first solve from scratch, not from the coarse duals
    cold_first.warm_first_solve = false;
    return {
        {"Square", 250, 250, 0.0, defaults},
        {"FewerRequests", 300, 180, 0.0, defaults},
        {"GridTies", 240, 240, 2.0, defaults},
        {"NoSeed", 250, 250, 0.0, no_seed},
        {"OneNeighbourManyRounds", 200, 200, 0.0, one_neighbour},
        {"CoarseCosts", 250, 250, 0.0, coarse_costs},
        {"AlwaysResolve", 200, 200, 0.0, always_resolve},
        // Requests packed in a small box: nearly every pair is nearly tight.
        {"PackedRequests", 250, 250, 0.0, defaults, 0.1},
        {"PackedRequestsRerouted", 250, 250, 0.0, never_resolve, 0.1},
        {"AuctionStart", 250, 250, 0.0, auction},
        {"AuctionFewerRequests", 300, 180, 0.0, auction},
        {"AuctionGridTies", 240, 240, 2.0, auction},
        {"AuctionCoarseCosts", 250, 250, 0.0, coarse_auction},
        {"AuctionRough", 250, 250, 0.0, rough_auction},
        {"AuctionPackedRequests", 250, 250, 0.0, auction, 0.1},
        {"ColdAuctionPackedRequests", 250, 250, 0.0, cold_auction, 0.1},
        {"ColdAuctionFewerRequests", 300, 180, 0.0, cold_auction},
        {"ThreadedAuctionPackedRequests", 250, 250, 0.0, threaded_auction, 0.1},
        {"PackedRequestsBeyondDenseLimit", 250, 250, 0.0, beyond_dense, 0.1},
        {"ColdFirstSolve", 250, 250, 0.0, cold_first},
        {"ColdFirstSolveGridTies", 240, 240, 2.0, cold_first},
    };
}

void PrintTo(const MediumCase& c, std::ostream* os) { *os << c.name; }

class OptimumHungarianTest : public testing::TestWithParam<MediumCase> {};

TEST_P(OptimumHungarianTest, AgreesWithHungarian) {
    const MediumCase& c = GetParam();
    const Points servers = random_points(c.servers, 11, 100.0, c.grid);
    Points requests = random_points(c.requests, 12, c.request_box > 0.0 ? c.request_box : 100.0, c.grid);
    if (c.request_box > 0.0)
        for (Point_np& p : requests)
            p = Point_np(std::vector<double>{p.coords[0] + 50.0 - c.request_box / 2,
                                             p.coords[1] + 50.0 - c.request_box / 2});
    OptimumSolver solver(servers, requests, c.options);
    const CostScale scale = solver.scale();

    for (std::size_t k : {requests.size() / 3, requests.size()}) {
        SCOPED_TRACE("first " + std::to_string(k) + " requests");
        const Points prefix(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(k));
        const Optimum opt = solver.solve(k);
        if (c.options.dense_fraction < 0.0 &&
            static_cast<double>(k) * static_cast<double>(servers.size()) > c.options.dense_pairs) {
            EXPECT_EQ(opt.auction_scans, 0);
        } else if (c.options.dense_fraction < 0.0) {
            // Started from optimal duals of the candidate graph, every
            // request may already be within epsilon of its best: the
            // auction then only scans.
            EXPECT_GT(opt.auction_scans, 0);
            if (!c.options.auction_from_duals) {
                EXPECT_GT(opt.auction_bids, 0);
            }
        }
        expect_matching(opt.server_of, servers.size());
        EXPECT_EQ(check_certificate(servers, prefix, scale, opt.server_of, opt.duals), "");

        std::vector<std::vector<long long>> rounded(k, std::vector<long long>(servers.size()));
        std::vector<std::vector<double>> real(k, std::vector<double>(servers.size()));
        for (std::size_t r = 0; r < k; ++r)
            for (std::size_t s = 0; s < servers.size(); ++s) {
                rounded[r][s] = scale.cost(servers[s], prefix[r]);
                real[r][s] = servers[s].distance(prefix[r]);
            }
        const std::vector<int> exact = hungarian(rounded);
        long long exact_cost = 0;
        for (std::size_t r = 0; r < k; ++r) exact_cost += rounded[r][exact[r]];
        EXPECT_EQ(opt.scaled_cost, exact_cost);

        const double reference = matching_cost(servers, prefix, hungarian(real));
        EXPECT_LE(std::fabs(opt.cost - reference), opt.error_bound + 1e-9 * reference)
            << "optimum " << opt.cost << " Hungarian " << reference;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OptimumHungarianTest, testing::ValuesIn(medium_cases()),
                         medium_case_name);

TEST(Optimum, ErrorBoundIsRequestsOverScale) {
    const Points servers = random_points(50, 3, 100.0);
    const Points requests = random_points(40, 4, 100.0);
    OptimumOptions options;
    options.scale_exponent = 3;
    const Optimum opt = min_cost_matching(servers, requests, options);
    EXPECT_EQ(opt.scale.scale, 8.0);
    EXPECT_GE(opt.error_bound, 40.0 / 8.0);
    EXPECT_LE(opt.error_bound, 40.0 / 8.0 + 1e-9);
    // The default scale: the largest power of two with which (nodes) times
    // the largest possible cost (the bounding box diagonal) stays below 2^60.
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    for (const Points* set : {&servers, &requests})
        for (const Point_np& p : *set)
            for (int c = 0; c < 2; ++c) {
                lo[c] = std::min(lo[c], p.coords[c]);
                hi[c] = std::max(hi[c], p.coords[c]);
            }
    const double diagonal = Point_np({lo[0], lo[1]}).distance(Point_np({hi[0], hi[1]}));
    const double largest = std::ldexp(1.0, 60) / 91.0 - 1.0;  // 91 nodes
    OptimumSolver solver(servers, requests);
    const CostScale chosen = solver.scale();
    EXPECT_EQ(chosen.scale, std::ldexp(1.0, chosen.exponent));
    EXPECT_LE(diagonal * chosen.scale, largest);
    EXPECT_GT(diagonal * chosen.scale * 2.0, largest);
}

// ---------------------------------------------------------------------------
// The certificate check rejects what does not prove optimality.

class CertificateTest : public testing::Test {
protected:
    // Two requests above two servers: the straight matching is optimal, the
    // crossing one is not.
    Points servers = points({{0, 0}, {10, 0}});
    Points requests = points({{0, 1}, {10, 1}});
    Optimum opt = min_cost_matching(servers, requests);
};

TEST_F(CertificateTest, AcceptsTheSolversProof) {
    EXPECT_EQ(opt.server_of, (std::vector<int>{0, 1}));
    EXPECT_EQ(check_certificate(servers, requests, opt.scale, opt.server_of, opt.duals), "");
}

TEST_F(CertificateTest, RejectsDefects) {
    struct Defect {
        std::string name;
        std::vector<int> server_of;
        DualCertificate duals;
        std::string expected;  // part of the message
    };
    const long long c_straight = opt.scale.cost(servers[0], requests[0]);
    const long long c_cross = opt.scale.cost(servers[1], requests[0]);
    DualCertificate raised = opt.duals;
    raised.request_potential[0] += 1;
    DualCertificate positive = opt.duals;
    positive.server_potential[0] = 1;
    // Duals tight on the crossing matching: u = crossing costs, v = 0. They
    // fit the matched pairs, but the straight pairs then have negative
    // reduced costs.
    DualCertificate crossing_duals{{c_cross, c_cross}, {0, 0}};
    std::vector<Defect> defects = {
        {"SuboptimalMatching", {1, 0}, crossing_duals, "negative reduced cost"},
        {"SwappedWithOptimalDuals", {1, 0}, opt.duals, "reduced cost"},
        {"RequestPotentialTooHigh", {0, 1}, raised, "negative reduced cost"},
        {"PositiveServerPotential", {0, 1}, positive, "positive potential"},
        {"ServerUsedTwice", {0, 0}, opt.duals, "matched to requests"},
        {"NoServer", {0, 2}, opt.duals, "no valid server"},
        {"MatchingTooShort", {0}, opt.duals, "covers 1 requests"},
        {"DualsTooShort", {0, 1}, DualCertificate{{0}, {0, 0}}, "one value per"},
        {"MatchedPairNotTight",
         {0, 1},
         DualCertificate{{c_straight - 1, c_straight - 1}, {0, 0}},
         "nonzero reduced cost"},
    };
    for (const Defect& d : defects) {
        SCOPED_TRACE(d.name);
        const std::string why =
            check_certificate(servers, requests, opt.scale, d.server_of, d.duals);
        EXPECT_NE(why.find(d.expected), std::string::npos) << why;
    }
}

TEST_F(CertificateTest, FreeServerMustHaveZeroPotential) {
    const Points two = points({{0, 0}, {50, 50}});
    const Points one = points({{1, 0}});
    const Optimum single = min_cost_matching(two, one);
    ASSERT_EQ(single.server_of, std::vector<int>{0});
    DualCertificate lowered = single.duals;
    lowered.server_potential[1] = -5;  // feasible, but the free server's dual must be 0
    EXPECT_NE(
        check_certificate(two, one, single.scale, single.server_of, lowered).find("free server 1"),
        std::string::npos);
}

// ---------------------------------------------------------------------------
// Completeness: the certificate and the pricing must find violated pairs that
// the first candidate graph leaves out, however far apart they are.

// Independent all-pairs check of the dual conditions, for comparison.
bool duals_feasible_everywhere(const Points& servers, const Points& requests,
                               const CostScale& scale, const DualCertificate& duals) {
    for (std::size_t r = 0; r < requests.size(); ++r)
        for (std::size_t s = 0; s < servers.size(); ++s)
            if (scale.cost(servers[s], requests[r]) <
                duals.request_potential[r] + duals.server_potential[s])
                return false;
    return true;
}

// Two thin clusters 80 apart, the left one with one request too many and the
// requests shuffled: one request must cross to the right cluster. With one
// nearest neighbour, no reverse neighbours and no seeding, the first
// candidates are the nearest server and the greedy partner of each request;
// each case checks that some optimal pair lies outside them, so the solver
// is right only if the pricing finds that pair.
struct CrossingCase {
    std::string name;
    unsigned seed;
    std::size_t prefix;  // requests solved (all of them when equal to the size)
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class OptimumCompletenessTest : public testing::TestWithParam<CrossingCase> {};

TEST_P(OptimumCompletenessTest, FindsTheOptimalEdgeTheFirstGraphMisses) {
    const CrossingCase& c = GetParam();
    std::mt19937 engine(c.seed);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    Points servers, requests;
    const int side = 40;
    for (int i = 0; i < side; ++i) {  // left cluster: x in [0, 10)
        servers.push_back(Point_np({10.0 * jitter(engine), jitter(engine)}));
        requests.push_back(Point_np({10.0 * jitter(engine), jitter(engine)}));
    }
    requests.push_back(Point_np({10.0 * jitter(engine), jitter(engine)}));
    for (int i = 0; i < side + 1; ++i)
        servers.push_back(Point_np({90.0 + 10.0 * jitter(engine), jitter(engine)}));
    for (int i = 0; i < side - 1; ++i)
        requests.push_back(Point_np({90.0 + 10.0 * jitter(engine), jitter(engine)}));
    // Requests in a fixed shuffled order, so the greedy crossing is not the best one.
    std::shuffle(requests.begin(), requests.end(), engine);
    const Points prefix(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(c.prefix));

    OptimumOptions sparse;
    sparse.neighbours = 1;
    sparse.reverse_neighbours = 0;
    sparse.seed_pairs = 0;
    OptimumSolver solver(servers, requests, sparse);
    const CostScale scale = solver.scale();
    const Optimum opt = solver.solve(c.prefix);

    // The first candidates, rebuilt here: the nearest server and the greedy partner.
    const GreedyRun greedy = run_greedy(servers, requests);
    std::vector<std::vector<long long>> rounded(c.prefix, std::vector<long long>(servers.size()));
    for (std::size_t r = 0; r < c.prefix; ++r)
        for (std::size_t s = 0; s < servers.size(); ++s)
            rounded[r][s] = scale.cost(servers[s], prefix[r]);
    const std::vector<int> exact = hungarian(rounded);
    long long exact_cost = 0;
    std::size_t missing = 0;  // optimal pairs outside the first candidate graph
    for (std::size_t r = 0; r < c.prefix; ++r) {
        exact_cost += rounded[r][exact[r]];
        const long long nearest = *std::min_element(rounded[r].begin(), rounded[r].end());
        const bool first = exact[r] == greedy.server_of[r] || rounded[r][exact[r]] == nearest;
        if (!first) ++missing;
    }
    ASSERT_GT(missing, 0u) << "the case does not exercise the pricing";

    expect_matching(opt.server_of, servers.size());
    EXPECT_EQ(opt.scaled_cost, exact_cost);
    EXPECT_GE(opt.rounds, 2);
    EXPECT_EQ(check_certificate(servers, prefix, scale, opt.server_of, opt.duals), "");
    EXPECT_TRUE(duals_feasible_everywhere(servers, prefix, scale, opt.duals));
}

INSTANTIATE_TEST_SUITE_P(Table, OptimumCompletenessTest,
                         testing::Values(CrossingCase{"Seed1", 1, 80}, CrossingCase{"Seed2", 2, 80},
                                         CrossingCase{"Seed3", 3, 80},
                                         CrossingCase{"Prefix", 4, 60}),
                         [](const testing::TestParamInfo<CrossingCase>& info) {
                             return info.param.name;
                         });

// A proven optimum, then one more free server (potential 0) placed far from
// every point in many directions and at many distances: the duals stay valid
// exactly when no request's potential exceeds its cost to the new server. The
// tree-based check must agree with the all-pairs check in every placement,
// and both verdicts must occur.
TEST(CertificateCompleteness, AgreesWithAllPairsCheckForAFarServer) {
    const Points base_servers = random_points(300, 21, 10.0);
    const Points requests = random_points(300, 22, 10.0);
    const Optimum opt = min_cost_matching(base_servers, requests);
    ASSERT_EQ(check_certificate(base_servers, requests, opt.scale, opt.server_of, opt.duals), "");
    long long top = 0;
    for (long long u : opt.duals.request_potential) top = std::max(top, u);
    const double reach = static_cast<double>(top) / opt.scale.scale;  // largest u as a distance
    int rejected = 0, accepted = 0;
    for (int direction = 0; direction < 16; ++direction) {
        const double angle = 2.0 * M_PI * direction / 16.0;
        for (double fraction : {0.2, 0.5, 0.8, 0.95, 1.0, 1.05, 1.5}) {
            const double d = fraction * reach;
            Points servers = base_servers;
            servers.push_back(Point_np({5.0 + d * std::cos(angle), 5.0 + d * std::sin(angle)}));
            DualCertificate duals = opt.duals;
            duals.server_potential.push_back(0);
            const bool valid = duals_feasible_everywhere(servers, requests, opt.scale, duals);
            const std::string why =
                check_certificate(servers, requests, opt.scale, opt.server_of, duals);
            SCOPED_TRACE("direction " + std::to_string(direction) + ", distance " +
                         std::to_string(d));
            if (valid) {
                EXPECT_EQ(why, "");
                ++accepted;
            } else {
                EXPECT_NE(why.find("server 300) has a negative reduced cost"), std::string::npos)
                    << why;
                ++rejected;
            }
        }
    }
    EXPECT_GT(rejected, 0);
    EXPECT_GT(accepted, 0);
}

// Bounds mode: wherever the search stops, the lower bound is at most the
// exact rounded optimum (Hungarian), which is at most the matching's cost,
// and the two ends are within the gap. Some runs must stop early.
TEST(Optimum, GapBoundsEncloseTheOptimum) {
    const Points servers = random_points(400, 51, 100.0);
    const Points requests = random_points(400, 52, 100.0);
    OptimumOptions options;  // few first candidates: several rounds to stop in
    options.neighbours = 1;
    options.seed_pairs = 0;
    options.pricing_pairs = 1;
    const CostScale scale = OptimumSolver(servers, requests, options).scale();
    std::vector<std::vector<long long>> rounded(400, std::vector<long long>(400));
    for (std::size_t r = 0; r < 400; ++r)
        for (std::size_t s = 0; s < 400; ++s) rounded[r][s] = scale.cost(servers[s], requests[r]);
    const std::vector<int> exact = hungarian(rounded);
    long long exact_cost = 0;
    for (std::size_t r = 0; r < 400; ++r) exact_cost += rounded[r][exact[r]];
    std::vector<std::vector<double>> real(400, std::vector<double>(400));
    for (std::size_t r = 0; r < 400; ++r)
        for (std::size_t s = 0; s < 400; ++s) real[r][s] = servers[s].distance(requests[r]);
    const double true_optimum = matching_cost(servers, requests, hungarian(real));
    int bounded = 0;
    for (double gap : {10.0, 1.0, 0.1, 0.01, 1e-4}) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        options.gap = gap;
        const Optimum opt = min_cost_matching(servers, requests, options);
        expect_matching(opt.server_of, servers.size());
        EXPECT_LE(opt.scaled_lower_bound, static_cast<__int128>(exact_cost));
        EXPECT_GE(opt.scaled_cost, exact_cost);
        EXPECT_LE(static_cast<double>(opt.scaled_cost - opt.scaled_lower_bound),
                  gap * static_cast<double>(opt.scaled_cost));
        EXPECT_LE(opt.lower_bound, true_optimum);
        EXPECT_GE(opt.cost + opt.error_bound, true_optimum);
        if (opt.bounded) {
            ++bounded;
        } else {
            EXPECT_EQ(opt.scaled_cost, exact_cost);
        }
    }
    EXPECT_GT(bounded, 0);
}

// Coarse seeds from several grid levels (a dense 40 x 40 grid, then sparse
// finer ones, down to one request per cell here) only choose candidates:
// the optimum and the matching are those found without any seeds, on
// spread and packed requests (where a sparse level may have no
// feasible flow and the coarser one is kept), with fewer requests too.
TEST(Optimum, SeedLevelsChangeOnlyTheWork) {
    struct Case {
        const char* name;
        int servers, requests;
        double box;  // requests in a square of this side centred at (50, 50)
        double grid;
    };
    for (const Case& c : {Case{"spread", 3000, 3000, 100.0, 0.0},
                          Case{"fewer requests", 3600, 2500, 100.0, 0.0},
                          Case{"ties", 3000, 3000, 100.0, 5.0},
                          Case{"packed", 2000, 2000, 5.0, 0.0}}) {
        SCOPED_TRACE(c.name);
        const Points servers = random_points(c.servers, 51, 100.0, c.grid);
        Points requests = random_points(c.requests, 52, c.box, c.grid);
        for (Point_np& p : requests)
            p = Point_np({p.coords[0] + 50.0 - c.box / 2, p.coords[1] + 50.0 - c.box / 2});
        OptimumOptions levels;
        levels.cell_load = 1;
        OptimumOptions unseeded;
        unseeded.seed_pairs = 0;
        const Optimum a = min_cost_matching(servers, requests, levels);
        const Optimum b = min_cost_matching(servers, requests, unseeded);
        EXPECT_EQ(a.scaled_cost, b.scaled_cost);
        if (c.grid == 0.0) {  // else ties between optima
            EXPECT_EQ(a.server_of, b.server_of);
        }
        EXPECT_EQ(check_certificate(servers, requests, a.scale, a.server_of, a.duals), "");
    }
}

// The auction's server scans split into blocks merged in order, the pricing
// and the check in parallel batches: the same matching and duals for every
// thread count. Enough servers for several scan blocks, few requests (packed,
// so the auction runs) to keep it quick.
TEST(Optimum, SameResultWhateverTheThreadCount) {
    const Points servers = random_points(20000, 31, 100.0);
    Points requests = random_points(120, 32, 0.1);
    for (Point_np& p : requests) p = Point_np({p.coords[0] + 50.0, p.coords[1] + 50.0});
    OptimumOptions options;
    options.dense_fraction = -1.0;
    options.threads = 1;
    const Optimum one = min_cost_matching(servers, requests, options);
    options.threads = 4;
    const Optimum four = min_cost_matching(servers, requests, options);
    EXPECT_GT(one.auction_scans, 0);
    EXPECT_EQ(one.auction_bids, four.auction_bids);
    EXPECT_EQ(one.auction_scans, four.auction_scans);
    EXPECT_EQ(one.server_of, four.server_of);
    EXPECT_EQ(one.duals.request_potential, four.duals.request_potential);
    EXPECT_EQ(one.duals.server_potential, four.duals.server_potential);
}

// The first candidates are found in parallel batches: the same lists for
// every thread count, each sorted and without repeats, each holding the
// request's greedy partner (taken in request order). Snapped coordinates give
// coincident points and equal distances; more requests and servers than one
// batch holds.
TEST(FirstCandidates, SameListsWhateverTheThreadCount) {
    const Points servers = random_points(12000, 71, 100.0, 1.0);
    const Points requests = random_points(10000, 72, 100.0, 1.0);
    const std::vector<std::vector<int>> one =
        optimum::first_candidates(servers, requests, 8, 4, 1);
    const GreedyRun greedy = run_greedy(servers, requests);
    ASSERT_EQ(one.size(), requests.size());
    for (std::size_t r = 0; r < one.size(); ++r) {
        EXPECT_TRUE(std::is_sorted(one[r].begin(), one[r].end()));
        EXPECT_EQ(std::adjacent_find(one[r].begin(), one[r].end()), one[r].end());
        EXPECT_GE(one[r].size(), 8u);
        EXPECT_TRUE(std::binary_search(one[r].begin(), one[r].end(), greedy.server_of[r])) << r;
    }
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(optimum::first_candidates(servers, requests, 8, 4, threads), one);
    }
}

// The auction's scan skips servers, blocks and groups by lower bounds; its
// selection must be exactly the 17 smallest values of a plain scan of every
// server in double, ties by index, before and after prices rise (the second
// scan starts from the first's list), on one thread and on several.
TEST(AuctionScan, SelectsWhatAPlainScanSelects) {
    struct Case {
        const char* name;
        std::function<void(std::mt19937_64&, std::vector<double>&, std::vector<double>&,
                           std::vector<double>&)>
            servers;  // coordinates and prices
        bool spread;  // requests over [0, 100)^2 rather than a 0.1 box at (50, 50)
        double qx = 50.03, qy = 49.98;  // the request whose list is selected
    };
    double qx = 50.03, qy = 49.98;  // the request of the case being built
    const auto uniform = [](std::mt19937_64& g, std::size_t n, double side) {
        std::uniform_real_distribution<double> u(0.0, side);
        std::vector<std::pair<double, double>> p(n);
        for (auto& q : p) q = {u(g), u(g)};
        return p;
    };
    const std::vector<Case> cases = {
        {"PackedRandomPrices",
         [&](std::mt19937_64& g, auto& x, auto& y, auto& p) {
             std::uniform_real_distribution<double> u(0.0, 1.0);
             for (const auto& q : uniform(g, 3000, 100.0)) {
                 x.push_back(q.first);
                 y.push_back(q.second);
                 p.push_back(u(g));
             }
         },
         false},
        {"DuplicatedServersExactTies",
         [&](std::mt19937_64& g, auto& x, auto& y, auto& p) {
             std::uniform_real_distribution<double> u(0.0, 0.01);
             for (const auto& q : uniform(g, 700, 100.0)) {
                 const double price = u(g);
                 for (int copy = 0; copy < 4; ++copy) {
                     x.push_back(q.first);
                     y.push_back(q.second);
                     p.push_back(price);
                 }
             }
         },
         false},
        {"SymmetricRingExactTies",  // groups of four servers at one distance from the request
         [&](std::mt19937_64&, auto& x, auto& y, auto& p) {
             for (int d = 1; d <= 600; ++d)
                 for (const auto& [ox, oy] : std::vector<std::pair<double, double>>{
                          {d, 0.0}, {-d, 0.0}, {0.0, d}, {0.0, -d}}) {
                     x.push_back(qx + ox / 8.0);
                     y.push_back(qy + oy / 8.0);
                     p.push_back(d < 40 ? 100.0 - d / 8.0 : 0.0);
                 }
         },
         false},
        {"NearTiesWithinAnUlp",  // price = 10 - distance: every value 10 or next to it
         [&](std::mt19937_64& g, auto& x, auto& y, auto& p) {
             for (const auto& q : uniform(g, 3000, 100.0)) {
                 x.push_back(q.first);
                 y.push_back(q.second);
                 const double dx = q.first - qx, dy = q.second - qy;
                 p.push_back(std::max(0.0, 80.0 - std::sqrt(dx * dx + dy * dy)));
             }
         },
         false},
        {"FarGroupNearTies",  // every second server 1e5 away, prices leveling the values
         [&](std::mt19937_64& g, auto& x, auto& y, auto& p) {
             std::uniform_real_distribution<double> u(0.0, 1e-9);
             int i = 0;
             for (const auto& q : uniform(g, 4000, 100.0)) {
                 const double sx = q.first + (i++ % 2 == 1 ? 1e5 : 0.0);
                 x.push_back(sx);
                 y.push_back(q.second);
                 const double dx = sx - qx, dy = q.second - qy;
                 p.push_back(2e5 - std::sqrt(dx * dx + dy * dy) + u(g));
             }
         },
         true, 2.0, 97.0},
        {"FewerServersThanTheList",
         [&](std::mt19937_64& g, auto& x, auto& y, auto& p) {
             for (const auto& q : uniform(g, 11, 100.0)) {
                 x.push_back(q.first);
                 y.push_back(q.second);
                 p.push_back(0.5);
             }
         },
         false},
        {"ManyServersInParts",  // parts for several threads
         [&](std::mt19937_64& g, auto& x, auto& y, auto& p) {
             std::uniform_real_distribution<double> u(0.0, 0.05);
             for (const auto& q : uniform(g, 20000, 100.0)) {
                 x.push_back(q.first);
                 y.push_back(q.second);
                 p.push_back(u(g));
             }
         },
         false},
    };
    const auto plain = [&qx, &qy](const std::vector<double>& x, const std::vector<double>& y,
                          const std::vector<double>& p) {
        std::vector<std::pair<double, int>> v;
        for (std::size_t s = 0; s < x.size(); ++s) {
            const double dx = x[s] - qx, dy = y[s] - qy;
            v.emplace_back(std::sqrt(dx * dx + dy * dy) + p[s], static_cast<int>(s));
        }
        std::sort(v.begin(), v.end());
        std::vector<int> out;
        for (std::size_t i = 0; i < std::min<std::size_t>(17, v.size()); ++i)
            out.push_back(v[i].second);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx = c.qx;
        qy = c.qy;
        std::mt19937_64 g(7);
        std::vector<double> sx, sy, price;
        c.servers(g, sx, sy, price);
        std::vector<double> rx, ry;
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int r = 0; r < 200; ++r) {
            rx.push_back(c.spread ? 100.0 * u(g) : 49.95 + 0.1 * u(g));
            ry.push_back(c.spread ? 100.0 * u(g) : 49.95 + 0.1 * u(g));
        }
        rx.push_back(qx);
        ry.push_back(qy);
        // Raised prices: the first selection's servers and a few others, some
        // by amounts that keep them near their old values.
        const std::vector<int> first = plain(sx, sy, price);
        std::vector<double> raised = price;
        for (std::size_t i = 0; i < first.size(); ++i)
            raised[static_cast<std::size_t>(first[i])] += i % 3 == 0 ? 1e-12 : 0.01 * u(g);
        for (int i = 0; i < 20; ++i)
            raised[static_cast<std::size_t>(g() % sx.size())] += 0.001 * u(g);
        const std::vector<int> second = plain(sx, sy, raised);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            const optimum::ScanSelections got = optimum::scan_selections(
                sx, sy, rx, ry, rx.size(), price, raised, qx, qy, threads);
            EXPECT_EQ(got.first, first);
            EXPECT_EQ(got.second, second);
        }
    }
}

// A wrong optimum from the auction path, made to look consistent: two
// requests swap servers (strictly worse) and their potentials are set so the
// new pairs are tight. No duals can prove a suboptimal matching, and the
// check must find the negative reduced cost among the pairs it skips by box.
TEST(CertificateCompleteness, CatchesAPerturbedAuctionOptimum) {
    const Points servers = random_points(300, 41, 100.0);
    Points requests = random_points(300, 42, 0.1);
    for (Point_np& p : requests) p = Point_np({p.coords[0] + 50.0, p.coords[1] + 50.0});
    OptimumOptions options;
    options.dense_fraction = -1.0;
    const Optimum opt = min_cost_matching(servers, requests, options);
    ASSERT_GT(opt.auction_bids, 0);
    ASSERT_EQ(check_certificate(servers, requests, opt.scale, opt.server_of, opt.duals), "");
    int tried = 0;
    for (std::size_t a = 0; a < requests.size() && tried < 20; a += 7) {
        const std::size_t b = (a * 31 + 5) % requests.size();
        const int sa = opt.server_of[a], sb = opt.server_of[b];
        const long long kept = opt.scale.cost(servers[sa], requests[a]) +
                               opt.scale.cost(servers[sb], requests[b]);
        const long long swapped = opt.scale.cost(servers[sb], requests[a]) +
                                  opt.scale.cost(servers[sa], requests[b]);
        if (a == b || swapped <= kept) continue;
        ++tried;
        std::vector<int> wrong = opt.server_of;
        std::swap(wrong[a], wrong[b]);
        DualCertificate duals = opt.duals;
        duals.request_potential[a] =
            opt.scale.cost(servers[sb], requests[a]) - duals.server_potential[sb];
        duals.request_potential[b] =
            opt.scale.cost(servers[sa], requests[b]) - duals.server_potential[sa];
        const std::string why = check_certificate(servers, requests, opt.scale, wrong, duals);
        EXPECT_NE(why.find("negative reduced cost"), std::string::npos)
            << "requests " << a << ", " << b << ": " << why;
    }
    EXPECT_GT(tried, 5);
}

// Clustered points (two tight clusters with unequal server and request
// counts, and sparse tails) leave the finer seed grids without a feasible
// flow on their nearby cell pairs; the pairs inside the coarser grid's flow
// restore one. Seeds only choose candidates: the optimum and the matching
// are those found without the added pairs.
TEST(Optimum, SeedSupportChangesOnlyTheWork) {
    std::mt19937 engine(71);
    std::normal_distribution<double> offset(0.0, 1.0);
    auto cluster = [&](int count, double cx, double cy) {
        Points out;
        for (int i = 0; i < count; ++i)
            out.emplace_back(std::vector<double>{cx + offset(engine), cy + offset(engine)});
        return out;
    };
    Points servers = cluster(1700, 20.0, 20.0), requests = cluster(1300, 20.0, 20.0);
    for (const Point_np& p : cluster(1300, 80.0, 70.0)) servers.push_back(p);
    for (const Point_np& p : cluster(1700, 80.0, 70.0)) requests.push_back(p);
    OptimumOptions plain;
    plain.cell_load = 1;
    OptimumOptions support = plain;
    support.seed_support = true;
    const Optimum a = min_cost_matching(servers, requests, plain);
    const Optimum b = min_cost_matching(servers, requests, support);
    EXPECT_EQ(a.scaled_cost, b.scaled_cost);
    EXPECT_EQ(a.server_of, b.server_of);
    EXPECT_NE(a.arcs, b.arcs);  // the seeds did differ
}

// The bounded search of the pricing against every point read directly: the
// same best pairs below the threshold (ties by index, skipped points left
// out) and the same count of negative reduced costs, for potentials spread
// so that whole boxes are violated, none are, or a mix; with ties (snapped
// coordinates) and a selection larger than what lies below the threshold.
TEST(PotentialTree, BoundedSelectionMatchesAllPoints) {
    struct Case {
        const char* name;
        double grid;        // snapped coordinates when > 0
        double u_spread;    // request potentials in [-spread, spread] cost units times 2^20
        std::size_t keep;
        long long threshold;
    };
    for (const Case& c : {Case{"mixed", 0.0, 40.0, 8, 0}, Case{"mostly violated", 0.0, 400.0, 8, 0},
                          Case{"threshold", 0.0, 40.0, 16, 1LL << 24},
                          Case{"ties", 5.0, 40.0, 8, 0}, Case{"keep all", 0.0, 10.0, 5000, 0}}) {
        SCOPED_TRACE(c.name);
        const Points servers = random_points(3000, 81, 100.0, c.grid);
        const Points requests = random_points(40, 82, 100.0, c.grid);
        const double scale = std::ldexp(1.0, 20);
        std::mt19937 engine(83);
        std::uniform_int_distribution<long long> spread(0, static_cast<long long>(c.u_spread * scale));
        std::vector<long long> v(servers.size());
        for (long long& x : v) x = c.grid > 0.0 ? 0 : -spread(engine);  // ties: equal potentials
        planar::PotentialTree tree(servers);
        tree.set_potentials(v);
        std::vector<std::pair<long long, int>> got;
        for (std::size_t r = 0; r < requests.size(); ++r) {
            const double rx = requests[r].coords[0], ry = requests[r].coords[1];
            const long long u = static_cast<long long>(60.0 * scale) + spread(engine);
            auto skip = [&](int s) { return s % 7 == static_cast<int>(r % 7); };
            const long long count = tree.select_below(rx, ry, u, c.threshold, scale, c.keep, skip, got);
            std::vector<std::pair<long long, int>> all;
            long long violated = 0;
            for (std::size_t s = 0; s < servers.size(); ++s) {
                const long long reduced =
                    planar::rounded_cost(servers[s].coords[0], servers[s].coords[1], rx, ry, scale) -
                    u - v[s];
                if (reduced < 0) ++violated;
                if (reduced < c.threshold && !skip(static_cast<int>(s)))
                    all.emplace_back(reduced, static_cast<int>(s));
            }
            std::sort(all.begin(), all.end());
            if (all.size() > c.keep) all.resize(c.keep);
            EXPECT_EQ(count, violated) << "request " << r;
            EXPECT_EQ(got, all) << "request " << r;
        }
    }
}

// 3000 servers and requests in two clusters of unequal shares (a third of
// the servers, half of the requests on the left): many requests must cross,
// and the pricing finds many violated pairs over several rounds.
void two_clusters(unsigned seed, Points& servers, Points& requests) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> offset(0.0, 1.0);
    for (int i = 0; i < 3000; ++i) {
        const double cx = i % 3 == 0 ? 20.0 : 70.0;
        servers.emplace_back(std::vector<double>{cx + offset(engine), 30.0 + offset(engine)});
        const double rx = i % 2 == 0 ? 20.0 : 70.0;
        requests.emplace_back(std::vector<double>{rx + offset(engine), 30.0 + offset(engine)});
    }
}

// The bounded pricing adds the same pairs, in another order: on points
// without ties the same optimum and matching, certified.
TEST(Optimum, BoundedPricingFindsTheSameOptimum) {
    Points servers, requests;
    two_clusters(91, servers, requests);
    OptimumOptions bounded;
    bounded.bounded_pricing = true;
    const Optimum a = min_cost_matching(servers, requests);
    const Optimum b = min_cost_matching(servers, requests, bounded);
    EXPECT_GT(a.rounds, 2);  // several pricing rounds with many violated pairs
    EXPECT_EQ(a.scaled_cost, b.scaled_cost);
    EXPECT_EQ(a.server_of, b.server_of);
}

// ---------------------------------------------------------------------------
// The epsilon-scaling solve of the candidate graph: an approximation that
// the flow repair makes exact and the certificate proves, or rejects.

std::vector<MediumCase> scaling_cases() {
    OptimumOptions scaling;
    scaling.epsilon_scaling = true;
    OptimumOptions every_round = scaling;  // later rounds by epsilon scaling too
    every_round.scaling_rounds = 0.0;
    OptimumOptions no_seed = every_round;  // from zero prices
    no_seed.seed_pairs = 0;
    OptimumOptions many_rounds = every_round;
    many_rounds.neighbours = 1;
    many_rounds.seed_pairs = 0;
    many_rounds.pricing_pairs = 1;
    OptimumOptions coarse_costs = every_round;  // the last epsilon is one cost unit
    coarse_costs.scale_exponent = 2;
    OptimumOptions rough = every_round;  // stops far from optimal: much to repair
    rough.scaling_precision = 1.0;
    OptimumOptions single_phase = every_round;  // reduction never reached
    single_phase.scaling_precision = 1e3;
    return {
        {"Square", 250, 250, 0.0, scaling},
        {"EveryRound", 250, 250, 0.0, every_round},
        {"FewerRequests", 300, 180, 0.0, every_round},
        {"GridTies", 240, 240, 2.0, every_round},
        {"NoSeed", 250, 250, 0.0, no_seed},
        {"ManyRounds", 200, 200, 0.0, many_rounds},
        {"CoarseCosts", 250, 250, 0.0, coarse_costs},
        {"Rough", 250, 250, 0.0, rough},
        {"SinglePhase", 250, 250, 0.0, single_phase},
        {"PackedRequests", 250, 250, 0.0, every_round, 0.1},
    };
}

INSTANTIATE_TEST_SUITE_P(EpsilonScaling, OptimumHungarianTest, testing::ValuesIn(scaling_cases()),
                         medium_case_name);

// On points without ties the optimal matching is unique: the epsilon
// scaling finds the same one as the default path, with bids.
TEST(EpsilonScaling, SameOptimumWithoutTies) {
    Points servers, requests;
    two_clusters(93, servers, requests);
    OptimumOptions scaling;
    scaling.epsilon_scaling = true;
    const Optimum a = min_cost_matching(servers, requests);
    const Optimum b = min_cost_matching(servers, requests, scaling);
    EXPECT_GT(b.scaling_bids, 0);
    EXPECT_EQ(a.scaled_cost, b.scaled_cost);
    EXPECT_EQ(a.server_of, b.server_of);
}

// Faults injected into the epsilon-scaling solve. Before the repair, a wrong
// but consistent start (duals tight on the matching) is only a worse
// starting point: the repair restores the optimum. After it, a matching or
// duals that no longer prove optimality reach the certificate (the first
// candidate graph holds every pair here, so no pricing round intervenes),
// and the solve throws instead of returning them.
TEST(EpsilonScaling, AWrongAnswerIsRepairedOrRejected) {
    const Points servers = random_points(60, 95, 100.0);
    const Points requests = random_points(60, 96, 100.0);
    OptimumOptions base;
    base.epsilon_scaling = true;
    base.neighbours = 60;
    const Optimum reference = min_cost_matching(servers, requests);
    using Fault = std::function<void(std::vector<int>&, DualCertificate&, const CostScale&)>;
    // u tight on the held pair of request r.
    const auto retighten = [&](int r, const std::vector<int>& of, DualCertificate& d,
                               const CostScale& scale) {
        d.request_potential[r] =
            scale.cost(servers[of[r]], requests[r]) - d.server_potential[of[r]];
    };
    struct Case {
        const char* name;
        bool repaired;  // injected after the flow repair
        bool rejected;  // the solve must throw; otherwise it returns the optimum
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"auction's servers swapped", false, false,
         [&](std::vector<int>& of, DualCertificate& d, const CostScale& scale) {
             for (int r = 0; r + 1 < 20; r += 2) {
                 std::swap(of[r], of[r + 1]);
                 retighten(r, of, d, scale);
                 retighten(r + 1, of, d, scale);
             }
         }},
        {"auction's prices raised", false, false,
         [&](std::vector<int>& of, DualCertificate& d, const CostScale& scale) {
             for (int r = 0; r < 60; r += 3) {
                 d.server_potential[of[r]] -= std::llround(30.0 * scale.scale);
                 retighten(r, of, d, scale);
             }
         }},
        {"repaired servers swapped", true, true,
         [](std::vector<int>& of, DualCertificate&, const CostScale&) {
             std::swap(of[3], of[4]);
         }},
        {"repaired request potential lowered", true, true,
         [](std::vector<int>&, DualCertificate& d, const CostScale&) {
             d.request_potential[5] -= 1;
         }},
        {"repaired server potential lowered", true, true,
         [](std::vector<int>& of, DualCertificate& d, const CostScale&) {
             d.server_potential[of[7]] -= 1000;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptimumOptions options = base;
        OptimumSolver solver(servers, requests, options);
        const CostScale scale = solver.scale();
        int injected = 0;
        options.scaling_fault = [&](bool repaired, std::vector<int>& of, DualCertificate& d) {
            if (repaired != c.repaired || injected++ > 0) return;
            c.fault(of, d, scale);
        };
        OptimumSolver faulty(servers, requests, options);
        if (c.rejected) {
            try {
                faulty.solve();
                ADD_FAILURE() << "an uncertified matching was returned";
            } catch (const std::logic_error& e) {
                EXPECT_NE(std::string(e.what()).find("certificate rejected"), std::string::npos)
                    << e.what();
            }
        } else {
            const Optimum opt = faulty.solve();
            EXPECT_EQ(opt.scaled_cost, reference.scaled_cost);
            EXPECT_EQ(check_certificate(servers, requests, opt.scale, opt.server_of, opt.duals),
                      "");
        }
        EXPECT_EQ(injected, 1);
    }
}

// The bids of a pass are computed ahead in parallel and kept only where the
// one-at-a-time order would make the same bid: on clustered points (many
// requests compete for the same servers, so many bids computed ahead go
// stale; the pricing runs several scaling rounds) the bids, the optimum,
// the matching and the duals are the same for every thread count, and the
// optimum is the default path's.
TEST(EpsilonScaling, SameResultWhateverTheThreadCount) {
    std::mt19937 engine(5);
    const PointLists points = generate_family(Family::clustered, 6000, engine);
    OptimumOptions options;
    options.epsilon_scaling = true;
    options.bounded_pricing = true;
    options.threads = 1;
    const Optimum one = min_cost_matching(points.servers, points.requests, options);
    EXPECT_GT(one.scaling_passes, 10);
    EXPECT_GT(one.rounds, 3);
    EXPECT_EQ(one.scaled_cost,
              min_cost_matching(points.servers, points.requests).scaled_cost);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        options.threads = threads;
        const Optimum many = min_cost_matching(points.servers, points.requests, options);
        EXPECT_EQ(many.scaling_bids, one.scaling_bids);
        EXPECT_EQ(many.scaling_passes, one.scaling_passes);
        EXPECT_EQ(many.rounds, one.rounds);
        EXPECT_EQ(many.scaled_cost, one.scaled_cost);
        EXPECT_EQ(many.server_of, one.server_of);
        EXPECT_EQ(many.duals.request_potential, one.duals.request_potential);
        EXPECT_EQ(many.duals.server_potential, one.duals.server_potential);
    }
}

// The epsilon scaling stops at its own checks; a solve cancelled while it
// runs leaves the solver usable.
TEST(EpsilonScaling, StopsOnCancellation) {
    {
        std::atomic<bool> cancel{true};
        CancelScope scope(cancel);
        const std::vector<double> sx = {0.0, 1.0}, sy = {0.0, 0.0}, rx = {0.0, 1.0},
                                  ry = {1.0, 1.0};
        DualCertificate zero;
        zero.request_potential = {0, 0};
        zero.server_potential = {0, 0};
        optimum::ScalingResult out;
        EXPECT_THROW(optimum::epsilon_scaling(sx, sy, rx, ry, 1.0, {{0, 1}, {0, 1}}, zero,
                                              {-1, -1}, 100, 1, 8, 0, out, {}),
                     Cancelled);
    }
    const Points servers = random_points(2000, 97, 100.0);
    const Points requests = random_points(2000, 98, 100.0);
    std::atomic<bool> cancel{false};
    OptimumOptions options;
    options.epsilon_scaling = true;
    options.progress = [&](const std::string& line) {
        if (line.rfind("solving the candidate graph", 0) == 0) cancel.store(true);
    };
    OptimumSolver solver(servers, requests, options);
    {
        CancelScope scope(cancel);
        EXPECT_THROW(solver.solve(), Cancelled);
    }
    const Optimum opt = solver.solve();  // certified, or it throws
    EXPECT_GT(opt.scaling_bids, 0);
    EXPECT_EQ(opt.scaled_cost, min_cost_matching(servers, requests).scaled_cost);
}
// ---------------------------------------------------------------------------
// Seeds from the adaptive hierarchy (a kd-tree over all points): they choose
// the candidates and the start of the first solve, never the result.

std::vector<MediumCase> adaptive_cases() {
    OptimumOptions adaptive;
    adaptive.adaptive_seeds = true;
    OptimumOptions fine = adaptive;  // leaves of two points: more levels
    fine.cell_load = 1;
    OptimumOptions unshielded = fine;  // the children of the coarser support alone
    unshielded.adaptive_shielding = false;
    unshielded.adaptive_depth_step = 1;
    OptimumOptions scaling = adaptive;
    scaling.epsilon_scaling = true;
    scaling.bounded_pricing = true;
    return {
        {"Square", 250, 250, 0.0, adaptive},
        {"FewerRequests", 300, 180, 0.0, fine},
        {"GridTies", 240, 240, 2.0, fine},
        {"UnshieldedFewerRequests", 300, 180, 0.0, unshielded},
        {"ScalingBounded", 250, 250, 0.0, scaling},
        {"PackedRequests", 250, 250, 0.0, adaptive, 0.1},
    };
}

INSTANTIATE_TEST_SUITE_P(AdaptiveSeeds, OptimumHungarianTest, testing::ValuesIn(adaptive_cases()),
                         medium_case_name);

// Clustered points with fewer requests than servers: two dense clusters
// with unequal shares of servers and requests, a sparse uniform tail of
// servers, and 40 servers on one spot (cells of coincident points). Every
// level refined on the children of the coarser support alone (no shielding)
// has a feasible flow that moves all k requests, one tree depth per level,
// for every prefix k; with shielding as well. Every request gets pairs, and
// the server potentials are <= 0.
TEST(AdaptiveSeeds, EveryRefinedLevelIsFeasible) {
    std::mt19937 engine(41);
    std::normal_distribution<double> offset(0.0, 1.5);
    std::uniform_real_distribution<double> anywhere(0.0, 100.0);
    std::vector<double> sx, sy, rx, ry;
    for (int i = 0; i < 4000; ++i) {
        if (i < 40) {
            sx.push_back(55.0);
            sy.push_back(45.0);
        } else if (i % 10 == 0) {
            sx.push_back(anywhere(engine));
            sy.push_back(anywhere(engine));
        } else {
            const double cx = i % 4 == 0 ? 15.0 : 80.0;
            sx.push_back(cx + offset(engine));
            sy.push_back(cx + offset(engine));
        }
    }
    for (int i = 0; i < 3000; ++i) {
        const double cx = i % 3 == 0 ? 80.0 : 15.0;
        rx.push_back(cx + offset(engine));
        ry.push_back(cx + offset(engine));
    }
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    auto extend = [&](const std::vector<double>& x, const std::vector<double>& y) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            lo[0] = std::min(lo[0], x[i]);
            hi[0] = std::max(hi[0], x[i]);
            lo[1] = std::min(lo[1], y[i]);
            hi[1] = std::max(hi[1], y[i]);
        }
    };
    extend(sx, sy);
    extend(rx, ry);
    CostScale scale;
    scale.exponent = 30;
    scale.scale = std::ldexp(1.0, 30);
    for (std::size_t k : {std::size_t(1), std::size_t(7), std::size_t(1000), std::size_t(3000)})
        for (bool shielding : {false, true}) {
            SCOPED_TRACE("k " + std::to_string(k) + (shielding ? ", shielding" : ""));
            const optimum::AdaptiveSeeds seeds = optimum::adaptive_seeds(
                {sx, sy, rx, ry, lo, hi}, k, scale, 2, 1, shielding, {});
            if (k >= 1000) {
                EXPECT_GE(seeds.stats.levels.size(), 4u);
            }
            for (const optimum::AdaptiveLevel& level : seeds.stats.levels) {
                SCOPED_TRACE("depth " + std::to_string(level.depth));
                EXPECT_TRUE(level.solved);
                EXPECT_EQ(level.flow, static_cast<long long>(k));
                EXPECT_GT(level.support_pairs, 0u);
            }
            ASSERT_EQ(seeds.duals.request_potential.size(), k);
            ASSERT_EQ(seeds.duals.server_potential.size(), sx.size());
            for (long long v : seeds.duals.server_potential) EXPECT_LE(v, 0);
            ASSERT_EQ(seeds.pairs.size(), k);
            for (const std::vector<int>& p : seeds.pairs) {
                EXPECT_FALSE(p.empty());
                for (int s : p) EXPECT_TRUE(s >= 0 && s < static_cast<int>(sx.size()));
            }
        }
}

// Coincident points (every request on one depot, or every server on one
// spot) still split into leaves of a few points: each request gets at most
// leaf_points^2 servers from the flow and each level stays near-linear in
// its cells, where one leaf of all the coincident points gave every request
// thousands of pairs. The optimum through those seeds is the default's.
TEST(AdaptiveSeeds, CoincidentPointsKeepLeavesAndPairsSmall) {
    std::mt19937 engine(43);
    std::uniform_real_distribution<double> anywhere(0.0, 100.0);
    for (bool depot_requests : {true, false}) {
        SCOPED_TRACE(depot_requests ? "requests on one point" : "servers on one point");
        Points servers, requests;
        for (int i = 0; i < 3000; ++i) {
            const Point_np spread({anywhere(engine), anywhere(engine)});
            const Point_np depot({50.0, 50.0});
            servers.push_back(depot_requests ? spread : depot);
            requests.push_back(depot_requests ? depot : spread);
        }
        std::vector<double> sx, sy, rx, ry;
        for (const Point_np& p : servers) {
            sx.push_back(p.coords[0]);
            sy.push_back(p.coords[1]);
        }
        for (const Point_np& p : requests) {
            rx.push_back(p.coords[0]);
            ry.push_back(p.coords[1]);
        }
        double lo[2] = {0.0, 0.0}, hi[2] = {100.0, 100.0};
        CostScale scale;
        scale.exponent = 30;
        scale.scale = std::ldexp(1.0, 30);
        const optimum::AdaptiveSeeds seeds =
            optimum::adaptive_seeds({sx, sy, rx, ry, lo, hi}, rx.size(), scale, 8, 2, true, {});
        for (const std::vector<int>& p : seeds.pairs) ASSERT_LE(p.size(), 64u);
        for (const optimum::AdaptiveLevel& level : seeds.stats.levels) {
            EXPECT_TRUE(level.solved);
            EXPECT_LE(level.pairs, 200 * (level.request_cells + level.server_cells));
        }
        OptimumOptions plain, adaptive;
        adaptive.adaptive_seeds = true;
        EXPECT_EQ(min_cost_matching(servers, requests, adaptive).scaled_cost,
                  min_cost_matching(servers, requests, plain).scaled_cost);
    }
}

// On points without ties the optimal matching is unique: the adaptive seeds
// (with and without the epsilon scaling) reach the default path's optimum
// and matching through another candidate graph.
TEST(AdaptiveSeeds, SameOptimumWithoutTies) {
    Points servers, requests;
    two_clusters(95, servers, requests);
    OptimumOptions adaptive;
    adaptive.adaptive_seeds = true;
    OptimumOptions scaling = adaptive;
    scaling.epsilon_scaling = true;
    const Optimum a = min_cost_matching(servers, requests);
    for (const OptimumOptions& options : {adaptive, scaling}) {
        const Optimum b = min_cost_matching(servers, requests, options);
        EXPECT_EQ(a.scaled_cost, b.scaled_cost);
        EXPECT_EQ(a.server_of, b.server_of);
        EXPECT_NE(a.arcs, b.arcs);  // the seeds did differ
    }
}


// A set cancellation flag stops each long phase at its own checks, not
// only between the solver's rounds: the network simplex between pivots and
// the flow repair between paths. A solve cancelled midway (here from its
// progress callback, as Ctrl-C in Python sets the flag while the solve
// runs) leaves the solver usable: the next solve gives the certified optimum.
TEST(OptimumCancellation, LongPhasesStopAndTheSolverStaysUsable) {
    {
        std::atomic<bool> cancel{true};
        CancelScope scope(cancel);
        optimum::Transport t;
        t.supply = {1, 1};
        t.capacity = {1, 1};
        t.arc_left = {0, 0, 1, 1};
        t.arc_right = {0, 1, 0, 1};
        t.arc_cost = {1, 5, 5, 1};
        EXPECT_THROW(optimum::solve_transport(t), Cancelled);
        const std::vector<double> sx = {0.0, 1.0}, sy = {0.0, 0.0}, rx = {0.0, 1.0},
                                  ry = {1.0, 1.0};
        const std::vector<std::vector<int>> cand = {{0, 1}, {0, 1}};
        DualCertificate zero;
        zero.request_potential = {0, 0};
        zero.server_potential = {0, 0};
        optimum::FlowRepair repair(sx, sy, rx, ry, 1.0, cand, {-1, -1}, zero);
        EXPECT_THROW(repair.run(), Cancelled);
    }
    const Points servers = random_points(3000, 61, 100.0);
    const Points requests = random_points(3000, 62, 100.0);
    for (const char* phase : {"solving the candidate graph", "round 1"}) {
        SCOPED_TRACE(phase);
        std::atomic<bool> cancel{false};
        OptimumOptions options;
        options.progress = [&](const std::string& line) {
            if (line.rfind(phase, 0) == 0) cancel.store(true);
        };
        OptimumSolver solver(servers, requests, options);
        {
            CancelScope scope(cancel);
            EXPECT_THROW(solver.solve(), Cancelled);
        }
        EXPECT_TRUE(cancel.load());
        const Optimum opt = solver.solve();  // certified, or it throws
        EXPECT_EQ(opt.server_of, min_cost_matching(servers, requests).server_of);
    }
}

// A solve cancelled inside the adaptive hierarchy (after its first level,
// and after the point potentials) throws Cancelled; the solver then gives
// the default path's certified optimum (continuous points: one optimal
// matching).
TEST(AdaptiveSeeds, StopsOnCancellation) {
    const Points servers = random_points(3000, 63, 100.0);
    const Points requests = random_points(3000, 64, 100.0);
    for (const char* phase : {"adaptive seeds: depth", "point potentials"}) {
        SCOPED_TRACE(phase);
        std::atomic<bool> cancel{false};
        OptimumOptions options;
        options.adaptive_seeds = true;
        options.progress = [&](const std::string& line) {
            if (line.find(phase) != std::string::npos) cancel.store(true);
        };
        OptimumSolver solver(servers, requests, options);
        {
            CancelScope scope(cancel);
            EXPECT_THROW(solver.solve(), Cancelled);
        }
        EXPECT_TRUE(cancel.load());
        const Optimum opt = solver.solve();  // certified, or it throws
        EXPECT_EQ(opt.server_of, min_cost_matching(servers, requests).server_of);
    }
}

// ---------------------------------------------------------------------------
// Greedy baseline.

// Linear-scan reference: nearest free server by (distance, index).
std::vector<int> reference_greedy(const Points& servers, const Points& requests) {
    std::vector<char> taken(servers.size(), 0);
    std::vector<int> of;
    for (const Point_np& r : requests) {
        int best = -1;
        double best_d = 0.0;
        for (std::size_t s = 0; s < servers.size(); ++s) {
            if (taken[s]) continue;
            const double d = servers[s].distance(r);
            if (best == -1 || d < best_d) {
                best = static_cast<int>(s);
                best_d = d;
            }
        }
        if (best >= 0) taken[best] = 1;
        of.push_back(best);
    }
    return of;
}

TEST(Greedy, EquidistantServersGoByIndex) {
    // Four servers at distance exactly 1, listed so that index order differs
    // from any geometric order.
    const Points servers = points({{0, -1}, {1, 0}, {-1, 0}, {0, 1}, {5, 5}});
    GreedyMatcher m(servers);
    const Point_np origin(std::vector<double>{0, 0});
    EXPECT_EQ(m.match(origin), 0);
    EXPECT_EQ(m.match(origin), 1);
    EXPECT_EQ(m.match(origin), 2);
    EXPECT_EQ(m.match(origin), 3);
    EXPECT_EQ(m.match(origin), 4);
    EXPECT_EQ(m.match(origin), -1);  // none left
}

TEST(Greedy, ManyDuplicatesAreTakenInIndexOrderAndRemoved) {
    // 20 coincident servers (more than one nearest query returns), a nearer
    // one with a high index, and a far one with index 0.
    Points servers = points({{9, 9}});
    for (int i = 0; i < 20; ++i) servers.push_back(points({{1, 1}})[0]);
    servers.push_back(points({{0.5, 0.5}})[0]);
    GreedyMatcher m(servers);
    const Point_np q(std::vector<double>{0.4, 0.4});
    EXPECT_EQ(m.match(q), 21);
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(m.match(q), i);
        EXPECT_EQ(m.free_count(), servers.size() - 1 - static_cast<std::size_t>(i));
    }
    EXPECT_EQ(m.match(q), 0);
    EXPECT_EQ(m.free_count(), 0u);
}

TEST(Greedy, TakenServerIsNotOfferedAgain) {
    const Points servers = points({{0, 0}, {3, 0}});
    const Points requests = points({{0.1, 0}, {0.2, 0}, {0.3, 0}});
    const GreedyRun run = run_greedy(servers, requests);
    EXPECT_EQ(run.server_of, (std::vector<int>{0, 1, -1}));
    const double d0 = servers[0].distance(requests[0]);
    const double d1 = servers[1].distance(requests[1]);
    EXPECT_EQ(run.cost, (std::vector<double>{d0, d0 + d1, d0 + d1}));
    ASSERT_EQ(run.run_time_ms.size(), 3u);
    for (double t : run.run_time_ms) EXPECT_GE(t, 0.0);
}

TEST(Greedy, MatchesLinearScanOnTiedInstances) {
    struct Case {
        unsigned seed;
        int servers, requests;
        double grid;
    };
    for (const Case& c : {Case{1, 300, 300, 5.0}, Case{2, 400, 250, 1.0}, Case{3, 200, 200, 0.0},
                          Case{4, 150, 150, 25.0}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        const Points servers = random_points(c.servers, c.seed, 100.0, c.grid);
        const Points requests = random_points(c.requests, c.seed + 50, 100.0, c.grid);
        EXPECT_EQ(run_greedy(servers, requests).server_of, reference_greedy(servers, requests));
    }
}

TEST(Greedy, RejectsNonPlanarPoints) {
    const Points spatial = {Point_np(std::vector<double>{0, 0, 0})};
    EXPECT_THROW(GreedyMatcher{spatial}, std::invalid_argument);
    GreedyMatcher m(points({{0, 0}}));
    EXPECT_THROW(m.match(spatial[0]), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Strict readers.

struct BadInput {
    std::string name;
    std::string content;
    std::string expected;  // part of the message
};

namespace {

// The message of the InputError that read(path) throws; a test failure and
// nothing when it accepts the file.
template <typename Reader>
std::optional<std::string> input_error(Reader read, const fs::path& path) {
    try {
        read(path.string());
    } catch (const InputError& e) {
        return std::string(e.what());
    }
    ADD_FAILURE() << "accepted";
    return std::nullopt;
}

}  // namespace

TEST(Inputs, PointFileReadsEveryLine) {
    const fs::path dir = fresh_dir("points");
    write_file(dir / "p.csv", "sx,sy,rx,ry\n1,2,3,4\r\n -0.5 ,1e2,+7,0\n");
    const PointFile pf = read_point_file((dir / "p.csv").string());
    ASSERT_EQ(pf.servers.size(), 2u);
    EXPECT_EQ(pf.servers[1].coords, (std::vector<double>{-0.5, 100.0}));
    EXPECT_EQ(pf.requests[0].coords, (std::vector<double>{3.0, 4.0}));
    EXPECT_EQ(pf.requests[1].coords, (std::vector<double>{7.0, 0.0}));
    fs::remove_all(dir);
}

// A subnormal coordinate is a number; reading the text gives what reading
// the file gives.
TEST(Inputs, SubnormalCoordinatesAreReadAndTheTextReaderAgrees) {
    const fs::path dir = fresh_dir("subnormal_points");
    const std::string text = "sx,sy,rx,ry\n1e-320,2,3,4\n5,6,7,-4e-320\n";
    write_file(dir / "p.csv", text);
    const PointFile pf = read_point_file((dir / "p.csv").string());
    const PointFile pt = parse_point_text(text, (dir / "p.csv").string());
    ASSERT_EQ(pf.servers.size(), 2u);
    EXPECT_EQ(pf.servers[0].coords[0], 1e-320);
    EXPECT_EQ(pf.requests[1].coords[1], -4e-320);
    ASSERT_EQ(pt.servers.size(), pf.servers.size());
    for (std::size_t k = 0; k < pf.servers.size(); ++k) {
        EXPECT_EQ(pt.servers[k].coords, pf.servers[k].coords);
        EXPECT_EQ(pt.requests[k].coords, pf.requests[k].coords);
    }
    try {
        parse_point_text("h\n1,2,3,4\n\n", "named.csv");
        ADD_FAILURE() << "a blank line was read";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "named.csv:3: blank line (a data line holds the 4 fields sx,sy,rx,ry)");
    }
    fs::remove_all(dir);
}

TEST(Inputs, PointFileDefectsNameFileLineAndField) {
    const fs::path dir = fresh_dir("bad_points");
    const std::vector<BadInput> cases = {
        {"Empty", "", "no header line"},
        {"ThreeFields", "h\n1,2,3\n", ":2: expected 4 fields"},
        {"FiveFields", "h\n1,2,3,4\n1,2,3,4,5\n", ":3: expected 4 fields"},
        {"Word", "h\n1,2,abc,4\n", ":2: field rx is not a finite number: 'abc'"},
        {"Infinity", "h\n1,inf,3,4\n", "field sy"},
        {"NaN", "h\nnan,2,3,4\n", "field sx"},
        {"EmptyField", "h\n1,2,3,\n", "field ry"},
        {"TrailingJunk", "h\n1,2,3,4x\n", "field ry"},
        {"EmptyLine", "h\n1,2,3,4\n\n", ":3: blank line (a data line holds the 4 fields sx,sy,rx,ry)"},
        {"BlanksOnly", "h\n1,2,3,4\n \t\r\n5,6,7,8\n", ":3: blank line"},
        {"Underflow", "h\n1,2,3,4\n1e-400,2,3,4\n", ":3: field sx is not a finite number: '1e-400'"},
        {"BareCarriageReturns", "sx,sy,rx,ry\r1,2,3,4\r5,6,7,8\r", ":1: carriage return inside a line"},
        {"OneBareCarriageReturn", "h\n1,2,3,4\n5,6\r7,8\n", ":3: carriage return inside a line"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (c.name + ".csv");
        write_file(path, c.content);
        if (const auto what = input_error(read_point_file, path)) {
            EXPECT_NE(what->find(path.string()), std::string::npos) << *what;
            EXPECT_NE(what->find(c.expected), std::string::npos) << *what;
            EXPECT_EQ(what->find('\n'), std::string::npos);
        }
    }
    EXPECT_THROW(read_point_file((dir / "missing.csv").string()), InputError);
    fs::remove_all(dir);
}

TEST(Inputs, ResultFileColumnsAndDefects) {
    const fs::path dir = fresh_dir("results");
    const std::string header =
        "n,cost,run_time,time_computing_distances,time_find_admissible,time_dual_updates,"
        "time_update_matching\n";
    write_file(dir / "ok.csv", header + "1,2.5,0.125,0,0,0,0\n2,4,1e-3,0,0,0,0\n");
    const OnlineRun run = read_result_file((dir / "ok.csv").string());
    EXPECT_EQ(run.cost, (std::vector<double>{2.5, 4.0}));
    EXPECT_EQ(run.run_time, (std::vector<double>{0.125, 0.001}));

    const std::vector<BadInput> cases = {
        {"NoCostColumn", "n,run_time\n1,2\n", "no column 'cost'"},
        {"SkippedRow", header + "1,1,1,0,0,0,0\n3,1,1,0,0,0,0\n", "field n is '3', expected 2"},
        {"BadCost", header + "1,x,1,0,0,0,0\n", "field cost"},
        {"BadTime", header + "1,1,,0,0,0,0\n", "field run_time"},
        {"ShortRow", header + "1,1,1\n", "expected 7 fields, found 3"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (c.name + ".csv");
        write_file(path, c.content);
        if (const auto what = input_error(read_result_file, path)) {
            EXPECT_NE(what->find(path.string()), std::string::npos) << *what;
            EXPECT_NE(what->find(c.expected), std::string::npos) << *what;
        }
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Directory comparison on a small fixture: two instances, and a result file
// without its point file.

class CompareTest : public testing::Test {
protected:
    void SetUp() override {
        dir = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
        add_instance(1, random_points(8, 21, 10.0), random_points(8, 22, 10.0),
                     {0.5, 0.25, 2.0, 0.25, 0.5, 1.0, 0.5, 3.0});
        add_instance(2, random_points(6, 23, 10.0, 1.0), random_points(6, 24, 10.0, 1.0),
                     {1.0, 1.0, 1.0, 1.0, 1.0, 7.0});
        write_file(dir / result_file_name(3), result_text({1.0}, {1.0}));
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string result_text(const std::vector<double>& cost,
                                   const std::vector<double>& time) {
        std::string text =
            "n,cost,run_time,time_computing_distances,time_find_admissible,time_dual_updates,"
            "time_update_matching\n";
        for (std::size_t k = 0; k < cost.size(); ++k)
            text += std::to_string(k + 1) + "," + format_double_exact(cost[k]) + "," +
                    format_double_exact(time[k]) + ",0,0,0,0\n";
        return text;
    }

    // The online run's costs are invented: 1.5 times the greedy running cost.
    void add_instance(int i, const Points& servers, const Points& requests,
                      const std::vector<double>& times) {
        write_file(dir / point_file_name(i), point_file_text(servers, requests));
        const GreedyRun greedy = run_greedy(servers, requests);
        std::vector<double> online;
        for (double c : greedy.cost) online.push_back(1.5 * c);
        write_file(dir / result_file_name(i), result_text(online, times));
        Expected e;
        e.online = online;
        e.greedy = greedy.cost;
        e.optimum = brute_force_optimum(servers, requests);
        for (std::size_t k : checkpoint_counts(requests.size()))
            e.prefix.push_back(brute_force_optimum(
                servers, Points(requests.begin(), requests.begin() + static_cast<long>(k))));
        e.mean_time = 0.0;
        e.max_time = 0.0;
        for (double t : times) {
            e.mean_time += t;
            e.max_time = std::max(e.max_time, t);
        }
        e.mean_time /= static_cast<double>(times.size());
        expected.push_back(e);
    }

    struct Expected {
        std::vector<double> online, greedy, prefix;
        double optimum, mean_time, max_time;
    };
    fs::path dir;
    std::vector<Expected> expected;  // instances 1 and 2
};

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream ls(line);
        std::string f;
        while (std::getline(ls, f, ',')) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

TEST_F(CompareTest, TableAndCsv) {
    std::ostringstream out, err;
    CompareOptions options;
    options.plot = false;
    ASSERT_EQ(compare_directory(dir.string(), out, err, options), 0) << err.str();
    const std::string warnings = err.str();
    EXPECT_NE(warnings.find(point_file_name(3)), std::string::npos) << warnings;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);

    const auto rows = csv_rows(read_file(dir / "compare.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"instance", "online_cost", "optimum",
                                                 "greedy_cost", "online_ratio", "greedy_ratio",
                                                 "mean_run_time_ms", "max_run_time_ms", "optimum_lower",
                                                 "online_ratio_high", "greedy_ratio_high", "bounded"}));
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i + 1));
        const Expected& e = expected[i];
        const std::vector<std::string>& row = rows[i + 1];
        ASSERT_EQ(row.size(), 12u);
        EXPECT_EQ(row[0], std::to_string(i + 1));
        EXPECT_EQ(std::stod(row[1]), e.online.back());
        const double optimum = std::stod(row[2]);
        EXPECT_NEAR(optimum, e.optimum, 1e-9);
        EXPECT_EQ(std::stod(row[3]), e.greedy.back());
        EXPECT_EQ(std::stod(row[4]), e.online.back() / optimum);
        EXPECT_EQ(std::stod(row[5]), e.greedy.back() / optimum);
        EXPECT_DOUBLE_EQ(std::stod(row[6]), e.mean_time);
        EXPECT_EQ(std::stod(row[7]), e.max_time);
    }
    // The printed table: a header, one line per instance ending with its
    // file, the mean and the sample standard deviation rows, the precision line.
    std::istringstream table(out.str());
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(table, line)) lines.push_back(line);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_NE(lines[0].find("online/opt"), std::string::npos);
    EXPECT_NE(lines[0].find("file"), std::string::npos);
    EXPECT_EQ(lines[1].substr(0, 8), "       1");
    EXPECT_NE(lines[1].find("  " + result_file_name(1)), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].substr(0, 8), "       2");
    EXPECT_EQ(lines[3].substr(0, 8), "    mean");
    EXPECT_EQ(lines[4].substr(0, 8), "      sd");
    EXPECT_NE(lines[5].find("optimum: certified"), std::string::npos);
    const auto numbers = [](const std::string& row) {
        std::istringstream in(row.substr(8));
        std::vector<double> v(7);
        for (double& x : v) in >> x;
        return v;
    };
    const std::vector<double> mean = numbers(lines[3]), sd = numbers(lines[4]);
    for (std::size_t j = 0; j < 7; ++j) {
        SCOPED_TRACE("column " + rows[0][j + 1]);
        const double a = std::stod(rows[1][j + 1]), b = std::stod(rows[2][j + 1]);
        EXPECT_NEAR(mean[j], (a + b) / 2, 1e-6 * std::max(1.0, std::fabs(a + b)));
        EXPECT_NEAR(sd[j], std::fabs(a - b) / std::sqrt(2.0), 1e-6 * std::max(1.0, std::fabs(a - b)));
    }

    // Checkpoints: 8 requests give k = 2, 4, 6, 8; 6 requests give 1, 3, 4, 6.
    const auto prefix = csv_rows(read_file(dir / "compare_prefix.csv"));
    ASSERT_EQ(prefix.size(), 9u);
    EXPECT_EQ(prefix[0], (std::vector<std::string>{"instance", "k", "online_cost", "prefix_optimum",
                                                   "greedy_cost", "prefix_optimum_lower", "bounded"}));
    std::size_t row = 1;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::vector<std::size_t> ks = checkpoint_counts(expected[i].online.size());
        ASSERT_EQ(ks.size(), 4u);
        for (std::size_t j = 0; j < ks.size(); ++j, ++row) {
            SCOPED_TRACE("prefix row " + std::to_string(row));
            EXPECT_EQ(prefix[row][0], std::to_string(i + 1));
            EXPECT_EQ(prefix[row][1], std::to_string(ks[j]));
            EXPECT_EQ(std::stod(prefix[row][2]), expected[i].online[ks[j] - 1]);
            EXPECT_NEAR(std::stod(prefix[row][3]), expected[i].prefix[j], 1e-9);
            EXPECT_EQ(std::stod(prefix[row][4]), expected[i].greedy[ks[j] - 1]);
        }
    }
}

TEST_F(CompareTest, BadResultFileStopsWithOneLine) {
    write_file(dir / result_file_name(2), "n,cost,run_time\n1,1,1\n2,oops,1\n");
    std::ostringstream out, err;
    CompareOptions options;
    options.plot = false;
    EXPECT_EQ(compare_directory(dir.string(), out, err, options), 1);
    EXPECT_NE(err.str().find(result_file_name(2)), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("field cost"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(dir / "compare.csv"));
}

TEST_F(CompareTest, RowCountMustMatchRequests) {
    write_file(dir / result_file_name(1), result_text({1.0, 2.0}, {1.0, 1.0}));
    std::ostringstream out, err;
    CompareOptions options;
    options.plot = false;
    EXPECT_EQ(compare_directory(dir.string(), out, err, options), 1);
    EXPECT_NE(err.str().find("2 rows"), std::string::npos) << err.str();
}

TEST_F(CompareTest, DirectoryWithoutResultFiles) {
    const fs::path empty = fresh_dir("empty");
    std::ostringstream out, err;
    EXPECT_EQ(compare_directory(empty.string(), out, err), 1);
    EXPECT_NE(err.str().find("no result files"), std::string::npos);
    EXPECT_EQ(compare_directory((empty / "absent").string(), out, err), 1);
    fs::remove_all(empty);
}

TEST_F(CompareTest, PlotIsDrawnOrSkippedWithOneLine) {
    // An interpreter that cannot run: the plot is skipped, the tables stay.
    std::ostringstream out, err;
    CompareOptions options;
    options.python = (dir / "no-python").string();
    ASSERT_EQ(compare_directory(dir.string(), out, err, options), 0) << err.str();
    EXPECT_NE(out.str().find("plot skipped"), std::string::npos) << out.str();
    EXPECT_TRUE(fs::exists(dir / "compare.csv"));

    // The system interpreter draws it when matplotlib is there.
    std::ostringstream out2, err2;
    ASSERT_EQ(compare_directory(dir.string(), out2, err2, CompareOptions{}), 0) << err2.str();
    if (out2.str().find("plot skipped") == std::string::npos) {
        ASSERT_TRUE(fs::exists(dir / "compare.png")) << out2.str();
        EXPECT_GT(fs::file_size(dir / "compare.png"), 1000u);
    }
}


// Result files of any delta in one folder: every one is compared with its
// instance's point file, numbered by position since the instance numbers
// repeat, and labelled by its file.
TEST_F(CompareTest, AnyDeltaInTheFolderAndPairsGivenAsLists) {
    fs::copy_file(dir / result_file_name(1), dir / "1_LX_0.010000_Real_Eu_2dim.csv");
    fs::copy_file(dir / result_file_name(2), dir / "2_LX_0.5_Real_Eu_2dim.csv");
    std::ostringstream out, err;
    CompareOptions options;
    options.plot = false;
    ASSERT_EQ(compare_directory(dir.string(), out, err, options), 0) << err.str();
    const auto rows = csv_rows(read_file(dir / "compare.csv"));
    ASSERT_EQ(rows.size(), 5u);
    const std::vector<std::string> labels = {result_file_name(1), "1_LX_0.010000_Real_Eu_2dim.csv",
                                             result_file_name(2), "2_LX_0.5_Real_Eu_2dim.csv"};
    std::istringstream printed(out.str());
    std::string line;
    std::getline(printed, line);
    for (std::size_t j = 0; j < 4; ++j) {
        SCOPED_TRACE(labels[j]);
        EXPECT_EQ(rows[j + 1][0], std::to_string(j + 1));
        EXPECT_EQ(std::stod(rows[j + 1][1]), expected[j / 2].online.back());
        EXPECT_NEAR(std::stod(rows[j + 1][2]), expected[j / 2].optimum, 1e-9);
        ASSERT_TRUE(std::getline(printed, line));
        EXPECT_EQ(line.substr(line.size() - labels[j].size()), labels[j]);
    }

    // The same runs as two lists, outputs in a folder of their own.
    const fs::path elsewhere = fresh_dir("lists_out") / "made" / "for it";  // created by compare
    const std::vector<ComparePair> pairs =
        list_pairs({(dir / point_file_name(2)).string(), (dir / point_file_name(1)).string()},
                   {(dir / "2_LX_0.5_Real_Eu_2dim.csv").string(), (dir / result_file_name(1)).string()});
    EXPECT_EQ(pairs[0].instance, 2);  // distinct leading numbers are kept
    EXPECT_EQ(pairs[1].instance, 1);
    options.out_dir = elsewhere.string();
    std::ostringstream out2, err2;
    ASSERT_EQ(compare_files(pairs, out2, err2, options), 0) << err2.str();
    const auto listed = csv_rows(read_file(elsewhere / "compare.csv"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1][0], "2");
    EXPECT_EQ(std::stod(listed[1][1]), expected[1].online.back());
    EXPECT_EQ(listed[2][0], "1");
    EXPECT_NE(out2.str().find((dir / "2_LX_0.5_Real_Eu_2dim.csv").string()), std::string::npos);
    EXPECT_TRUE(fs::exists(elsewhere / "compare_prefix.csv"));
    fs::remove_all(elsewhere.parent_path().parent_path());

    // Lists must pair up.
    EXPECT_THROW(list_pairs({"a.csv"}, {"a.csv", "b.csv"}), InputError);
    EXPECT_THROW(list_pairs({}, {}), InputError);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Instance numbers written with leading zeros are numbers (01_ is instance
// 1), each result paired with the point file spelled like it when both 1_
// and 01_ exist; a name holding _LX_ and ending in .csv that does not fit
// the pattern is named as skipped, one line each.
TEST_F(CompareTest, LeadingZerosAreComparedOtherResultNamesAreNamedAsSkipped) {
    const std::string point_suffix = point_file_name(2).substr(1), result_suffix = result_file_name(2).substr(1);
    fs::rename(dir / point_file_name(2), dir / ("02" + point_suffix));
    fs::rename(dir / result_file_name(2), dir / ("02" + result_suffix));
    fs::copy_file(dir / ("02" + point_suffix), dir / ("01" + point_suffix));  // instance 1 spelled 01: 6 requests
    fs::copy_file(dir / ("02" + result_suffix), dir / ("01" + result_suffix));
    const std::vector<std::string> misnamed = {"1234567890" + result_suffix, "a1" + result_suffix,
                                               "1_LX_0.001000_Real_Eu_xdim.csv", "1_LX_0.001000_Real_Eu_2.5dim.csv"};
    for (const std::string& name : misnamed) write_file(dir / name, "n,cost\n");
    write_file(dir / ("1" + result_suffix + ".bak"), "not a result\n");  // not .csv: not a result file at all

    std::ostringstream out, err;
    CompareOptions options;
    options.plot = false;
    ASSERT_EQ(compare_directory(dir.string(), out, err, options), 0) << err.str();
    const auto rows = csv_rows(read_file(dir / "compare.csv"));
    // (label, expected instance data); instance 1 appears twice, so rows are numbered by position.
    const std::vector<std::pair<std::string, std::size_t>> table = {
        {"01" + result_suffix, 1}, {result_file_name(1), 0}, {"02" + result_suffix, 1}};
    ASSERT_EQ(rows.size(), table.size() + 1) << read_file(dir / "compare.csv");
    for (std::size_t j = 0; j < table.size(); ++j) {
        SCOPED_TRACE(table[j].first);
        EXPECT_EQ(rows[j + 1][0], std::to_string(j + 1));
        EXPECT_EQ(std::stod(rows[j + 1][1]), expected[table[j].second].online.back());
        EXPECT_NE(out.str().find("  " + table[j].first + "\n"), std::string::npos) << out.str();
    }
    const std::string e = err.str();
    for (const std::string& name : misnamed) {
        const std::string line = "compare: skipping " + (dir / name).string() + ": not named";
        EXPECT_EQ(count_of(e, line), 1u) << name << "\n" << e;
    }
    EXPECT_EQ(count_of(e, "compare: skipping"), misnamed.size() + 1) << e;  // and 3_LX without its point file
    EXPECT_EQ(e.find(".bak"), std::string::npos) << e;
}

// Failures that must not look like success: a run cheaper than the certified
// optimum, nothing left to compare, an output that cannot be written.
TEST_F(CompareTest, ImpossibleCostsAndNothingComparedExitOne) {
    CompareOptions options;
    options.plot = false;
    // Instance 2's online run claims half the optimum at every request.
    {
        const PointFile pf = read_point_file((dir / point_file_name(2)).string());
        std::vector<double> cost, time;
        for (std::size_t k = 1; k <= pf.requests.size(); ++k) {
            Points prefix(pf.requests.begin(), pf.requests.begin() + static_cast<long>(k));
            cost.push_back(0.5 * brute_force_optimum(pf.servers, prefix));
            time.push_back(1.0);
        }
        write_file(dir / result_file_name(2), result_text(cost, time));
    }
    std::ostringstream out, err;
    EXPECT_EQ(compare_directory(dir.string(), out, err, options), 1);
    EXPECT_NE(err.str().find("compare: " + result_file_name(2) + ": online cost"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("below the certified optimum"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("compare: " + result_file_name(1) + ": online cost"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(dir / "compare.csv"));

    // A run exactly at the optimum, written with six significant digits, may
    // read slightly below it: that is rounding, not an impossible run.
    {
        const PointFile pf = read_point_file((dir / point_file_name(2)).string());
        std::vector<double> cost, time;
        for (std::size_t k = 1; k <= pf.requests.size(); ++k) {
            Points prefix(pf.requests.begin(), pf.requests.begin() + static_cast<long>(k));
            const double opt = brute_force_optimum(pf.servers, prefix);
            char six[32];
            std::snprintf(six, sizeof six, "%.6g", opt);
            double read = std::strtod(six, nullptr);
            if (read >= opt) read = opt * (1 - 4e-6);  // the worst the text can do
            cost.push_back(read);
            time.push_back(1.0);
        }
        write_file(dir / result_file_name(2), result_text(cost, time));
    }
    std::ostringstream out2, err2;
    EXPECT_EQ(compare_directory(dir.string(), out2, err2, options), 0) << err2.str();

    // Result files present but every one skipped.
    const fs::path lonely = fresh_dir("lonely");
    fs::copy_file(dir / result_file_name(1), lonely / result_file_name(1));
    std::ostringstream out3, err3;
    EXPECT_EQ(compare_directory(lonely.string(), out3, err3, options), 1);
    EXPECT_NE(err3.str().find("no instance compared"), std::string::npos) << err3.str();
    EXPECT_FALSE(fs::exists(lonely / "compare.csv"));
    fs::remove_all(lonely);

    // An output that cannot be written: exit 1, one line naming it, the
    // earlier file untouched.
    write_file(dir / "compare_prefix.csv", "earlier\n");
    fs::remove(dir / "compare.csv");
    fs::create_directory(dir / "compare.csv");
    std::ostringstream out4, err4;
    EXPECT_EQ(compare_directory(dir.string(), out4, err4, options), 1);
    EXPECT_NE(err4.str().find("compare.csv"), std::string::npos) << err4.str();
    EXPECT_EQ(read_file(dir / "compare_prefix.csv"), "earlier\n");
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(CompareTest, ProgressWhileTheOptimaAreComputed) {
    CompareOptions options;
    options.plot = false;
    options.progress = true;
    std::ostringstream out, err;
    ASSERT_EQ(compare_directory(dir.string(), out, err, options), 0) << err.str();
    const std::string sparse = err.str();
    EXPECT_NE(sparse.find("compare: computing 8 optima of 2 instances\n"), std::string::npos) << sparse;
    EXPECT_NE(sparse.find(result_file_name(1) + ": optima done ("), std::string::npos) << sparse;
    EXPECT_NE(sparse.find("(2/2 instances, "), std::string::npos) << sparse;
    EXPECT_EQ(sparse.find('\r'), std::string::npos);

    options.live_progress = true;
    std::ostringstream out2, err2;
    ASSERT_EQ(compare_directory(dir.string(), out2, err2, options), 0) << err2.str();
    const std::string live = err2.str();
    EXPECT_NE(live.find("\rcompare: optima 8/8, instances 2/2, "), std::string::npos) << live;
    EXPECT_EQ(live.back(), '\n');
    // The skipped-file line plus the one line the live progress ends with.
    EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 2) << live;
}

TEST(CompareStatistics, MeanAndSampleStandardDeviation) {
    EXPECT_EQ(mean_sd({}).mean, 0.0);
    EXPECT_EQ(mean_sd({3.0}).mean, 3.0);
    EXPECT_EQ(mean_sd({3.0}).sd, 0.0);
    const MeanSd s = mean_sd({2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0});
    EXPECT_DOUBLE_EQ(s.mean, 5.0);
    EXPECT_DOUBLE_EQ(s.sd, std::sqrt(32.0 / 7.0));
}

}  // namespace
