// OnlineDynamicMatching: the level-based online matcher. Each request is
// inserted into a working copy of the committed matching along an augmenting
// path found by the admissible-edge search over scaled, rounded distances with
// per-level integer duals; when a level quota is exceeded, omega doubles and
// the working copy is rebuilt from all earlier requests. Once only `threshold`
// free servers remain they are handed to an OnlineMetricMatching, which
// serves every later request.
// Naming: operations keep the snake_case / lowerCamelCase names of the
// experiment's interface (add_server, match_request, getTotalcost).
// The matcher owns its servers, both states and the residual-graph matcher.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "geometry/point.h"
#include "matching/level0_index.h"
#include "matching/records.h"
#include "metric/online_metric_matching.h"

// Thrown when a request is promoted past the last level L + 1: the run cannot
// go on. what() is "Request promoted past the last level: <x>,<y>".
class PromotionPastLastLevel : public std::runtime_error {
public:
    explicit PromotionPastLastLevel(const Point_np& point);
    Point_np point;
};

class OnlineDynamicMatching {
public:
    double coord_min = 0.0;            // stored, read by nothing
    double coord_max = 0.0;            // stored, read by nothing
    std::vector<Server_np> servers;    // in add_server order; its length is n
    int dim = 0;                       // stored, read by nothing
    int L = 0;                         // level bound: levels 0 .. L + 1, L >= -1
    double delta = 0.0;                // accuracy parameter
    double eps = 0.2;                  // epsilon of scaled distances and caps
    std::vector<AlgorithmState> states;  // empty before the first request; then [committed, working]
    double omega = 1.0;                // current distance scale; only doubles
    int threshold = 50;                // free servers at which the hand-over happens
    bool switched = false;             // true once the hand-over has happened
    OnlineMetricMatching metric_matcher;
    double time_distance = 0.0;
    double time_find_admissible = 0.0;
    double time_dual_update = 0.0;
    double time_match_request = 0.0;
    // Admissible-edge searches answered since construction (every level,
    // rebuilds included); read by the benchmark.
    unsigned long long searches = 0;
    // Rebuild attempts decided without inserting a request, because their
    // failure was certain (see rebuild_must_fail); read by tests.
    unsigned long long rebuilds_skipped = 0;

    // L = min(A, B) with A = ceil(log3(2 / (9 delta) - 1)) and
    // B = max(1, floor(1 / eps)). A = -1 (delta in [1/6, 0.2]) leaves level 0
    // only. Where A is not a finite number >= -1 (delta_is_supported refuses
    // such deltas) it is taken as 0.
    OnlineDynamicMatching(int dim, double delta, double coord_min, double coord_max);

    // Registers one server. Precondition: before the first match_request.
    void add_server(const Point_np& point);
    // Matches one arriving request (level quotas, omega doubling, rebuild,
    // hand-over).
    void match_request(const Point_np& point);
    // Cost of the current matching: the committed state's cost, plus the
    // residual-graph matcher's cost after the hand-over; 0.0 before the first
    // request. The committed state's part is the same double as
    // states[0].getTotalcost(), summed from cached distances: only the sums
    // from the lowest server changed since the last call are redone.
    double getTotalcost() const;
    // The matcher keeps the committed state's index, level counts and cost
    // in step with each insertion. A caller that alters `states` directly
    // between requests calls this afterwards.
    void states_changed();

    double get_time_distance() const { return time_distance; }
    double get_time_find_admissible() const { return time_find_admissible; }
    double get_time_dual_update() const { return time_dual_update; }
    double get_time_match_request() const { return time_match_request; }

    // ---- internal operations, public so that they can be tested directly ----

    double phi(int a) const;    // (2 delta) 3^a
    double y_max(int a) const;  // cap of a request's dual at level a: n^phi(a) (25 / eps)
    // Scaled distance at `level`, a whole number: level 0 is
    // ceil(n (2 d) / (eps omega)); each level above divides the one below by
    // n^phi(a - 1) (2 (1 + eps)^2) and rounds up.
    double scaled_distance(int level, const Point_np& server_point, const Point_np& request_point,
                           double omega) const;
    // Outcomes: (free tight server, request_index); (lowest tight eligible
    // matched server, trunc(min slack)); (-1, trunc(min slack over eligible
    // servers)). Eligible: free, or matched to a request at level >= `level`.
    Edge_np find_admissible_edge(AlgorithmState& state, int request_index, int level);
    // Appends a new request at `point` to the state and inserts it along an
    // augmenting path. With no free server in the state, writes one line to
    // standard error and leaves the state unchanged. A promotion past level
    // L + 1 throws PromotionPastLastLevel; the state is then unusable.
    void match_request_in_state(AlgorithmState& state, const Point_np& point);

    void initialize_solutions();                        // states = [copy, copy] of servers, omega 1.0
    bool verify_solution(const AlgorithmState& state) const;  // every level quota holds
    double big_phi(int a) const;                        // ceil(((3^a - 1) / 2) (2 delta))
    void clean_solution(AlgorithmState& state);         // no requests, every server free with zero duals
    // True only if a rebuild at scale `w` (a clean copy of `committed`'s
    // servers, then every request of `committed` and `point` inserted in
    // order) is certain to fail the level quotas, with every insertion
    // ending normally: no request is promoted past level L + 1 and none
    // finds no free server. Then the rebuild's outcome is known without it.
    bool rebuild_must_fail(const AlgorithmState& committed, const Point_np& point, double w) const;
    // Points of the free servers of the state, in server index order.
    std::vector<Point_np> optimal_server(AlgorithmState& state);

private:
    // Record of what one insertion changed, to undo it or to replay it into
    // the other state.
    struct Journal {
        // Touched server indices in first touch order, and per server its
        // match and its duals (server_y[server_y_at[t] ..]) before the
        // insertion.
        std::vector<int> servers;
        std::vector<int> server_match;
        std::vector<std::size_t> server_y_at;
        std::vector<int> server_y;
        // Touched earlier requests, with their level and duals before.
        std::vector<int> requests;
        std::vector<int> request_level;
        std::vector<std::size_t> request_y_at;
        std::vector<int> request_y;
        std::vector<unsigned> server_mark, request_mark;
        unsigned mark = 0;
        std::size_t requests_before = 0;       // request count before the insertion
        double omega_before = 1.0;
        void start(const AlgorithmState& state);
        void touch_server(const AlgorithmState& state, int i);
        void touch_request(const AlgorithmState& state, int i);
    };

    // The insertion of match_request_in_state, with the level-0 searches
    // answered by index_ where that is exact. Precondition: index_usable_
    // and index_ mirrors `state`.
    void insert_indexed(AlgorithmState& state, const Point_np& point, Journal* journal);
    // Makes index_ mirror `state`, rebuilding it if the server points
    // changed; false if the state cannot be indexed.
    bool prepare_index(const AlgorithmState& state);
    void undo(AlgorithmState& state, const Journal& journal);
    // Copies the journaled changes of `from` into `to`, which held the same
    // matching as `from` before the insertion.
    void replay(const AlgorithmState& from, AlgorithmState& to, const Journal& journal);
    void match_request_plain(const Point_np& point);
    // The insertion as the plain transcription: whole scans, scaled distances
    // recomputed from the Euclidean distance.
    void insert_plain(AlgorithmState& state, const Point_np& point);
    // Promotion of the travelling request R at level j once its dual reached
    // the cap: true if it was promoted (j is then the new level).
    bool promote_if_capped(Request_np& R, int& j);
    // The travelling request `cur` takes `server` at level j; cur and j become
    // the displaced request and its level (cur -1 if the server was free).
    void take_server(AlgorithmState& state, int server, int& cur, int& j);
    // Per-level constants (the same doubles as the formulas), recomputed
    // whenever n, delta or eps differ from those they were made for.
    void refresh_level_constants() const;
    double level_divisor_formula(int a) const;  // n^phi(a) (2 (1 + eps)^2)
    double y_max_formula(int a) const;          // n^phi(a) (25 / eps)
    // The "No free server for request" line.
    static void report_no_free_server(const Point_np& point);
    // Starting level-0 dual of a new request at `point`: the largest that
    // makes no level-0 edge more than tight, capped at trunc(y_max(0)), by a
    // scan of every server.
    int starting_dual_plain(const AlgorithmState& state, const Point_np& point) const;

    // Brings the committed state's level counts and cached distances up to
    // date after the journaled insertion into it.
    void commit_journal(const AlgorithmState& committed, const Journal& journal);
    // Recounts the levels and drops the cached distances of the committed
    // state after it was replaced as a whole.
    void committed_replaced();
    // verify_solution of the committed state from its level counts.
    bool committed_quota_holds(const std::vector<std::int64_t>& level_count) const;

    // Lists of the servers near the requests of the state the indexed
    // insertions run in (see Level0Index::collect), in a table of at most
    // kNearSlots lists: request k's list lies in slot t = k mod the table
    // size, at near_[t * kNearCap ..], and is held while near_owner_[t] is k
    // and near_tag_[t] equals near_epoch_ (a later request of the same slot
    // takes its place; its search then goes to the tree).
    // Server duals only fall between two resets, so a valid list answers the
    // request's level-0 search exactly while it decides it. Every change
    // that can raise a level-0 dual (undo, clean, a state replaced or
    // altered from outside, another scale) resets all lists.
    static constexpr std::size_t kNearCap = 16;
    static constexpr std::int64_t kNearMargin = 4;
    // 2^17 lists (19 MB): every request of a run up to 131072 requests
    // keeps its own; a larger table stops paying, since taking a list costs
    // about one tree search.
    static constexpr std::size_t kNearSlots = std::size_t{1} << 17;
    std::vector<Level0Index::Near> near_;
    std::vector<std::uint32_t> near_owner_;
    std::vector<std::uint32_t> near_count_;
    std::vector<std::int64_t> near_limit_;
    std::vector<std::uint32_t> near_tag_;
    std::uint32_t near_epoch_ = 1;
    const AlgorithmState* near_state_ = nullptr;
    double near_n_ = -1.0, near_den_ = 0.0;
    std::uint64_t near_layout_ = 0;  // index_.layout() the lists' slots belong to
    // Lists taken and searches answered from lists lately (both halved
    // now and then), deciding whether taking lists pays.
    std::uint32_t near_takes_ = 0, near_hits_ = 0, near_probe_ = 0;
    bool near_worth();
    std::size_t near_slot(std::size_t k) const { return k & (near_tag_.size() - 1); }
    bool near_held(std::size_t k) const;  // request k's list is in the table and valid
    void forget_near();
    // Makes the lists belong to `state` at `scale`, resetting them if they
    // belonged to another state or scale, or to another slot order of the
    // index (see Level0Index::layout).
    void near_for(const AlgorithmState& state, const Level0Index::Scale& scale);
    // Takes request k's list: every server whose key is at most
    // `from` + kNearMargin, the limit lowered as far as needed to hold at
    // most kNearCap; false (and no list) if none is left or lists do not
    // pay at the moment.
    bool near_take(std::size_t k, const Point_np& point, const Level0Index::Scale& scale, std::int64_t from);
    // When request k's list no longer decides its search: takes a new list
    // above the old limit and the target, and answers from it if it decides.
    bool near_retake(std::size_t k, const Point_np& point, const Level0Index::Scale& scale, std::int64_t target,
                     Level0Index::TightResult& res);
    // The level-0 search of request k from its list, if that decides it.
    bool near_answer(std::size_t k, std::int64_t target, Level0Index::TightResult& res);

    Level0Index index_;
    // Box of every request point inserted along the indexed path, and how
    // many points it holds. The request region is set from it only once it
    // holds kRegionMinPoints: the box of the first few requests says nothing
    // of where the requests gather, and a region costs n kCells cell
    // distances while it lasts.
    static constexpr std::size_t kRegionMinPoints = 64;
    std::size_t seen_count_ = 0;
    double seen_x0_ = 0.0, seen_x1_ = 0.0, seen_y0_ = 0.0, seen_y1_ = 0.0;
    bool index_usable_ = false;
    bool index_mirrors_committed_ = false;  // index_ holds the committed state's duals and free flags
    bool level_count_valid_ = false;
    std::vector<std::int64_t> level_count_;  // committed requests per level 0 .. L + 1
    std::vector<std::int64_t> level_trial_;
    // Distance of each committed server to its request (0.0 if free; adding
    // +0.0 to the non-negative sum leaves it as it is, so the sum over all
    // servers in index order is the sum over the matched ones).
    mutable std::vector<double> distance_;
    mutable bool distance_valid_ = false;
    // The cost sum in blocks of kCostBlock servers. A block that ran from
    // `in` to `out` maps another start s to out + (s - in) exactly when its
    // distances did not change, every partial sum of both runs lies in the
    // binade of `in`, below its top by two units in the last place, and no
    // addition of the block was rounded from an exact tie (or s - in is an
    // even number of units): each rounding then lands on the same grid
    // point shifted by s - in. Otherwise the block is summed again.
    struct CostBlock {
        double in = 0.0, out = 0.0;
        double unit = 0.0;       // unit in the last place in the binade of `in`
        double limit = 0.0;      // largest partial sum that keeps the shift exact
        std::uint64_t exponent = 0;  // exponent bits of `in`
        bool dirty = true;       // a distance of the block changed
        bool shiftable = false;  // the run stayed in one binade, as above
        bool tie = false;        // some addition was rounded from an exact tie
    };
    // Blocks of kCostBlock servers, grouped kCostSuper to a super block
    // that is itself one run of additions (the same rule applies to it).
    static constexpr std::size_t kCostBlock = 64;
    static constexpr std::size_t kCostSuper = 64;
    mutable std::vector<CostBlock> cost_blocks_;
    mutable std::vector<CostBlock> cost_supers_;
    // The sum of the servers [b kCostBlock, ...) of block b from `start`,
    // recording the block's run.
    double sum_cost_block(std::size_t b, double start) const;
    // Records that a run of additions went from `in` to `out`, `tie` if one
    // of them was rounded from an exact tie.
    static void record_run(CostBlock& blk, double in, double out, bool tie);
    // If the clean run `blk` maps `start` exactly (unchanged, or shifted as
    // above): its result (the run then recorded from `start`); else false.
    static bool reuse_run(CostBlock& blk, double& start);
    Journal journal_;
    mutable std::vector<double> level_divisor_;  // n^phi(a) (2 (1 + eps)^2), a = 0 .. L
    mutable std::vector<double> level_cap_;      // y_max(a), a = 0 .. L + 1
    mutable double constants_n_ = -1.0, constants_delta_ = 0.0, constants_eps_ = 0.0;
    mutable int constants_L_ = -1;
};
