// Records of the level-based matcher: servers and requests with one integer
// dual per level (L + 2 entries, levels 0 .. L + 1), the result of the
// admissible-edge search, and AlgorithmState, one complete matching.
// All records are plain values with memberwise copy; they refer to one
// another by int index (-1 for none), never by pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/inline_array.h"
#include "geometry/point.h"

// The duals of one record, one int per level, with value semantics. Every
// level bound the matcher computes (L <= 5, so L + 2 <= 7 entries) fits
// inline, so a record needs no allocation of its own for its duals.
using DualArray = InlineArray<int, 7>;

class Server_np {
public:
    Point_np point;             // where the server lies
    DualArray y;                // dual per level, L + 2 entries; starts at 0, may become negative
    int matched_request = -1;   // index into the same state's requests, -1 if free

    Server_np() = default;
    // L + 2 zero duals (none for L < -2), free.
    Server_np(const Point_np& point, int L);
    void reset_y();                // every dual back to 0
    void reset_matched_request();  // free again
};

class Request_np {
public:
    Point_np point;        // where the request lies
    DualArray y;           // dual per level, L + 2 entries
    int level = 0;         // current level, 0 .. L + 1; only ever rises

    Request_np() = default;
    Request_np(const Point_np& point, int L);
};

// Result of the admissible-edge search; see
// OnlineDynamicMatching::find_admissible_edge for the three outcomes.
class Edge_np {
public:
    int server_index = -1;
    int value = 0;

    Edge_np() = default;
    Edge_np(int server_index, int value);
};

// One matching. Invariants between insertions: each request is the
// matched_request of exactly one server; every matched_request is -1 or a
// valid index into requests; requests are only appended (rebuild empties the
// list and frees every server); free servers = servers - requests.
class AlgorithmState {
public:
    std::vector<Server_np> servers;    // the state's own copy of all servers
    std::vector<Request_np> requests;  // in order of insertion
    double omega = 1.0;                // distance scale of the state's duals

    AlgorithmState() = default;
    AlgorithmState(const std::vector<Server_np>& servers, double omega);

    void add_request(const Request_np& request);
    // Number of requests whose level is at least i, as a double.
    double get_number_of_requests_level(int i) const;
    // Largest request level as a double; 0.0 without requests.
    double get_max_level_of_requests() const;
    void set_omega(double omega);
    // Sum over matched servers, in index order, of
    // server.point.distance(request.point).
    double getTotalcost() const;
};
