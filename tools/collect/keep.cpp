// What --out keeps: the limits by age, size and count on the finished
// connection directories (DIR/<n>-<pid>, DIR/<n>-unfinished), applied at the
// start, after every finished connection, at least once an hour while idle,
// and to make room when a write finds the disk full. The directory being
// written (DIR/.<n>-incoming) never matches, and a directory holding anything
// the collector did not make is left alone. All under the --out lock.
#include "collect/collect.h"
#include "common/tool.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {
using steady = std::chrono::steady_clock;

// Why a directory goes; the order in which the limits are applied.
enum keep_why { KEEP = 0, BY_AGE, BY_COUNT, BY_SIZE, FOR_ROOM, WHY_N };

struct kept {                            // one finished connection directory
    unsigned n;
    std::string name;
    ino_t ino;
    timespec mtime;
    uint64_t bytes;                      // its disk use, as du counts it
};

struct tally {
    unsigned dirs = 0;
    uint64_t bytes = 0;
};

constexpr uint64_t ROOM_MARGIN = 64 << 10;   // beside the bytes of the write: its line, blocks of the file system

collect_limits lim;
std::string out;
int out_fd = -1;
bool on;                                 // a limit is set
bool ended;                              // the collector is stopping: no run after this
std::mutex mu;                           // one run at a time: the serving thread or the idle one
std::condition_variable wake;
steady::time_point last_run;
steady::duration every = std::chrono::hours(1);
std::unordered_map<std::string, kept> seen;   // measured before: a finished directory does not change
std::set<std::string> foreign;           // said once: a name of ours that is not our directory
tally total[WHY_N];                      // for the summary

bool digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// <n>-<pid> or <n>-unfinished, written as the collector writes them.
bool conn_name(const char *name, unsigned *n)
{
    char tail[16];
    if (sscanf(name, "%u-%15s", n, tail) != 2 || (!digits(tail) && strcmp(tail, "unfinished") != 0))
        return false;
    return std::to_string(*n) + "-" + tail == name;
}

// records.jsonl or record-<seq>-0x<type>.bin, as the collector writes them.
bool file_name(const char *name)
{
    if (strcmp(name, "records.jsonl") == 0)
        return true;
    unsigned seq, type;
    char f[64];
    if (sscanf(name, "record-%u-0x%x.bin", &seq, &type) != 2)
        return false;
    snprintf(f, sizeof f, "record-%u-0x%x.bin", seq, type);
    return strcmp(f, name) == 0;
}

// Goes through the directory open at fd: its disk use into *bytes, and each
// entry to drop (unlinked) when drop is set. Only regular files the
// collector names as its own may be there; anything else is named in *odd
// and nothing is touched. Takes fd.
bool walk(int fd, uint64_t *bytes, bool drop, std::string *odd)
{
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        *odd = tool_errno_text(errno);
        return false;
    }
    std::vector<std::string> files;
    bool ok = true;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (!file_name(e->d_name) || fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            *odd = e->d_name;
            ok = false;
            break;
        }
        *bytes += (uint64_t)st.st_blocks * 512;
        files.push_back(e->d_name);
    }
    for (size_t i = 0; ok && drop && i < files.size(); i++)
        if (unlinkat(fd, files[i].c_str(), 0) != 0 && errno != ENOENT) {
            *odd = files[i] + ": " + tool_errno_text(errno);
            ok = false;
        }
    closedir(d);
    return ok;
}

int open_conn(const std::string &name, struct stat *st)
{
    int fd = openat(out_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, st) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A name of ours that holds something else: said once, then left alone.
void say_foreign(const std::string &name, const std::string &why)
{
    if (foreign.insert(name).second)
        fprintf(stderr, "%s: %s/%s: not removed by the limits: %s\n", tool_name, out.c_str(), name.c_str(),
                why.c_str());
}

// The finished connection directories of DIR, oldest (lowest number) first.
std::vector<kept> scan(void)
{
    std::vector<kept> now;
    int fd = openat(out_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return now;
    }
    std::unordered_map<std::string, kept> still;
    while (dirent *e = readdir(d)) {
        unsigned n;
        struct stat st;
        if (!conn_name(e->d_name, &n) || fstatat(out_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            say_foreign(e->d_name, S_ISDIR(st.st_mode) ? "another user's" : "not a directory");
            continue;
        }
        kept k{n, e->d_name, st.st_ino, st.st_mtim, (uint64_t)st.st_blocks * 512};
        auto was = seen.find(k.name);
        if (was != seen.end() && was->second.ino == k.ino && was->second.mtime.tv_sec == k.mtime.tv_sec &&
            was->second.mtime.tv_nsec == k.mtime.tv_nsec) {
            k.bytes = was->second.bytes;
        } else {
            std::string odd;
            struct stat ds;
            int cfd = open_conn(k.name, &ds);
            if (cfd < 0 || !walk(cfd, &k.bytes, false, &odd)) {
                say_foreign(k.name, cfd < 0 ? tool_errno_text(errno) : "holds " + odd);
                continue;
            }
        }
        still[k.name] = k;
        now.push_back(k);
    }
    closedir(d);
    seen.swap(still);
    std::sort(now.begin(), now.end(), [](const kept &a, const kept &b) { return a.n < b.n; });
    return now;
}

// Removes one finished directory; false (said) when it cannot.
bool remove_conn(const kept &k)
{
    struct stat st;
    std::string odd;
    uint64_t bytes = 0;
    int fd = open_conn(k.name, &st);
    if (fd < 0) {
        if (errno != ENOENT)
            tool_error("%s/%s: cannot be removed: %s", out.c_str(), k.name.c_str(), tool_errno_text(errno).c_str());
        return false;
    }
    if (st.st_ino != k.ino || !walk(fd, &bytes, true, &odd)) {
        say_foreign(k.name, odd.empty() ? "changed while it was looked at" : "holds " + odd);
        return false;
    }
    if (unlinkat(out_fd, k.name.c_str(), AT_REMOVEDIR) != 0) {
        tool_error("%s/%s: cannot be removed: %s", out.c_str(), k.name.c_str(), tool_errno_text(errno).c_str());
        return false;
    }
    seen.erase(k.name);
    return true;
}

// Which of the directories (oldest first) the limits remove: by age, then
// beyond the newest count, then the oldest until the rest fit the size. The
// newest is never removed for the size: a connection larger than the whole
// limit stays until the next one ends.
std::vector<keep_why> choose(const std::vector<kept> &all)
{
    std::vector<keep_why> why(all.size(), KEEP);
    time_t cutoff = time(nullptr) - (time_t)lim.days * 86400;
    size_t left = all.size();
    for (size_t i = 0; lim.days && i < all.size(); i++)
        if (all[i].mtime.tv_sec < cutoff) {
            why[i] = BY_AGE;
            left--;
        }
    for (size_t i = 0; lim.count && left > lim.count && i < all.size(); i++)
        if (why[i] == KEEP) {
            why[i] = BY_COUNT;
            left--;
        }
    uint64_t bytes = 0;
    for (size_t i = 0; i < all.size(); i++)
        bytes += why[i] == KEEP ? all[i].bytes : 0;
    for (size_t i = 0; lim.size && bytes > lim.size && i + 1 < all.size(); i++)
        if (why[i] == KEEP) {
            why[i] = BY_SIZE;
            bytes -= all[i].bytes;
        }
    return why;
}

std::string size_text(uint64_t b)
{
    char s[32];
    if (b < 1024)
        snprintf(s, sizeof s, "%llu bytes", (unsigned long long)b);
    else if (b < (1u << 20))
        snprintf(s, sizeof s, "%.1f KiB", (double)b / 1024);
    else if (b < (1u << 30))
        snprintf(s, sizeof s, "%.1f MiB", (double)b / (1 << 20));
    else
        snprintf(s, sizeof s, "%.1f GiB", (double)b / (1 << 30));
    return s;
}

std::string size_arg(uint64_t b)
{
    const char *unit = "";
    for (const char *u : {"K", "M", "G"})
        if (b % 1024 == 0 && b >= 1024) {
            b /= 1024;
            unit = u;
        }
    return std::to_string(b) + unit;
}

std::string count_text(const tally &t)
{
    return std::to_string(t.dirs) + (t.dirs == 1 ? " connection (" : " connections (") + size_text(t.bytes) + ")";
}

// "older than 30 days", "over --keep-count 100" ...
std::string why_text(keep_why w, int room_err)
{
    switch (w) {
    case BY_AGE: return "older than " + std::to_string(lim.days) + (lim.days == 1 ? " day" : " days");
    case BY_COUNT: return "over --keep-count " + std::to_string(lim.count);
    case BY_SIZE: return "over --keep-size " + size_arg(lim.size);
    case FOR_ROOM: return room_err ? "to make room: " + tool_errno_text(room_err) : "to make room";
    default: return "";
    }
}

// "12 connections (3.1 MiB) older than 30 days", or with more than one
// limit at work the whole first and the parts by limit after it.
std::string removed_text(const tally *by, int room_err)
{
    tally all;
    int parts = 0;
    std::string detail;
    for (int w = BY_AGE; w < WHY_N; w++) {
        if (!by[w].dirs)
            continue;
        all.dirs += by[w].dirs;
        all.bytes += by[w].bytes;
        detail += std::string(parts++ ? ", " : "") + count_text(by[w]) + " " + why_text((keep_why)w, room_err);
    }
    return parts == 1 ? detail : parts ? count_text(all) + ": " + detail : count_text(all);
}

// The one line of a run that removed something, never one per directory.
void say_run(const tally *run, int room_err)
{
    bool any = false;
    for (int w = BY_AGE; w < WHY_N; w++) {
        any = any || run[w].dirs;
        total[w].dirs += run[w].dirs;
        total[w].bytes += run[w].bytes;
    }
    if (any)
        fprintf(stderr, "%s: removed %s\n", tool_name, removed_text(run, room_err).c_str());
}

// One run of the limits; the caller holds mu.
void run_locked(void)
{
    last_run = steady::now();
    std::vector<kept> all = scan();
    std::vector<keep_why> why = choose(all);
    tally run[WHY_N];
    for (size_t i = 0; i < all.size(); i++)
        if (why[i] != KEEP && remove_conn(all[i])) {
            run[why[i]].dirs++;
            run[why[i]].bytes += all[i].bytes;
        }
    say_run(run, 0);
}

// While no connection ends, a run at least every `every`.
void *idle_runs(void *)
{
    std::unique_lock<std::mutex> lk(mu);
    while (!ended) {
        wake.wait_until(lk, last_run + every);
        if (!ended && steady::now() >= last_run + every)
            run_locked();
    }
    return nullptr;
}

// RODORA_COLLECT_KEEP_EVERY: seconds between the idle runs (1..3600).
void idle_interval(void)
{
    const char *s = getenv("RODORA_COLLECT_KEEP_EVERY");
    uint32_t v;
    if (s && tool_number(s, 3600, &v, 10) && v > 0)
        every = std::chrono::seconds(v);
}
} // namespace

bool collect_keep_size(const char *s, uint64_t *size)
{
    char *end;
    errno = 0;
    if (*s < '0' || *s > '9')
        return false;
    unsigned long long v = strtoull(s, &end, 10);
    int shift = 0;
    switch (*end) {
    case 'k': case 'K': shift = 10; end++; break;
    case 'm': case 'M': shift = 20; end++; break;
    case 'g': case 'G': shift = 30; end++; break;
    default: break;
    }
    if (errno || *end || v == 0 || v > (UINT64_MAX >> 30))
        return false;
    *size = (uint64_t)v << shift;
    return true;
}

void collect_keep_start(const char *dir, const collect_limits &l)
{
    lim = l;
    on = lim.days || lim.size || lim.count;
    if (!on)
        return;
    out = dir;
    out_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out_fd < 0) {
        tool_error("--out %s: cannot be opened for the limits: %s", dir, tool_errno_text(errno).c_str());
        on = false;
        return;
    }
    idle_interval();
    std::lock_guard<std::mutex> lk(mu);
    run_locked();
}

void collect_keep_watch(void)
{
    pthread_t th;
    if (on && pthread_create(&th, nullptr, idle_runs, nullptr) == 0)
        pthread_detach(th);
}

void collect_keep_run(void)
{
    if (!on)
        return;
    std::lock_guard<std::mutex> lk(mu);
    if (!ended)
        run_locked();
}

bool collect_keep_room(int err, uint64_t need)
{
    if (!on || !(lim.size || lim.count) || (err != ENOSPC && err != EDQUOT))
        return false;
    std::lock_guard<std::mutex> lk(mu);
    if (ended)
        return false;
    std::vector<kept> all = scan();
    tally run[WHY_N];
    need += ROOM_MARGIN;
    for (size_t i = 0; i < all.size() && run[FOR_ROOM].bytes < need; i++)
        if (remove_conn(all[i])) {
            run[FOR_ROOM].dirs++;
            run[FOR_ROOM].bytes += all[i].bytes;
        }
    say_run(run, err);
    errno = err;
    return run[FOR_ROOM].dirs > 0;
}

void collect_keep_end(void)
{
    if (!on)
        return;
    std::lock_guard<std::mutex> lk(mu);
    ended = true;
    wake.notify_all();
    fprintf(stderr, "%s: in all, the limits removed %s\n", tool_name, removed_text(total, 0).c_str());
}
