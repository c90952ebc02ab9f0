#include "eval/inputs.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/dataset.h"
#include "geometry/format.h"

namespace {

std::string trim(const std::string& s) {
    const char* blanks = " \t\r";
    const std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    const std::size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::vector<std::string> split_commas(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t stop = line.find(',', start);
        fields.push_back(
            line.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        if (stop == std::string::npos) return fields;
        start = stop + 1;
    }
}

std::string where(const std::string& path, long long line) {
    return path + ":" + std::to_string(line) + ": ";
}

// Strips a trailing carriage return (files written on Windows). A carriage
// return left inside the line means bare-CR line ends, which would read as
// one long line: refused, naming the line.
void chomp(std::string& line, const std::string& path, long long line_no) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\r') != std::string::npos)
        throw InputError(where(path, line_no) + kInnerCarriageReturnReason);
}

// Hands the fields of the first line of `in` (a `kind` file read from
// `path`) to on_header, then the fields of every further line with its
// 1-based line number to on_row. Throws InputError when there is no header
// line or the stream cannot be read to its end.
template <typename OnHeader, typename OnRow>
void read_csv_lines(std::istream& in, const std::string& path, const char* kind, OnHeader on_header, OnRow on_row) {
    std::string line;
    if (!std::getline(in, line))
        throw InputError(path + ": empty " + kind + " file (no header line)");
    chomp(line, path, 1);
    on_header(split_commas(line));
    long long line_no = 1;
    while (std::getline(in, line)) {
        ++line_no;
        chomp(line, path, line_no);
        on_row(line, split_commas(line), line_no);
    }
    if (in.bad()) throw InputError(path + ": read error");
}

// Reads the CSV file at path as read_csv_lines does; throws InputError when
// it cannot be opened.
template <typename OnHeader, typename OnRow>
void read_csv(const std::string& path, const char* kind, OnHeader on_header, OnRow on_row) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw InputError(path + ": cannot open the " + kind + " file (it is a directory)");
    std::ifstream in(path);
    if (!in.is_open()) throw InputError(path + ": cannot open the " + kind + " file");
    read_csv_lines(in, path, kind, on_header, on_row);
}

// The points of one data line of a point file, appended to pf (when not null).
void add_point_line(PointFile* pf, const std::string& path, const std::string& line,
                    const std::vector<std::string>& fields, long long line_no) {
    static const char* const names[4] = {"sx", "sy", "rx", "ry"};
    if (line.find_first_not_of(" \t") == std::string::npos)
        throw InputError(where(path, line_no) + "blank line (a data line holds the 4 fields sx,sy,rx,ry)");
    if (fields.size() != 4)
        throw InputError(where(path, line_no) + "expected 4 fields sx,sy,rx,ry, found " +
                         std::to_string(fields.size()));
    double v[4];
    for (int f = 0; f < 4; ++f) {
        if (!parse_finite_double(fields[f], v[f]))
            throw InputError(where(path, line_no) + "field " + names[f] + " is not a finite number: '" +
                             quote_for_message(fields[f]) + "'");
    }
    if (!pf) return;
    pf->servers.emplace_back(std::vector<double>{v[0], v[1]});
    pf->requests.emplace_back(std::vector<double>{v[2], v[3]});
}

}  // namespace

bool parse_finite_double(const std::string& field, double& value) {
    std::string t = trim(field);
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    if (t.empty()) return false;
    double v = 0.0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

PointFile read_point_file(const std::string& path) {
    PointFile pf;
    read_csv(
        path, "point", [](const std::vector<std::string>&) {},
        [&](const std::string& line, const std::vector<std::string>& fields, long long line_no) {
            add_point_line(&pf, path, line, fields, line_no);
        });
    return pf;
}

long long check_point_file(const std::string& path) {
    long long lines = 0;
    read_csv(
        path, "point", [](const std::vector<std::string>&) {},
        [&](const std::string& line, const std::vector<std::string>& fields, long long line_no) {
            add_point_line(nullptr, path, line, fields, line_no);
            ++lines;
        });
    return lines;
}

PointFile parse_point_text(const std::string& text, const std::string& path) {
    PointFile pf;
    std::istringstream in(text);
    read_csv_lines(
        in, path, "point", [](const std::vector<std::string>&) {},
        [&](const std::string& line, const std::vector<std::string>& fields, long long line_no) {
            add_point_line(&pf, path, line, fields, line_no);
        });
    return pf;
}

OnlineRun read_result_file(const std::string& path) {
    std::vector<std::string> header;
    std::size_t n_col = 0, cost_col = 0, time_col = 0;
    OnlineRun run;
    const auto on_header = [&](const std::vector<std::string>& fields) {
        header = fields;
        for (std::string& h : header) h = trim(h);
        const auto column = [&](const char* name) {
            for (std::size_t c = 0; c < header.size(); ++c)
                if (header[c] == name) return c;
            throw InputError(path + ":1: header has no column '" + name + "'");
        };
        n_col = column("n");
        cost_col = column("cost");
        time_col = column("run_time");
    };
    const auto on_row = [&](const std::string&, const std::vector<std::string>& fields, long long line_no) {
        if (fields.size() != header.size())
            throw InputError(where(path, line_no) + "expected " + std::to_string(header.size()) +
                             " fields, found " + std::to_string(fields.size()));
        double n = 0.0, cost = 0.0, time = 0.0;
        const double expected = static_cast<double>(run.cost.size() + 1);
        if (!parse_finite_double(fields[n_col], n) || n != expected)
            throw InputError(where(path, line_no) + "field n is '" + quote_for_message(fields[n_col]) +
                             "', expected " + std::to_string(run.cost.size() + 1));
        if (!parse_finite_double(fields[cost_col], cost))
            throw InputError(where(path, line_no) + "field cost is not a finite number: '" +
                             quote_for_message(fields[cost_col]) + "'");
        if (!parse_finite_double(fields[time_col], time))
            throw InputError(where(path, line_no) + "field run_time is not a finite number: '" +
                             quote_for_message(fields[time_col]) + "'");
        run.cost.push_back(cost);
        run.run_time.push_back(time);
    };
    read_csv(path, "result", on_header, on_row);
    return run;
}
