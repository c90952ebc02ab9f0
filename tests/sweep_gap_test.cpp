// The bounds mode of sweeps and lx compare: an optimum computed to a relative
// gap is kept as its two ends, the reports bracket the exact ratios with
// them, and evaluation records of either kind serve the plans they can serve.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "eval/compare.h"
#include "eval/inputs.h"
#include "geometry/format.h"
#include "sweep/detail.h"
#include "sweep/sweep.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

SweepPlan plan_of(const std::string& text, const fs::path& dir) {
    SweepPlan plan;
    std::string error;
    EXPECT_TRUE(parse_plan_text(text, "test", plan, &error)) << error;
    plan.dir = dir.string();
    return plan;
}

// Two families, two instances, one delta: big enough that a 5% gap stops
// the solver before the optimum.
const char* const kPlan = "sizes = 800\ndeltas = 0.1\nfamilies = uniform, clustered\ninstances = 2\nseed = 3\n";

void run_sweep(const SweepPlan& plan, int threads) {
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    std::ostringstream progress, err;
    ASSERT_EQ(run_all_tasks(plan, threads, progress, false, err), 0) << err.str();
}

// Within the rounding of the ends: every ratio here is near 1.
constexpr double kSlack = 1e-9;

TEST(SweepGapTest, PlanKeysRoundTripAndDefaultsKeepThePlanText) {
    const SweepPlan plain = plan_of(kPlan, "sweep");
    SweepPlan gap = plan_of(std::string(kPlan) + "gap = 0.05\noptimum_threads = 4\n", "sweep");
    EXPECT_EQ(gap.gap, 0.05);
    EXPECT_EQ(gap.optimum_threads, 4);
    // A plan without the keys is written as before (its hash, which running
    // Slurm elements check, stays); one with them reads back the same.
    EXPECT_EQ(plan_text(plain).find("gap"), std::string::npos);
    EXPECT_EQ(plan_text(plain).find("optimum_threads"), std::string::npos);
    SweepPlan back;
    std::string error;
    ASSERT_TRUE(parse_plan_text(plan_text(gap), "back", back, &error)) << error;
    EXPECT_EQ(back.gap, 0.05);
    EXPECT_EQ(back.optimum_threads, 4);
    EXPECT_EQ(plan_text(back), plan_text(gap));
    EXPECT_NE(content_hash(plan_text(gap)), content_hash(plan_text(plain)));

    const struct {
        const char* key;
        const char* value;
    } bad[] = {{"gap", "1"}, {"gap", "-0.1"}, {"gap", "nan"}, {"gap", "x"}, {"optimum_threads", "0"},
               {"optimum_threads", "2.5"}};
    for (const auto& b : bad) {
        SweepPlan p;
        std::string why;
        EXPECT_FALSE(set_plan_key(p, b.key, b.value, &why)) << b.key << "=" << b.value;
        EXPECT_NE(why.find(std::string("'") + b.key + "'"), std::string::npos) << why;
    }
}

// epsilon_scaling, bounded_pricing and adaptive_seeds: on | off, written only
// when on (a plan without them keeps its text and hash); a sweep with all gives the
// certified optima of the default sweep (these points have one optimal
// matching each) and the same online runs.
TEST(SweepGapTest, SolverKeysRoundTripAndKeepTheOptima) {
    const SweepPlan plain = plan_of(kPlan, "sweep");
    EXPECT_FALSE(plain.epsilon_scaling);
    EXPECT_FALSE(plain.bounded_pricing);
    EXPECT_FALSE(plain.adaptive_seeds);
    EXPECT_EQ(plan_text(plan_of(std::string(kPlan) +
                                    "epsilon_scaling = off\nbounded_pricing = off\nadaptive_seeds = off\n",
                                "sweep")),
              plan_text(plain));
    const char* kOn = "epsilon_scaling = on\nbounded_pricing = on\nadaptive_seeds = on\n";
    const SweepPlan fast = plan_of(std::string(kPlan) + kOn, "sweep");
    EXPECT_TRUE(fast.epsilon_scaling);
    EXPECT_TRUE(fast.bounded_pricing);
    EXPECT_TRUE(fast.adaptive_seeds);
    SweepPlan back;
    std::string error;
    ASSERT_TRUE(parse_plan_text(plan_text(fast), "back", back, &error)) << error;
    EXPECT_TRUE(back.epsilon_scaling);
    EXPECT_TRUE(back.bounded_pricing);
    EXPECT_TRUE(back.adaptive_seeds);
    EXPECT_EQ(plan_text(back), plan_text(fast));
    for (const char* key : {"epsilon_scaling", "bounded_pricing", "adaptive_seeds"}) {
        for (const char* value : {"yes", "1", "ON", ""}) {
            SweepPlan p;
            std::string why;
            EXPECT_FALSE(set_plan_key(p, key, value, &why)) << key << "=" << value;
            EXPECT_NE(why.find(std::string("'") + key + "'"), std::string::npos) << why;
        }
    }

    const SweepPlan exact = plan_of(kPlan, test_support::fresh_dir("sweep_solver_keys_default"));
    const SweepPlan keyed = plan_of(std::string(kPlan) + kOn, test_support::fresh_dir("sweep_solver_keys_on"));
    run_sweep(exact, 2);
    run_sweep(keyed, 2);
    std::vector<RunRow> er, kr;
    ReportGaps gaps;
    aggregate(exact, &er, &gaps);
    aggregate(keyed, &kr, &gaps);
    ASSERT_EQ(kr.size(), er.size());
    ASSERT_FALSE(er.empty());
    for (std::size_t i = 0; i < er.size(); ++i) {
        SCOPED_TRACE(er[i].point_file);
        ASSERT_EQ(kr[i].status, "ok");
        EXPECT_FALSE(kr[i].bounded);
        EXPECT_EQ(kr[i].online_cost, er[i].online_cost);
        EXPECT_NEAR(kr[i].optimum, er[i].optimum, 1e-12 * er[i].optimum);
    }
}

// The same plan exact and with a gap (its optima on three threads, capped at
// the sweep's two): every bounded ratio brackets the exact one, per instance
// and in the means, and the table says which rows are bounded.
TEST(SweepGapTest, BoundedSweepBracketsTheExactRatios) {
    const SweepPlan exact = plan_of(kPlan, test_support::fresh_dir("sweep_gap_exact"));
    const SweepPlan bounded =
        plan_of(std::string(kPlan) + "gap = 0.05\noptimum_threads = 3\n", test_support::fresh_dir("sweep_gap_bounded"));
    run_sweep(exact, 2);
    run_sweep(bounded, 2);
    std::vector<RunRow> er, br;
    ReportGaps gaps;
    const std::vector<ReportRow> e = aggregate(exact, &er, &gaps);
    const std::vector<ReportRow> b = aggregate(bounded, &br, &gaps);
    ASSERT_EQ(e.size(), 2u);
    ASSERT_EQ(b.size(), e.size());
    ASSERT_EQ(br.size(), er.size());
    int bounded_runs = 0;
    for (std::size_t i = 0; i < er.size(); ++i) {
        ASSERT_EQ(er[i].status, "ok");
        EXPECT_FALSE(er[i].bounded);
        EXPECT_EQ(er[i].online_ratio_high, er[i].online_ratio);
        EXPECT_EQ(br[i].online_cost, er[i].online_cost) << "the online run does not depend on the gap";
        bounded_runs += br[i].bounded ? 1 : 0;
        EXPECT_LE(br[i].optimum_lower, er[i].optimum * (1 + kSlack));
        EXPECT_GE(br[i].optimum, er[i].optimum * (1 - kSlack));
        EXPECT_LE(br[i].online_ratio, er[i].online_ratio * (1 + kSlack)) << br[i].point_file;
        EXPECT_GE(br[i].online_ratio_high, er[i].online_ratio * (1 - kSlack)) << br[i].point_file;
        EXPECT_LE(br[i].greedy_ratio, er[i].greedy_ratio * (1 + kSlack));
        EXPECT_GE(br[i].greedy_ratio_high, er[i].greedy_ratio * (1 - kSlack));
    }
    EXPECT_GT(bounded_runs, 0) << "no optimum stopped at the gap; the test would not test the bounds";
    for (std::size_t j = 0; j < e.size(); ++j) {
        EXPECT_EQ(e[j].bounded, 0);
        EXPECT_LE(b[j].online_ratio_mean, e[j].online_ratio_mean * (1 + kSlack));
        EXPECT_GE(b[j].online_ratio_high_mean, e[j].online_ratio_mean * (1 - kSlack));
        EXPECT_LE(b[j].greedy_ratio_mean, e[j].greedy_ratio_mean * (1 + kSlack));
        EXPECT_GE(b[j].greedy_ratio_high_mean, e[j].greedy_ratio_mean * (1 - kSlack));
    }
    EXPECT_EQ(report_table(e).find("bounded"), std::string::npos) << "an exact table looks as it always did";
    EXPECT_NE(report_table(b).find("bounded"), std::string::npos);
    EXPECT_NE(report_csv(b).find(",bounded,online_opt_high_mean,greedy_opt_high_mean,"), std::string::npos);
}

// Which record serves which plan: an exact record (also one in the format
// written before bounds existed) serves every gap; one made with gap g only
// plans of gap >= g, and a task of a smaller gap evaluates again.
TEST(SweepGapTest, RecordsServePlansOfTheirGapOrLarger) {
    const fs::path dir = test_support::fresh_dir("sweep_gap_records");
    SweepPlan plan = plan_of("sizes = 50\ndeltas = 0.1\nfamilies = uniform\ninstances = 1\nseed = 5\n", dir);
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    const SweepTask t = plan_task(plan, 0);
    ASSERT_EQ(run_task(plan, t, &error), TaskOutcome::done) << error;
    PointEval exact;
    ASSERT_TRUE(read_point_eval((dir / eval_file(plan, t)).string(), exact));
    ASSERT_FALSE(exact.bounded());

    // The exact record as it was written before: these lines and no others.
    const std::string old_text = sweep_detail::checked_text(
        "requests=50\noptimum=" + format_double_exact(exact.optimum) + "\noptimum_error_bound=" +
        format_double_exact(exact.optimum_error_bound) + "\ngreedy=" + format_double_exact(exact.greedy) +
        "\npoints=" + exact.points_hash + "\n");
    EXPECT_EQ(point_eval_text(exact), old_text);
    PointEval bounded = exact;
    bounded.optimum_lower = exact.optimum * 0.97;
    bounded.optimum = exact.optimum * 1.01;
    bounded.gap = 0.05;

    const struct {
        std::string text;
        double plan_gap;
        bool complete;
    } cases[] = {{old_text, 0.0, true},
                 {old_text, 0.3, true},
                 {point_eval_text(bounded), 0.05, true},
                 {point_eval_text(bounded), 0.1, true},
                 {point_eval_text(bounded), 0.01, false},
                 {point_eval_text(bounded), 0.0, false}};
    for (const auto& c : cases) {
        test_support::put(dir / eval_file(plan, t), c.text);
        plan.gap = c.plan_gap;
        EXPECT_EQ(eval_complete(plan, t, nullptr), c.complete) << "plan gap " << c.plan_gap << "\n" << c.text;
        EXPECT_EQ(task_complete(plan, t), c.complete) << "plan gap " << c.plan_gap;
    }
    // The last case: the exact plan finds the bounded record short and
    // computes the optimum again; the run itself stays.
    ASSERT_EQ(run_task(plan, t, &error), TaskOutcome::done) << error;
    PointEval again;
    ASSERT_TRUE(read_point_eval((dir / eval_file(plan, t)).string(), again));
    EXPECT_FALSE(again.bounded());
    EXPECT_EQ(again.optimum, exact.optimum);
    EXPECT_EQ(run_task(plan, t, &error), TaskOutcome::skipped);
}

// The checks of impossible values hold with bounds: a record whose ends
// contradict each other or its gap is not sane, and an online cost below the
// lower bound stops the report with the file named.
TEST(SweepGapTest, ImpossibleBoundsAreRefused) {
    PointEval e;
    e.requests = 10;
    e.greedy = 120.0;
    e.gap = 0.05;
    const struct {
        double lower, upper;
        bool sane;
    } cases[] = {{97.0, 100.0, true}, {101.0, 100.0, false}, {90.0, 100.0, false}, {0.0, 100.0, false},
                 {121.0, 125.0, false}};
    for (const auto& c : cases) {
        e.optimum_lower = c.lower;
        e.optimum = c.upper;
        std::string why;
        EXPECT_EQ(point_eval_sane(e, &why), c.sane) << c.lower << ".." << c.upper << ": " << why;
    }

    const fs::path dir = test_support::fresh_dir("sweep_gap_impossible");
    const SweepPlan plan =
        plan_of("sizes = 50\ndeltas = 0.1\nfamilies = uniform\ninstances = 1\nseed = 5\ngap = 0.5\n", dir);
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    const SweepTask t = plan_task(plan, 0);
    ASSERT_EQ(run_task(plan, t, &error), TaskOutcome::done) << error;
    std::vector<RunRow> runs;
    ReportGaps gaps;
    aggregate(plan, &runs, &gaps);
    ASSERT_EQ(runs.at(0).status, "ok");
    PointEval lie;
    ASSERT_TRUE(read_point_eval((dir / eval_file(plan, t)).string(), lie));
    lie.optimum_lower = runs[0].online_cost * 1.1;  // above the online cost
    lie.optimum = runs[0].online_cost * 1.2;
    lie.greedy = lie.optimum * 2;
    lie.gap = 0.4;
    test_support::put(dir / eval_file(plan, t), point_eval_text(lie));
    try {
        aggregate(plan, &runs, &gaps);
        ADD_FAILURE() << "an online cost below the lower bound was reported";
    } catch (const InputError& x) {
        EXPECT_NE(std::string(x.what()).find("below the optimum's lower bound"), std::string::npos) << x.what();
        EXPECT_NE(std::string(x.what()).find(result_file(plan, t)), std::string::npos) << x.what();
    }
}

// lx compare with a gap (two threads per optimum): per instance and per
// checkpoint the bounds bracket the exact optimum and ratio, and compare.csv
// carries both ends.
TEST(CompareGapTest, BoundsBracketTheExactComparison) {
    const SweepPlan plan = plan_of(kPlan, test_support::fresh_dir("compare_gap_runs"));
    run_sweep(plan, 4);
    std::vector<ComparePair> pairs;
    for (const SweepTask& t : plan_tasks(plan)) {
        ComparePair p;
        p.point_path = (fs::path(plan.dir) / point_file(plan, t)).string();
        p.result_path = (fs::path(plan.dir) / result_file(plan, t)).string();
        p.label = p.result_path;
        p.instance = static_cast<int>(pairs.size()) + 1;
        pairs.push_back(p);
    }
    std::ostringstream out, err;
    CompareOptions options;
    options.plot = false;
    const std::vector<InstanceComparison> exact = compare_pairs(pairs, err, options);
    options.gap = 0.05;
    options.threads = 2;
    const std::vector<InstanceComparison> bounded = compare_pairs(pairs, err, options);
    ASSERT_EQ(bounded.size(), exact.size());
    int bounded_count = 0;
    for (std::size_t j = 0; j < exact.size(); ++j) {
        EXPECT_FALSE(exact[j].bounded);
        bounded_count += bounded[j].bounded ? 1 : 0;
        EXPECT_LE(bounded[j].online_ratio, exact[j].online_ratio * (1 + kSlack));
        EXPECT_GE(bounded[j].online_ratio_high, exact[j].online_ratio * (1 - kSlack));
        EXPECT_LE(bounded[j].greedy_ratio, exact[j].greedy_ratio * (1 + kSlack));
        EXPECT_GE(bounded[j].greedy_ratio_high, exact[j].greedy_ratio * (1 - kSlack));
        ASSERT_EQ(bounded[j].checkpoints.size(), exact[j].checkpoints.size());
        for (std::size_t i = 0; i < exact[j].checkpoints.size(); ++i) {
            const Checkpoint& b = bounded[j].checkpoints[i];
            const double opt = exact[j].checkpoints[i].prefix_optimum;
            EXPECT_LE(b.prefix_optimum_lower, opt * (1 + kSlack)) << "k=" << b.k;
            EXPECT_GE(b.prefix_optimum, opt * (1 - kSlack)) << "k=" << b.k;
        }
    }
    EXPECT_GT(bounded_count, 0) << "no optimum stopped at the gap; the test would not test the bounds";

    options.out_dir = test_support::fresh_dir("compare_gap_out").string();
    ASSERT_EQ(compare_files(pairs, out, err, options), 0) << err.str();
    const std::string csv = test_support::read_file(fs::path(options.out_dir) / "compare.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "instance,online_cost,optimum,greedy_cost,online_ratio,greedy_ratio,mean_run_time_ms,"
              "max_run_time_ms,optimum_lower,online_ratio_high,greedy_ratio_high,bounded");
    EXPECT_NE(out.str().find("bounded within relative gap 0.05"), std::string::npos) << out.str();
}

}  // namespace
