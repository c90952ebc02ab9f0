// RunAudit: checks, after each request of a run, that the matcher's
// committed matching is what its result claims. audit_matcher is the check
// itself; RunAudit applies it after every request (as a RequestCheck) and
// keeps the count of checked requests and of saturated conversions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/point.h"
#include "matching/online_dynamic_matching.h"

// The first check that fails on the matcher after `requests` (every request
// run so far, in order) with `reported` the cost recorded for the last one,
// as a short phrase; empty when every check holds. The checks, in order:
//   - the committed state holds the first requests and the residual-graph
//     matcher the rest, bit for bit the points that arrived, in order;
//   - every request of the committed state is the match of exactly one
//     server, and every level lies in 0 .. L + 1;
//   - verify_solution holds for the committed state (every level quota);
//   - after the hand-over, the residual-graph matcher's servers are the
//     committed state's free servers in index order, and each of its
//     requests has its own server, linked both ways;
//   - `reported` has the same bits as the committed state's
//     AlgorithmState::getTotalcost() (each matched server's distance to its
//     request added in server index order), plus, after the hand-over, the
//     residual-graph matcher's getTotalCost().
std::string audit_matcher(const OnlineDynamicMatching& matcher, const std::vector<Point_np>& requests,
                          double reported);

// An audit check that failed: what() is "audit: request <k> of <path>:
// <reason>" (" of <path>" only with a path), `request` 1-based.
class AuditFailed : public std::runtime_error {
public:
    AuditFailed(int request, const std::string& path, const std::string& reason);
    int request = 0;
};

class RunAudit {
public:
    // Saturated conversions are counted from here on, on the calling thread
    // (the one that runs the matcher).
    explicit RunAudit(std::string path = std::string());
    // A RequestCheck: throws AuditFailed when audit_matcher finds a fault.
    void operator()(int k, const OnlineDynamicMatching& matcher, const std::vector<Point_np>& requests,
                    double cost);
    long long checked() const { return checked_; }
    std::uint64_t saturations() const;
    // "audit: <N> requests checked, every quota held, <S> saturated conversions"
    std::string summary() const;

private:
    std::string path_;
    long long checked_ = 0;
    std::uint64_t saturations_start_ = 0;
};
