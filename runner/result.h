// Result: one instance's record (its servers, its requests in processing
// order, and twelve per-request series), and the result-CSV writer.
// Invariant after a run: requests and every series hold one entry per
// processed request; entry k belongs to request k + 1.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "geometry/point.h"

struct RunEvents;  // runner/runner.h

struct Result {
    std::vector<Point_np> servers;
    std::vector<Point_np> requests;
    std::vector<double> zero_a;
    std::vector<double> cost;
    std::vector<double> zero_b;
    std::vector<double> zero_c;
    std::vector<double> run_time;
    std::vector<double> gap_time_a;
    std::vector<double> gap_time_b;
    std::vector<double> gap_time_c;
    std::vector<double> time_computing_distances;
    std::vector<double> time_find_admissible;
    std::vector<double> time_dual_updates;
    std::vector<double> time_update_matching;
};

// Header line of every result file.
extern const char* const RESULT_HEADER;

// Writes the header and min(servers, series length) rows: the 1-based request
// number, cost, run_time and the four phase-time series, doubles in general
// notation with `precision` significant digits (the default notation is 6).
void write_result_csv(std::ostream& out, const Result& result, int precision = 6);

// Writes the result file at `path` whole or not at all (a temporary file in
// the same folder, renamed over `path` once complete), replacing any earlier
// file. Returns false, after one line "Could not write the result file:
// <path> (<reason>)" on standard error, when it cannot be written completely;
// `path` then holds its earlier content or does not exist.
bool write_result_file(const std::string& path, const Result& result, int precision = 6);

// Writes the result CSV to the file at `path` as write_result_file does, or
// to standard output in one write when `path` is empty. Returns false when it
// fails (for standard output without a message: finish_stdout reports it).
bool write_result_to(const std::string& path, const Result& result, int precision = 6);

// Path of the events file beside a result file: the result path with its
// ".csv" replaced by ".events" ("1_LX_0.001000_Real_Eu_2dim.events").
std::string events_file_path(const std::string& result_path);

// Writes the events of a run as "event,request,omega" lines after that
// header: for a research variant first "variant: <label>,," (RunVariant::
// label); then "rebuild,<n>,<omega>" for each request whose insertion
// doubled omega, with omega after its doublings; "handover,<n>,<omega>" for
// the first request served after the hand-over; last "end,<n>,<omega>" with
// the number of requests run and the final omega. n is the 1-based request
// number of the result file's n column, omega in its exact text form (a
// power of two, "4194304"). Readers of the older two-column form find the
// event and request columns unchanged. The file is
// written whole or not at all. Returns false (after one line on standard
// error naming the path) when it cannot be written.
bool write_events_file(const std::string& path, const RunEvents& events);

// The content write_events_file writes.
std::string events_text(const RunEvents& events);

// The driver's commit of one instance: the result file at `path`, then its
// events file (events_file_path(path)). The result is written as a plain
// open for writing would allow (NoTemporary::keep_identity): a result file
// this process cannot open for writing is left alone and fails; one with
// other hard links, another owner or group, or in a folder where no
// temporary file can be made, is written in place; otherwise it is replaced
// whole through a temporary file. The result does not depend on the events
// file: when the events file cannot be written (a directory at its path, a
// folder where it cannot be created, a full disk), the result stays written
// and an earlier events file beside it is removed. Returns false after one
// line "Could not write the result file: <path> (<reason>)" (nothing
// written) or "Could not write the events file: <path> (<reason>); the
// result was written without it[, the earlier events file was removed]" on
// standard error; *failed_path (when not null) is then the file that failed.
bool write_result_and_events(const std::string& path, const Result& result, const RunEvents& events,
                             std::string* failed_path = nullptr, int precision = 6);
