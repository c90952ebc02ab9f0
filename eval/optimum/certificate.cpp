/*
 * Checks a matching and its duals in two stages and returns the first defect as text. Serial
 * checks come first: sizes, one server per request, signs and magnitudes of the potentials, finite
 * input. They establish what the later arithmetic and indexing rely on. Then batches of requests
 * are tested in parallel, each for a tight matched pair and, through the potential tree, for
 * violated pairs anywhere. Threads only record findings in per-request slots; a serial scan turns
 * them into the message.
 */
#include "eval/optimum/certificate.h"

#include <cmath>

#include "eval/optimum/common.h"
#include "geometry/cancel.h"

namespace optimum {

namespace {

std::string pair_name(std::size_t r, std::size_t s) {
    return "(request " + std::to_string(r) + ", server " + std::to_string(s) + ")";
}

}  // namespace

std::string certificate_defect(const std::vector<Point_np>& servers,
                               const std::vector<Point_np>& requests, std::size_t m,
                               const CostScale& scale, const std::vector<int>& server_of,
                               const DualCertificate& duals, planar::PotentialTree* tree,
                               int threads) {
    const std::size_t n = servers.size();
    if (server_of.size() != m)
        return "the matching covers " + std::to_string(server_of.size()) + " requests, not " +
               std::to_string(m);
    if (duals.request_potential.size() != m || duals.server_potential.size() != n)
        return "the duals do not have one value per request and per server";
    // Maps each server to the request holding it, -1 while free. With server_of = {2, 0, 2},
    // request 2 finds owner[2] = 0 and both requests are named. More requests than servers must
    // end in a defect here.
    std::vector<int> owner(n, -1);
    for (std::size_t r = 0; r < m; ++r) {
        const int s = server_of[r];
        if (s < 0 || static_cast<std::size_t>(s) >= n)
            return "request " + std::to_string(r) + " has no valid server";
        if (owner[s] != -1)
            return "server " + std::to_string(s) + " is matched to requests " +
                   std::to_string(owner[s]) + " and " + std::to_string(r);
        owner[s] = static_cast<int>(r);
    }
    const std::vector<long long>& u = duals.request_potential;
    const std::vector<long long>& v = duals.server_potential;
    // These two sign rules make the dual sum a lower bound that the matching attains. Take one
    // request with costs 5 and 8, u = 7, v = -2 on the first server and 0 on the free one: the
    // reduced costs are 0 and 1, and the bound 7 - 2 equals the cost 5. A free server at -1 would
    // lower the bound to 4 and prove nothing.
    for (std::size_t s = 0; s < n; ++s) {
        if (v[s] > 0) return "server " + std::to_string(s) + " has a positive potential";
        if (owner[s] == -1 && v[s] != 0)
            return "free server " + std::to_string(s) + " has a nonzero potential";
    }
    constexpr long long kPotentialLimit = 1LL << 61;  // so u + v never overflows
    for (std::size_t r = 0; r < m; ++r)
        if (u[r] > kPotentialLimit || u[r] < -kPotentialLimit)
            return "request " + std::to_string(r) + " has a potential beyond 2^61";
    // Only the lower side needs a test, since positive server potentials were refused above.
    for (std::size_t s = 0; s < n; ++s)
        if (v[s] < -kPotentialLimit)
            return "server " + std::to_string(s) + " has a potential beyond 2^61";
    auto finite_planar = [](const Point_np& p) {
        return p.coords.size() == 2 && std::isfinite(p.coords[0]) && std::isfinite(p.coords[1]);
    };
    for (std::size_t s = 0; s < n; ++s)
        if (!finite_planar(servers[s]))
            return "server " + std::to_string(s) + " is not a finite planar point";
    for (std::size_t r = 0; r < m; ++r)
        if (!finite_planar(requests[r]))
            return "request " + std::to_string(r) + " is not a finite planar point";
    // Written as a negated comparison so that a NaN scale is refused too.
    if (!(scale.scale > 0.0) || !std::isfinite(scale.scale)) return "the cost scale is not finite";

    // Every pair is covered: the tree reports each server whose reduced cost
    // against the request is negative, and dismisses a box of servers only
    // when its distance lower bound already keeps all of them at or above 0.
    planar::PotentialTree own;
    // own is declared outside this block because tree may point to it until the last batch ends.
    if (tree == nullptr) {
        own = planar::PotentialTree(servers);
        tree = &own;
    }
    tree->set_potentials(v);
    // Requests are checked in batches, in parallel within a batch; the
    // first defect in request order is reported, whatever the thread count.
    enum Defect : signed char { kNone, kNegativeMatched, kNonzeroMatched, kViolated };
    BatchSizer batch;
    std::vector<signed char> defect;
    std::vector<long long> violated;
    for (std::size_t first = 0, last = 0; first < m; first = last) {
        // Cancellation is checked outside the parallel loop, since an exception may not leave an
        // OpenMP region.
        throw_if_cancelled();
        batch.start();
        last = std::min(m, first + batch.size());
        // Slots may hold values of the previous batch; every iteration overwrites its own two
        // before the scan reads them.
        defect.resize(last - first);
        violated.resize(last - first);
        const long long count = static_cast<long long>(last - first);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 8) if (threads > 1)
        for (long long i = 0; i < count; ++i) {
            const std::size_t r = first + static_cast<std::size_t>(i);
            const std::size_t mine = static_cast<std::size_t>(server_of[r]);
            const double rx = requests[r].coords[0], ry = requests[r].coords[1];
            // The reduced cost c - u - v of the matched pair, which must be exactly 0: cost 10
            // with u = 12 and v = -2 passes.
            const long long slack =
                planar::rounded_cost(servers[mine].coords[0], servers[mine].coords[1], rx, ry,
                                     scale.scale) -
                u[r] - v[mine];
            defect[i] = slack < 0 ? kNegativeMatched : (slack != 0 ? kNonzeroMatched : kNone);
            long long worst = -1;
            // A matched pair that is not tight is already this request's defect, so the search is
            // skipped and kViolated cannot replace it.
            if (slack == 0)
                tree->visit_below(rx, ry, u[r], 0, scale.scale, [&](int s, long long, long long) {
                    // Keeping the smallest index makes the message independent of the order in
                    // which the tree visits servers.
                    if (worst < 0 || s < worst) worst = s;
                });
            violated[i] = worst;
            if (worst >= 0) defect[i] = kViolated;
        }
        for (std::size_t r = first; r < last; ++r) {
            const std::size_t mine = static_cast<std::size_t>(server_of[r]);
            switch (defect[r - first]) {
                case kNone: break;
                case kNegativeMatched:
                    return "pair " + pair_name(r, mine) + " has a negative reduced cost";
                case kNonzeroMatched:
                    return "matched pair " + pair_name(r, mine) + " has a nonzero reduced cost";
                case kViolated:
                    return "pair " +
                           pair_name(r, static_cast<std::size_t>(violated[r - first])) +
                           " has a negative reduced cost";
            }
        }
        batch.done();
    }
    return std::string();
}

}  // namespace optimum

std::string check_certificate(const std::vector<Point_np>& servers,
                              const std::vector<Point_np>& requests, const CostScale& scale,
                              const std::vector<int>& server_of, const DualCertificate& duals) {
    // Passing requests.size() demands a server for every request, and the null tree makes the call
    // build its own.
    return optimum::certificate_defect(servers, requests, requests.size(), scale, server_of, duals,
                                       nullptr, optimum::default_threads());
}
