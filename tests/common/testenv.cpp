// Test support (see testenv.h) and the test programs' main: every test
// program process makes its own root, so ctest -j never shares one.
#include "tree.h"
#include "testenv.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
// Empty until main has made the directory, so test_root is of use only once main runs the tests.
// Forked children inherit their own copy.
std::string root;

} // namespace

const std::string &test_root() { return root; }

std::vector<std::string> root_objects()
{
    std::vector<std::string> out;
    if (DIR *d = opendir(root.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || n == ".procs" || n == ".lock" || n == ".trace" || n == "drives")
                continue;
            out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// The value is read once and its pointer goes into argv uncopied. An empty variable counts as
// unset.
void emulated(std::vector<char *> &argv)
{
    static char *emu = getenv("RODORA_TEST_EMULATOR");
    if (emu && *emu)
        argv.insert(argv.begin(), emu);
}

pid_t spawn(std::function<int()> fn)
{
    // Text still buffered would be copied into the child and could come out twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        // _exit skips exit handlers and static destructors, and does not flush stdio: fn must
        // flush what it wants printed.
        _exit(rc);
    }
    return pid;
}

// Polls about every millisecond. A child killed by SIGKILL (9) gives 137; -2 means waitpid itself
// failed, for instance because pid is no child of this process.
int reap(pid_t pid, int timeout_ms)
{
    uint64_t end = now_ms() + (uint64_t)timeout_ms;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0)
            return -2;
        if (now_ms() >= end) {
            kill(pid, SIGKILL);
            // Waits for the killed child so that no zombie stays behind.
            waitpid(pid, &st, 0);
            return -1;
        }
        usleep(1000);
    }
}

// The words are read only after the child has ended, so they must all fit in the pipe's buffer. A
// larger result would block the child in write until reap kills it, and the caller would get no
// words.
std::vector<uint32_t> in_child(const std::function<std::vector<uint32_t>()> &fn, int *rc)
{
    int p[2];
    if (pipe(p) != 0)
        abort();
    pid_t pid = spawn([&] {
        close(p[0]);
        std::vector<uint32_t> v = fn();
        size_t n = v.size() * sizeof(uint32_t);
        return write(p[1], v.data(), n) == (ssize_t)n ? 0 : 3;
    });
    close(p[1]);
    int st = reap(pid);
    if (rc)
        *rc = st;
    std::vector<uint32_t> out;
    uint32_t w;
    // Makes an empty pipe end the loop even if some other process still holds the write end open.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    while (st == 0 && read(p[0], &w, sizeof w) == (ssize_t)sizeof w)
        out.push_back(w);
    close(p[0]);
    return out;
}

bool wait_byte(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    char c;
    // At end of file poll also reports the descriptor, but read then returns 0, which gives false.
    return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}

ready_pipe::ready_pipe() { (void)!pipe(fd); }
ready_pipe::~ready_pipe() { close(fd[0]); close(fd[1]); }
void ready_pipe::signal(char c) { (void)!write(fd[1], &c, 1); }
// This process keeps its own write end open, so a child that dies without signalling shows up as a
// time-out and not as end of file.
bool ready_pipe::wait(int timeout_ms)
{
    pollfd p = {fd[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return false;
    return read(fd[0], &last, 1) == 1;
}

uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

int main(int argc, char **argv)
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : base ? base : "/tmp")
                       + "/rodora-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) {
        perror("mkdtemp");
        return 2;
    }
    root = t.data();
    // Set before the tests run, so that children and the programs they start inherit the root.
    setenv("RODORA_HOST", root.c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    pid_t me = getpid();
    int rc = RUN_ALL_TESTS();
    // A forked child that comes back out of RUN_ALL_TESTS must not remove the root its parent is
    // still using.
    if (getpid() == me)
        remove_tree(root);
    return rc;
}

std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    return out;
}
