// Lines on the standard streams that never run into each other, and the
// final check that standard output reached its destination.
// Every line is composed in memory first and handed to stdio in one call, so
// a line from one thread is never split by a line from another.
#pragma once

#include <cstdio>
#include <string>

// Writes `text` followed by '\n' to `stream` with one fwrite, then flushes.
// Returns false when the write or the flush failed (the stream's error flag
// is then set and stays set).
bool write_line(std::FILE* stream, const std::string& text);
// Writes `text` as it is with one fwrite, then flushes; as write_line.
bool write_text(std::FILE* stream, const std::string& text);

// Makes writes to a closed pipe fail with EPIPE instead of killing the
// process, so that the failure can be reported. Call once at start.
void ignore_sigpipe();

// Flushes standard output (std::cout and stdout) and checks its error flag and
// a close of a duplicate of its descriptor (a closed descriptor counts as
// nothing written, not as a failure). Returns
// true when everything written to it arrived; otherwise writes one line
// "<program>: write error on standard output (<reason>)" to standard error and
// returns false. Call once, at the very end of main.
bool finish_stdout(const std::string& program);
