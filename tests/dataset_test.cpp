// Point sources: the whole-file readers, the sampling readers, the line
// sampler, the device seed and the random point generator.
#include "data/dataset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/atomic_file.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

using Coords = std::vector<std::vector<double>>;

Coords coords_of(const std::vector<Point_np>& points) {
    Coords out;
    for (const Point_np& p : points) out.push_back(p.coords);
    return out;
}

// The process id keeps concurrent runs of the suite apart.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "dataset_test_" + std::to_string(::getpid()) + "_" + name;
}

// Writes content byte for byte and returns the path.
std::string write_fixture(const std::string& name, const std::string& content) {
    const std::string path = temp_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

// Runs reader with standard error captured; returns the points and stores
// what was written.
template <class Reader>
std::vector<Point_np> capture(Reader reader, std::string& err) {
    testing::internal::CaptureStderr();
    std::vector<Point_np> points = reader();
    err = testing::internal::GetCapturedStderr();
    return points;
}

const std::string kMismatch = "Start index and end index mismatch\n";

std::string invalid(const std::string& field) { return "Invalid location value: " + field + "\n"; }
std::string out_of_range(const std::string& field) { return "value is out of range: " + field + "\n"; }

// ---------------------------------------------------------------------------
// Whole-file readers on a table of fixture files.

struct StaticCase {
    std::string name;
    std::string content;  // file content; unused when missing
    bool missing = false;
    int record_count = 10;
    Coords servers;
    std::string server_err;
    Coords requests;
    std::string request_err;
};

std::ostream& operator<<(std::ostream& os, const StaticCase& c) { return os << c.name; }

const std::vector<StaticCase>& static_cases() {
    static const std::vector<StaticCase> cases = {
        {"HeaderOnly", "x1,y1,x2,y2\n", false, 10, {}, "", {}, ""},
        {"HeaderWithoutNewline", "x1,y1,x2,y2", false, 10, {}, "", {}, ""},
        {"EmptyFile", "", false, 10, {}, "", {}, ""},
        {"MissingFile", "", true, 10, {}, "", {}, ""},
        {"HeaderIsNeverConverted", "abc,1e999,inf,\n1,2,3,4\n", false, 10,
         {{1, 2}}, "", {{3, 4}}, ""},
        {"PlainLines", "h\n1,2,3,4\n5.5,-6,7e2,8\n", false, 10,
         {{1, 2}, {5.5, -6}}, "", {{3, 4}, {700, 8}}, ""},
        {"LastLineWithoutNewline", "h\n1,2,3,4\n5,6,7,8", false, 10,
         {{1, 2}, {5, 6}}, "", {{3, 4}, {7, 8}}, ""},
        {"ShortLineLeavesMissingFieldsSilent", "h\n1,2,3,4\n7,8\n9\n", false, 10,
         {{1, 2}, {7, 8}, {9, 8}}, "", {{3, 4}, {3, 4}, {3, 4}}, ""},
        {"ShortLineBeforeAnyValue", "h\n7,8\n", false, 10,
         {{7, 8}}, "", {{0, 0}}, ""},
        {"EmptyLinesYieldPreviousValues", "h\n\n1,2,3,4\n\n", false, 10,
         {{0, 0}, {1, 2}, {1, 2}}, "", {{0, 0}, {3, 4}, {3, 4}}, ""},
        {"InvalidFieldKeepsPreviousValue", "h\n1,2,3,4\nabc,5,6,xyz\n", false, 10,
         {{1, 2}, {1, 5}}, invalid("abc"), {{3, 4}, {6, 4}}, invalid("xyz")},
        {"SignsDotsAndExponentsAloneAreInvalid", "h\n+,-,.,e5\n", false, 10,
         {{0, 0}}, invalid("+") + invalid("-"), {{0, 0}}, invalid(".") + invalid("e5")},
        {"OverflowIsOutOfRange", "h\n5,6,7,8\n1e999,-1e999,2,1e400\n", false, 10,
         {{5, 6}, {5, 6}}, out_of_range("1e999") + out_of_range("-1e999"),
         {{7, 8}, {2, 8}}, out_of_range("1e400")},
        // An underflow is a range error too; an exactly held subnormal is not.
        {"UnderflowIsOutOfRange", "h\n5,6,7,8\n1e-400,4e-320,7,-1e-400\n0x1p-1074,1,2,2e-308\n", false, 10,
         {{5, 6}, {5, 6}, {std::ldexp(1.0, -1074), 1}}, out_of_range("1e-400") + out_of_range("4e-320"),
         {{7, 8}, {7, 8}, {2, 8}}, out_of_range("-1e-400") + out_of_range("2e-308")},
        // strtod's infinity forms are read as values, without a message (the
        // runners refuse such points); NaN: see NanFieldsAreReadAsNan.
        {"InfinityIsReadAsItsValue", "h\n1,2,3,4\ninf,-Infinity,INF,2\n", false, 10,
         {{1, 2}, {HUGE_VAL, -HUGE_VAL}}, "", {{3, 4}, {HUGE_VAL, 2}}, ""},
        {"HexNumbersAndHexOverflow", "h\n0x10,0x1p99999,-0x1.8p1,0x\n", false, 10,
         {{16, 0}}, out_of_range("0x1p99999"), {{-3, 0}}, ""},
        {"TrailingJunkIgnored", "h\n12abc,1.5.5,3e,-.5x\n", false, 10,
         {{12, 1.5}}, "", {{3, -0.5}}, ""},
        // Control characters of a bad field are written escaped, so that a
        // message stays one readable line.
        {"BlanksAndCarriageReturns", "h\r\n 3.25,\t4 ,5,6\r\n7,8,9,\r\n", false, 10,
         {{3.25, 4}, {7, 8}}, "", {{5, 6}, {9, 6}}, invalid("\\r")},
        {"BlankFieldsAreInvalidAndQuoted", "h\n1,2,3,4\n  ,\t,  \r, \n", false, 10,
         {{1, 2}, {1, 2}}, invalid("  ") + invalid("\\t"), {{3, 4}, {3, 4}},
         invalid("  \\r") + invalid(" ")},
        // Line ends written as a bare CR: the whole file is line 0, the
        // header (the runners refuse such a file).
        {"BareCarriageReturnLineEndsAreOneHeaderLine", "h\r1,2,3,4\r5,6,7,8\r", false, 10, {}, "", {}, ""},
        {"EmptyFieldsBetweenCommas", "h\n1,2,3,4\n,,,\n", false, 10,
         {{1, 2}, {1, 2}}, invalid("") + invalid(""), {{3, 4}, {3, 4}}, invalid("")},
        {"TrailingCommaOpensNoField", "h\n1,2,\n", false, 10,
         {{1, 2}}, "", {{0, 0}}, ""},
        {"TwoTrailingCommasOpenOneEmptyField", "h\n1,2,,\n", false, 10,
         {{1, 2}}, "", {{0, 0}}, invalid("")},
        {"FieldsOfTheOtherReaderAndPastTheFourthNeverConverted",
         "h\n1,2,abc,def,1e999,inf,x\nxyz,1e999,3,4,,\n", false, 10,
         {{1, 2}, {1, 2}}, invalid("xyz") + out_of_range("1e999"),
         {{0, 0}, {3, 4}}, invalid("abc") + invalid("def")},
        {"NulByteInFieldEscaped", std::string("h\n\0x,2,3,4\n", 11), false, 10,
         {{0, 2}}, invalid("\\x00x"), {{3, 4}}, ""},
        // A field of 10 MB is quoted with its first 80 bytes only.
        {"HugeFieldQuotedShort", "h\n1,2,3,4\n" + std::string(10000000, 'x') + ",5,6,7\n", false, 10,
         {{1, 2}, {1, 5}}, invalid(std::string(80, 'x') + "..."), {{3, 4}, {6, 7}}, ""},
        {"RecordCountAtMaximumIsSilent", "h\n1,2,3,4\n", false, MAX_RECORDS,
         {{1, 2}}, "", {{3, 4}}, ""},
        {"RecordCountAboveMaximumReportsFirst", "h\n1,x,3,4\n", false, MAX_RECORDS + 1,
         {{1, 0}}, kMismatch + invalid("x"), {{3, 4}}, kMismatch},
        {"NegativeRecordCountIsIgnored", "h\n1,2,3,4\n", false, -5,
         {{1, 2}}, "", {{3, 4}}, ""},
        {"MissingFileWithLargeRecordCountIsSilent", "", true, MAX_RECORDS + 1, {}, "", {}, ""},
    };
    return cases;
}

class StaticReaderTest : public testing::TestWithParam<StaticCase> {};

TEST_P(StaticReaderTest, PointsAndMessages) {
    const StaticCase& c = GetParam();
    const std::string path =
        c.missing ? temp_path("no_such_dir/" + c.name) : write_fixture(c.name + ".csv", c.content);

    testing::internal::CaptureStderr();
    DataSet data(path, c.record_count);
    const std::string ctor_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctor_err, c.missing ? "Could not open the file: " + path + "\n" : "");
    EXPECT_EQ(data.file_name, path);
    EXPECT_EQ(data.record_count, c.record_count);

    // Every call reads afresh and behaves the same, messages included.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        std::string err;
        const std::vector<Point_np> servers = capture([&] { return data.server_static(); }, err);
        EXPECT_EQ(coords_of(servers), c.servers);
        EXPECT_EQ(err, c.server_err);
        const std::vector<Point_np> requests = capture([&] { return data.request_static(); }, err);
        EXPECT_EQ(coords_of(requests), c.requests);
        EXPECT_EQ(err, c.request_err);
        for (const Point_np& p : servers) {
            EXPECT_EQ(p.x, p.coords[0]);
            EXPECT_EQ(p.y, p.coords[1]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StaticReaderTest, testing::ValuesIn(static_cases()),
                         [](const testing::TestParamInfo<StaticCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Line sampler.

void expect_valid_sample(const std::vector<int>& sample, std::size_t size, int line_count) {
    ASSERT_EQ(sample.size(), size);
    for (std::size_t i = 0; i < sample.size(); ++i) {
        EXPECT_GE(sample[i], 1);
        EXPECT_LE(sample[i], line_count - 1);
        if (i > 0) {
            EXPECT_LT(sample[i - 1], sample[i]) << "not sorted and distinct at " << i;
        }
    }
}

TEST(GenRandPoints, SizeSortedDistinctInRange) {
    struct Case {
        int record_count;
        int line_count;
        std::size_t size;
    };
    const Case cases[] = {
        {0, 10, 0}, {-1, 10, 0}, {-2147483647 - 1, 10, 0}, {1, 10, 1}, {5, 10, 5},
        {9, 10, 9}, {100, 10, 9}, {3, 2, 1}, {3, 1, 0}, {3, 0, 0}, {3, -4, 0},
        {40, 1000, 40}, {300, 1000, 300}, {999, 1000, 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("record_count " + std::to_string(c.record_count) + ", line_count " +
                     std::to_string(c.line_count));
        DataSet data(write_fixture("sampler.csv", "h\n"), c.record_count);
        expect_valid_sample(data.gen_rand_points(c.line_count), c.size, c.line_count);
        std::mt19937 engine(7);
        expect_valid_sample(data.gen_rand_points(c.line_count, engine), c.size, c.line_count);
    }
}

TEST(GenRandPoints, ProductionRange) {
    DataSet small(write_fixture("sampler.csv", "h\n"), 1000);
    expect_valid_sample(small.gen_rand_points(), 1000, MAX_RECORDS);

    // Asking for more than there are candidates gives every candidate line.
    DataSet all(write_fixture("sampler.csv", "h\n"), MAX_RECORDS + 5);
    const std::vector<int> every = all.gen_rand_points();
    ASSERT_EQ(every.size(), static_cast<std::size_t>(MAX_RECORDS - 1));
    for (std::size_t i = 0; i < every.size(); ++i) ASSERT_EQ(every[i], static_cast<int>(i) + 1);

    DataSet none(write_fixture("sampler.csv", "h\n"), 0);
    EXPECT_TRUE(none.gen_rand_points().empty());
}

TEST(GenRandPoints, EveryCallDrawsANewSample) {
    DataSet data(write_fixture("sampler.csv", "h\n"), 100);
    EXPECT_NE(data.gen_rand_points(), data.gen_rand_points());
}

// With a fixed seed the outcome is deterministic; the bounds are far in the
// tails of the chi-square distributions (19 and 9 degrees of freedom), so a
// biased sampler fails while a uniform one passes for any reasonable seed.
TEST(GenRandPoints, SubsetsAreUniform) {
    struct Case {
        int line_count;
        int record_count;
        unsigned seed;
    };
    // 6 candidates choose 3 (a dense sample), 64 candidates choose 2 (a sparse one).
    const Case cases[] = {{7, 3, 12345u}, {7, 3, 777u}, {65, 2, 2024u}};
    for (const Case& c : cases) {
        SCOPED_TRACE("line_count " + std::to_string(c.line_count));
        DataSet data(write_fixture("sampler.csv", "h\n"), c.record_count);
        std::mt19937 engine(c.seed);
        const int candidates = c.line_count - 1;
        std::map<std::vector<int>, int> subsets;
        std::vector<int> hits(static_cast<std::size_t>(candidates) + 1, 0);
        const int draws = 40000;
        for (int i = 0; i < draws; ++i) {
            const std::vector<int> s = data.gen_rand_points(c.line_count, engine);
            ++subsets[s];
            for (int v : s) ++hits[static_cast<std::size_t>(v)];
        }
        // Number of possible subsets.
        double subset_count = 1;
        for (int i = 0; i < c.record_count; ++i) subset_count = subset_count * (candidates - i) / (i + 1);
        EXPECT_EQ(static_cast<double>(subsets.size()), subset_count);

        const double expected_subset = draws / subset_count;
        double chi_subsets = 0;
        for (const auto& kv : subsets) {
            const double d = kv.second - expected_subset;
            chi_subsets += d * d / expected_subset;
        }
        EXPECT_LT(chi_subsets, 3.0 * subset_count) << "subset chi-square";

        const double expected_hits = static_cast<double>(draws) * c.record_count / candidates;
        double chi_hits = 0;
        for (int v = 1; v <= candidates; ++v) {
            const double d = hits[static_cast<std::size_t>(v)] - expected_hits;
            chi_hits += d * d / expected_hits;
        }
        EXPECT_LT(chi_hits, 3.0 * candidates) << "line chi-square";
    }
}

// ---------------------------------------------------------------------------
// Sampling readers.

TEST(SamplingReaders, CoveringSampleTakesEveryLineWithReversedCoordinates) {
    const std::string path =
        write_fixture("covering.csv", "h\n10,20,30,40\nabc,50,1e999,60\n7\n\n8,9,10,11,12");
    const int line_count = 6;  // header + 5 data lines
    for (int record_count : {5, 6, 1000}) {
        SCOPED_TRACE("record_count " + std::to_string(record_count));
        DataSet data(path, record_count);
        std::string err;
        EXPECT_EQ(coords_of(capture([&] { return data.server(line_count); }, err)),
                  (Coords{{20, 10}, {50, 10}, {50, 7}, {50, 7}, {9, 8}}));
        EXPECT_EQ(err, invalid("abc"));
        EXPECT_EQ(coords_of(capture([&] { return data.request(line_count); }, err)),
                  (Coords{{40, 30}, {60, 30}, {60, 30}, {60, 30}, {11, 10}}));
        EXPECT_EQ(err, out_of_range("1e999"));
    }
}

TEST(SamplingReaders, ProductionRangeWithEveryCandidate) {
    const std::string path = write_fixture("production.csv", "h\n1,2,3,4\n5,6,inf,8\n");
    struct Case {
        int record_count;
        std::string prefix;
    };
    for (const Case& c : {Case{MAX_RECORDS - 1, ""}, Case{MAX_RECORDS, ""}, Case{MAX_RECORDS + 1, kMismatch}}) {
        SCOPED_TRACE("record_count " + std::to_string(c.record_count));
        DataSet data(path, c.record_count);
        std::string err;
        EXPECT_EQ(coords_of(capture([&] { return data.server(); }, err)), (Coords{{2, 1}, {6, 5}}));
        EXPECT_EQ(err, c.prefix);
        EXPECT_EQ(coords_of(capture([&] { return data.request(); }, err)), (Coords{{4, 3}, {8, HUGE_VAL}}));
        EXPECT_EQ(err, c.prefix);
    }
}

TEST(StaticReaders, NanFieldsAreReadAsNan) {
    const std::string path = write_fixture("nan.csv", "h\n1,2,3,4\nnan,2,NAN(123),-nan\n");
    DataSet data(path, 10);
    std::string err;
    const std::vector<Point_np> servers = capture([&] { return data.server_static(); }, err);
    EXPECT_EQ(err, "");
    const std::vector<Point_np> requests = capture([&] { return data.request_static(); }, err);
    EXPECT_EQ(err, "");
    ASSERT_EQ(servers.size(), 2u);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(std::isnan(servers[1].coords[0]));
    EXPECT_EQ(servers[1].coords[1], 2.0);
    EXPECT_TRUE(std::isnan(requests[1].coords[0]));
    EXPECT_TRUE(std::isnan(requests[1].coords[1]));
}

TEST(SamplingReaders, NoRecordsGiveNoPoints) {
    const std::string path = write_fixture("none.csv", "h\n1,2,3,4\nabc,x,y,z\n");
    for (int record_count : {0, -1, -100}) {
        DataSet data(path, record_count);
        std::string err;
        EXPECT_TRUE(capture([&] { return data.server(); }, err).empty());
        EXPECT_EQ(err, "");
        EXPECT_TRUE(capture([&] { return data.request(3); }, err).empty());
        EXPECT_EQ(err, "");
    }
}

TEST(SamplingReaders, MissingFileGivesNoPointsSilently) {
    const std::string path = temp_path("no_such_dir/location.csv");
    testing::internal::CaptureStderr();
    DataSet data(path, MAX_RECORDS + 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open the file: " + path + "\n");
    std::string err;
    EXPECT_TRUE(capture([&] { return data.server(); }, err).empty());
    EXPECT_EQ(err, "");
    EXPECT_TRUE(capture([&] { return data.request(); }, err).empty());
    EXPECT_EQ(err, "");
}

TEST(SamplingReaders, ShortFileGivesFewerPointsSilently) {
    DataSet data(write_fixture("short.csv", "h\n1,2,3,4\n5,6,7,8\n9,10,11,12"), 999);
    std::string err;
    EXPECT_EQ(coords_of(capture([&] { return data.server(1000); }, err)),
              (Coords{{2, 1}, {6, 5}, {10, 9}}));
    EXPECT_EQ(err, "");
    EXPECT_EQ(coords_of(capture([&] { return data.request(1000); }, err)),
              (Coords{{4, 3}, {8, 7}, {12, 11}}));
    EXPECT_EQ(err, "");
}

// Line i of the fixture is "i,-i,1000+i,-1000-i", so each point tells which
// line it came from.
class SampledLinesTest : public testing::Test {
protected:
    static constexpr int kDataLines = 200;
    std::string path;
    void SetUp() override {
        std::string content = "h\n";
        for (int i = 1; i <= kDataLines; ++i)
            content += std::to_string(i) + "," + std::to_string(-i) + "," + std::to_string(1000 + i) +
                       "," + std::to_string(-1000 - i) + "\n";
        path = write_fixture("numbered.csv", content);
    }
    // Line numbers of the points, checking each point is its line reversed.
    static std::vector<int> lines_of(const std::vector<Point_np>& points, bool servers) {
        std::vector<int> lines;
        for (const Point_np& p : points) {
            const int line = static_cast<int>(servers ? p.coords[1] : p.coords[1] - 1000);
            EXPECT_EQ(p.coords[0], servers ? -line : -1000 - line);
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(SampledLinesTest, PartialSampleIsAscendingDistinctLines) {
    DataSet data(path, 20);
    for (int round = 0; round < 5; ++round) {
        expect_valid_sample(lines_of(data.server(kDataLines + 1), true), 20, kDataLines + 1);
        expect_valid_sample(lines_of(data.request(kDataLines + 1), false), 20, kDataLines + 1);
    }
    // A range larger than the file: only lines that exist come back.
    DataSet many(path, 300);
    const std::vector<int> lines = lines_of(many.server(400), true);
    EXPECT_LT(lines.size(), 300u);
    for (int line : lines) EXPECT_LE(line, kDataLines);
}

TEST_F(SampledLinesTest, EveryCallDrawsItsOwnSample) {
    DataSet data(path, 20);
    EXPECT_NE(lines_of(data.server(kDataLines + 1), true), lines_of(data.server(kDataLines + 1), true));
    EXPECT_NE(lines_of(data.request(kDataLines + 1), false),
              lines_of(data.request(kDataLines + 1), false));
}

// ---------------------------------------------------------------------------
// Device seed.

TEST(DrawDeviceSeed, DefaultDeviceIsSilent) {
    testing::internal::CaptureStderr();
    const unsigned a = draw_device_seed();
    const unsigned b = draw_device_seed();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(a, b);  // equal with probability 2^-32
}

TEST(DrawDeviceSeed, UnavailableDeviceFallsBackToClockWithOneWarning) {
    const std::string warning = "Warning: no random device available; seeding from the system clock\n";
    testing::internal::CaptureStderr();
    const unsigned a = draw_device_seed("no-such-random-device");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
    testing::internal::CaptureStderr();
    const unsigned b = draw_device_seed("no-such-random-device");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
    EXPECT_NE(a, b);  // even within one clock tick
}

// ---------------------------------------------------------------------------
// Random point generator.

TEST(UnitIntervalFromWords, ExactValues) {
    const double two32 = 4294967296.0;
    struct Case {
        std::uint32_t g1, g2;
        double expected;
    };
    const Case cases[] = {
        {0u, 0u, 0.0},
        {1u, 0u, 1.0 / (two32 * two32)},
        {0u, 1u, 1.0 / two32},
        {0u, 0x80000000u, 0.5},
        {0xFFFFFFFFu, 0x7FFFFFFFu, 0.5},  // 2^63 - 1 rounds to 2^63
        {0u, 0xFFFFFFFFu, 1.0 - 1.0 / two32},
        {0xFFFFFFFFu, 0xFFFFFFFFu, std::nextafter(1.0, 0.0)},  // rounds to 1, clamped
        {0xFFFFFC00u, 0xFFFFFFFFu, std::nextafter(1.0, 0.0)},  // 2^64 - 1024 ties to 2^64
        {0xFFFFF000u, 0xFFFFFFFFu, 1.0 - std::ldexp(1.0, -52)},  // 2^64 - 4096 is exact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.g1) + ", " + std::to_string(c.g2));
        EXPECT_EQ(unit_interval_from_words(c.g1, c.g2), c.expected);
    }
}

TEST(GenerateRandomPoints, ValuesOrderAndEngineAdvance) {
    std::mt19937 engine(99);
    std::mt19937 twin = engine;
    std::mt19937 reference = engine;
    const std::vector<Point_np> points = generateRandomPoints(5, -2.0, 3.0, 3, engine);
    ASSERT_EQ(points.size(), 5u);
    for (const Point_np& p : points) {
        ASSERT_EQ(p.coords.size(), 3u);
        for (double v : p.coords) {
            const std::uint32_t g1 = static_cast<std::uint32_t>(reference());
            const std::uint32_t g2 = static_cast<std::uint32_t>(reference());
            EXPECT_EQ(v, -2.0 + 5.0 * unit_interval_from_words(g1, g2));
            EXPECT_GE(v, -2.0);
            EXPECT_LT(v, 3.0);
        }
    }
    EXPECT_TRUE(engine == reference);  // advanced by exactly 2 * 5 * 3 outputs

    // Same engine state, same points.
    EXPECT_EQ(coords_of(generateRandomPoints(5, -2.0, 3.0, 3, twin)), coords_of(points));

    std::mt19937 skipped(99);
    skipped.discard(2 * 5 * 3);
    EXPECT_TRUE(twin == skipped);
}

TEST(GenerateRandomPoints, DegenerateArguments) {
    struct Case {
        int num_points;
        int dim;
        std::size_t size;
        std::size_t point_dim;
        unsigned long long outputs;
    };
    const Case cases[] = {
        {0, 2, 0, 0, 0}, {-3, 2, 0, 0, 0}, {4, 0, 4, 0, 0}, {4, -1, 4, 0, 0},
        {1, 1, 1, 1, 2}, {3, 2, 3, 2, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.num_points) + " points of dim " + std::to_string(c.dim));
        std::mt19937 engine(5);
        const std::vector<Point_np> points = generateRandomPoints(c.num_points, 1.5, 1.5, c.dim, engine);
        ASSERT_EQ(points.size(), c.size);
        for (const Point_np& p : points) EXPECT_EQ(p.coords, std::vector<double>(c.point_dim, 1.5));
        std::mt19937 expected(5);
        expected.discard(c.outputs);
        EXPECT_TRUE(engine == expected);
    }
}

#ifdef __GLIBCXX__
// The generator draws exactly what std::uniform_real_distribution<double>
// draws in this standard library.
TEST(GenerateRandomPoints, MatchesStandardUniformRealDistribution) {
    std::mt19937 engine(31337);
    std::mt19937 standard = engine;
    const std::vector<Point_np> points = generateRandomPoints(200, -1000.0, 1000.0, 2, engine);
    std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
    for (const Point_np& p : points) {
        const double x = dist(standard);
        const double y = dist(standard);
        EXPECT_EQ(p.coords, (std::vector<double>{x, y}));
    }
    EXPECT_TRUE(engine == standard);
}
#endif

// ---------------------------------------------------------------------------
// Line ends written as a bare CR.

TEST(CarriageReturnLineEnds, OnlyFilesWhoseLineEndsAreBareCrs) {
    const struct {
        const char* name;
        std::string content;
        long long line;
    } cases[] = {
        {"lf", "h\n1,2,3,4\n", 0},
        {"crlf", "h\r\n1,2,3,4\r\n", 0},
        {"cr_at_end_of_file", "h\n1,2,3,4\r", 0},
        {"empty", "", 0},
        {"cr_only", "h\r1,2,3,4\r5,6,7,8\r", 1},
        {"cr_only_empty_header", "\r1,2,3,4\r", 1},
        {"cr_only_without_last_cr", "h\r1,2,3,4", 1},
        // The data line hides behind the header's CR.
        {"cr_after_header_then_lf", "h\r1,2,3,4\n", 1},
        // CRLF header, then bare CRs: two of three data lines would be lost.
        {"crlf_header_then_bare_crs", "h\r\n1,2,3,4\r5,6,7,8\r9,9,9,9\r\n", 2},
        // One stray CR in a file of LF lines, read correctly by the readers.
        {"cr_inside_the_header", "hea\rder\n1,2,3,4\n", 0},
        {"cr_inside_the_header_no_last_lf", "hea\rder\n1,2,3,4", 0},
        {"cr_after_a_field", "h\n1,2\r,3,4\n5,6,7,8\n", 0},
        {"cr_inside_a_later_line", "h\n1,2,3,4\n5,6\r7,8\n", 0},
        {"double_cr", "h\n1,2,3,4\r\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_line_of_bare_cr_line_ends(write_fixture(std::string("cr_") + c.name, c.content)), c.line);
    }
    // Carriage returns across a buffer boundary are still counted.
    std::string big = "h\n" + std::string((1 << 16) - 3, 'x') + "\r" + "y\rz\r";
    EXPECT_EQ(first_line_of_bare_cr_line_ends(write_fixture("cr_boundary", big)), 2);
    EXPECT_EQ(first_line_of_bare_cr_line_ends(temp_path("no_such_dir/x.csv")), -1);
}

// ---------------------------------------------------------------------------
// Whole-file writes: symbolic links, several files as one, folders where no
// file can be created.

class AtomicWriteTest : public testing::Test {
protected:
    void SetUp() override { dir = test_support::fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name()); }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir / "locked", fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir);
    }
    // Names under dir that an interrupted or failed write would leave.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().string());
        return found;
    }
    void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path dir;
};

TEST_F(AtomicWriteTest, SymbolicLinksKeepTheLinkAndReplaceItsTarget) {
    put(dir / "t" / "target.csv", "old\n");
    fs::permissions(dir / "t" / "target.csv", fs::perms(0640));
    fs::create_symlink("t/target.csv", dir / "rel.csv");                 // relative
    fs::create_symlink(dir / "t" / "target.csv", dir / "abs.csv");       // absolute
    fs::create_symlink("rel.csv", dir / "chain.csv");                    // a link to a link
    fs::create_symlink("../t/target.csv", dir / "t" / "up.csv");         // relative to the link's folder
    fs::create_symlink("t/new.csv", dir / "dangling.csv");               // target not there yet
    fs::create_symlink("nofolder/x.csv", dir / "nowhere.csv");           // target folder missing
    fs::create_symlink("loop_b", dir / "loop_a");
    fs::create_symlink("loop_a", dir / "loop_b");
    const struct {
        const char* link;
        bool ok;
        fs::path written;  // the file that must hold the content
        std::string reason;
    } cases[] = {
        {"rel.csv", true, dir / "t" / "target.csv", ""},
        {"abs.csv", true, dir / "t" / "target.csv", ""},
        {"chain.csv", true, dir / "t" / "target.csv", ""},
        {"t/up.csv", true, dir / "t" / "target.csv", ""},
        {"dangling.csv", true, dir / "t" / "new.csv", ""},
        {"nowhere.csv", false, {}, "(No such file or directory)"},
        {"loop_a", false, {}, "(Too many levels of symbolic links)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = (dir / c.link).string();
        const std::string content = std::string("content through ") + c.link + "\n";
        std::string error;
        EXPECT_EQ(write_file_atomically(link, content, &error), c.ok) << error;
        EXPECT_TRUE(fs::is_symlink(link));
        if (c.ok) {
            EXPECT_EQ(test_support::read_file(c.written), content);
        } else {
            EXPECT_EQ(error.find(link), error.find(": ") + 2) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
    // The replaced target kept its permissions; nothing was created beside the links.
    EXPECT_EQ(fs::status(dir / "t" / "target.csv").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(dir / "nofolder"));
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
}

TEST_F(AtomicWriteTest, FilesWrittenTogetherChangeTogetherOrNotAtAll) {
    put(dir / "a.csv", "old a\n");
    put(dir / "b.events", "old b\n");
    std::string error;
    std::size_t failed = 99;
    ASSERT_TRUE(write_files_together({{(dir / "a.csv").string(), "new a\n"}, {(dir / "b.events").string(), "new b\n"}},
                                     &error, &failed))
        << error;
    EXPECT_EQ(test_support::read_file(dir / "a.csv"), "new a\n");
    EXPECT_EQ(test_support::read_file(dir / "b.events"), "new b\n");

    fs::create_directories(dir / "adir");
    const struct {
        const char* name;
        std::string second;  // the second file's path
        std::string reason;
    } cases[] = {
        // Fails before anything is renamed.
        {"second is a directory", (dir / "adir").string(), "(Is a directory)"},
        {"second in a missing folder", (dir / "missing" / "b.events").string(), "(No such file or directory)"},
        // Fails after the first file was renamed into place: it is put back.
        {"second is a full device", "/dev/full", "(No space left on device)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool first_existed : {true, false}) {
            if (first_existed) put(dir / "a.csv", "new a\n");
            else fs::remove(dir / "a.csv");
            error.clear();
            EXPECT_FALSE(write_files_together({{(dir / "a.csv").string(), "newer a\n"}, {c.second, "newer b\n"}},
                                              &error, &failed));
            EXPECT_EQ(failed, 1u);
            EXPECT_EQ(error.rfind("Could not ", 0), 0u) << error;
            EXPECT_NE(error.find(c.second + " " + c.reason), std::string::npos) << error;
            if (first_existed) {
                EXPECT_EQ(test_support::read_file(dir / "a.csv"), "new a\n");
            } else {
                EXPECT_FALSE(fs::exists(dir / "a.csv"));
            }
            EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
        }
    }
    EXPECT_EQ(test_support::read_file(dir / "b.events"), "new b\n");
    EXPECT_TRUE(fs::is_directory(dir / "adir"));
}

// Runs `write` where permission bits hold: as it is for an ordinary user; for
// root (whom permission bits do not stop) in a child process that has become
// the user nobody. Returns false and sets *skip when that is not possible
// (nobody cannot become, or cannot reach the folder `reach`).
bool run_unprivileged(const std::function<bool(std::string&)>& write, const fs::path& reach, std::string& error,
                      std::string* skip) {
    if (::geteuid() != 0) return write(error);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        *skip = "no pipe";
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
        if (::access(reach.c_str(), R_OK | X_OK) != 0) ::_exit(77);
        std::string e;
        const bool ok = write(e);
        (void)!::write(pipe_fds[1], e.data(), e.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) {
        *skip = "running as root, and cannot run as the user nobody in the scratch folder to make permission bits "
                "hold";
        return false;
    }
    return WEXITSTATUS(status) == 0;
}

// A write removes the temporary files of its target that dead processes of
// this machine left (a kill -9 during a large write); those of live
// processes, of other machines and of other targets stay.
TEST_F(AtomicWriteTest, TemporariesOfDeadProcessesAreRemovedByTheNextWrite) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);  // a pid no process has now
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    std::string host(name);
    if (host.size() > 64) host.resize(64);
    for (char& c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') c = '_';
    if (host.empty()) host = "host";
    const std::string dead = std::to_string(child);
    const std::string live = std::to_string(::getppid());
    const fs::path target = dir / "big.csv";
    const struct {
        std::string name;
        bool stays;
    } leftovers[] = {
        {"big.csv.tmp-" + host + "-" + dead + "-0", false},
        {"big.csv.tmp-" + dead + "-7", false},  // the older form, without the host
        {"big.csv.tmp-" + host + "-" + live + "-1", true},
        {"big.csv.tmp-" + host + "-" + std::to_string(::getpid()) + "-99", true},
        {"big.csv.tmp-another_machine-" + dead + "-0", true},
        {"other.csv.tmp-" + host + "-" + dead + "-0", true},
        {"big.csv.tmp-" + host + "-x-0", true},
    };
    for (const auto& l : leftovers) put(dir / l.name, "partial");
    std::string error;
    ASSERT_TRUE(write_file_atomically(target.string(), "whole\n", &error)) << error;
    EXPECT_EQ(test_support::read_file(target), "whole\n");
    for (const auto& l : leftovers) EXPECT_EQ(fs::exists(dir / l.name), l.stays) << l.name;
}

// A folder that does not let the writer create files, holding files it may
// write: atomic writes fail there unless they may write in place.
TEST_F(AtomicWriteTest, LockedFolderIsWrittenInPlaceOnlyWhenAsked) {
    const fs::path locked = dir / "locked";
    put(locked / "result.csv", "earlier result\n");
    put(locked / "other.events", "earlier events\n");
    put(locked / "readonly.csv", "read only\n");
    fs::permissions(locked / "result.csv", fs::perms(0666));
    fs::permissions(locked / "other.events", fs::perms(0666));
    fs::permissions(locked / "readonly.csv", fs::perms(0444));
    fs::permissions(locked, fs::perms(0555));
    const std::string result = (locked / "result.csv").string();
    const std::string other = (locked / "other.events").string();
    const std::string absent = (locked / "absent.csv").string();
    const std::string readonly = (locked / "readonly.csv").string();

    const struct {
        const char* name;
        std::function<bool(std::string&)> write;
        bool ok;
        std::string reason;  // part of the error when it fails
        std::string result_after;
    } cases[] = {
        {"atomic write refused",
         [&](std::string& e) { return write_file_atomically(result, "new\n", &e); }, false,
         "Could not open the file: " + result + " (Permission denied)", "earlier result\n"},
        {"in place when asked",
         [&](std::string& e) { return write_file_atomically(result, "new\n", &e, NoTemporary::write_in_place); },
         true, "", "new\n"},
        {"a missing file cannot be created",
         [&](std::string& e) { return write_file_atomically(absent, "x\n", &e, NoTemporary::write_in_place); },
         false, "Could not open the file: " + absent + " (Permission denied)", "new\n"},
        {"a file that is not writable",
         [&](std::string& e) { return write_file_atomically(readonly, "x\n", &e, NoTemporary::write_in_place); },
         false, "Could not open the file: " + readonly + " (Permission denied)", "new\n"},
        // Two files in place: the second fails, the first gets its earlier content back.
        {"pair with a failing second file",
         [&](std::string& e) {
             return write_files_together({{result, "much longer new content\n"}, {"/dev/full", "x"}}, &e, nullptr,
                                         NoTemporary::write_in_place);
         },
         false, "/dev/full (No space left on device)", "new\n"},
        {"pair in place",
         [&](std::string& e) {
             return write_files_together({{result, "pair\n"}, {other, "pair events\n"}}, &e, nullptr,
                                         NoTemporary::write_in_place);
         },
         true, "", "pair\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error, skip;
        const bool ok = run_unprivileged(c.write, locked, error, &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        EXPECT_EQ(ok, c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
        EXPECT_EQ(test_support::read_file(result), c.result_after);
        EXPECT_FALSE(fs::exists(absent));
        EXPECT_EQ(test_support::read_file(readonly), "read only\n");
    }
    EXPECT_EQ(test_support::read_file(other), "pair events\n");
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
}

}  // namespace
