// Test support: a fresh host root per test process, real child processes
// with time-outs, and a look at what is left under the root.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

const std::string &test_root();          // this process's root ($RODORA_HOST)

// Object files under the root (not the process table, the lock file or the
// trace file).
std::vector<std::string> root_objects();

// fork(); the child runs fn and _exits with its result. The child's stdout
// and stderr stay the test's.
pid_t spawn(std::function<int()> fn);
// Waits up to timeout_ms for pid: its exit code, 128 + signal when killed by
// one, or -1 when it did not end in time (it is then killed).
int reap(pid_t pid, int timeout_ms = 20000);
// Runs fn in a child process and hands back its words; *rc gets the child's
// exit status (reap's), and the words are empty unless it is 0.
std::vector<uint32_t> in_child(const std::function<std::vector<uint32_t>()> &fn, int *rc = nullptr);
// Waits up to ms for one byte on fd; false on time-out or end of file.
bool wait_byte(int fd, int ms = 10000);

// A one-shot "ready" signal from child to parent: make it before spawn.
struct ready_pipe {
    int fd[2];
    ready_pipe();
    ~ready_pipe();
    void signal(char c = 'R');           // in the child
    bool wait(int timeout_ms = 10000);   // in the parent; false on time-out
    char last = 0;
};

// Puts the emulator in front of argv, a program of this build and its
// arguments, where this machine cannot run the build's programs by itself:
// a cross build run under qemu-user names it in RODORA_TEST_EMULATOR (the
// emulator finds the target's libraries through QEMU_LD_PREFIX). Unchanged
// otherwise.
void emulated(std::vector<char *> &argv);

uint64_t now_ms();
// The whole file (empty when it cannot be read).
std::string read_file(const std::string &path);
