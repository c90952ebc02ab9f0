// OnlineMetricMatching: online matching with real-valued duals. Each arriving
// request is inserted along a shortest augmenting path, found by Dijkstra's
// algorithm on a residual graph whose weights are the (clamped) dual slacks.
// Invariant after each operation: matched_server[j] == k exactly when
// matched_request[k] == j, every processed request is matched, and
// free_servers holds exactly the servers with matched_request == -1.
// Cost: processRequest runs one Dijkstra search (Boost's) on the residual
// graph without storing it: each edge weight is computed when the search
// reaches the edge, edges into servers the search has already examined are
// skipped, and the search stops expanding as soon as the distances it has
// fixed decide the target (typically just past the nearest free server).
// The duals, matching and arrivals are bit for bit those of the search on the
// whole graph. At most n * m + n distances and O((n + m) log(n + m) + n * m)
// time; O(n + m) memory per call; the matcher owns all it holds.
#pragma once

#include <set>
#include <vector>

#include "geometry/point.h"

class OnlineMetricMatching {
public:
    std::vector<Point_np> server_points;   // index = server index, 0 .. n-1
    std::vector<Point_np> request_points;  // requests in arrival order
    std::vector<double> server_duals;      // per server; 0.0 when loaded
    std::vector<double> request_duals;     // per request; 0.0 on arrival
    std::vector<int> arrival_server;       // per request: the free server its arrival took
    std::vector<int> matched_server;       // per request: its server, -1 before it is matched
    std::vector<int> matched_request;      // per server: its request, -1 while free
    std::set<int> free_servers;            // servers without a request, ascending
    double stretch = 1.0;                  // multiplier of distances on non-matching edges
    int num_servers = 0;                   // n

    OnlineMetricMatching() = default;

    // One-time initialiser of the server side: appends the given points as
    // servers, all free, with dual 0.0. Precondition: called once, before the
    // first processRequest.
    void loadServers(const std::vector<Point_np>& servers);

    // Appends the request and matches it along a shortest augmenting path.
    // With no free server left, one line goes to standard error and nothing
    // changes.
    void processRequest(const Point_np& request);

    // Sum over the requests in arrival order of the distance to their server.
    double getTotalCost() const;
};
