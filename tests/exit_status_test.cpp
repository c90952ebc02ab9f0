// Failures never look like success: the built driver_LX and lx binaries, run
// in a scratch folder on unreadable, empty and unusable input and on outputs
// that cannot be written (/dev/full, a closed pipe, a directory where a file
// should go). Each case asserts the exit status, the message, and that no
// final file holds partial content (an earlier file stays as it was).
#include <gtest/gtest.h>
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
        CliCase{"BlankLineRepairedAsTheDriverDoes", "run blank.csv --quiet", "out.txt", 0, "", {},
                kHeader + "\n1,2.82843,"},
        CliCase{"StrictRefusesBlankLine", "run blank.csv --strict --quiet --out old.csv", "out.txt", 1,
                "lx run: blank.csv:3: expected 4 fields sx,sy,rx,ry, found 1\n", {{"old.csv", kOld}}},
        CliCase{"StrictReadsGoodFile", "run ok.csv --strict --quiet", "out.txt", 0, "", {}, kOkRun},
        CliCase{"StrictEmpty", "run empty.csv --strict --out old.csv", "out.txt", 1,
                "Empty point file (no header line): empty.csv\n", {{"old.csv", kOld}}},
        // Distances that would overflow, line ends that would hide every
        // data line: refused before the run, in both readers.
        CliCase{"CoordinateBeyondLimitRefused", "run big.csv --quiet --out old.csv", "out.txt", 1, kBigRefused,
                {{"old.csv", kOld}}},
        CliCase{"StrictCoordinateBeyondLimitRefused", "run big.csv --strict --quiet --out old.csv", "out.txt", 1,
                kBigRefused, {{"old.csv", kOld}}},
        CliCase{"BareCrLineEndsRefused", "run cr.csv --quiet --out old.csv", "out.txt", 1, kCrRefused,
                {{"old.csv", kOld}}},
        CliCase{"StrictBareCrLineEndsRefused", "run cr.csv --strict --quiet --out old.csv", "out.txt", 1, kCrRefused,
                {{"old.csv", kOld}}},
        CliCase{"CrlfLineEndsRead", "run crlf.csv --quiet", "out.txt", 0, "", {}, kOkRun},
        CliCase{"StrictCrlfLineEndsRead", "run crlf.csv --strict --quiet", "out.txt", 0, "", {}, kOkRun},
        // A huge field is quoted with its first 80 bytes.
        CliCase{"LongFieldQuotedShort", "run long.csv --quiet", "out.txt", 0,
                "Invalid location value: " + kLongQuoted + "\n", {}, kHeader + "\n1,"},
        CliCase{"StrictLongFieldQuotedShort", "run long.csv --strict --quiet --out old.csv", "out.txt", 1,
                "lx run: long.csv:2: field ry is not a finite number: '" + kLongQuoted + "'\n", {{"old.csv", kOld}}},
        CliCase{"DeltaTooSmallForTheLevelCount", "run ok.csv --delta 1e-309 --out old.csv", "out.txt", 2,
                "--delta: delta 1e-309 is too small: the level count 2 / (9 delta) - 1 overflows (delta must be at "
                "least about 1.24e-309)\nRun with --help for more information.\n",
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
                "Could not write the result file: adir (Is a directory)\n", {}}),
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
        CliCase{"GapOne", "optimum ok.csv --gap 1", "out.txt", 2,
                "lx optimum: --gap: expected a number in [0, 1), got 1\n", {}},
        CliCase{"GapNaN", "optimum ok.csv --gap nan", "out.txt", 2,
                "lx optimum: --gap: expected a number in [0, 1), got nan\n", {}},
        CliCase{"StdoutFull", "optimum ok.csv", "/dev/full", 1, kFull, {}},
        CliCase{"StdoutClosedPipe", "optimum ok.csv", "|closed", 1, kPipe, {}}),
    testing::PrintToStringParamName());

// ------------------------------------------------------ lx's command line

class LxCommandLineTest : public CliTest {};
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
    // beyond the limit), "bare-cr" (line ends written as a bare CR),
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
            if (c.spoil.count(i) != 0) {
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
            EXPECT_EQ(test_support::read_file(dir / events_name(i)).rfind("event,request,omega\n", 0), 0u);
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
        DriverCase{"BareCrLineEndsRefused", "out.txt", 1,
                   {"driver_LX: " + point_name(8) +
                        ":1: carriage return inside a line: line ends written as a bare CR are not read; convert "
                        "them to LF (or CRLF) line ends; no result file for this instance",
                    "driver_LX: 1 of 10 instances failed: instance 8 of n = 10000 (point file refused)"},
                   {{8, "bare-cr"}}},
        // The result and its events file go in together or not at all.
        DriverCase{"EventsPathIsDirectory", "out.txt", 1,
                   {"Could not write the events file: " + events_name(6) + " (Is a directory)",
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
// permission bits do not stop): existing files are written in place, missing
// events files are named, a result file that is not writable fails alone.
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
    EXPECT_NE(o.err.find("driver_LX: 1 of 10 instances failed: instance 10 of n = 10000 (could not write " +
                         result_name(10) + ")\n"),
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
            EXPECT_NE(o.err.find("Could not create the events file: " + events_name(i) +
                                 " (Permission denied); the result was written without it\n"),
                      std::string::npos)
                << o.err;
        }
    }
    EXPECT_TRUE(temporary_files(dir).empty());
    fs::remove_all(dir);
}

}  // namespace
