#include "matching/records.h"

#include <algorithm>
#include <cassert>

namespace {
std::size_t dual_count(int L) { return L < -2 ? 0 : static_cast<std::size_t>(L) + 2; }
}  // namespace

Server_np::Server_np(const Point_np& p, int L) : point(p), y(dual_count(L), 0), matched_request(-1) {}

void Server_np::reset_y() { std::fill(y.begin(), y.end(), 0); }

void Server_np::reset_matched_request() { matched_request = -1; }

Request_np::Request_np(const Point_np& p, int L) : point(p), y(dual_count(L), 0), level(0) {}

Edge_np::Edge_np(int s, int v) : server_index(s), value(v) {}

AlgorithmState::AlgorithmState(const std::vector<Server_np>& s, double w) : servers(s), omega(w) {}

void AlgorithmState::add_request(const Request_np& request) { requests.push_back(request); }

double AlgorithmState::get_number_of_requests_level(int i) const {
    double count = 0.0;
    for (const Request_np& r : requests) {
        if (r.level >= i) count += 1.0;
    }
    return count;
}

double AlgorithmState::get_max_level_of_requests() const {
    double max_level = 0.0;
    for (const Request_np& r : requests) {
        if (static_cast<double>(r.level) > max_level) max_level = static_cast<double>(r.level);
    }
    return max_level;
}

void AlgorithmState::set_omega(double w) { omega = w; }

double AlgorithmState::getTotalcost() const {
    double sum = 0.0;
    for (const Server_np& s : servers) {
        if (s.matched_request != -1) {
            assert(s.matched_request >= 0 &&
                   static_cast<std::size_t>(s.matched_request) < requests.size());
            sum = s.point.distance(requests[static_cast<std::size_t>(s.matched_request)].point) + sum;
        }
    }
    return sum;
}
