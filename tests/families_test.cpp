// Instance families and atomic whole-file writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/atomic_file.h"
#include "data/dataset.h"
#include "data/families.h"
#include "support/test_support.h"

namespace {

TEST(FamiliesTest, SameEngineStateGivesSamePointsAndNamesRoundTrip) {
    for (Family f : all_families()) {
        Family parsed{};
        ASSERT_TRUE(parse_family(family_name(f), parsed));
        EXPECT_EQ(parsed, f);
        // Both engines start in the same state and each feeds one call, so equal points mean the
        // result depends on the engine state, not on earlier calls.
        std::mt19937 a(7), b(7);
        const PointLists pa = generate_family(f, 200, a), pb = generate_family(f, 200, b);
        // The size checks are ASSERTs because the loop below indexes up to 199 and must not run on
        // shorter lists.
        ASSERT_EQ(pa.servers.size(), 200u);
        ASSERT_EQ(pa.requests.size(), 200u);
        for (std::size_t i = 0; i < 200; ++i) {
            EXPECT_EQ(pa.servers[i].coords, pb.servers[i].coords) << family_name(f);
            EXPECT_EQ(pa.requests[i].coords, pb.requests[i].coords) << family_name(f);
        }
    }
    Family unused{};
    // The enumerator's own spelling is not an accepted name, so text has to match what family_name
    // returns.
    EXPECT_FALSE(parse_family("two_scale", unused));
    EXPECT_FALSE(parse_family("", unused));
}

TEST(FamiliesTest, EachFamilyHasItsShape) {
    std::mt19937 e(3), g(3);
    const PointLists u = generate_family(Family::uniform, 100, e);
    // Servers are drawn before requests from the same engine, so s must be generated before r;
    // swapping these two calls would compare each list with the wrong draws.
    const std::vector<Point_np> s = generateRandomPoints(100, 0.0, 100.0, 2, g);
    const std::vector<Point_np> r = generateRandomPoints(100, 0.0, 100.0, 2, g);
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(u.servers[i].coords, s[i].coords);
        EXPECT_EQ(u.requests[i].coords, r[i].coords);
    }

    std::mt19937 c(3);
    const PointLists box = generate_family(Family::concentrated, 500, c);
    // The bounds form a half-open square 0.1 wide around (50, 50): 49.95 is allowed, 50.05 is not.
    for (const Point_np& p : box.requests) {
        EXPECT_GE(p.x, 49.95);
        EXPECT_LT(p.x, 50.05);
        EXPECT_GE(p.y, 49.95);
        EXPECT_LT(p.y, 50.05);
    }

    std::mt19937 t(3);
    const PointLists two = generate_family(Family::two_scale, 100, t);
    for (std::size_t i = 0; i < 100; ++i) {
        // Servers alternate by index: server 0 stays below 100 in x, server 1 lies at 100000 or
        // beyond, while requests all stay near.
        if (i % 2 == 1) {
            EXPECT_GE(two.servers[i].x, 1e5);
        } else {
            EXPECT_LT(two.servers[i].x, 100.0);
        }
        EXPECT_LT(two.requests[i].x, 100.0);
    }

    // With one cluster and zero spread every point falls on the centre, so each request must equal
    // server 0. This also shows that servers and requests share their centres.
    FamilyParams one;
    one.clusters = 1;
    one.cluster_sd = 0.0;
    std::mt19937 k(3);
    const PointLists cl = generate_family(Family::clustered, 50, k, one);
    for (const Point_np& p : cl.requests) EXPECT_EQ(p.coords, cl.servers[0].coords);
}

TEST(AtomicFileTest, ReplacesWholeFileOrLeavesItAlone) {
    // The entry count at the end relies on this directory starting empty.
    const std::filesystem::path dir = test_support::fresh_dir("atomic");
    const std::string path = (dir / "out.csv").string();
    std::string error;
    ASSERT_TRUE(write_file_atomically(path, "first\n", &error)) << error;
    ASSERT_TRUE(write_file_atomically(path, "second\n", &error)) << error;
    EXPECT_EQ(test_support::read_file(path), "second\n");

    struct Case {
        std::string path;
        std::string message_start;
    };
    std::filesystem::create_directories(dir / "adir");
    // A directory as target gets the write message, while a missing parent directory already fails
    // at the open.
    const Case cases[] = {
        {(dir / "adir").string(), "Could not write the file: " + (dir / "adir").string()},
        {(dir / "missing" / "x.csv").string(), "Could not open the file: " + (dir / "missing" / "x.csv").string()},
    };
    for (const Case& c : cases) {
        error.clear();
        EXPECT_FALSE(write_file_atomically(c.path, "data", &error));
        // Searching backwards from position 0 can match only at index 0, so this is a starts-with
        // test that leaves the rest of the message free.
        EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << error;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "adir"));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2);  // out.csv and adir: no temporary file left behind
}

// A device is written in place, never renamed over: /dev/null takes the
// content, /dev/full reports the full disk, and both stay devices.
TEST(AtomicFileTest, DevicesAreWrittenInPlace) {
    std::string error;
    EXPECT_TRUE(write_file_atomically("/dev/null", "data\n", &error)) << error;
    // A small write can sit in a buffer and fail only when flushed, so returning false here
    // depends on that late error being noticed.
    EXPECT_FALSE(write_file_atomically("/dev/full", "data\n", &error));
    EXPECT_EQ(error, "Could not write the file: /dev/full (No space left on device)");
    // A rename over the path would have left a regular file here.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

}  // namespace
