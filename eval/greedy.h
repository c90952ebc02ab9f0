// Greedy online baseline: each request takes the nearest free server, ties to the lower index.
// Invariant: the R-tree holds exactly the free servers; a taken server is removed from it.
// Cost: O(log n) expected per request, plus the size of an exact-distance tie group.
// The matcher owns a copy of the servers.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "geometry/point.h"

class GreedyMatcher {
public:
    // Throws std::invalid_argument unless every server has two coordinates.
    explicit GreedyMatcher(const std::vector<Point_np>& servers);
    ~GreedyMatcher();
    GreedyMatcher(GreedyMatcher&&) noexcept;
    GreedyMatcher& operator=(GreedyMatcher&&) noexcept;

    // Index of the server given to `request` (now taken), or -1 when no
    // server is free. Throws std::invalid_argument unless the request has two
    // coordinates.
    int match(const Point_np& request);

    std::size_t free_count() const;

private:
    struct Index;
    std::unique_ptr<Index> index_;
};

// One greedy run over requests in order; entry k belongs to request k.
struct GreedyRun {
    std::vector<int> server_of;       // server taken by the request, -1 if none was free
    std::vector<double> cost;         // running sum of matched distances after the request
    std::vector<double> run_time_ms;  // wall-clock time of the matching step
};

GreedyRun run_greedy(const std::vector<Point_np>& servers, const std::vector<Point_np>& requests);
