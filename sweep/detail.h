// Helpers shared by the sweep's own files (not part of its interface): text
// parsing, reading a regular file without blocking, writing a sweep file
// whole, key=value files with a check line, and one-line messages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/families.h"

namespace sweep_detail {

std::string trim(const std::string& s);
// Comma list, every item trimmed; a trailing comma gives an empty last item.
std::vector<std::string> split_list(const std::string& value);
// Whole text an integer in [lo, hi] / a finite number.
bool parse_long(const std::string& text, long long lo, long long hi, long long& out);
bool parse_double_text(const std::string& text, double& out);
// A path as messages show it: control characters escaped, so that the
// message stays one line (long paths are kept whole up to 4096 bytes).
std::string shown(const std::string& path);
// A CSV field: as it is, or double-quoted (quotes doubled) when it holds a
// comma, a quote or a line end.
std::string csv_field(const std::string& s);
// Sets *error (when not null) and returns false.
bool fail(std::string* error, const std::string& message);
int family_index(Family f);
// FNV-1a, 64 bits.
std::uint64_t fnv1a(const std::string& text);
// The whole content of the regular file at `path`. Anything else (missing,
// a FIFO, a device, a folder) is refused without blocking: false, with the
// reason in *why when not null.
bool read_regular_file(const std::string& path, std::string& out, std::string* why);
// Writes one of the sweep's own files. A path that exists and is not a
// regular file (a FIFO, a device, a link to one) is never written: false
// with a one-line reason.
bool write_sweep_file(const std::string& path, const std::string& text, std::string* error);
// Lines "key=value", then a last line "check=<content_hash of the lines
// before it>"; false (nothing read) when a line has no '=', a key is
// repeated, the check line is missing or does not match.
bool read_checked_key_values(const std::string& path, std::map<std::string, std::string>& out);
std::string checked_text(const std::string& body);
bool get_text(const std::map<std::string, std::string>& kv, const std::string& key, std::string& out);
bool get_double(const std::map<std::string, std::string>& kv, const std::string& key, double& out);
bool get_int(const std::map<std::string, std::string>& kv, const std::string& key, int& out);
bool get_long(const std::map<std::string, std::string>& kv, const std::string& key, long long& out);

}  // namespace sweep_detail
