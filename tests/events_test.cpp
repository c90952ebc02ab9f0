// Events files beside result files (rebuild and hand-over requests) and the
// results plot that reads them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver_LX/result.h"
#include "driver_LX/runner.h"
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
    events.handover = 9950;
    ASSERT_TRUE(write_events_file((dir / "a.events").string(), events));
    EXPECT_EQ(test_support::read_file(dir / "a.events"), "event,request\nrebuild,2\nrebuild,87\nrebuild,5744\nhandover,9951\n");
    ASSERT_TRUE(write_events_file((dir / "none.events").string(), RunEvents{}));
    EXPECT_EQ(test_support::read_file(dir / "none.events"), "event,request\n");

    // A folder that does not exist: false, one line naming the path, no file.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_events_file((dir / "absent" / "b.events").string(), events));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not write the events file: "), std::string::npos) << err;
    EXPECT_NE(err.find((dir / "absent" / "b.events").string()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "absent"));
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
