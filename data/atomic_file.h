// Whole-file writes that never leave a partial file under the final name.
#pragma once

#include <string>

// Writes `content` to a new temporary file in the folder of `path`
// ("<path>.tmp-<pid>-<n>", created exclusively), flushes it to disk, closes it
// and renames it over `path`. On success `path` holds exactly `content`. On any
// failure (folder missing or read-only, `path` a directory, disk full, ...)
// the temporary file is removed, `path` is left as it was, and false is
// returned with a one-line reason naming `path` in *error (when not null).
// An existing `path` that is a device, FIFO or socket (/dev/null, /dev/full)
// is written in place instead, with the same checks: it is never replaced.
// Safe to call from several threads at once.
bool write_file_atomically(const std::string& path, const std::string& content, std::string* error);
