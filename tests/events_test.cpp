// Events files beside result files (rebuild and hand-over requests) and the
// results plot that reads them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "data/atomic_file.h"
#include "runner/result.h"
#include "runner/runner.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(EventsFileTest, PathFormatAndFailure) {
    EXPECT_EQ(events_file_path("PlotData/10000/1_LX_0.001000_Real_Eu_2dim.csv"),
              "PlotData/10000/1_LX_0.001000_Real_Eu_2dim.events");
    EXPECT_EQ(events_file_path("run.out"), "run.out.events");

    const fs::path dir = test_support::fresh_dir("events");
    RunEvents events;
    events.rebuilds = {1, 86, 5743};  // 0-based request indices
    events.rebuild_omegas = {2.0, 8.0, 16.0};
    events.handover = 9950;
    events.final_omega = 16.0;
    events.requests = 10000;
    ASSERT_TRUE(write_events_file((dir / "a.events").string(), events));
    EXPECT_EQ(test_support::read_file(dir / "a.events"),
              "event,request,omega\nrebuild,2,2\nrebuild,87,8\nrebuild,5744,16\nhandover,9951,16\nend,10000,16\n");
    ASSERT_TRUE(write_events_file((dir / "none.events").string(), RunEvents{}));
    EXPECT_EQ(test_support::read_file(dir / "none.events"), "event,request,omega\nend,0,1\n");

    // A folder that does not exist: false, one line naming the path, no file.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_events_file((dir / "absent" / "b.events").string(), events));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not write the events file: "), std::string::npos) << err;
    EXPECT_NE(err.find((dir / "absent" / "b.events").string()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "absent"));
    fs::remove_all(dir);
}

// The driver's pair: the result does not depend on its events file. A
// result that cannot be written leaves both files alone; events that cannot
// be written leave the new result and no stale events beside it.
TEST(EventsFileTest, ResultIsWrittenWhateverHappensToItsEventsFile) {
    const fs::path dir = test_support::fresh_dir("events_pair");
    Result r;
    r.servers.assign(2, Point_np({0.0, 0.0}));
    r.cost = {1.0, 2.0};
    r.run_time = {0.5, 0.25};
    for (auto* series : {&r.time_computing_distances, &r.time_find_admissible, &r.time_dual_updates,
                         &r.time_update_matching})
        series->assign(2, 0.0);
    RunEvents events;
    events.rebuilds = {1};
    const std::string result = (dir / "1_LX_0.001000_Real_Eu_2dim.csv").string();
    const std::string sidecar = events_file_path(result);
    const std::string rows = std::string(RESULT_HEADER) + "\n1,1,0.5,0,0,0,0\n2,2,0.25,0,0,0,0\n";
    const std::string new_rows = std::string(RESULT_HEADER) + "\n1,3,0.5,0,0,0,0\n2,4,0.25,0,0,0,0\n";
    const std::string old_events = "event,request\nrebuild,2\n";

    std::string failed;
    ASSERT_TRUE(write_result_and_events(result, r, events, &failed));
    EXPECT_EQ(test_support::read_file(result), rows);
    EXPECT_EQ(test_support::read_file(sidecar), "event,request,omega\nrebuild,2,\nend,0,1\n");

    events.rebuilds = {0, 1};
    r.cost = {3.0, 4.0};
    const struct {
        const char* name;
        std::string blocked;  // the path a directory or a dangling link takes
        bool directory;
        std::string err;
        std::string result_after;
        bool events_left;     // something stays at the events path
    } cases[] = {
        {"result path a directory", result, true,
         "Could not write the result file: " + result + " (Is a directory)\n", "", true},
        {"events path a directory", sidecar, true,
         "Could not write the events file: " + sidecar + " (Is a directory); the result was written without it\n",
         new_rows, true},
        {"events path a link into a missing folder", sidecar, false,
         "Could not write the events file: " + sidecar +
             " (No such file or directory); the result was written without it, the earlier events file was "
             "removed\n",
         new_rows, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file_atomically(result, rows, nullptr));
        fs::remove_all(sidecar);
        ASSERT_TRUE(write_file_atomically(sidecar, old_events, nullptr));
        fs::remove(c.blocked);
        if (c.directory) {
            fs::create_directories(c.blocked);
        } else {
            fs::create_symlink("missing/x.events", c.blocked);
        }
        testing::internal::CaptureStderr();
        EXPECT_FALSE(write_result_and_events(result, r, events, &failed));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(failed, c.blocked);
        if (c.blocked == result) {
            EXPECT_EQ(test_support::read_file(sidecar), old_events);
        } else {
            EXPECT_EQ(test_support::read_file(result), c.result_after);
        }
        std::error_code ec;
        EXPECT_EQ(fs::exists(fs::symlink_status(sidecar, ec)), c.events_left);
        fs::remove_all(c.blocked);
    }
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    fs::remove_all(dir);
}

// A result file with a second hard link is written in place: both names
// keep showing one file, which holds the new result.
TEST(EventsFileTest, HardLinkedResultIsWrittenInPlace) {
    const fs::path dir = test_support::fresh_dir("events_hard_link");
    Result r;
    r.servers.assign(1, Point_np({0.0, 0.0}));
    r.cost = {1.5};
    r.run_time = {0.5};
    for (auto* series : {&r.time_computing_distances, &r.time_find_admissible, &r.time_dual_updates,
                         &r.time_update_matching})
        series->assign(1, 0.0);
    const fs::path result = dir / "1_LX_0.001000_Real_Eu_2dim.csv";
    test_support::put(result, "earlier\n");
    fs::create_hard_link(result, dir / "kept.csv");
    ASSERT_TRUE(write_result_and_events(result.string(), r, RunEvents()));
    EXPECT_EQ(test_support::read_file(dir / "kept.csv"), std::string(RESULT_HEADER) + "\n1,1.5,0.5,0,0,0,0\n");
    EXPECT_TRUE(fs::equivalent(result, dir / "kept.csv"));
    EXPECT_EQ(fs::hard_link_count(result), 2u);
    fs::remove_all(dir);
}

// The events a run reports are those the plot marks: a real run of a small
// point file through run_point_file, its events file, and plot_results.py.
TEST(EventsFileTest, RunEventsReachTheResultsPlot) {
    const fs::path dir = test_support::fresh_dir("events_plot");
    const fs::path points = dir / "1_Point_0.001000_Real_Eu_2dim.csv";
    {
        std::ofstream out(points);
        out << "sx,sy,rx,ry\n";
        for (int k = 0; k < 120; ++k)
            out << (k * 37 % 100) << ',' << (k * 61 % 100) << ',' << (k * 53 % 100) << ',' << (k * 29 % 100) << '\n';
    }
    RunEvents events;
    Result* r = run_point_file(points.string(), -1, 0.0, 100.0, 2, 0.001, nullptr, &events);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(events.handover, 120 - 50);  // first request served with 50 free servers left
    ASSERT_FALSE(events.rebuilds.empty());
    const fs::path result = dir / "1_LX_0.001000_Real_Eu_2dim.csv";
    ASSERT_TRUE(write_result_file(result.string(), *r));
    delete r;
    ASSERT_TRUE(write_events_file(events_file_path(result.string()), events));

    const std::string cmd = "/usr/bin/python3 -c 'import matplotlib' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no matplotlib";
    const std::string plot = "/usr/bin/python3 '" + std::string(LX_SOURCE_DIR) + "/scripts/plot_results.py' '" +
                             dir.string() + "' --parallel 1 --machine 'a test' > /dev/null 2> '" +
                             (dir / "err.txt").string() + "'";
    const int raw = std::system(plot.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << test_support::read_file(dir / "err.txt");
    ASSERT_TRUE(fs::exists(dir / "results.png"));
    EXPECT_GT(fs::file_size(dir / "results.png"), 10000u);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    fs::remove_all(dir);
}

}  // namespace
