// Support for the tool tests: starting the built tools with their output in
// files, scratch directories, and waiting for an object to show in the root.
#include "run_tool.h"
#include "testenv.h"
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {
// Holds each path scratch_dir hands out until the destructor of remover walks it at exit. It must
// stay declared before remover: statics of one file are destroyed in reverse order, so the list
// outlives its reader.
std::vector<std::string> scratch;

struct scratch_remover {
    ~scratch_remover()
    {
        for (const std::string &d : scratch)
            if (system(("rm -rf '" + d + "'").c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", d.c_str());
    }
} remover;
} // namespace

std::string tool_path(const std::string &name)
{
    return std::string(RODORA_TOOL_DIR) + "/" + name;
}

std::string scratch_dir()
{
    const char *tmp = getenv("TMPDIR");
    // mkdtemp rewrites the six X in place, so t must be a writable buffer and holds the real name
    // afterwards.
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/rodora-tooltest-XXXXXX";
    if (!mkdtemp(t.data()))
        return "";
    scratch.push_back(t);
    return t;
}

void write_file(const std::string &path, const std::string &data)
{
    // The temporary stream is closed at the end of this statement, so the data is written out
    // before a caller starts a tool on the file.
    std::ofstream(path, std::ios::binary) << data;
}

pid_t tool_start(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
                 std::function<void()> before)
{
    std::vector<char *> args;
    std::string prog = tool_path(argv[0]);
    // args holds bare pointers into prog and argv, so both must stay alive and unmoved until
    // execv.
    args.push_back(prog.data());
    for (size_t i = 1; i < argv.size(); i++)
        args.push_back(const_cast<char *>(argv[i].c_str()));
    args.push_back(nullptr);
    emulated(args);
    return spawn([&] {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            return 126;
        // Runs after the redirections, so what before prints lands in err, and it can still put
        // another file on descriptor 1.
        if (before)
            before();
        execv(args[0], args.data());
        return 127;
    });
}

tool_result tool_run(const std::vector<std::string> &argv, int timeout_ms)
{
    // One directory serves all calls, and each run truncates the same two files, so the output is
    // read into the result before returning.
    static std::string dir = scratch_dir();
    std::string out = dir + "/out", err = dir + "/err";
    pid_t pid = tool_start(argv, out, err);
    tool_result r;
    r.rc = reap(pid, timeout_ms);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

namespace {
// A line of `rodora-host ls` naming what, held by a live process, holding state.
bool listed(const std::string &ls, const std::string &what, const std::string &state)
{
    for (size_t at = ls.find(what); at != std::string::npos; at = ls.find(what, at + 1)) {
        size_t from = ls.rfind('\n', at), to = ls.find('\n', at);
        // Widens the match to its whole line; for a last line without a newline, to is npos and
        // substr stops at the end of ls.
        std::string line = ls.substr(from == std::string::npos ? 0 : from + 1, to - (from == std::string::npos ? 0 : from + 1));
        if (line.find(" stale ") == std::string::npos && line.find(state) != std::string::npos)
            return true;
    }
    return false;
}

bool await_listed(const std::string &what, const std::string &state)
{
    uint64_t end = now_ms() + 10000;
    // The deadline is tested only between runs, so a listing begun just before it still counts.
    while (now_ms() < end) {
        if (listed(tool_run({"rodora-host", "ls"}).out, what, state))
            return true;
        usleep(20000);
    }
    return false;
}
} // namespace

bool await_object(const std::string &what)
{
    return await_listed(what, "");
}

bool await_listening(const std::string &what)
{
    return await_listed(what, " listening,");
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // Steps by one character, so overlapping matches count: "aa" stands twice in "aaa".
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

std::string dir_named(const std::string &out, const std::string &prefix)
{
    std::string found;
    if (DIR *d = opendir(out.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found = out + "/" + e->d_name;
        closedir(d);
    }
    return found;
}

std::string connection_dir(const std::string &out, unsigned n)
{
    // The dash keeps connection 1 from matching "10-".
    return dir_named(out, std::to_string(n) + "-");
}

std::string random_bytes(size_t n, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere, and
    // a shorter n gives a prefix of a longer one.
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)(g() & 0xFF);
    return s;
}
