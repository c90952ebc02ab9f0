#include "sweep/plan.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

#include "eval/inputs.h"
#include "geometry/format.h"
#include "runner/runner.h"
#include "runner/scale_check.h"
#include "sweep/detail.h"

namespace fs = std::filesystem;
using namespace sweep_detail;

namespace {

constexpr int kMaxSize = 10000000;
constexpr int kMaxInstances = 100000;

bool label_byte(unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-'; }

bool valid_label(const std::string& s) {
    if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
    for (unsigned char c : s) {
        if (!label_byte(c)) return false;
    }
    return true;
}

bool generated_name(const std::string& s) {
    Family f{};
    return parse_family(s, f);
}

// A folder name as a family name: other bytes as '_', at most 64 bytes; a
// generated family's name gets "_files", so that a user's files never share
// a row (or a file stem) with generated instances.
std::string label_of_folder(const std::string& name) {
    std::string s;
    for (unsigned char c : name) s += label_byte(c) ? static_cast<char>(c) : '_';
    if (s.size() > 64) s.resize(64);
    if (s.empty() || s == "." || s == "..") s = "points";
    if (generated_name(s)) s += "_files";
    return s;
}

bool has_glob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

template <class T>
bool has_duplicates(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) != v.end();
}

std::string join_sizes(const std::vector<int>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

std::string join_deltas(const std::vector<double>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + format_double_exact(v[i]);
    return s;
}

std::string join_families(const std::vector<Family>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + family_name(v[i]);
    return s;
}

}  // namespace

bool set_plan_key(SweepPlan& plan, const std::string& key, const std::string& value_in, std::string* error) {
    const std::string value = key == "dir" ? value_in : trim(value_in);
    const auto bad = [&](const std::string& what) {
        return fail(error, "plan key '" + quote_for_message(key) + "': " + what + ", got '" +
                               quote_for_message(value) + "'");
    };
    if (value.find('\0') != std::string::npos) return bad("the value holds a NUL byte");
    long long v = 0;
    double d = 0.0;
    if (key == "sizes") {
        std::vector<int> sizes;
        for (const std::string& item : split_list(value)) {
            if (!parse_long(item, 1, kMaxSize, v)) return bad("every size must be an integer in [1, 10000000]");
            sizes.push_back(static_cast<int>(v));
        }
        if (sizes.empty()) return bad("expected a comma-separated list of sizes");
        if (has_duplicates(sizes)) return bad("a size is listed twice");
        plan.sizes = sizes;
    } else if (key == "deltas") {
        std::vector<double> deltas;
        for (const std::string& item : split_list(value)) {
            if (!parse_double_text(item, d) || !(d > 0.0)) return bad("every delta must be a positive finite number");
            if (!delta_is_supported(d)) return bad(delta_support_problem(d, item));
            deltas.push_back(d);
        }
        if (deltas.empty()) return bad("expected a comma-separated list of deltas");
        if (has_duplicates(deltas)) return bad("a delta is listed twice");
        plan.deltas = deltas;
    } else if (key == "families") {
        std::vector<Family> families;
        plan.families_given = true;
        if (value == "none") {
            plan.families.clear();
            return true;
        }
        for (const std::string& item : split_list(value)) {
            Family f{};
            if (!parse_family(item, f)) return bad("families are uniform, clustered, concentrated, two-scale, uniform-clustered, clustered-uniform (or none)");
            families.push_back(f);
        }
        if (families.empty()) return bad("expected a comma-separated list of families");
        if (has_duplicates(families)) return bad("a family is listed twice");
        plan.families = families;
    } else if (key == "instances") {
        if (!parse_long(value, 1, kMaxInstances, v)) return bad("expected an integer in [1, 100000]");
        plan.instances = static_cast<int>(v);
    } else if (key == "seed") {
        if (!parse_long(value, 0, std::numeric_limits<unsigned int>::max(), v)) {
            return bad("expected an integer in [0, 4294967295]");
        }
        plan.seed = static_cast<unsigned int>(v);
    } else if (key == "points") {
        std::vector<std::string> items = split_list(value);
        if (value.empty() || std::find(items.begin(), items.end(), "") != items.end()) {
            return bad("expected a comma-separated list of point files or globs");
        }
        plan.points = items;
        plan.point_files.clear();
        plan.point_checks.clear();
        plan.points_base.clear();
        if (!plan.families_given) plan.families.clear();
    } else if (key == "label") {
        if (!valid_label(value)) return bad("a label is 1 to 64 of A-Z a-z 0-9 . _ - (not . or ..)");
        if (generated_name(value)) return bad("a label must not be the name of a generated family");
        plan.label = value;
    } else if (key == "dir") {
        if (value.empty()) return bad("expected a folder");
        plan.dir = value;
    } else if (key == "clusters") {
        if (!parse_long(value, 1, 1000000, v)) return bad("expected an integer in [1, 1000000]");
        plan.params.clusters = static_cast<int>(v);
    } else if (key == "cluster_sd" || key == "box_side") {
        if (!parse_double_text(value, d) || !(d > 0.0)) return bad("expected a positive finite number");
        (key == "cluster_sd" ? plan.params.cluster_sd : plan.params.box_side) = d;
    } else if (key == "box_x" || key == "box_y") {
        if (!parse_double_text(value, d)) return bad("expected a finite number");
        (key == "box_x" ? plan.params.box_x : plan.params.box_y) = d;
    } else if (key == "far_shift") {
        if (!parse_double_text(value, d) || d < 0.0) return bad("expected a finite number >= 0");
        plan.params.far_shift = d;
    } else if (key == "gap") {
        if (!parse_double_text(value, d) || !(d >= 0.0 && d < 1.0)) return bad("expected a number in [0, 1)");
        plan.gap = d;
    } else if (key == "optimum_threads") {
        if (!parse_long(value, 1, 4096, v)) return bad("expected an integer in [1, 4096]");
        plan.optimum_threads = static_cast<int>(v);
    } else if (key == "epsilon_scaling" || key == "bounded_pricing" || key == "adaptive_seeds") {
        if (value != "on" && value != "off") return bad("expected on or off");
        (key == "epsilon_scaling"   ? plan.epsilon_scaling
         : key == "bounded_pricing" ? plan.bounded_pricing
                                    : plan.adaptive_seeds) = value == "on";
    } else if (key == "requests") {
        if (value == "all") {
            plan.requests = 0;
        } else if (!parse_long(value, 1, kMaxSize, v)) {
            return bad("expected an integer in [1, 10000000] or all");
        } else {
            plan.requests = static_cast<int>(v);
        }
    } else if (key == "scale") {
        std::vector<std::string> texts;
        std::vector<double> values;
        for (const std::string& item : split_list(value)) {
            if (!parse_scale(item, d, nullptr))
                return bad("each scale factor must be a finite positive number or B^E (e.g. 2^0.25)");
            texts.push_back(item);
            values.push_back(d);
        }
        if (texts.empty()) return bad("expected a comma-separated list of scale factors");
        if (has_duplicates(values)) return bad("a scale factor is listed twice");
        plan.scales = texts;
    } else if (key == "prefix_optima") {
        std::vector<double> fractions;
        if (value == "on") {
            fractions = {0.1, 0.25, 0.5, 0.75};
        } else if (value != "off") {
            for (const std::string& item : split_list(value)) {
                if (!parse_double_text(item, d) || !(d > 0.0 && d < 1.0))
                    return bad("expected off, on or a comma-separated list of fractions in (0, 1)");
                fractions.push_back(d);
            }
            if (fractions.empty()) return bad("expected off, on or a comma-separated list of fractions in (0, 1)");
            if (has_duplicates(fractions)) return bad("a fraction is listed twice");
            std::sort(fractions.begin(), fractions.end());
        }
        plan.prefix_optima = fractions;
    } else if (key == "handover_free") {
        std::vector<std::string> texts;
        std::vector<std::pair<long long, double>> meanings;
        for (const std::string& item : split_list(value)) {
            HandoverFree h;
            if (!parse_handover_free(item, h, nullptr))
                return bad("each hand-over setting must be a count of at least 1 (50), a fraction of n in (0, 1] "
                           "(0.01) or a percentage in (0, 100] (1%)");
            texts.push_back(item);
            meanings.emplace_back(h.fraction_of_n ? -1 : h.count, h.fraction);
        }
        if (texts.empty()) return bad("expected a comma-separated list of hand-over settings");
        if (has_duplicates(meanings)) return bad("a hand-over setting is listed twice");
        plan.handover_frees = texts;
    } else {
        return fail(error, "unknown plan key '" + quote_for_message(key) +
                               "' (keys: sizes, deltas, families, instances, seed, dir, clusters, cluster_sd, "
                               "box_side, box_x, box_y, far_shift, points, label, gap, optimum_threads, epsilon_scaling, "
                               "bounded_pricing, adaptive_seeds, requests, "
                               "scale, handover_free, prefix_optima)");
    }
    return true;
}

namespace {

// The double-quoted text opening at line[at] ('"'), with its escapes; *end
// is the position after the closing quote. false with the reason.
bool quoted_text(const std::string& line, std::size_t at, std::string& value, std::size_t* end,
                 std::string& reason) {
    value.clear();
    std::size_t i = at + 1;
    for (;; ++i) {
        if (i >= line.size()) {
            reason = "the quoted value has no closing '\"'";
            return false;
        }
        const char c = line[i];
        if (c == '"') break;
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++i >= line.size()) {
            reason = "the quoted value has no closing '\"'";
            return false;
        }
        switch (line[i]) {
            case '\\': value += '\\'; break;
            case '"': value += '"'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'x': {
                const auto hex = [](char h) {
                    return std::isxdigit(static_cast<unsigned char>(h)) != 0;
                };
                if (i + 2 >= line.size() || !hex(line[i + 1]) || !hex(line[i + 2])) {
                    reason = "\\x in a quoted value needs two hex digits";
                    return false;
                }
                value += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            }
            default:
                reason = "unknown escape '\\" + quote_for_message(std::string(1, line[i])) +
                         "' in a quoted value (escapes: \\\\ \\\" \\n \\r \\t \\xHH)";
                return false;
        }
    }
    *end = i + 1;
    return true;
}

// The value after '=' (from `at`): trimmed up to a '#', or a double-quoted
// text with escapes followed by nothing but blanks or a comment. false with
// the reason.
bool plan_value(const std::string& line, std::size_t at, std::string& value, std::string& reason) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != '"') {
        const std::string rest = line.substr(at);
        value = trim(rest.substr(0, rest.find('#')));
        return true;
    }
    std::size_t i = 0;
    if (!quoted_text(line, at, value, &i, reason)) return false;
    const std::string after = trim(line.substr(i));
    if (!after.empty() && after[0] != '#') {
        reason = "text after the closing '\"': '" + quote_for_message(after) + "'";
        return false;
    }
    return true;
}

// The list after '=' (from `at`) of double-quoted texts separated by
// commas, then nothing but blanks or a comment. false with the reason.
bool quoted_list(const std::string& line, std::size_t at, std::vector<std::string>& items, std::string& reason) {
    items.clear();
    const auto blanks = [&](std::size_t i) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        return i;
    };
    for (std::size_t i = blanks(at);;) {
        if (i >= line.size() || line[i] != '"') {
            reason = "expected a comma-separated list of double-quoted paths";
            return false;
        }
        std::string item;
        if (!quoted_text(line, i, item, &i, reason)) return false;
        if (item.empty()) {
            reason = "a path is empty";
            return false;
        }
        items.push_back(item);
        i = blanks(i);
        if (i >= line.size() || line[i] == '#') return true;
        if (line[i] != ',') {
            reason = "text after the closing '\"': '" + quote_for_message(line.substr(i)) + "'";
            return false;
        }
        i = blanks(i + 1);
    }
}

// The value double-quoted with escapes: reads back as itself, whatever bytes it holds.
std::string quoted_value(const std::string& value) {
    std::string q = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '\\': q += "\\\\"; break;
            case '"': q += "\\\""; break;
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    q += hex;
                } else {
                    q += static_cast<char>(c);
                }
        }
    }
    return q + "\"";
}

// The value as a plan file writes it: as it is when it reads back the same,
// else double-quoted with escapes.
std::string plan_value_text(const std::string& value) {
    bool plain = !value.empty() && value == trim(value) && value[0] != '"';
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f || c == '#') plain = false;
    }
    return plain ? value : quoted_value(value);
}

// point_checks: "n:hash" items, one per file of point_files.
bool parse_point_checks(const std::string& value, std::vector<SweepPlan::Recorded>& out, std::string& reason) {
    out.clear();
    for (const std::string& item : split_list(value)) {
        const auto colon = item.find(':');
        long long n = 0;
        const std::string hash = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        if (colon == std::string::npos || !parse_long(item.substr(0, colon), 1, 10000000, n) || hash.size() != 16 ||
            hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
            reason = "expected a comma-separated list of <data lines>:<16 hex digits>, got '" +
                     quote_for_message(item) + "'";
            return false;
        }
        out.push_back({static_cast<int>(n), hash});
    }
    return true;
}

// What parse_plan_text does, also telling whether the text set dir (and
// points) and what its dir_base is ("cwd" when not given).
bool parse_plan(const std::string& text, const std::string& source, SweepPlan& plan, std::string* error,
                bool* dir_set, std::string* dir_base, bool* points_set = nullptr) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::map<std::string, int> seen;  // key -> line
    std::string base = "cwd";
    bool has_dir = false;
    std::vector<std::string> literal;
    std::vector<SweepPlan::Recorded> checks;
    while (std::getline(in, line)) {
        ++number;
        const auto where = [&] { return source + ":" + std::to_string(number) + ": "; };
        const auto eq = line.find('=');
        const auto hash = line.find('#');
        if (eq == std::string::npos || (hash != std::string::npos && hash < eq)) {
            const std::string head = trim(line.substr(0, hash));
            if (head.empty()) continue;
            return fail(error, where() + "expected 'key = value', got '" + quote_for_message(head) + "'");
        }
        const std::string key = trim(line.substr(0, eq));
        if (line.find('\0') != std::string::npos) {
            return fail(error, where() + "plan key '" + quote_for_message(key) + "': the line holds a NUL byte");
        }
        std::string value, reason;
        const auto first = seen.find(key);
        if (first != seen.end()) {
            return fail(error, where() + "plan key '" + quote_for_message(key) + "' is given twice (first on line " +
                                   std::to_string(first->second) + ")");
        }
        if (key == "point_files") {
            if (!quoted_list(line, eq + 1, literal, reason)) {
                return fail(error, where() + "plan key 'point_files': " + reason);
            }
            seen.emplace(key, number);
            continue;
        }
        if (!plan_value(line, eq + 1, value, reason)) {
            return fail(error, where() + "plan key '" + quote_for_message(key) + "': " + reason);
        }
        if (key == "point_checks") {
            if (!parse_point_checks(value, checks, reason)) {
                return fail(error, where() + "plan key 'point_checks': " + reason);
            }
        } else if (key == "dir_base") {
            if (value != "cwd" && value != "plan_file") {
                return fail(error, where() + "plan key 'dir_base': expected cwd or plan_file, got '" +
                                       quote_for_message(value) + "'");
            }
            base = value;
        } else if (!set_plan_key(plan, key, value, &reason)) {
            return fail(error, where() + reason);
        }
        if (key == "dir") has_dir = true;
        seen.emplace(key, number);
    }
    // Applied after the loop, so that a points line below them keeps them.
    if (seen.count("point_checks") && checks.size() != literal.size()) {
        return fail(error, source + ":" + std::to_string(seen["point_checks"]) + ": plan key 'point_checks': " +
                               std::to_string(checks.size()) + " items for " + std::to_string(literal.size()) +
                               " point_files");
    }
    if (seen.count("point_files")) {
        plan.point_files = literal;
        plan.point_checks = checks;
        plan.points_base.clear();
        if (!plan.families_given) plan.families.clear();
    }
    if (dir_set) *dir_set = has_dir;
    if (points_set) *points_set = seen.count("points") > 0 || seen.count("point_files") > 0;
    if (dir_base) *dir_base = base;
    return true;
}

}  // namespace

bool parse_plan_text(const std::string& text, const std::string& source, SweepPlan& plan, std::string* error) {
    return parse_plan(text, source, plan, error, nullptr, nullptr);
}

bool read_plan_file(const std::string& path, SweepPlan& plan, std::string* error) {
    std::string text, why;
    if (!read_regular_file(path, text, &why)) return fail(error, "cannot read the plan file " + shown(path) + ": " + why);
    bool dir_set = false;
    std::string base;
    SweepPlan read = plan;
    bool points_set = false;
    if (!parse_plan(text, path, read, error, &dir_set, &base, &points_set)) return false;
    if (base == "plan_file" && points_set) {
        std::error_code ec;
        fs::path folder = fs::absolute(path, ec).parent_path();
        if (ec) folder = fs::path(path).parent_path();
        read.points_base = folder.lexically_normal().string();
    }
    if (dir_set && base == "plan_file" && fs::path(read.dir).is_relative()) {
        std::error_code ec;
        fs::path folder = fs::absolute(path, ec).parent_path();
        if (ec) folder = fs::path(path).parent_path();
        fs::path dir = (folder / read.dir).lexically_normal();
        if (dir.filename().empty() && dir.has_relative_path()) dir = dir.parent_path();
        read.dir = dir.string();
    }
    plan = read;
    return true;
}

bool plan_file_hash(const std::string& path, std::string& hash, std::string* error) {
    std::string text, why;
    if (!read_regular_file(path, text, &why)) return fail(error, "cannot read the plan file " + shown(path) + ": " + why);
    hash = content_hash(text);
    return true;
}

std::string plan_text(const SweepPlan& plan) {
    // The keys of generated families are left out of a plan that has none:
    // they apply to nothing there.
    const bool generated = !plan.families.empty();
    std::string s;
    if (generated) s += "sizes = " + join_sizes(plan.sizes) + "\n";
    s += "deltas = " + join_deltas(plan.deltas) + "\n";
    s += "families = " + (generated ? join_families(plan.families) : std::string("none")) + "\n";
    if (generated) {
        s += "instances = " + std::to_string(plan.instances) + "\n";
        s += "seed = " + std::to_string(plan.seed) + "\n";
    }
    s += "dir = " + plan_value_text(plan.dir) + "\n";
    if (generated) {
        s += "clusters = " + std::to_string(plan.params.clusters) + "\n";
        s += "cluster_sd = " + format_double_exact(plan.params.cluster_sd) + "\n";
        s += "box_side = " + format_double_exact(plan.params.box_side) + "\n";
        s += "box_x = " + format_double_exact(plan.params.box_x) + "\n";
        s += "box_y = " + format_double_exact(plan.params.box_y) + "\n";
        s += "far_shift = " + format_double_exact(plan.params.far_shift) + "\n";
    }
    if (!plan.points.empty()) {
        std::string list;
        for (std::size_t i = 0; i < plan.points.size(); ++i) list += (i ? ", " : "") + plan.points[i];
        s += "points = " + plan_value_text(list) + "\n";
    }
    if (!plan.point_files.empty()) {
        s += "point_files = ";
        for (std::size_t i = 0; i < plan.point_files.size(); ++i) {
            s += (i ? ", " : "") + quoted_value(plan.point_files[i]);
        }
        s += "\n";
    }
    if (!plan.point_checks.empty()) {
        s += "point_checks = ";
        for (std::size_t i = 0; i < plan.point_checks.size(); ++i) {
            s += (i ? ", " : "") + std::to_string(plan.point_checks[i].n) + ":" + plan.point_checks[i].hash;
        }
        s += "\n";
    }
    if (!plan.label.empty()) s += "label = " + plan.label + "\n";
    if (plan.gap != 0.0) s += "gap = " + format_double_exact(plan.gap) + "\n";
    if (plan.optimum_threads != 1) s += "optimum_threads = " + std::to_string(plan.optimum_threads) + "\n";
    if (plan.epsilon_scaling) s += "epsilon_scaling = on\n";
    if (plan.bounded_pricing) s += "bounded_pricing = on\n";
    if (plan.adaptive_seeds) s += "adaptive_seeds = on\n";
    if (plan.requests != 0) s += "requests = " + std::to_string(plan.requests) + "\n";
    const auto list = [](const std::vector<std::string>& v) {
        std::string t;
        for (std::size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + v[i];
        return t;
    };
    if (plan.scales != std::vector<std::string>{"1"}) s += "scale = " + list(plan.scales) + "\n";
    if (plan.handover_frees != std::vector<std::string>{"50"})
        s += "handover_free = " + list(plan.handover_frees) + "\n";
    if (!plan.prefix_optima.empty()) {
        std::vector<std::string> texts;
        for (double f : plan.prefix_optima) texts.push_back(format_double_exact(f));
        s += "prefix_optima = " + list(texts) + "\n";
    }
    return s;
}

namespace {

std::uint64_t generated_task_count(const SweepPlan& plan) {
    std::uint64_t count = 1;
    for (const std::uint64_t factor : {static_cast<std::uint64_t>(plan.sizes.size()),
                                       static_cast<std::uint64_t>(plan.families.size()),
                                       static_cast<std::uint64_t>(std::max(plan.instances, 0)),
                                       plan_settings(plan)}) {
        if (__builtin_mul_overflow(count, factor, &count)) return std::numeric_limits<std::uint64_t>::max();
    }
    return count;
}

}  // namespace

std::uint64_t plan_task_count(const SweepPlan& plan) {
    std::uint64_t count = generated_task_count(plan), files = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(plan.files.size()), plan_settings(plan), &files) ||
        __builtin_add_overflow(count, files, &count)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return count;
}

bool check_plan_size(const SweepPlan& plan, std::string* error) {
    const std::uint64_t count = plan_task_count(plan);
    if (count == 0) {
        return fail(error, plan.points.empty() ? "the plan has no tasks (families = none and no points)"
                                               : "the plan has no tasks (its points name no file)");
    }
    if (count <= kMaxPlanTasks) return true;
    const std::string n = count == std::numeric_limits<std::uint64_t>::max() ? "more than 2^64" : std::to_string(count);
    return fail(error, "the plan has " + n + " tasks (" + std::to_string(plan.sizes.size()) + " sizes x " +
                           std::to_string(plan.families.size()) + " families x " + std::to_string(plan.instances) +
                           " instances x " + std::to_string(plan.deltas.size()) + " deltas" +
                           (plan_settings(plan) == plan.deltas.size()
                                ? std::string()
                                : " x " + std::to_string(plan.scales.size()) + " scales x " +
                                      std::to_string(plan.handover_frees.size()) + " hand-over settings") +
                           ", and " +
                           std::to_string(plan.files.size()) + " point files), more than the limit of " +
                           std::to_string(kMaxPlanTasks));
}

std::uint64_t plan_settings(const SweepPlan& plan) {
    std::uint64_t count = static_cast<std::uint64_t>(plan.deltas.size());
    for (const std::uint64_t factor : {static_cast<std::uint64_t>(plan.scales.size()),
                                       static_cast<std::uint64_t>(plan.handover_frees.size())}) {
        if (__builtin_mul_overflow(count, factor, &count)) return std::numeric_limits<std::uint64_t>::max();
    }
    return count;
}

void plan_setting(const SweepPlan& plan, std::size_t s, double& delta, RunVariant& variant) {
    const std::size_t deltas = plan.deltas.size(), scales = plan.scales.size();
    delta = plan.deltas[s % deltas];
    variant = RunVariant();
    const std::string& scale = plan.scales[(s / deltas) % scales];
    // The plan's values were checked when it was read.
    if (parse_scale(scale, variant.scale, nullptr)) variant.scale_text = scale;
    parse_handover_free(plan.handover_frees[s / (deltas * scales)], variant.handover_free, nullptr);
}

namespace {

// Sets the task's delta, variant and first_delta from its setting.
void set_setting(const SweepPlan& plan, std::size_t s, SweepTask& t) {
    t.setting = s;
    plan_setting(plan, s, t.delta, t.variant);
    t.first_delta = s == 0;
}

}  // namespace

SweepTask plan_task(const SweepPlan& plan, std::uint64_t index) {
    const std::uint64_t generated = generated_task_count(plan);
    const std::uint64_t settings = plan_settings(plan);
    if (index >= generated) {
        index -= generated;
        SweepTask t;
        t.file = static_cast<int>(index / settings);
        set_setting(plan, static_cast<std::size_t>(index % settings), t);
        t.n = plan.files[static_cast<std::size_t>(t.file)].n;
        t.instance = plan.files[static_cast<std::size_t>(t.file)].instance;
        return t;
    }
    std::vector<int> sizes = plan.sizes;
    std::sort(sizes.rbegin(), sizes.rend());
    const std::uint64_t instances = static_cast<std::uint64_t>(plan.instances), families = plan.families.size();
    SweepTask t;
    set_setting(plan, static_cast<std::size_t>(index % settings), t);
    index /= settings;
    t.instance = static_cast<int>(index % instances) + 1;
    index /= instances;
    t.family = plan.families[index % families];
    t.n = sizes[index / families];
    return t;
}

std::vector<SweepTask> plan_tasks(const SweepPlan& plan) {
    std::vector<int> sizes = plan.sizes;
    std::sort(sizes.rbegin(), sizes.rend());
    const std::size_t settings = static_cast<std::size_t>(plan_settings(plan));
    std::vector<SweepTask> tasks;
    for (int n : sizes) {
        for (Family f : plan.families) {
            for (int i = 1; i <= plan.instances; ++i) {
                for (std::size_t d = 0; d < settings; ++d) {
                    SweepTask t;
                    t.family = f;
                    t.n = n;
                    t.instance = i;
                    set_setting(plan, d, t);
                    tasks.push_back(t);
                }
            }
        }
    }
    for (std::size_t f = 0; f < plan.files.size(); ++f) {
        for (std::size_t d = 0; d < settings; ++d) {
            SweepTask t;
            t.file = static_cast<int>(f);
            t.n = plan.files[f].n;
            t.instance = plan.files[f].instance;
            set_setting(plan, d, t);
            tasks.push_back(t);
        }
    }
    return tasks;
}

int task_requests(const SweepPlan& plan, const SweepTask& t) {
    return plan.requests > 0 && plan.requests < t.n ? plan.requests : t.n;
}

std::string task_family(const SweepPlan& plan, const SweepTask& t) {
    if (t.file >= 0) return plan.files[static_cast<std::size_t>(t.file)].family;
    return family_name(t.family);
}

bool resolve_point_files(SweepPlan& plan, std::string* error) {
    std::vector<SweepPlan::File> files;
    std::map<std::string, int> instances;             // family -> files so far
    std::set<std::pair<std::string, std::string>> names;  // (family, file name)
    std::set<std::string> seen;                        // paths as found, made absolute
    const auto based = [&](const std::string& path) {
        const fs::path p(path);
        return p.is_relative() && !plan.points_base.empty() ? (fs::path(plan.points_base) / p).string() : path;
    };
    // One file found; `recorded` stands for it when it is gone.
    const auto add = [&](const std::string& path, const SweepPlan::Recorded* recorded) {
        std::error_code ec;
        const std::string key = fs::absolute(path, ec).lexically_normal().string();
        if (!seen.insert(key).second) return fail(error, "plan key 'points': " + shown(path) + " is named twice");
        SweepPlan::File f;
        f.family = !plan.label.empty() ? plan.label
                                       : label_of_folder(fs::absolute(path, ec).parent_path().filename().string());
        f.path = path;
        std::string text, why;
        if (recorded && !fs::exists(fs::symlink_status(path, ec))) {
            f.missing = true;
            f.n = recorded->n;
            f.hash = recorded->hash;
        } else {
            if (!read_regular_file(path, text, &why)) {
                return fail(error, "plan key 'points': cannot read the point file " + shown(path) + ": " + why);
            }
            // Read as every part of a task reads it, so that a file the
            // tasks would refuse is refused here, and n is what they run.
            std::size_t points = 0;
            try {
                const PointFile pf = parse_point_text(text, path);
                check_coordinate_limit(path, pf.servers, pf.requests, pf.requests.size());
                points = pf.requests.size();
            } catch (const std::exception& e) {
                return fail(error, std::string("plan key 'points': ") + e.what());
            }
            if (points == 0) {
                return fail(error, "plan key 'points': the point file " + shown(path) +
                                       " has no data line after its header");
            }
            if (points > 10000000) {
                return fail(error, "plan key 'points': the point file " + shown(path) + " has more than 10000000 lines");
            }
            f.n = static_cast<int>(points);
            f.hash = content_hash(text);
        }
        if (!names.emplace(f.family, fs::path(path).filename().string()).second) {
            return fail(error, "plan key 'points': two point files of family " + f.family + " are named " +
                                   shown(fs::path(path).filename().string()) + "; give them other names");
        }
        f.instance = ++instances[f.family];
        files.push_back(f);
        return true;
    };
    for (const std::string& pattern : plan.points) {
        const std::string full = based(pattern);
        if (!has_glob(pattern)) {
            if (!add(full, nullptr)) return false;
            continue;
        }
        std::vector<std::string> found;
        glob_t g{};
        const int rc = ::glob(full.c_str(), 0, nullptr, &g);
        if (rc == 0) {
            for (std::size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
        }
        ::globfree(&g);
        if (rc == GLOB_NOMATCH || found.empty()) {
            return fail(error, "plan key 'points': " + shown(pattern) + " matches no file");
        }
        if (rc != 0) return fail(error, "plan key 'points': cannot expand " + shown(pattern));
        for (const std::string& path : found) {
            if (!add(path, nullptr)) return false;
        }
    }
    for (std::size_t i = 0; i < plan.point_files.size(); ++i) {
        if (!add(based(plan.point_files[i]), i < plan.point_checks.size() ? &plan.point_checks[i] : nullptr)) {
            return false;
        }
    }
    plan.files = std::move(files);
    return true;
}

std::string content_hash(const std::string& text) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(text)));
    return hex;
}

std::mt19937 family_engine(const SweepPlan& plan, Family family, int instance) {
    const auto i = static_cast<unsigned int>(instance);
    if (family == Family::uniform) {
        std::seed_seq seq{plan.seed, i};
        return std::mt19937(seq);
    }
    std::seed_seq seq{plan.seed, i, static_cast<unsigned int>(family_index(family))};
    return std::mt19937(seq);
}
