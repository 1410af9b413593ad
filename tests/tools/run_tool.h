// Running the tools as a user would: a program of the build directory with
// arguments, its output kept in files, every wait bounded.
#pragma once
#include "testenv.h"
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct tool_result {
    int rc;                              // exit code, 128 + signal, -1 on time-out
    std::string out, err;
};

std::string tool_path(const std::string &name);   // the tool in the build directory
std::string scratch_dir();                        // a fresh directory, removed at exit
void write_file(const std::string &path, const std::string &data);

// Starts the tool; its stdout and stderr go to the files out and err.
// before runs in the child just before the exec (limits, another user).
pid_t tool_start(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
                 std::function<void()> before = nullptr);
// Runs it to the end (at most timeout_ms).
tool_result tool_run(const std::vector<std::string> &argv, int timeout_ms = 20000);
// Waits until `rodora-host ls` names what (a pipe or queue) held by a live
// process; false after 10 s.
bool await_object(const std::string &what);
// Waits until the pipe what listens: its server waits for the next client.
// A stop signal ends a connection in progress, so tests wait for this first.
bool await_listening(const std::string &what);

// How often what stands in s.
size_t count_of(const std::string &s, const std::string &what);
// The entry of the directory out whose name starts with prefix, as a path
// ("" when none); a collector's connection n is dir_named(out, "n-").
std::string dir_named(const std::string &out, const std::string &prefix);
// The directory of the collector's connection n under out ("" when none).
std::string connection_dir(const std::string &out, unsigned n);
// n bytes of a fixed pseudo-random sequence for seed.
std::string random_bytes(size_t n, unsigned seed);
