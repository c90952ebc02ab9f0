// Whole-file writes that never leave a partial file under the final name.
#pragma once

#include <string>
#include <vector>

// What a write does when no temporary file can be made beside its target
// because the folder does not let this process create files (EACCES, EPERM).
enum class NoTemporary {
    fail,            // report the failure; nothing is written
    write_in_place,  // write an existing, writable regular target in place (see below)
    // As write_in_place, and an existing regular target behaves as a plain
    // open for writing would have it: one this process cannot open for
    // writing fails ("Could not open the file", nothing written), and one
    // that a rename would change otherwise than in content (more than one
    // hard link, another owner or group) is written in place.
    keep_identity,
};

// Writes `content` to a new temporary file beside the target
// ("<target>.tmp-<host>-<pid>-<n>", created exclusively, with the mode of
// the file it replaces), flushes it to disk, closes it and renames it over
// the target. Temporary files of the same target that processes of this
// machine no longer running left behind (a kill -9 during a large write) are
// removed first.
// On success the target holds exactly `content`. On any failure (folder
// missing or read-only, target a directory, disk full, ...) the temporary
// file is removed, the target is left as it was, and false is returned with
// a one-line reason naming `path` in *error (when not null).
//
// The target is `path`, or, when `path` is a symbolic link, the file it
// finally points to: the link stays a link and its target is replaced (the
// temporary file goes beside the target, so the rename stays within one
// folder). A dangling link gets its target created, as writing through the
// link would; a target in a missing folder, or a loop of links, fails.
//
// An existing target that is a device, FIFO or socket (/dev/null, /dev/full)
// is written in place instead, with the same checks: it is never replaced.
// With NoTemporary::write_in_place, an existing regular target in a folder
// where no temporary file can be made is written in place too: its space is
// reserved first where the file system allows, so a full disk leaves it as
// it was; should the write still fail, its earlier content is put back when
// it could be read, and the reason says whether that worked.
// Safe to call from several threads at once.
bool write_file_atomically(const std::string& path, const std::string& content, std::string* error,
                           NoTemporary no_temporary = NoTemporary::fail);

struct FileContent {
    std::string path;
    std::string content;
};

// Writes several files as one: every file is first written completely to its
// temporary file (as write_file_atomically does), and only when all of them
// are complete are they renamed over their targets. When any of them fails,
// every target keeps its earlier content (a target renamed already is put
// back from a hard link kept until the end; one that did not exist is removed
// again), no temporary file is left, and false is returned with the reason in
// *error and, in *failed_index, the index of the file that failed.
// NoTemporary::write_in_place works as above, file by file.
bool write_files_together(const std::vector<FileContent>& files, std::string* error,
                          std::size_t* failed_index = nullptr, NoTemporary no_temporary = NoTemporary::fail);
