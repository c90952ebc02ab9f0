// Epsilon-scaling forward auction over all servers for requests packed so that nearly every
// pair is nearly tight: on return each request holds a server within eps_final of its best
// under the final prices. Not a proof: its prices seed the candidate graph and the repair,
// and the certificate decides. Cost: O(bids) list reads plus a full O(n) scan per bid whose
// list went stale (servers, blocks and groups of servers whose lower bound excludes them are
// skipped, so a full scan computes only a few values on such inputs); memory O(n). Deterministic for every thread count; cancellable per bid.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace optimum {

struct AuctionResult {
    std::vector<double> price;  // per server, >= 0, in distance units
    std::vector<int> partner;   // server of each request
    long long bids = 0;
    long long scans = 0;  // bids that scanned every server
    int phases = 0;
};

// Prices and matching an auction may start from: prices >= 0 and, per
// request, a server or -1.
struct AuctionStart {
    std::vector<double> price;
    std::vector<int> partner;
};

// The servers with the 17 smallest values |s - (x, y)| + price[s] (ties
// by server index), in increasing order, as the auction's scan selects
// them for a request at (x, y) among requests [0, k) of rx, ry: first under
// `price`, then under `raised` (>= price, server by server) starting from
// the first selection, as a request whose list went stale does. The scan
// computes a value only where lower bounds of servers, blocks and groups do
// not exclude it; the selection is exactly that of computing every value.
struct ScanSelections {
    std::vector<int> first, second;
};
ScanSelections scan_selections(const std::vector<double>& sx, const std::vector<double>& sy,
                               const std::vector<double>& rx, const std::vector<double>& ry,
                               std::size_t k, const std::vector<double>& price,
                               const std::vector<double>& raised, double x, double y,
                               int threads);

// Forward auction of k requests over all n >= k servers (Gauss-Seidel),
// epsilon divided by 5 per phase down to eps_final, the assignment cleared
// and the prices kept between phases. Without a start, prices start at 0
// and epsilon at eps_start. With one, the auction starts from its prices;
// the first epsilon is the 90th percentile of the requests' distance from
// their best (at most eps_start), and a request within that distance keeps
// its starting server in the first phase.
// A bid reads the request's BidList; only when the list's best value has
// risen above the list's floor does it scan every server again, so most
// late bids cost kSize distance reads instead of n. A bid's second-best
// value is the smaller of the list's second and its floor, a lower bound of
// the true second: the bid may raise the price less than a full scan would,
// never more, so each request still ends within eps of its best. On return
// every request r holds a server within eps_final of its best:
// |r - s_r| + p[s_r] <= min_s (|r - s| + p[s]) + eps_final.
// Deterministic: the same points give the same prices on every machine and
// with any number of threads.
AuctionResult auction(const std::vector<double>& sx, const std::vector<double>& sy,
                      const std::vector<double>& rx, const std::vector<double>& ry,
                      std::size_t k, double eps_start, double eps_final, int threads,
                      const AuctionStart* start,
                      const std::function<void(const std::string&)>& progress);

}  // namespace optimum
