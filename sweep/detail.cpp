#include "sweep/detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "data/atomic_file.h"
#include "geometry/format.h"
#include "sweep/plan.h"

namespace fs = std::filesystem;

namespace sweep_detail {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> split_list(const std::string& value) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(value);
    while (std::getline(in, item, ',')) items.push_back(trim(item));
    if (!value.empty() && value.back() == ',') items.push_back("");
    return items;
}

bool parse_long(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_double_text(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}


std::string shown(const std::string& path) { return quote_for_message(path, 4096); }

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}


int family_index(Family f) {
    const auto& all = all_families();
    return static_cast<int>(std::find(all.begin(), all.end(), f) - all.begin());
}

// FNV-1a, 64 bits.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The whole content of the regular file at `path`. Anything else (missing,
// a FIFO, a device, a folder) is refused without blocking: false, with the
// reason in *why when not null.
bool read_regular_file(const std::string& path, std::string& out, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (why) *why = "not a regular file";
        return false;
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            if (why) *why = std::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Writes one of the sweep's own files. A path that exists and is not a
// regular file (a FIFO, a device, a link to one) is never written: false
// with a one-line reason.
bool write_sweep_file(const std::string& path, const std::string& text, std::string* error) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) {
        return fail(error, shown(path) + " exists and is not a regular file; remove it and run again");
    }
    return write_file_atomically(path, text, error);
}

// Lines "key=value", then a last line "check=<content_hash of the lines
// before it>"; false (nothing read) when a line has no '=', a key is
// repeated, the check line is missing or does not match.
bool read_checked_key_values(const std::string& path, std::map<std::string, std::string>& out) {
    std::string text;
    if (!read_regular_file(path, text, nullptr)) return false;
    if (text.empty() || text.back() != '\n') return false;
    const auto last = text.rfind('\n', text.size() - 2);
    const std::size_t check_at = last == std::string::npos ? 0 : last + 1;
    const std::string check_line = text.substr(check_at, text.size() - 1 - check_at);
    if (check_line.compare(0, 6, "check=") != 0) return false;
    const std::string body = text.substr(0, check_at);
    if (check_line.substr(6) != content_hash(body)) return false;
    std::map<std::string, std::string> kv;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) return false;
        if (!kv.emplace(line.substr(0, eq), line.substr(eq + 1)).second) return false;
    }
    out = std::move(kv);
    return true;
}

std::string checked_text(const std::string& body) { return body + "check=" + content_hash(body) + "\n"; }

bool get_text(const std::map<std::string, std::string>& kv, const std::string& key, std::string& out) {
    const auto it = kv.find(key);
    if (it == kv.end()) return false;
    out = it->second;
    return true;
}

bool get_double(const std::map<std::string, std::string>& kv, const std::string& key, double& out) {
    const auto it = kv.find(key);
    return it != kv.end() && parse_double_text(it->second, out);
}

bool get_int(const std::map<std::string, std::string>& kv, const std::string& key, int& out) {
    const auto it = kv.find(key);
    long long v = 0;
    if (it == kv.end() || !parse_long(it->second, -1, std::numeric_limits<int>::max(), v)) return false;
    out = static_cast<int>(v);
    return true;
}

bool get_long(const std::map<std::string, std::string>& kv, const std::string& key, long long& out) {
    const auto it = kv.find(key);
    return it != kv.end() && parse_long(it->second, 0, std::numeric_limits<long long>::max(), out);
}

}  // namespace sweep_detail
