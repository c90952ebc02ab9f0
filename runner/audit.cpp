#include "runner/audit.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "geometry/format.h"
#include "matching/int_arith.h"

namespace {

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline __attribute__((always_inline)) bool same_point(const Point_np& a, const Point_np& b) {
    if (a.coords.size() != b.coords.size()) return false;
    for (std::size_t d = 0; d < a.coords.size(); ++d) {
        if (!same_bits(a.coords[d], b.coords[d])) return false;
    }
    return true;
}

std::string num(std::size_t v) { return std::to_string(v); }

// The first level whose quota the state breaks, as a phrase (the state is
// known to fail verify_solution).
std::string broken_quota(const OnlineDynamicMatching& m, const AlgorithmState& st) {
    const double top = st.get_max_level_of_requests();
    const double n = static_cast<double>(st.servers.size());
    for (int i = 0; static_cast<double>(i) <= top; ++i) {
        const double count = st.get_number_of_requests_level(i);
        const double bound = std::pow(n, 1.0 - m.big_phi(i));
        if (count > bound)
            return "level quota broken: " + format_double_exact(count) + " requests at level " +
                   std::to_string(i) + " or above, at most " + format_double_exact(bound) + " allowed";
    }
    return "level quota broken";
}

}  // namespace

std::string audit_matcher(const OnlineDynamicMatching& m, const std::vector<Point_np>& requests, double reported) {
    if (m.states.empty()) return requests.empty() ? std::string() : "no committed state";
    const AlgorithmState& st = m.states[0];
    const OnlineMetricMatching& mm = m.metric_matcher;
    const std::size_t held = st.requests.size();
    const std::size_t later = mm.request_points.size();
    if (held + later != requests.size())
        return "the matcher holds " + num(held + later) + " requests (" + num(held) + " committed, " + num(later) +
               " after the hand-over), " + num(requests.size()) + " arrived";
    if (!m.switched && later != 0) return "requests in the residual-graph matcher before the hand-over";

    for (std::size_t i = 0; i < held; ++i) {
        const Request_np& r = st.requests[i];
        if (!same_point(r.point, requests[i]))
            return "committed request " + num(i + 1) + " differs from arriving request " + num(i + 1);
        if (r.level < 0 || r.level > m.L + 1)
            return "committed request " + num(i + 1) + " has level " + std::to_string(r.level);
    }
    std::vector<int> owner(held, -1);
    std::size_t free_count = 0;
    for (std::size_t s = 0; s < st.servers.size(); ++s) {
        const int r = st.servers[s].matched_request;
        if (r == -1) {
            ++free_count;
            continue;
        }
        if (r < 0 || static_cast<std::size_t>(r) >= held)
            return "server " + num(s + 1) + " is matched to request " + std::to_string(r + 1) + " of " + num(held);
        if (owner[static_cast<std::size_t>(r)] != -1)
            return "committed request " + std::to_string(r + 1) + " is matched to servers " +
                   std::to_string(owner[static_cast<std::size_t>(r)] + 1) + " and " + num(s + 1);
        owner[static_cast<std::size_t>(r)] = static_cast<int>(s);
    }
    for (std::size_t i = 0; i < held; ++i) {
        if (owner[i] == -1) return "committed request " + num(i + 1) + " has no server";
    }
    if (!m.verify_solution(st)) return broken_quota(m, st);

    if (m.switched) {
        if (mm.server_points.size() != free_count)
            return "the residual-graph matcher has " + num(mm.server_points.size()) + " servers, the committed state " +
                   num(free_count) + " free ones";
        std::size_t f = 0;
        for (const Server_np& s : st.servers) {
            if (s.matched_request != -1) continue;
            if (!same_point(s.point, mm.server_points[f]))
                return "handed-over server " + num(f + 1) + " is not the committed state's free server " + num(f + 1);
            ++f;
        }
        const std::size_t ns = mm.server_points.size();
        if (mm.matched_server.size() != later || mm.matched_request.size() != ns)
            return "the residual-graph matcher's match lists have the wrong length";
        for (std::size_t j = 0; j < later; ++j) {
            if (!same_point(mm.request_points[j], requests[held + j]))
                return "request " + num(held + j + 1) + " in the residual-graph matcher differs from the arriving one";
            const int s = mm.matched_server[j];
            if (s < 0 || static_cast<std::size_t>(s) >= ns || mm.matched_request[static_cast<std::size_t>(s)] != static_cast<int>(j))
                return "request " + num(held + j + 1) + " has no server of its own in the residual-graph matcher";
        }
    }

    double summed = st.getTotalcost();
    if (m.switched) summed = summed + mm.getTotalCost();
    if (!same_bits(summed, reported))
        return "cost " + format_double_exact(reported) + " reported, " + format_double_exact(summed) +
               " summed from the matched pairs";
    return std::string();
}

AuditFailed::AuditFailed(int r, const std::string& path, const std::string& reason)
    : std::runtime_error("audit: request " + std::to_string(r) + (path.empty() ? std::string() : " of " + path) +
                         ": " + reason),
      request(r) {}

RunAudit::RunAudit(std::string path) : path_(std::move(path)), saturations_start_(lx_int::saturation_count()) {}

void RunAudit::operator()(int k, const OnlineDynamicMatching& matcher, const std::vector<Point_np>& requests,
                          double cost) {
    const std::string fault = audit_matcher(matcher, requests, cost);
    if (!fault.empty()) throw AuditFailed(k + 1, path_, fault);
    ++checked_;
}

std::uint64_t RunAudit::saturations() const { return lx_int::saturation_count() - saturations_start_; }

std::string RunAudit::summary() const {
    return "audit: " + std::to_string(checked_) + " requests checked, every quota held, " +
           std::to_string(saturations()) + " saturated conversions";
}
