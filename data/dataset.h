// DataSet: reads server and request points from CSV point files, either every
// data line (server_static / request_static) or randomly sampled lines of a
// large location file (server / request). Holds only a path and a record
// count; every reader opens the file afresh and returns a new list.
//
// Point file layout: lines separated by '\n' (a last line without '\n' counts
// like any other). Line 0 is a header and yields no point. Every later line is
// a data line, split into fields at each comma the way
// std::getline(stream, field, ',') splits it: two adjacent commas enclose an
// empty field, a comma at the very end of a line opens no further field.
// Fields 0 and 1 are the server coordinates, fields 2 and 3 the request
// coordinates; later fields are never converted.
//
// A coordinate field is converted with std::strtod in the "C" locale: leading
// white space skipped, the longest numeric prefix taken, trailing characters
// ignored. A field that fails keeps the coordinate's previous value within the
// same reader call (0.0 before the first success) and writes one line to
// standard error:
//   "Invalid location value: <field>"  no number at its start (also an empty
//                                       field);
//   "value is out of range: <field>"   strtod reports a range error: an
//                                       overflow beyond the double range, or
//                                       an underflow (1e-400, 4e-320).
// The field is quoted as quote_for_message quotes it (at most 80 bytes, then
// "...", control characters escaped), so a message stays one short line.
// The infinity and NaN forms strtod accepts (inf, nan, 1e999 excepted) are
// read as their values; the runners refuse such points before a run
// (check_coordinate_limit). Reading never stops on a bad field.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry/point.h"

// Largest record count accepted without a message; the number of lines of the
// location file, header included. The sampling readers draw from lines
// 1 .. MAX_RECORDS-1.
extern const int MAX_RECORDS;

class DataSet {
public:
    std::string file_name;  // path opened by every reader
    int record_count = 0;   // records asked for; sample size of the sampling readers

    // Stores both values. When the file cannot be opened for reading, writes
    // "Could not open the file: <file_name>" to standard error; never throws.
    DataSet(const std::string& file_name, int record_count);

    // One point per data line of the file, in file order: (field 0, field 1)
    // for servers, (field 2, field 3) for requests. A data line that sets no
    // coordinate (empty, too short, or all fields bad) still yields a point
    // carrying the previous values. A file that cannot be opened gives an
    // empty list without a message. When record_count > MAX_RECORDS, one line
    // "Start index and end index mismatch" goes to standard error first;
    // reading is unchanged.
    std::vector<Point_np> server_static();
    std::vector<Point_np> request_static();

    // Sorted, distinct line numbers forming a uniformly random sample of
    // min(record_count, line_count - 1) lines out of 1 .. line_count-1 (none
    // when record_count <= 0 or line_count <= 1). The no-argument form uses
    // line_count = MAX_RECORDS; the forms without an engine draw from a new
    // std::mt19937 seeded by draw_device_seed() on every call.
    std::vector<int> gen_rand_points();
    std::vector<int> gen_rand_points(int line_count);
    std::vector<int> gen_rand_points(int line_count, std::mt19937& engine);

    // Points of a fresh random sample of lines (gen_rand_points, drawn anew by
    // every call), in ascending line order, with the coordinate order
    // reversed: server() takes field 0 as coordinate 1 and field 1 as
    // coordinate 0; request() takes field 2 as coordinate 1 and field 3 as
    // coordinate 0. Sampled lines beyond the end of the file are dropped
    // silently; lines not sampled are not split. Open failure and the
    // record_count check behave as in server_static(). The forms with
    // line_count sample from 1 .. line_count-1 instead of MAX_RECORDS; the
    // record_count check always compares with MAX_RECORDS. The forms with an
    // engine draw their sample with gen_rand_points(line_count, engine), so
    // an engine in the same state gives the same points.
    std::vector<Point_np> server();
    std::vector<Point_np> server(int line_count);
    std::vector<Point_np> server(int line_count, std::mt19937& engine);
    std::vector<Point_np> request();
    std::vector<Point_np> request(int line_count);
    std::vector<Point_np> request(int line_count, std::mt19937& engine);
};

// Whether the line ends of the file at `path` are written as bare '\r'
// (classic Mac OS), which the readers above, cutting at '\n' only, take as
// one long line, hiding the data lines behind them: the file holds at least
// as many carriage returns not followed by '\n' as lines cut at '\n' (a last
// line without '\n' counts). Then the 1-based number of the line holding the
// first such carriage return; 0 otherwise (a stray '\r' inside the header or
// after a field of a file with '\n' or "\r\n" line ends passes); -1 when the
// file cannot be read.
long long first_line_of_bare_cr_line_ends(const std::string& path);
// What the readers that refuse a file for a carriage return inside a line
// say about it (after "<path>:<line>: ").
extern const char* const kInnerCarriageReturnReason;

// A 32-bit seed for a fresh engine, from std::random_device (the default
// device, or the one named by a non-empty device_token). When no random
// device is available (its constructor or its call throws), the seed is taken
// from the system clock and one warning line goes to standard error. Never
// throws.
unsigned draw_device_seed();
unsigned draw_device_seed(const std::string& device_token);
// A seed from the system clock, without a message; a call counter is mixed in
// so that calls within one clock tick still get distinct seeds. Thread-safe.
unsigned clock_seed();

// The double (g1 + g2 * 2^32) / 2^64 for two successive 32-bit engine outputs
// g1, g2, computed in double precision; a result that rounds to 1 becomes the
// largest double below 1. Always in [0, 1).
double unit_interval_from_words(std::uint32_t g1, std::uint32_t g2);

// num_points points of dim coordinates (coordinate 0 first), each
// coord_min + (coord_max - coord_min) * u with u from
// unit_interval_from_words over the next two outputs of engine. Advances the
// engine by exactly 2 * num_points * dim outputs. num_points <= 0 gives an
// empty list; dim <= 0 gives num_points points without coordinates and leaves
// the engine untouched.
std::vector<Point_np> generateRandomPoints(int num_points, double coord_min, double coord_max,
                                           int dim, std::mt19937& engine);
