// Failures never look like success: the built driver_LX and lx binaries, run
// in a scratch folder on unreadable, empty and unusable input and on outputs
// that cannot be written (/dev/full, a closed pipe, a directory where a file
// should go). Each case asserts the exit status, the message, and that no
// final file holds partial content (an earlier file stays as it was).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "data/dataset.h"
#include "geometry/format.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kLx = std::string(LX_BINARY_DIR) + "/lx/lx";
const std::string kDriver = std::string(LX_BINARY_DIR) + "/driver_LX/driver_LX";
const std::string kHeader =
    "n,cost,run_time,time_computing_distances,time_find_admissible,time_dual_updates,time_update_matching";

void write_all(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// `lines` uniform random server/request pairs in [0, 100) after a header.
std::string point_file(int lines, unsigned seed) {
    std::mt19937 engine(seed);
    const auto servers = generateRandomPoints(lines, 0.0, 100.0, 2, engine);
    const auto requests = generateRandomPoints(lines, 0.0, 100.0, 2, engine);
    std::string out = "sx,sy,rx,ry\n";
    for (int k = 0; k < lines; ++k) out += format_coords(servers[k]) + ',' + format_coords(requests[k]) + '\n';
    return out;
}

// Coordinates so far apart that the first request is promoted past the last level.
const std::string kHugePoints = "h\n1e9,2e9,5e8,7e8\n3e8,1e8,9e8,2e8\n";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `command` (no double quotes in it) in `dir` through the shell. stdout
// goes to `stdout_to`: a path (relative to dir), or "|closed" for a pipe whose
// reader has already gone when the command starts writing.
Outcome run_in(const fs::path& dir, const std::string& command, const std::string& stdout_to = "out.txt") {
    std::string line;
    if (stdout_to == "|closed") {
        // A pipe whose read end is closed before the command starts (the
        // child gets the default SIGPIPE disposition back).
        line = "cd '" + dir.string() +
               "' && /usr/bin/python3 -c 'import os, subprocess, sys\n"
               "r, w = os.pipe()\nos.close(r)\n"
               "sys.exit(subprocess.call(sys.argv[1], shell=True, stdout=w))' \"" +
               command + " 2> err.txt\"";
    } else {
        line = "cd '" + dir.string() + "' && " + command + " > '" + stdout_to + "' 2> err.txt";
    }
    const int raw = std::system(line.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (stdout_to == "out.txt") o.out = test_support::read_file(dir / "out.txt");
    o.err = test_support::read_file(dir / "err.txt");
    return o;
}

// No leftover temporary file of an atomic write anywhere under dir.
std::vector<std::string> temporary_files(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().string());
    return found;
}

// One row of a command's table. Before each row the scratch folder holds:
//   ok.csv      two well-formed lines       empty.csv  no byte at all
//   header.csv  the header line only        adir/      a directory
//   blank.csv   a well-formed line, then a blank line
//   huge.csv    points that stop the matcher at the first request
//   big.csv     coordinates whose distances overflow a double
//   cr.csv      two lines with line ends written as a bare CR
//   crlf.csv    ok.csv with CRLF line ends
//   long.csv    a line whose last field is 1 MB of letters
//   crh.csv     ok.csv with a stray CR inside its header
//   sub.csv     ok.csv with a subnormal coordinate (1e-320)
//   inf.csv     ok.csv with an infinite coordinate
//   okl.csv     a symbolic link to ok.csv   okh.csv  a hard link to ok.csv
//   old.csv     an earlier result ("old result\n")
struct CliCase {
    CliCase(std::string name_, std::string args_, std::string stdout_to_, int status_, std::string err_,
            std::map<std::string, std::string> files_ = {}, std::string out_start_ = std::string())
        : name(std::move(name_)), args(std::move(args_)), stdout_to(std::move(stdout_to_)), status(status_),
          err(std::move(err_)), files(std::move(files_)), out_start(std::move(out_start_)) {}
    std::string name;
    std::string args;                          // after the program name
    std::string stdout_to;                     // "out.txt" (captured), "/dev/full" or "|closed"
    int status = 0;
    std::string err;                           // expected standard error, exactly ("*": not checked)
    std::map<std::string, std::string> files;  // path -> expected content ("": must not exist)
    std::string out_start;                     // expected start of standard output (when captured)
};

std::ostream& operator<<(std::ostream& os, const CliCase& c) { return os << c.name; }

class CliTest : public testing::TestWithParam<CliCase> {
protected:
    void SetUp() override {
        dir_ = test_support::fresh_dir("cli_" + std::to_string(counter_++));
        write_all(dir_ / "ok.csv", "sx,sy,rx,ry\n1,2,3,4\n5,6,7,8\n");
        write_all(dir_ / "empty.csv", "");
        write_all(dir_ / "header.csv", "sx,sy,rx,ry\n");
        write_all(dir_ / "blank.csv", "sx,sy,rx,ry\n1,2,3,4\n\n");
        write_all(dir_ / "huge.csv", kHugePoints);
        write_all(dir_ / "big.csv", "h\n1e200,0,-1e200,0\n");
        write_all(dir_ / "cr.csv", "sx,sy,rx,ry\r1,2,3,4\r5,6,7,8\r");
        write_all(dir_ / "crlf.csv", "sx,sy,rx,ry\r\n1,2,3,4\r\n5,6,7,8\r\n");
        write_all(dir_ / "long.csv", "sx,sy,rx,ry\n1,2,3," + std::string(1000000, 'y') + "\n");
        write_all(dir_ / "crh.csv", "sx,s\ry,rx,ry\n1,2,3,4\n5,6,7,8\n");
        write_all(dir_ / "sub.csv", "sx,sy,rx,ry\n1,2,3,4\n5,1e-320,7,8\n");
        write_all(dir_ / "inf.csv", "sx,sy,rx,ry\n1,2,3,4\n5,inf,7,8\n");
        fs::create_symlink("ok.csv", dir_ / "okl.csv");
        fs::create_hard_link(dir_ / "ok.csv", dir_ / "okh.csv");
        write_all(dir_ / "old.csv", "old result\n");
        fs::create_directories(dir_ / "adir");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void check(const std::string& program) {
        const CliCase& c = GetParam();
        const Outcome o = run_in(dir_, "'" + program + "' " + c.args, c.stdout_to);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.err != "*") {
            EXPECT_EQ(o.err, c.err);
        }
        if (!c.out_start.empty()) {
            EXPECT_EQ(o.out.substr(0, c.out_start.size()), c.out_start);
        }
        for (const auto& [path, content] : c.files) {
            if (content.empty()) {
                EXPECT_FALSE(fs::exists(dir_ / path)) << path;
            } else {
                EXPECT_EQ(test_support::read_file(dir_ / path), content) << path;
            }
        }
        EXPECT_TRUE(fs::is_directory(dir_ / "adir"));
        EXPECT_TRUE(temporary_files(dir_).empty()) << temporary_files(dir_)[0];
    }

    fs::path dir_;
    static int counter_;
};

int CliTest::counter_ = 0;

const std::string kFull = "lx: write error on standard output (No space left on device)\n";
const std::string kPipe = "lx: write error on standard output (Broken pipe)\n";
const std::string kOld = "old result\n";

// ----------------------------------------------------------------- lx run

class RunCommandTest : public CliTest {};
TEST_P(RunCommandTest, ExitStatusMessageAndFiles) { check(kLx); }

const std::string kOkRun = kHeader + "\n1,2.82843,";
const std::string kBigRefused =
    "lx run: big.csv:2: field sx is 1e+200, beyond the coordinate limit of +-1e150 (distances would overflow)\n";
const std::string kCrRefused =
    "lx run: cr.csv:1: carriage return inside a line: line ends written as a bare CR are not read; convert them to "
    "LF (or CRLF) line ends\n";
const std::string kLongQuoted = std::string(80, 'y') + "...";
const std::string kLenientHint = " (--lenient reads the file as the driver does)\n";
const std::string kOkPoints = "sx,sy,rx,ry\n1,2,3,4\n5,6,7,8\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RunCommandTest,
    testing::Values(
        CliCase{"Missing", "run missing.csv --out old.csv", "out.txt", 1,
                "Could not open the file: missing.csv\n", {{"old.csv", kOld}}},
        CliCase{"Directory", "run adir --out r.csv", "out.txt", 1, "Could not open the file: adir\n",
                {{"r.csv", ""}}},
        CliCase{"Empty", "run empty.csv --out old.csv", "out.txt", 1,
                "Empty point file (no header line): empty.csv\n", {{"old.csv", kOld}}},
        CliCase{"HeaderOnlyIsZeroRequests", "run header.csv --out old.csv", "out.txt", 0, "",
                {{"old.csv", kHeader + "\n"}}},
        CliCase{"Written", "run ok.csv --quiet --out r.csv", "out.txt", 0, "", {}},
        CliCase{"ProgressUnlessQuiet", "run ok.csv", "out.txt", 0,
                "Request 1 is processed with cost 2.82843.\nRequest 2 is processed with cost 5.65685.\n", {},
                kOkRun},
        CliCase{"StdoutFull", "run ok.csv --quiet", "/dev/full", 1, kFull, {}},
        CliCase{"StdoutClosedPipe", "run ok.csv --quiet", "|closed", 1, kPipe, {}},
        CliCase{"OutFull", "run ok.csv --quiet --out /dev/full", "out.txt", 1,
                "Could not write the result file: /dev/full (No space left on device)\n", {}},
        CliCase{"OutIsDirectory", "run ok.csv --quiet --out adir", "out.txt", 1,
                "Could not write the result file: adir (Is a directory)\n", {}},
        CliCase{"OutInMissingFolder", "run ok.csv --quiet --out nofolder/r.csv", "out.txt", 1,
                "Could not write the result file: nofolder/r.csv (No such file or directory)\n", {}},
        CliCase{"StoppedRunWritesNothing", "run huge.csv --quiet --out old.csv", "out.txt", 1,
                "Request promoted past the last level: 5e+08,7e+08 (request 1 of huge.csv)\n",
                {{"old.csv", kOld}}},
        // By default the file is checked as lx optimum checks it; --lenient
        // reads it as the driver does.
        CliCase{"BlankLineRefused", "run blank.csv --quiet --out old.csv", "out.txt", 1,
                "lx run: blank.csv:3: blank line (a data line holds the 4 fields sx,sy,rx,ry)" + kLenientHint,
                {{"old.csv", kOld}}},
        CliCase{"StrictIsTheDefault", "run blank.csv --strict --quiet --out old.csv", "out.txt", 1,
                "lx run: blank.csv:3: blank line (a data line holds the 4 fields sx,sy,rx,ry)" + kLenientHint,
                {{"old.csv", kOld}}},
        CliCase{"LenientBlankLineAsTheDriverReadsIt", "run blank.csv --lenient --quiet", "out.txt", 0,
                "lx run: warning: blank.csv:3: blank line, read as a copy of the point before it (the driver's "
                "reading; 1 blank line in the file)\n",
                {}, kHeader + "\n1,2.82843,"},
        CliCase{"ReadsGoodFile", "run ok.csv --quiet", "out.txt", 0, "", {}, kOkRun},
        CliCase{"LenientReadsGoodFile", "run ok.csv --lenient --quiet", "out.txt", 0, "", {}, kOkRun},
        // Distances that would overflow, line ends that would hide every
        // data line, an infinite coordinate: refused before the run, in both
        // readings.
        CliCase{"CoordinateBeyondLimitRefused", "run big.csv --quiet --out old.csv", "out.txt", 1, kBigRefused,
                {{"old.csv", kOld}}},
        CliCase{"LenientCoordinateBeyondLimitRefused", "run big.csv --lenient --quiet --out old.csv", "out.txt", 1,
                kBigRefused, {{"old.csv", kOld}}},
        CliCase{"BareCrLineEndsRefused", "run cr.csv --quiet --out old.csv", "out.txt", 1, kCrRefused,
                {{"old.csv", kOld}}},
        CliCase{"LenientBareCrLineEndsRefused", "run cr.csv --lenient --quiet --out old.csv", "out.txt", 1,
                kCrRefused, {{"old.csv", kOld}}},
        CliCase{"CrlfLineEndsRead", "run crlf.csv --quiet", "out.txt", 0, "", {}, kOkRun},
        CliCase{"LenientCrlfLineEndsRead", "run crlf.csv --lenient --quiet", "out.txt", 0, "", {}, kOkRun},
        // A stray CR inside the header: the driver's reader reads the file
        // correctly, so the lenient reading runs it.
        CliCase{"StrayCrInHeaderRefused", "run crh.csv --quiet --out old.csv", "out.txt", 1,
                "lx run: crh.csv:1: carriage return inside a line: line ends written as a bare CR are not read; "
                "convert them to LF (or CRLF) line ends\n",
                {{"old.csv", kOld}}},
        CliCase{"LenientStrayCrInHeaderRead", "run crh.csv --lenient --quiet", "out.txt", 0, "", {}, kOkRun},
        CliCase{"InfinityRefused", "run inf.csv --quiet --out old.csv", "out.txt", 1,
                "lx run: inf.csv:3: field sy is not a finite number: 'inf'" + kLenientHint, {{"old.csv", kOld}}},
        CliCase{"LenientInfinityRefused", "run inf.csv --lenient --quiet --out old.csv", "out.txt", 1,
                "lx run: inf.csv:3: field sy is inf, not a finite number\n", {{"old.csv", kOld}}},
        // A subnormal coordinate is a number for lx run, lx optimum and
        // lx greedy alike; the driver's reader keeps the previous value.
        CliCase{"SubnormalCoordinateRead", "run sub.csv --quiet --precision 17", "out.txt", 0, "", {},
                kHeader + "\n1,2.8284271247461903,"},
        CliCase{"LenientSubnormalCoordinateKeepsThePreviousValue", "run sub.csv --lenient --quiet", "out.txt", 0,
                "value is out of range: 1e-320\n", {}, kOkRun},
        // A huge field is quoted with its first 80 bytes.
        CliCase{"LongFieldQuotedShort", "run long.csv --quiet --out old.csv", "out.txt", 1,
                "lx run: long.csv:2: field ry is not a finite number: '" + kLongQuoted + "'" + kLenientHint,
                {{"old.csv", kOld}}},
        CliCase{"LenientLongFieldQuotedShort", "run long.csv --lenient --quiet", "out.txt", 0,
                "Invalid location value: " + kLongQuoted + "\n", {}, kHeader + "\n1,"},
        // An output that is the input, by name or through a link, is refused.
        CliCase{"OutIsThePointFile", "run ok.csv --quiet --out ok.csv", "out.txt", 1,
                "lx run: --out names the point file itself: ok.csv\n", {{"ok.csv", kOkPoints}}},
        CliCase{"OutIsThePointFileThroughASymlink", "run okl.csv --quiet --out ok.csv", "out.txt", 1,
                "lx run: --out names the point file itself: ok.csv\n", {{"ok.csv", kOkPoints}}},
        CliCase{"OutIsThePointFileThroughAHardLink", "run ok.csv --quiet --out okh.csv", "out.txt", 1,
                "lx run: --out names the point file itself: okh.csv\n", {{"ok.csv", kOkPoints}}},
        CliCase{"EventsIsThePointFile", "run ok.csv --quiet --out r.csv --events ./okl.csv", "out.txt", 1,
                "lx run: --events names the point file itself: ./okl.csv\n", {{"ok.csv", kOkPoints}, {"r.csv", ""}}},
        CliCase{"EventsIsTheOut", "run ok.csv --quiet --out r.csv --events ./r.csv", "out.txt", 1,
                "lx run: --events and --out name the same file: r.csv\n", {{"r.csv", ""}}},
        CliCase{"DeltaTooSmallForTheLevelCount", "run ok.csv --delta 1e-309 --out old.csv", "out.txt", 2,
                "--delta: delta 1e-309 is too small: the level count 2 / (9 delta) - 1 overflows (delta must lie "
                "in [1.2362e-309, 0.2])\nRun with --help for more information.\n",
                {{"old.csv", kOld}}},
        // Past 0.2 the level bound ceil(log3(2 / (9 delta) - 1)) is -2 or
        // less (or has no value from 2/9 on): refused before any reading.
        CliCase{"DeltaPastTheDefinedLevelBound", "run ok.csv --delta 0.21 --out old.csv", "out.txt", 2,
                "--delta: delta 0.21 is too large: the level bound ceil(log3(2 / (9 delta) - 1)) is not defined "
                "there (delta must lie in [1.2362e-309, 0.2])\nRun with --help for more information.\n",
                {{"old.csv", kOld}}},
        CliCase{"DeltaWithoutLogarithm", "run ok.csv --delta 0.5 --out old.csv", "out.txt", 2, "*",
                {{"old.csv", kOld}}},
        CliCase{"DeltaJustAboveTheLimit", "run ok.csv --quiet --delta 1.3e-309", "out.txt", 0, "", {}, kOkRun}),
    testing::PrintToStringParamName());

// --out through a symbolic link: the link stays, its target gets the result.
TEST(RunOutLinkTest, TheLinkStaysAndItsTargetIsReplaced) {
    const fs::path dir = test_support::fresh_dir("run_out_link");
    write_all(dir / "ok.csv", "sx,sy,rx,ry\n1,2,3,4\n5,6,7,8\n");
    fs::create_directories(dir / "keep");
    write_all(dir / "keep" / "result.csv", kOld);
    fs::create_symlink("keep/result.csv", dir / "link.csv");
    fs::create_symlink("keep/fresh.csv", dir / "dangling.csv");
    for (const char* link : {"link.csv", "dangling.csv"}) {
        SCOPED_TRACE(link);
        const Outcome o = run_in(dir, "'" + kLx + "' run ok.csv --quiet --out " + link);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(fs::is_symlink(dir / link));
        const std::string written = test_support::read_file(fs::canonical(dir / link));
        EXPECT_EQ(written.rfind(kOkRun, 0), 0u) << written;
    }
    EXPECT_EQ(test_support::read_file(dir / "keep" / "fresh.csv").rfind(kOkRun, 0), 0u);
    EXPECT_TRUE(temporary_files(dir).empty());
    fs::remove_all(dir);
}

// ------------------------------------------------------------ lx generate

class GenerateCommandTest : public CliTest {};
TEST_P(GenerateCommandTest, ExitStatusMessageAndFiles) {
    // An earlier point file that a failed run must leave alone.
    fs::create_directories(dir_ / "gen" / "5");
    write_all(dir_ / "gen" / "5" / "3_Point_0.001000_Real_Eu_2dim.csv", kOld);
    fs::create_directories(dir_ / "gen" / "5" / "2_Point_0.001000_Real_Eu_2dim.csv");
    check(kLx);
}

const std::string kGen = "gen/5/";
const std::string kP1 = kGen + "1_Point_0.001000_Real_Eu_2dim.csv";
const std::string kP2 = kGen + "2_Point_0.001000_Real_Eu_2dim.csv";
const std::string kP3 = kGen + "3_Point_0.001000_Real_Eu_2dim.csv";

INSTANTIATE_TEST_SUITE_P(
    Table, GenerateCommandTest,
    testing::Values(
        // Instance 2's path is a directory: instance 1 is complete, 2 fails,
        // 3 is never touched.
        CliCase{"TargetIsDirectory", "generate --size 5 --instances 3 --dir gen", "out.txt", 1,
                "Could not write the file: " + kP2 + " (Is a directory)\n", {{kP3, kOld}}, kP1 + "\n"},
        CliCase{"RootIsDevice", "generate --size 5 --instances 1 --dir /dev/full", "out.txt", 1, "*", {}},
        CliCase{"Written", "generate --size 5 --instances 1 --dir gen", "out.txt", 0, "", {}, kP1 + "\n"},
        CliCase{"StdoutFull", "generate --size 5 --instances 1 --dir gen", "/dev/full", 1, kFull, {}},
        CliCase{"StdoutClosedPipe", "generate --size 5 --instances 1 --dir gen", "|closed", 1, kPipe, {}}),
    testing::PrintToStringParamName());

// -------------------------------------------------------------- lx greedy

class GreedyCommandTest : public CliTest {};
TEST_P(GreedyCommandTest, ExitStatusMessageAndFiles) { check(kLx); }

INSTANTIATE_TEST_SUITE_P(
    Table, GreedyCommandTest,
    testing::Values(
        CliCase{"Missing", "greedy missing.csv --out old.csv", "out.txt", 1,
                "lx greedy: missing.csv: cannot open the point file\n", {{"old.csv", kOld}}},
        CliCase{"Directory", "greedy adir --out old.csv", "out.txt", 1,
                "lx greedy: adir: cannot open the point file (it is a directory)\n", {{"old.csv", kOld}}},
        CliCase{"Empty", "greedy empty.csv --out old.csv", "out.txt", 1,
                "lx greedy: empty.csv: empty point file (no header line)\n", {{"old.csv", kOld}}},
        CliCase{"OverflowRefused", "greedy big.csv --out old.csv", "out.txt", 1,
                "lx greedy: big.csv: the distances overflow: the cost after request 1 is not a finite number\n",
                {{"old.csv", kOld}}},
        CliCase{"Written", "greedy ok.csv", "out.txt", 0, "", {}, kHeader + "\n1,2.82843,"},
        CliCase{"StdoutFull", "greedy ok.csv", "/dev/full", 1, kFull, {}},
        CliCase{"StdoutClosedPipe", "greedy ok.csv", "|closed", 1, kPipe, {}},
        CliCase{"OutFull", "greedy ok.csv --out /dev/full", "out.txt", 1,
                "Could not write the result file: /dev/full (No space left on device)\n", {}},
        CliCase{"OutIsDirectory", "greedy ok.csv --out adir", "out.txt", 1,
                "Could not write the result file: adir (Is a directory)\n", {}},
        CliCase{"OutIsThePointFile", "greedy okl.csv --out okh.csv", "out.txt", 1,
                "lx greedy: --out names the point file itself: okh.csv\n", {{"ok.csv", kOkPoints}}},
        CliCase{"BlankLineRefused", "greedy blank.csv", "out.txt", 1,
                "lx greedy: blank.csv:3: blank line (a data line holds the 4 fields sx,sy,rx,ry)\n", {}},
        CliCase{"SubnormalCoordinateRead", "greedy sub.csv --precision 17", "out.txt", 0, "", {},
                kHeader + "\n1,2.8284271247461903,"}),
    testing::PrintToStringParamName());

// ------------------------------------------------------------- lx optimum

class OptimumCommandTest : public CliTest {};
TEST_P(OptimumCommandTest, ExitStatusMessageAndFiles) { check(kLx); }

INSTANTIATE_TEST_SUITE_P(
    Table, OptimumCommandTest,
    testing::Values(
        CliCase{"Missing", "optimum missing.csv", "out.txt", 1,
                "lx optimum: missing.csv: cannot open the point file\n", {}},
        CliCase{"Directory", "optimum adir", "out.txt", 1,
                "lx optimum: adir: cannot open the point file (it is a directory)\n", {}},
        CliCase{"Empty", "optimum empty.csv", "out.txt", 1,
                "lx optimum: empty.csv: empty point file (no header line)\n", {}},
        CliCase{"Overflow", "optimum big.csv", "out.txt", 1, "lx optimum: big.csv: the points are too far apart\n",
                {}},
        CliCase{"Written", "optimum ok.csv", "out.txt", 0, "", {}, "optimum 5.65685424949238"},
        CliCase{"BlankLineRefused", "optimum blank.csv", "out.txt", 1,
                "lx optimum: blank.csv:3: blank line (a data line holds the 4 fields sx,sy,rx,ry)\n", {}},
        // 4096 threads on fewer cores: capped, with one line.
        CliCase{"ThreadsCappedAtTheCores", "optimum ok.csv --threads 4096", "out.txt", 0, "*", {},
                "optimum 5.65685424949238"},
        CliCase{"SolverFlagsWithGap", "optimum ok.csv --epsilon-scaling --bounded-pricing --gap 0.5", "out.txt", 0,
                "", {}, "optimum between "},
        // A flag may be given a boolean value (=on, =off, =true, ...), nothing else.
        CliCase{"SolverFlagOff", "optimum ok.csv --epsilon-scaling=off --bounded-pricing=false", "out.txt", 0, "",
                {}, "optimum 5.65685424949238"},
        CliCase{"SolverFlagBadValue", "optimum ok.csv --bounded-pricing=maybe", "out.txt", 2,
                "Could not convert: --bounded-pricing = maybe\nRun with --help for more information.\n", {}},
        CliCase{"GapOne", "optimum ok.csv --gap 1", "out.txt", 2,
                "lx optimum: --gap: expected a number in [0, 1), got 1\n", {}},
        CliCase{"GapNaN", "optimum ok.csv --gap nan", "out.txt", 2,
                "lx optimum: --gap: expected a number in [0, 1), got nan\n", {}},
        CliCase{"StdoutFull", "optimum ok.csv", "/dev/full", 1, kFull, {}},
        CliCase{"StdoutClosedPipe", "optimum ok.csv", "|closed", 1, kPipe, {}}),
    testing::PrintToStringParamName());

// Points in a few tight clusters of different spreads, servers and requests
// drawn alike: continuous coordinates, so the optimal matching is unique.
std::string clustered_point_file(int lines, unsigned seed) {
    std::mt19937 engine(seed);
    const double centres[3][3] = {{20.0, 30.0, 0.5}, {70.0, 60.0, 0.05}, {40.0, 85.0, 3.0}};
    std::normal_distribution<double> unit(0.0, 1.0);
    auto draw = [&](int k) {
        const double* c = centres[k % 3];
        return Point_np({c[0] + c[2] * unit(engine), c[1] + c[2] * unit(engine)});
    };
    std::string out = "sx,sy,rx,ry\n";
    for (int k = 0; k < lines; ++k) {
        const Point_np s = draw(k);
        const Point_np r = draw(k * 7 + 1);
        out += format_coords(s) + ',' + format_coords(r) + '\n';
    }
    return out;
}

// --epsilon-scaling, --bounded-pricing and --adaptive-seeds change the work
// of a solve only: on points with a unique optimal matching, lx optimum
// prints the same optimum, prefix optima and precision line, and lx compare
// writes the same tables, with any of the flags or none.
TEST(SolverFlags, SameCertifiedOptimumOnClusteredPoints) {
    const fs::path dir = test_support::fresh_dir("cli_solver_flags");
    write_all(dir / "c.csv", clustered_point_file(400, 2027));
    ASSERT_EQ(run_in(dir, "'" + kLx + "' run c.csv --quiet --out r.csv").status, 0);
    const std::vector<std::string> flags = {"", " --epsilon-scaling", " --bounded-pricing",
                                            " --epsilon-scaling --bounded-pricing", " --adaptive-seeds",
                                            " --adaptive-seeds --epsilon-scaling --bounded-pricing"};
    std::string optimum, table;
    for (const std::string& f : flags) {
        SCOPED_TRACE(f);
        const Outcome o = run_in(dir, "'" + kLx + "' optimum c.csv --prefix 150,399 --quiet" + f);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find("certified over all 400 x 400 pairs"), std::string::npos) << o.out;
        if (optimum.empty()) optimum = o.out;
        EXPECT_EQ(o.out, optimum);

        fs::remove_all(dir / "cmp");
        const Outcome c =
            run_in(dir, "'" + kLx + "' compare --points c.csv --results r.csv --out-dir cmp --no-plot --quiet" + f);
        ASSERT_EQ(c.status, 0) << c.err;
        const std::string csv = test_support::read_file(dir / "cmp" / "compare_prefix.csv");
        ASSERT_FALSE(csv.empty());
        if (table.empty()) table = csv;
        EXPECT_EQ(csv, table);
    }
    fs::remove_all(dir);
}

// ------------------------------------------------------ lx's command line

class LxCommandLineTest : public CliTest {};

std::string unknown(const std::string& command, const std::string& option, const std::string& nearest) {
    return "lx " + command + ": unknown option " + option + "; the nearest known option is " + nearest + " (see lx " +
           command + " --help)\n";
}
TEST_P(LxCommandLineTest, ExitStatusMessageAndFiles) { check(kLx); }

INSTANTIATE_TEST_SUITE_P(
    Table, LxCommandLineTest,
    testing::Values(
        CliCase{"UnknownSubcommandNamed", "frob", "out.txt", 2,
                "lx: unknown subcommand: frob (one of generate, run, sample, optimum, greedy, compare, sweep; see lx "
                "--help)\n",
                {}},
        CliCase{"NoSubcommand", "", "out.txt", 2,
                "lx: a subcommand is required: one of generate, run, sample, optimum, greedy, compare, sweep (see lx "
                "--help)\n",
                {}},
        CliCase{"Version", "--version", "out.txt", 0, "", {}, "lx 0."},
        // A misspelt option stops every subcommand before it does anything,
        // with the nearest known option named; so does a stray argument.
        CliCase{"GenerateUnknownOption", "generate --siz 3 --dir gen", "out.txt", 2,
                unknown("generate", "--siz", "--size"), {{"gen", ""}}},
        CliCase{"RunUnknownOption", "run ok.csv --delt 0.1 --out r.csv", "out.txt", 2,
                unknown("run", "--delt", "--delta"), {{"r.csv", ""}}},
        CliCase{"RunUnknownOptionWithValue", "run ok.csv --precison=3", "out.txt", 2,
                unknown("run", "--precison", "--precision")},
        CliCase{"RunStrayArgument", "run ok.csv other.csv", "out.txt", 2,
                "lx run: unexpected argument 'other.csv' (see lx run --help)\n"},
        CliCase{"SampleUnknownOption", "sample ok.csv --request 3", "out.txt", 2,
                unknown("sample", "--request", "--requests")},
        CliCase{"OptimumUnknownOption", "optimum ok.csv --thread 3", "out.txt", 2,
                unknown("optimum", "--thread", "--threads")},
        CliCase{"GreedyUnknownOption", "greedy ok.csv --outt r.csv", "out.txt", 2,
                unknown("greedy", "--outt", "--out"), {{"r.csv", ""}}},
        CliCase{"CompareUnknownOption", "compare adir --no-plt", "out.txt", 2,
                unknown("compare", "--no-plt", "--no-plot")},
        CliCase{"SweepRunUnknownOption", "sweep run --size 1000 --dir sw", "out.txt", 2,
                unknown("sweep run", "--size", "--sizes"), {{"sw", ""}}},
        CliCase{"SweepRunMisspeltKey", "sweep run --familes uniform --dir sw", "out.txt", 2,
                unknown("sweep run", "--familes", "--families"), {{"sw", ""}}},
        CliCase{"SweepRunThread", "sweep run --thread 2 --dir sw", "out.txt", 2,
                unknown("sweep run", "--thread", "--threads"), {{"sw", ""}}},
        CliCase{"SweepPlanUnknownOption", "sweep plan --instance 2 --dir sw", "out.txt", 2,
                unknown("sweep plan", "--instance", "--instances"), {{"sw", ""}}},
        CliCase{"SweepTaskUnknownOption", "sweep task --indx 0 --dir sw", "out.txt", 2,
                unknown("sweep task", "--indx", "--index"), {{"sw", ""}}},
        CliCase{"SweepSlurmUnknownOption", "sweep slurm p.txt --size 3 -- --time=4", "out.txt", 2,
                unknown("sweep slurm", "--size", "--sizes")},
        CliCase{"SweepReportUnknownOption", "sweep report adir --no-plt", "out.txt", 2,
                unknown("sweep report", "--no-plt", "--no-plot")},
        CliCase{"SweepPlanArgumentAfterDashes", "sweep plan p.txt --dir sw -- x", "out.txt", 2,
                "lx sweep plan: unexpected argument 'x' (see lx sweep plan --help)\n", {{"sw", ""}}},
        CliCase{"HelpToFullStdout", "--help", "/dev/full", 1, kFull, {}}),
    testing::PrintToStringParamName());

// ----------------------------------------------------------------- driver

// driver_LX in a folder of ten point files of 30 + i lines, with an earlier
// result file for every instance. Each row spoils some of it.
struct DriverCase {
    DriverCase(std::string name_, std::string stdout_to_, int status_, std::vector<std::string> err_lines_,
               std::map<int, std::string> spoil_, std::string args_ = std::string())
        : name(std::move(name_)), stdout_to(std::move(stdout_to_)), status(status_),
          err_lines(std::move(err_lines_)), spoil(std::move(spoil_)), args(std::move(args_)) {}
    std::string name;
    std::string stdout_to;
    int status = 1;
    std::vector<std::string> err_lines;  // lines that standard error must hold
    // instance -> "missing", "empty", "header", "huge", "big" (a coordinate
    // beyond the limit), "inf" (an infinite one), "bare-cr" (line ends
    // written as a bare CR), "stray-cr" (one CR in the header, one after a
    // field: still read, the instance succeeds),
    // "result-dir" or "events-dir" (a directory where the file should go)
    std::map<int, std::string> spoil;
    std::string args;                    // after the program name
};

std::ostream& operator<<(std::ostream& os, const DriverCase& c) { return os << c.name; }

class DriverFailureTest : public testing::TestWithParam<DriverCase> {};

std::string point_name(int i) { return "PlotData/10000/" + std::to_string(i) + "_Point_0.001000_Real_Eu_2dim.csv"; }
std::string result_name(int i) { return "PlotData/10000/" + std::to_string(i) + "_LX_0.001000_Real_Eu_2dim.csv"; }
std::string events_name(int i) { return "PlotData/10000/" + std::to_string(i) + "_LX_0.001000_Real_Eu_2dim.events"; }

TEST_P(DriverFailureTest, OtherInstancesFinishAndTheRunFails) {
    const DriverCase& c = GetParam();
    static int counter = 0;
    const fs::path dir = test_support::fresh_dir("driver_" + std::to_string(counter++));
    fs::create_directories(dir / "PlotData" / "10000");
    for (int i = 1; i <= 10; ++i) {
        write_all(dir / point_name(i), point_file(30 + i, 50 + static_cast<unsigned>(i)));
        write_all(dir / result_name(i), "earlier result " + std::to_string(i) + "\n");
    }
    for (const auto& [i, how] : c.spoil) {
        if (how == "missing") fs::remove(dir / point_name(i));
        if (how == "empty") write_all(dir / point_name(i), "");
        if (how == "header") write_all(dir / point_name(i), "sx,sy,rx,ry\n");
        if (how == "huge") write_all(dir / point_name(i), kHugePoints);
        if (how == "big") {
            std::string points = point_file(30 + i, 50 + static_cast<unsigned>(i));
            points.insert(points.find('\n', points.find('\n', points.find('\n', points.find('\n') + 1) + 1) + 1) + 1,
                          "1,2,1e200,4\n");
            write_all(dir / point_name(i), points);
        }
        if (how == "inf") {
            std::string points = point_file(30 + i, 50 + static_cast<unsigned>(i));
            points.insert(points.find('\n', points.find('\n') + 1) + 1, "1,2,inf,4\n");
            points.erase(points.rfind('\n', points.size() - 2) + 1);  // keep 30 + i data lines
            write_all(dir / point_name(i), points);
        }
        if (how == "stray-cr") {
            std::string points = point_file(30 + i, 50 + static_cast<unsigned>(i));
            points.replace(0, points.find('\n'), "sx,s\ry,rx,ry");
            points.insert(points.find(',', points.find('\n')) + 1, "\r");
            write_all(dir / point_name(i), points);
        }
        if (how == "bare-cr") {
            std::string points = point_file(30 + i, 50 + static_cast<unsigned>(i));
            std::replace(points.begin(), points.end(), '\n', '\r');
            write_all(dir / point_name(i), points);
        }
        if (how == "result-dir") {
            fs::remove(dir / result_name(i));
            fs::create_directories(dir / result_name(i));
        }
        if (how == "events-dir") fs::create_directories(dir / events_name(i));
    }
    const Outcome o = run_in(dir, "'" + kDriver + "'" + c.args, c.stdout_to);
    EXPECT_EQ(o.status, c.status) << o.err;
    for (const std::string& line : c.err_lines)
        EXPECT_NE(o.err.find(line + "\n"), std::string::npos) << "missing: " << line << "\nin:\n" << o.err;
    if (c.args.empty()) {
        for (int i = 1; i <= 10; ++i) {
            const fs::path result = dir / result_name(i);
            const bool written_anyway = c.spoil.count(i) != 0 && c.spoil.at(i) == "events-dir";
            if (c.spoil.count(i) != 0 && c.spoil.at(i) != "stray-cr" && !written_anyway) {
                if (c.spoil.at(i) == "result-dir") {
                    EXPECT_TRUE(fs::is_directory(result));
                } else {
                    EXPECT_EQ(test_support::read_file(result), "earlier result " + std::to_string(i) + "\n") << result;
                }
                continue;
            }
            // A complete result: the header and one row per request, and its events file.
            const std::string content = test_support::read_file(result);
            EXPECT_EQ(content.rfind(kHeader + "\n1,", 0), 0u) << result;
            EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 30 + i + 1) << result;
            if (written_anyway) {
                EXPECT_TRUE(fs::is_directory(dir / events_name(i)));
            } else {
                EXPECT_EQ(test_support::read_file(dir / events_name(i)).rfind("event,request,omega\n", 0), 0u);
            }
        }
    }
    EXPECT_TRUE(temporary_files(dir).empty());
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverFailureTest,
    testing::Values(
        DriverCase{"OnePointFileMissing", "out.txt", 1,
                   {"Could not open the file: " + point_name(3),
                    "driver_LX: 1 of 10 instances failed: instance 3 of n = 10000 (no request read from " +
                        point_name(3) + ")"},
                   {{3, "missing"}}},
        DriverCase{"EmptyAndHeaderOnlyPointFiles", "out.txt", 1,
                   {"Too few requests in point file: " + point_name(7) + " has 0 data lines, 10000 requests asked",
                    "driver_LX: 2 of 10 instances failed: instance 4 of n = 10000 (no request read from " +
                        point_name(4) + "); instance 7 of n = 10000 (no request read from " + point_name(7) + ")"},
                   {{4, "empty"}, {7, "header"}}},
        DriverCase{"ResultPathIsDirectory", "out.txt", 1,
                   {"Could not write the result file: " + result_name(5) + " (Is a directory)",
                    "driver_LX: 1 of 10 instances failed: instance 5 of n = 10000 (could not write " +
                        result_name(5) + ")"},
                   {{5, "result-dir"}}},
        DriverCase{"PromotionPastTheLastLevelEndsOneInstance", "out.txt", 1,
                   {"Request promoted past the last level: 5e+08,7e+08 (request 1 of " + point_name(9) +
                        "); no result file for this instance",
                    "driver_LX: 1 of 10 instances failed: instance 9 of n = 10000 (stopped at request 1)"},
                   {{9, "huge"}}},
        DriverCase{"CoordinateBeyondLimitRefused", "out.txt", 1,
                   {"driver_LX: " + point_name(2) +
                        ":5: field rx is 1e+200, beyond the coordinate limit of +-1e150 (distances would overflow); "
                        "no result file for this instance",
                    "driver_LX: 1 of 10 instances failed: instance 2 of n = 10000 (point file refused)"},
                   {{2, "big"}}},
        // inf is read as its value (as strtod reads it) and refused like a
        // coordinate beyond the limit.
        DriverCase{"InfiniteCoordinateRefused", "out.txt", 1,
                   {"driver_LX: " + point_name(4) + ":3: field rx is inf, not a finite number; no result file for "
                        "this instance",
                    "driver_LX: 1 of 10 instances failed: instance 4 of n = 10000 (point file refused)"},
                   {{4, "inf"}}},
        // One CR inside the header and one after a comma: read correctly.
        DriverCase{"StrayCarriageReturnsRead", "out.txt", 0, {}, {{3, "stray-cr"}}},
        DriverCase{"BareCrLineEndsRefused", "out.txt", 1,
                   {"driver_LX: " + point_name(8) +
                        ":1: carriage return inside a line: line ends written as a bare CR are not read; convert "
                        "them to LF (or CRLF) line ends; no result file for this instance",
                    "driver_LX: 1 of 10 instances failed: instance 8 of n = 10000 (point file refused)"},
                   {{8, "bare-cr"}}},
        // The result does not depend on its events file: it is written,
        // the instance fails.
        DriverCase{"EventsPathIsDirectory", "out.txt", 1,
                   {"Could not write the events file: " + events_name(6) +
                        " (Is a directory); the result was written without it",
                    "driver_LX: 1 of 10 instances failed: instance 6 of n = 10000 (could not write " +
                        events_name(6) + ")"},
                   {{6, "events-dir"}}},
        DriverCase{"StdoutFull", "/dev/full", 1,
                   {"driver_LX: write error on standard output (No space left on device)"}, {}},
        DriverCase{"AllWell", "out.txt", 0, {}, {}},
        DriverCase{"Help", "out.txt", 0, {}, {}, " --help"},
        DriverCase{"UnexpectedArgument", "out.txt", 2,
                   {"driver_LX: unexpected argument: --frob (driver_LX takes no arguments; see driver_LX --help)"},
                   {}, " --frob"}),
    testing::PrintToStringParamName());

// --help says what is read and written, and runs nothing.
TEST(DriverHelpTest, NamesInputsAndOutputsWithoutRunning) {
    const fs::path dir = test_support::fresh_dir("driver_help");
    const Outcome o = run_in(dir, "'" + kDriver + "' --help");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("PlotData/10000/<i>_Point_0.001000_Real_Eu_2dim.csv"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("PlotData/10000/<i>_LX_0.001000_Real_Eu_2dim.csv"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(dir / "PlotData"));
    fs::remove_all(dir);
}

// driver_LX where the results' folder lets no file be created but the result
// files may be written (as the user nobody when the test runs as root, whom
// permission bits do not stop): existing files are written in place; a
// missing events file that cannot be created fails its instance, whose
// result is written all the same; a result file that is not writable fails
// as opening it would, and is left alone.
TEST(DriverLockedFolderTest, ExistingFilesAreWrittenInPlace) {
    std::string as_user;
    if (::geteuid() == 0) {
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        if (std::system((as_user + "true 2> /dev/null").c_str()) != 0)
            GTEST_SKIP() << "running as root and cannot become the user nobody (setpriv), so permission bits "
                            "would not hold";
    }
    const fs::path dir = test_support::fresh_dir("driver_locked");
    const fs::path folder = dir / "PlotData" / "10000";
    fs::create_directories(folder);
    for (int i = 1; i <= 10; ++i) {
        write_all(dir / point_name(i), point_file(30 + i, 70 + static_cast<unsigned>(i)));
        write_all(dir / result_name(i), "earlier result " + std::to_string(i) + "\n");
        fs::permissions(dir / result_name(i), fs::perms(i == 10 ? 0444 : 0666));
        if (i <= 5) {
            write_all(dir / events_name(i), "earlier events\n");
            fs::permissions(dir / events_name(i), fs::perms(0666));
        }
    }
    fs::permissions(dir, fs::perms(0777));  // the run's own out.txt and err.txt
    if (!as_user.empty() && std::system((as_user + "test -w '" + dir.string() + "'").c_str()) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "running as root, and the user nobody cannot reach the scratch folder " << dir;
    }
    fs::permissions(folder, fs::perms(0555));
    const Outcome o = run_in(dir, as_user + "'" + kDriver + "'");
    fs::permissions(folder, fs::perms(0755));

    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("driver_LX: 5 of 10 instances failed: instance 6 of n = 10000 (could not write " +
                         events_name(6) + "); "),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("; instance 10 of n = 10000 (could not write " + result_name(10) + ")\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("Could not write the result file: " + result_name(10) + " (Permission denied)\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(test_support::read_file(dir / result_name(10)), "earlier result 10\n");
    for (int i = 1; i <= 9; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        const std::string content = test_support::read_file(dir / result_name(i));
        EXPECT_EQ(content.rfind(kHeader + "\n1,", 0), 0u) << content;
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 30 + i + 1);
        if (i <= 5) {
            EXPECT_EQ(test_support::read_file(dir / events_name(i)).rfind("event,request,omega\n", 0), 0u);
        } else {
            EXPECT_FALSE(fs::exists(dir / events_name(i)));
            EXPECT_NE(o.err.find("Could not write the events file: " + events_name(i) +
                                 " (Permission denied); the result was written without it\n"),
                      std::string::npos)
                << o.err;
        }
    }
    EXPECT_TRUE(temporary_files(dir).empty());
    fs::remove_all(dir);
}

// driver_LX as the user nobody in a folder it may write, over result files
// of root's: one it may not open for writing (0444) fails as opening it
// would and is left alone, where a rename would have replaced it; one it may
// write (0666) is written in place and stays root's.
TEST(DriverResultIdentityTest, ResultFilesOfAnotherUserAreOpenedNotReplaced) {
    const std::string as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (::geteuid() != 0 || std::system((as_user + "true 2> /dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root and setpriv, to own files that another user's run meets";
    const fs::path dir = test_support::fresh_dir("driver_identity");
    const fs::path folder = dir / "PlotData" / "10000";
    fs::create_directories(folder);
    for (int i = 1; i <= 10; ++i) write_all(dir / point_name(i), point_file(30 + i, 90 + static_cast<unsigned>(i)));
    write_all(dir / result_name(1), "earlier result 1\n");
    fs::permissions(dir / result_name(1), fs::perms(0444));
    write_all(dir / result_name(2), "earlier result 2\n");
    fs::permissions(dir / result_name(2), fs::perms(0666));
    fs::permissions(dir, fs::perms(0777));
    fs::permissions(dir / "PlotData", fs::perms(0777));
    fs::permissions(folder, fs::perms(0777));
    if (std::system((as_user + "test -w '" + folder.string() + "'").c_str()) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "the user nobody cannot reach the scratch folder " << dir;
    }
    const Outcome o = run_in(dir, as_user + "'" + kDriver + "'");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("Could not write the result file: " + result_name(1) + " (Permission denied)\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("driver_LX: 1 of 10 instances failed: instance 1 of n = 10000 (could not write " +
                         result_name(1) + ")\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(test_support::read_file(dir / result_name(1)), "earlier result 1\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / result_name(2)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string content = test_support::read_file(dir / result_name(2));
    EXPECT_EQ(content.rfind(kHeader + "\n1,", 0), 0u) << content;
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 32 + 1);
    EXPECT_TRUE(temporary_files(dir).empty());
    fs::remove_all(dir);
}

// The instance loop is nested in the size loop. Without a nesting setting
// the driver allows two active levels; an explicit OMP_NESTED of the user's
// wins. libgomp's affinity display names the nesting level and the team
// size of every thread that starts in a region: an inactive nested region
// has a team of one.
TEST(DriverNestingTest, AnExplicitNestingSettingWins) {
    const fs::path dir = test_support::fresh_dir("driver_nesting");
    fs::create_directories(dir / "PlotData" / "10000");
    for (int i = 1; i <= 10; ++i) write_all(dir / point_name(i), point_file(20, 110 + static_cast<unsigned>(i)));
    const struct {
        const char* env;
        bool nested;
    } cases[] = {{"", true}, {"OMP_NESTED=true", true}, {"OMP_NESTED=false", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        const Outcome o = run_in(dir, std::string("env ") + c.env +
                                          " OMP_NUM_THREADS=4 OMP_DISPLAY_AFFINITY=TRUE OMP_AFFINITY_FORMAT=level=%L,team=%N '" +
                                          kDriver + "'");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("level=1,team=4"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("level=2,team=4") != std::string::npos, c.nested) << o.err;
    }
    fs::remove_all(dir);
}

}  // namespace
