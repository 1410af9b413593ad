// What --out keeps: the limits by age, size and count on the finished
// connection directories (DIR/<n>-<pid>, DIR/<n>-unfinished), applied at the
// start, after every finished connection, at least once an hour while idle,
// and to make room when a write finds the disk full. The directory being
// written (DIR/.<n>-incoming) never matches, and a directory holding anything
// the collector did not make is left alone. All under the --out lock.
// What is kept is held in an index, so the run after a connection looks at
// that connection alone; the start and the hourly runs look at all of DIR.
// In order: names and measures, the index, choosing and removing, the
// words of a run, the runs.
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

// One finished connection directory, <n>-<tail>: small, as a busy channel
// keeps a hundred thousand of them.
constexpr uint64_t UNFINISHED = UINT64_MAX;   // the tail "unfinished", else the client's pid
struct kept {
    uint32_t n;
    uint32_t mtime_ns;
    uint64_t tail;
    uint64_t ino;
    int64_t mtime;                       // its time: the end of the connection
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
steady::time_point last_full;            // the last run that looked at all of DIR
steady::duration every = std::chrono::hours(1);
std::vector<kept> kept_dirs;             // what DIR keeps, oldest (lowest number) first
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

std::string name_of(const kept &k)
{
    return std::to_string(k.n) + "-" + (k.tail == UNFINISHED ? "unfinished" : std::to_string(k.tail));
}

// <n>-<pid> or <n>-unfinished, written as the collector writes them.
bool conn_name(const char *name, kept *k)
{
    char tail[16];
    unsigned n;
    if (sscanf(name, "%u-%15s", &n, tail) != 2 || (!digits(tail) && strcmp(tail, "unfinished") != 0))
        return false;
    k->n = n;
    k->tail = digits(tail) ? strtoull(tail, nullptr, 10) : UNFINISHED;
    return name_of(*k) == name;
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

bool same_time(const kept &a, const kept &b)
{
    return a.ino == b.ino && a.mtime == b.mtime && a.mtime_ns == b.mtime_ns;
}

// The directory name of DIR as an entry of the index: false (said once) when
// it is not one of the collector's finished connections. One measured
// before with the same inode and time is not measured again: a finished
// directory does not change.
bool look(const char *name, const kept *before, kept *k)
{
    struct stat st;
    if (!conn_name(name, k) || fstatat(out_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        say_foreign(name, S_ISDIR(st.st_mode) ? "another user's" : "not a directory");
        return false;
    }
    k->ino = st.st_ino;
    k->mtime = st.st_mtim.tv_sec;
    k->mtime_ns = (uint32_t)st.st_mtim.tv_nsec;
    k->bytes = (uint64_t)st.st_blocks * 512;
    if (before && same_time(*before, *k)) {
        k->bytes = before->bytes;
        return true;
    }
    std::string odd;
    struct stat ds;
    int cfd = open_conn(name, &ds);
    if (cfd < 0 || !walk(cfd, &k->bytes, false, &odd)) {
        say_foreign(name, cfd < 0 ? tool_errno_text(errno) : "holds " + odd);
        return false;
    }
    return true;
}

bool older(const kept &a, const kept &b)
{
    return a.n != b.n ? a.n < b.n : a.tail < b.tail;
}

// The index from all of DIR, the sizes measured before kept.
void scan(void)
{
    int fd = openat(out_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return;                          // the index as it was
    }
    std::unordered_map<std::string, kept> was;
    for (const kept &k : kept_dirs)
        was[name_of(k)] = k;
    std::vector<kept> now;
    while (dirent *e = readdir(d)) {
        auto b = was.find(e->d_name);
        kept k;
        if (look(e->d_name, b == was.end() ? nullptr : &b->second, &k))
            now.push_back(k);
    }
    closedir(d);
    std::sort(now.begin(), now.end(), older);
    kept_dirs.swap(now);
}

// The connection that just ended, into the index (in its place by number).
void add(const char *path)
{
    const char *name = strrchr(path, '/');
    kept k;
    if (name && look(name + 1, nullptr, &k))
        kept_dirs.insert(std::upper_bound(kept_dirs.begin(), kept_dirs.end(), k, older), k);
}

// Removes one finished directory; false (said) when it cannot.
bool remove_conn(const kept &k)
{
    struct stat st;
    std::string odd;
    uint64_t bytes = 0;
    std::string name = name_of(k);
    int fd = open_conn(name, &st);
    if (fd < 0) {                        // gone already (removed by hand): not counted
        if (errno != ENOENT)
            tool_error("%s/%s: cannot be removed: %s", out.c_str(), name.c_str(), tool_errno_text(errno).c_str());
        return false;
    }
    if (st.st_ino != k.ino) {
        close(fd);
        say_foreign(name, "changed while it was looked at");
        return false;
    }
    if (!walk(fd, &bytes, true, &odd)) {
        say_foreign(name, "holds " + odd);
        return false;
    }
    if (unlinkat(out_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        tool_error("%s/%s: cannot be removed: %s", out.c_str(), name.c_str(), tool_errno_text(errno).c_str());
        return false;
    }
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
        if (all[i].mtime < cutoff) {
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

// Removes the directories of the index marked in why and their entries (the
// others stay, in order); what went is counted in run.
void remove_marked(const std::vector<keep_why> &why, tally *run)
{
    size_t to = 0;
    for (size_t i = 0; i < kept_dirs.size(); i++) {
        if (why[i] == KEEP) {
            kept_dirs[to++] = kept_dirs[i];
        } else if (remove_conn(kept_dirs[i])) {
            run[why[i]].dirs++;
            run[why[i]].bytes += kept_dirs[i].bytes;
        }
        // One gone by hand, or that may not be removed, leaves the index
        // too, until the next look at all of DIR.
    }
    kept_dirs.resize(to);
}

// One run of the limits, on all of DIR (full) or on the index with the
// connection just ended added; the caller holds mu.
void run_locked(bool full, const char *ended_dir)
{
    if (full) {
        last_full = steady::now();
        scan();
    } else if (ended_dir) {
        add(ended_dir);
    }
    tally run[WHY_N];
    remove_marked(choose(kept_dirs), run);
    say_run(run, 0);
}

// A run that looks at all of DIR at least every `every`, busy or idle: age
// removes with no connection ending, and what came or went by other hands
// (or had its time changed) is found.
void *idle_runs(void *)
{
    std::unique_lock<std::mutex> lk(mu);
    while (!ended) {
        wake.wait_until(lk, last_full + every);
        if (!ended && steady::now() >= last_full + every)
            run_locked(true, nullptr);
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
    run_locked(true, nullptr);
}

void collect_keep_watch(void)
{
    pthread_t th;
    if (on && pthread_create(&th, nullptr, idle_runs, nullptr) == 0)
        pthread_detach(th);
}

void collect_keep_run(const char *dir)
{
    if (!on)
        return;
    std::lock_guard<std::mutex> lk(mu);
    if (!ended)
        run_locked(false, dir);
}

bool collect_keep_room(int err, uint64_t need)
{
    if (!on || !(lim.size || lim.count) || (err != ENOSPC && err != EDQUOT))
        return false;
    std::lock_guard<std::mutex> lk(mu);
    if (ended)
        return false;
    std::vector<keep_why> why(kept_dirs.size(), KEEP);
    uint64_t freed = 0;
    need += ROOM_MARGIN;
    for (size_t i = 0; i < kept_dirs.size() && freed < need; i++) {
        why[i] = FOR_ROOM;
        freed += kept_dirs[i].bytes;
    }
    tally run[WHY_N];
    remove_marked(why, run);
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
