// _pct_override on a full table of 26 rows: a hit on the first try (the last
// row), a hit on the last try (*.*.*, the last row, after three full scans)
// and a miss (four full scans). The anchor beside it is the same lookup done
// the plain way on a private copy: snprintf'd keys, strncasecmp and strstr.
//   pct_bench                       every case, each in a process of its own
//   pct_bench --case miss [--iterations N] [--impl pct|plain]
//                                   one case in this process (for callgrind)
#include "tree.h"
#include "rodora32.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr size_t ROW = 76, SEG = 2048;
const char *const PIECES[3] = {"EDITOR", "MAIN", "SAVE"};

// 25 rows that the pieces do not match (half share "EDITOR.M"), then the
// case's own last row; the miss case has a 26th row that matches nothing.
std::string table_for(const std::string &c)
{
    std::string t;
    for (int i = 0; i < 26; i++) {
        char text[75] = {};
        if (i == 25)
            snprintf(text, sizeof text, "%s", c == "hit1" ? "EDITOR.MAIN.SAVE /y 0 /s 9 /p 0"
                                             : c == "hit4" ? "*.*.* /y 0 /s 9 /p 0"
                                                           : "VIEWER.MAIN.SAVE /y 0");
        else if (i % 2)
            snprintf(text, sizeof text, "APP%02d.MAIN.SAVE /n 0 /s 9", i);
        else
            snprintf(text, sizeof text, "EDITOR.MOD%02d.ITEM /f 0 /s 9", i);
        t += ' ';
        t.append(text, sizeof text);
    }
    t.append(ROW, '\0');
    return t.substr(0, SEG);
}

// The anchor: the lookup and the rules written the plain way.
char plain_switch(const char *text, const char *sw)
{
    const char *p = strstr(text, sw);
    return p ? p[strlen(sw) + 1] : '*';
}

uint32_t plain_override(char *table, const char *f, const char *s, const char *t, uint32_t flags)
{
    const char *star = "*";
    const char *tries[4][3] = {{f, s, t}, {f, s, star}, {f, star, star}, {star, star, star}};
    for (auto &tr : tries) {
        char key[40];
        if (*s)
            snprintf(key, sizeof key, "%.9s.%.8s.%.8s", tr[0], tr[1], tr[2]);
        else
            snprintf(key, sizeof key, "%.9s.%.8s", tr[0], tr[2]);
        size_t n = strlen(key);
        for (size_t off = 0; off + ROW <= SEG && table[off]; off += ROW) {
            char *text = table + off + 1;
            if (table[off] != ' ' || strncasecmp(text, key, n) != 0)
                continue;
            static const struct { const char *sw; uint32_t mask; } bits[] = {
                {"/m", 0x10}, {"/l", 0x20}, {"/y", 0x04}, {"/f", 0x01}, {"/n", 0x08}};
            for (auto &b : bits)
                if (plain_switch(text, b.sw) == '0')
                    flags &= ~b.mask;
            char v = plain_switch(text, "/s");
            if (v == '*' || v == '0')
                flags &= ~2u;
            else if (v == '2')
                flags &= ~1u;
            if (plain_switch(text, "/p") == '0')
                flags |= 0x1000;
            return flags;
        }
    }
    return flags;
}

// A host root of our own with the case's table file; removed at exit.
std::string make_root(const std::string &c)
{
    char tmpl[] = "/tmp/rodora-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return "";
    std::string dir = tmpl;
    setenv("RODORA_HOST", tmpl, 1);
    for (const char *part : {"drives", "C", "ZAR", "SYSTEM", "VOK"})
        mkdir((dir += std::string("/") + part).c_str(), 0700);
    std::string t = table_for(c);
    FILE *f = fopen((dir + "/VOKPCT.VOK").c_str(), "wb");
    if (!f || fwrite(t.data(), 1, t.size(), f) != t.size() || fclose(f) != 0)
        return "";
    return tmpl;
}

double ns_per_call(bool plain, char *copy, long iterations)
{
    volatile uint32_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; i++) {
        uint32_t flags = 0x3F | ((uint32_t)i << 16);
        sink = sink + (plain ? plain_override(copy, PIECES[0], PIECES[1], PIECES[2], flags)
                             : _pct_override(PIECES[0], PIECES[1], PIECES[2], flags));
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)iterations;
}

// One case in this process. With a single impl, only that one runs (callgrind).
int run_case(const std::string &c, long iterations, const char *impl)
{
    std::string root = make_root(c);
    if (root.empty()) {
        fprintf(stderr, "pct_bench: cannot make a host root\n");
        return 1;
    }
    std::string t = table_for(c);
    uint32_t ours = _pct_override(PIECES[0], PIECES[1], PIECES[2], 0x3F);   // attaches
    uint32_t theirs = plain_override(t.data(), PIECES[0], PIECES[1], PIECES[2], 0x3F);
    int rc = 0;
    if (ours != theirs || (c == "miss") != (ours == 0x3F)) {
        fprintf(stderr, "pct_bench: %s: 0x%X against 0x%X\n", c.c_str(), ours, theirs);
        rc = 1;
    } else if (impl) {
        printf("%s %s: %.1f ns/call\n", c.c_str(), impl,
               ns_per_call(strcmp(impl, "plain") == 0, t.data(), iterations));
    } else {
        double best = 1e9, best_plain = 1e9;
        for (int r = 0; r < 5; r++) {
            double a = ns_per_call(false, t.data(), iterations), b = ns_per_call(true, t.data(), iterations);
            best = a < best ? a : best;
            best_plain = b < best_plain ? b : best_plain;
        }
        printf("%-5s  _pct_override %7.1f ns/call (%6.1f M/s)   plain %7.1f ns/call (%6.1f M/s)   "
               "ratio %.2fx\n",
               c.c_str(), best, 1e3 / best, best_plain, 1e3 / best_plain, best_plain / best);
    }
    remove_tree(root);
    fflush(stdout);
    return rc;
}
} // namespace

int main(int argc, char **argv)
{
    static const option opts[] = {{"case", required_argument, nullptr, 'c'},
                                  {"iterations", required_argument, nullptr, 'n'},
                                  {"impl", required_argument, nullptr, 'i'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    const char *only = nullptr, *impl = nullptr;
    long iterations = 1000000;
    for (int c; (c = getopt_long(argc, argv, "c:n:i:h", opts, nullptr)) != -1;) {
        if (c == 'c')
            only = optarg;
        else if (c == 'n')
            iterations = atol(optarg);
        else if (c == 'i')
            impl = optarg;
        else {
            fprintf(c == 'h' ? stdout : stderr,
                    "usage: pct_bench [--case hit1|hit4|miss] [--iterations N] [--impl pct|plain]\n");
            return c == 'h' ? 0 : 2;
        }
    }
    if (iterations <= 0 || (impl && strcmp(impl, "pct") != 0 && strcmp(impl, "plain") != 0))
        return 2;
    if (only)
        return run_case(only, iterations, impl ? impl : "pct");
    printf("override lookups, table of 26 rows, best of 5 runs of %ld calls\n", iterations);
    int rc = 0;
    for (const char *c : {"hit1", "hit4", "miss"}) {
        fflush(stdout);
        pid_t pid = fork();                     // each case: its own process, root and segment
        if (pid == 0)
            _exit(run_case(c, iterations, nullptr));
        int st = 0;
        waitpid(pid, &st, 0);
        rc |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    return rc;
}
