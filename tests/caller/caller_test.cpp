// The caller's own calls across real processes: why a call failed, a time
// limit on every kind of wait (a worker whose dispatcher died among them),
// an interrupt from a signal handler and from another thread, and who is at
// the other end of a pipe or wrote the element last dequeued. Every case
// runs in a child of its own: a wait that does not end is the case's
// failure (reap's bound), never the suite's hang.
#include "rodora32.h"
#include "testenv.h"
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
using words = std::vector<uint32_t>;

constexpr uint32_t LIMIT_MS = 200;
constexpr uint32_t FAILED = 1;           // the call gave its failure result

struct wait_case {
    const char *what;
    std::function<words()> run;          // in the child: {failed, lasterror, ...}
    words want;
};

void run_cases(const std::vector<wait_case> &table)
{
    for (const wait_case &c : table) {
        SCOPED_TRACE(c.what);
        int rc = -2;
        words got = in_child(c.run, &rc);
        EXPECT_EQ(rc, 0) << "-1: the call did not return within reap's bound";
        EXPECT_EQ(got, c.want);
    }
}

std::string unique(const char *base)
{
    static unsigned n;
    return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// A process that holds a pipe's server end and never opens it: a client's
// open finds the pipe busy for as long as it lives.
pid_t busy_server(const std::string &name, ready_pipe *made)
{
    return spawn([name, made] {
        ipcpipe s;
        if (!_ipcpipe_new(&s, name.c_str(), 1, 0, nullptr, 0))
            return 1;
        made->signal();
        pause();
        return 0;
    });
}

// A client that connects, writes 20 bytes through a 16-byte buffer (so 16
// reach the pipe), then neither fills the pipe nor closes.
pid_t stalled_writer(const std::string &name, ready_pipe *wrote)
{
    return spawn([name, wrote] {
        unsigned char buf[16];
        ipcpipe c;
        char bytes[20] = "twenty bytes, no 0.";
        if (!_ipcpipe_new(&c, name.c_str(), 0, 1, buf, sizeof buf) || !_ipcpipe_open(&c)
            || _ipcpipe_io(&c, sizeof bytes, bytes) != sizeof bytes)
            return 1;
        wrote->signal();
        pause();
        return 0;
    });
}

// A reader that connects and never reads.
pid_t idle_reader(const std::string &name, ready_pipe *joined)
{
    return spawn([name, joined] {
        ipcpipe c;
        if (!_ipcpipe_new(&c, name.c_str(), 0, 0, nullptr, 0) || !_ipcpipe_open(&c))
            return 1;
        joined->signal();
        pause();
        return 0;
    });
}

void end_child(pid_t pid)
{
    kill(pid, SIGKILL);
    reap(pid);
}

// ---- why a call failed ----

TEST(CallerErrors, a_refused_root_gives_its_code_and_words)
{
    int rc = -2;
    words got = in_child([] {
        setenv("RODORA_HOST", "relative/root", 1);
        rodora32_clearerror();
        uint32_t q = _ipcqueue_new(nullptr, "jobs", 1) == nullptr;
        uint32_t qerr = rodora32_lasterror();
        rodora32_clearerror();
        ipcpipe p{};
        uint32_t s = _ipcpipe_new(&p, "log", 1, 0, nullptr, 0) == nullptr;
        uint32_t serr = rodora32_lasterror();
        uint32_t words_ok = strcmp(rodora32_strerror((uint16_t)serr), "invalid parameter") == 0;
        return words{q, qerr, s, serr, words_ok};
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, (words{1, 87, 1, 87, 1}));
}

TEST(CallerErrors, each_failure_leaves_its_code)
{
    std::string long_name(184, 'n');     // one more than a queue name may have
    std::vector<wait_case> table = {
        {"client open, no server: not found", [] {
             ipcpipe c;
             _ipcpipe_new(&c, unique("none").c_str(), 0, 1, nullptr, 0);
             return words{_ipcpipe_open(&c) == 0, rodora32_lasterror()};
         }, {FAILED, 2}},
        {"opening a queue nobody made", [] {
             return words{_ipcqueue_new(nullptr, unique("none").c_str(), 0) == nullptr, rodora32_lasterror()};
         }, {FAILED, 343}},
        {"a queue name too long", [long_name] {
             return words{_ipcqueue_new(nullptr, long_name.c_str(), 1) == nullptr, rodora32_lasterror()};
         }, {FAILED, 206}},
        {"a pipe name too long", [long_name] {
             std::string n = long_name + "xx";
             return words{_ipcpipe_new(nullptr, n.c_str(), 1, 0, nullptr, 0) == nullptr, rodora32_lasterror()};
         }, {FAILED, 206}},
        {"a null record", [] {
             uint16_t len;
             char buf[4];
             return words{_ipcqueue_dequeue(nullptr, &len, buf) == 0, rodora32_lasterror()};
         }, {FAILED, 87}},
        {"a second queue of one name, then a clear", [] {
             std::string n = unique("twice");
             ipcqueue a, b;
             _ipcqueue_new(&a, n.c_str(), 1);
             uint32_t failed = _ipcqueue_new(&b, n.c_str(), 1) == nullptr;
             uint32_t code = rodora32_lasterror();
             rodora32_clearerror();
             return words{failed, code, rodora32_lasterror()};
         }, {FAILED, 332, 0}},
    };
    run_cases(table);
}

TEST(CallerErrors, the_codes_in_words)
{
    EXPECT_STREQ(rodora32_strerror(RODORA32_TIMEDOUT), "timed out");
    EXPECT_STREQ(rodora32_strerror(RODORA32_INTERRUPTED), "interrupted");
    EXPECT_STREQ(rodora32_strerror(231), "pipe busy");
    EXPECT_STREQ(rodora32_strerror(206), "name too long");
    EXPECT_STREQ(rodora32_strerror(9999), "host error");
}

// ---- a limit on waits ----

// A worker's reply comes from its dispatcher, which is killed while the
// worker waits: the wait ends at the limit, not never. The reply that came
// first was delivered under the same limit, with its sender known.
TEST(CallerTimeout, a_worker_whose_dispatcher_died_stops_waiting)
{
    int rc = -2;
    words got = in_child([] {
        std::string name = unique("reply");
        ipcqueue q;
        if (!_ipcqueue_new(&q, name.c_str(), 1))
            return words{};
        ready_pipe sent;
        pid_t dispatcher = spawn([&] {
            ipcqueue w;
            uint16_t me = (uint16_t)_svc_getpid();
            if (!_ipcqueue_new(&w, name.c_str(), 0) || !_ipcqueue_enqueue(&w, 0, 5, 2, &me))
                return 1;
            sent.signal();
            usleep(20000);               // into the worker's second wait, most likely
            raise(SIGKILL);
            return 0;
        });
        rodora32_timeout(LIMIT_MS);
        uint16_t len = 0, from = 0;
        uint32_t first = _ipcqueue_dequeue(&q, &len, &from);
        uint32_t sender = rodora32_lastsender() == from;
        char buf[8] = "kept";
        uint32_t second = _ipcqueue_dequeue(&q, &len, buf);
        uint32_t code = rodora32_lasterror();
        int died = reap(dispatcher);
        return words{first, sender, second, code, strcmp(buf, "kept") == 0, (uint32_t)died};
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, (words{5, 1, 0, RODORA32_TIMEDOUT, 1, 128 + SIGKILL}));
}

TEST(CallerTimeout, every_kind_of_wait_ends_at_the_limit)
{
    std::vector<wait_case> table = {
        {"a server's open, no client", [] {
             ipcpipe s;
             if (!_ipcpipe_new(&s, unique("lone").c_str(), 1, 0, nullptr, 0))
                 return words{};
             rodora32_timeout(LIMIT_MS);
             uint32_t failed = (_ipcpipe_open(&s) & 0xFF) == 0;
             return words{failed, rodora32_lasterror()};
         }, {FAILED, RODORA32_TIMEDOUT}},
        {"a client's open while the pipe is busy", [] {
             std::string n = unique("busy");
             ready_pipe made;
             pid_t srv = busy_server(n, &made);
             if (!made.wait())
                 return words{};
             ipcpipe c;
             _ipcpipe_new(&c, n.c_str(), 0, 1, nullptr, 0);
             rodora32_timeout(LIMIT_MS);
             words w = {(_ipcpipe_open(&c) & 0xFF) == 0, rodora32_lasterror()};
             end_child(srv);
             return w;
         }, {FAILED, RODORA32_TIMEDOUT}},
        {"a refill, the writer neither fills nor closes", [] {
             std::string n = unique("slow");
             ipcpipe s;
             if (!_ipcpipe_new(&s, n.c_str(), 1, 0, nullptr, 0))
                 return words{};
             ready_pipe wrote;
             pid_t w = stalled_writer(n, &wrote);
             if (!_ipcpipe_open(&s) || !wrote.wait())
                 return words{};
             rodora32_timeout(LIMIT_MS);
             char buf[8];
             words r = {_ipcpipe_io(&s, sizeof buf, buf) == 0, rodora32_lasterror()};
             end_child(w);
             return r;
         }, {FAILED, RODORA32_TIMEDOUT}},
        {"a write into a full pipe, the reader never reads", [] {
             std::string n = unique("full");
             ipcpipe s;
             if (!_ipcpipe_new(&s, n.c_str(), 1, 1, nullptr, 0))
                 return words{};
             ready_pipe joined;
             pid_t r = idle_reader(n, &joined);
             if (!_ipcpipe_open(&s) || !joined.wait())
                 return words{};
             rodora32_timeout(LIMIT_MS);
             static unsigned char big[200000];
             uint32_t n_put = _ipcpipe_io(&s, sizeof big, big);
             words w = {n_put < sizeof big, rodora32_lasterror()};
             end_child(r);
             return w;
         }, {FAILED, RODORA32_TIMEDOUT}},
        {"a server's close, its client never takes the rest", [] {
             std::string n = unique("rest");
             ipcpipe s;
             if (!_ipcpipe_new(&s, n.c_str(), 1, 1, nullptr, 0))
                 return words{};
             ready_pipe joined;
             pid_t r = idle_reader(n, &joined);
             if (!_ipcpipe_open(&s) || !joined.wait() || _ipcpipe_io(&s, 5, (void *)"hello") != 5)
                 return words{};
             rodora32_timeout(LIMIT_MS);
             words w = {(_ipcpipe_close(&s) & 0xFF) == 0, rodora32_lasterror()};
             end_child(r);
             return w;
         }, {FAILED, RODORA32_TIMEDOUT}},
        {"a dequeue of an empty queue", [] {
             ipcqueue q;
             if (!_ipcqueue_new(&q, unique("empty").c_str(), 1))
                 return words{};
             rodora32_timeout(LIMIT_MS);
             uint16_t len;
             char buf[4];
             return words{_ipcqueue_dequeue(&q, &len, buf) == 0, rodora32_lasterror()};
         }, {FAILED, RODORA32_TIMEDOUT}},
    };
    run_cases(table);
}

// A limit of 0 waits as before: the element that comes after a while is
// delivered, and the limit of another thread does not reach this one.
TEST(CallerTimeout, no_limit_waits_for_what_comes)
{
    int rc = -2;
    words got = in_child([] {
        std::string name = unique("late");
        ipcqueue q;
        if (!_ipcqueue_new(&q, name.c_str(), 1))
            return words{};
        pthread_t other;
        pthread_create(&other, nullptr, [](void *) -> void * {
            rodora32_timeout(1);
            return nullptr;
        }, nullptr);
        pthread_join(other, nullptr);
        rodora32_timeout(LIMIT_MS);
        rodora32_timeout(0);
        pid_t writer = spawn([&] {
            ipcqueue w;
            if (!_ipcqueue_new(&w, name.c_str(), 0))
                return 1;
            usleep(3 * LIMIT_MS * 1000);
            return _ipcqueue_enqueue(&w, 0, 9, 3, "abc") == 1 ? 0 : 2;
        });
        uint16_t len = 0;
        char buf[4] = {};
        uint32_t req = _ipcqueue_dequeue(&q, &len, buf);
        return words{req, len, memcmp(buf, "abc", 3) == 0, (uint32_t)reap(writer)};
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, (words{9, 3, 1, 0}));
}

// The limit counts from the start of each wait, not from the call that set
// it: once longer than the limit has passed outside any wait, an element
// that comes during the next wait is still delivered.
TEST(CallerTimeout, the_limit_counts_from_each_wait)
{
    int rc = -2;
    words got = in_child([] {
        constexpr uint32_t limit = 1000;
        std::string name = unique("each");
        ipcqueue q;
        if (!_ipcqueue_new(&q, name.c_str(), 1))
            return words{};
        ready_pipe go;
        pid_t writer = spawn([&] {
            ipcqueue w;
            if (!_ipcqueue_new(&w, name.c_str(), 0) || !go.wait(20000))
                return 1;
            return _ipcqueue_enqueue(&w, 0, 4, 3, "xyz") == 1 ? 0 : 2;
        });
        rodora32_timeout(limit);
        usleep((limit + 100) * 1000);
        go.signal();
        uint16_t len = 0;
        char buf[4] = {};
        uint32_t req = _ipcqueue_dequeue(&q, &len, buf);
        return words{req, len, (uint32_t)reap(writer)};
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, (words{4, 3, 0}));
}

// ---- a clean stop ----

void on_signal(int)
{
    rodora32_interrupt();
}

// The handler runs while the server waits for a client; once it has, every
// later wait ends at once too, until the resume; then a dequeue that waits is
// interrupted by the next signal.
TEST(CallerInterrupt, a_signal_handler_ends_a_servers_open_and_a_dequeue)
{
    ready_pipe waiting;
    std::string pipe_name = unique("stop"), queue_name = unique("stopq");
    pid_t child = spawn([&] {
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sigaction(SIGUSR1, &sa, nullptr);
        ipcpipe s;
        ipcqueue q;
        if (!_ipcpipe_new(&s, pipe_name.c_str(), 1, 0, nullptr, 0) || !_ipcqueue_new(&q, queue_name.c_str(), 1))
            return 10;
        waiting.signal('A');
        if ((_ipcpipe_open(&s) & 0xFF) || rodora32_lasterror() != RODORA32_INTERRUPTED)
            return 11;
        uint16_t len;
        char buf[4];
        rodora32_clearerror();
        if (_ipcqueue_dequeue(&q, &len, buf) || rodora32_lasterror() != RODORA32_INTERRUPTED)
            return 12;                   // still interrupted: no wait at all
        rodora32_resume();
        rodora32_clearerror();
        waiting.signal('B');
        if (_ipcqueue_dequeue(&q, &len, buf) || rodora32_lasterror() != RODORA32_INTERRUPTED)
            return 13;
        rodora32_resume();
        rodora32_timeout(LIMIT_MS);      // resumed: waits wait again, up to the limit
        if (_ipcqueue_dequeue(&q, &len, buf) || rodora32_lasterror() != RODORA32_TIMEDOUT)
            return 14;
        return 0;
    });
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(waiting.last, 'A');
    kill(child, SIGUSR1);
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(waiting.last, 'B');
    kill(child, SIGUSR1);
    EXPECT_EQ(reap(child), 0) << "10: set-up, 11: open, 12: later dequeue, 13: dequeue, 14: after resume";
}

struct blocked {
    std::function<uint32_t()> wait;      // the call; 1 when it gave its failure result
    ready_pipe *started;
    uint32_t failed = 0;
    uint16_t code = 0;
};

void *run_blocked(void *arg)
{
    auto *b = (blocked *)arg;
    b->started->signal();
    b->failed = b->wait();
    b->code = rodora32_lasterror();
    return nullptr;
}

// Three threads wait at once (a server's open, a busy client's open, a
// dequeue); another thread's interrupt ends them all, each with the code in
// its own thread's last error.
TEST(CallerInterrupt, another_thread_ends_every_wait_of_the_process)
{
    int rc = -2;
    words got = in_child([] {
        std::string n = unique("t");
        ready_pipe made, started;
        pid_t srv = busy_server(n + "busy", &made);
        ipcpipe lone, client;
        ipcqueue q;
        if (!made.wait() || !_ipcpipe_new(&lone, (n + "lone").c_str(), 1, 0, nullptr, 0)
            || !_ipcpipe_new(&client, (n + "busy").c_str(), 0, 1, nullptr, 0)
            || !_ipcqueue_new(&q, (n + "q").c_str(), 1))
            return words{};
        blocked b[3] = {
            {[&] { return (uint32_t)((_ipcpipe_open(&lone) & 0xFF) == 0); }, &started},
            {[&] { return (uint32_t)((_ipcpipe_open(&client) & 0xFF) == 0); }, &started},
            {[&] {
                 uint16_t len;
                 char buf[4];
                 return (uint32_t)(_ipcqueue_dequeue(&q, &len, buf) == 0);
             }, &started},
        };
        pthread_t th[3];
        for (int i = 0; i < 3; i++)
            pthread_create(&th[i], nullptr, run_blocked, &b[i]);
        for (int i = 0; i < 3; i++)
            started.wait();
        usleep(20000);                   // into their waits, most likely; either way they end
        rodora32_interrupt();
        words w;
        for (int i = 0; i < 3; i++) {
            pthread_join(th[i], nullptr);
            w.push_back(b[i].failed);
            w.push_back(b[i].code);
        }
        w.push_back(rodora32_lasterror());   // this thread failed nothing
        rodora32_resume();
        end_child(srv);
        return w;
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, (words{FAILED, RODORA32_INTERRUPTED, FAILED, RODORA32_INTERRUPTED, FAILED,
                          RODORA32_INTERRUPTED, 0}));
}

// ---- who is at the other end ----

// The program as the host's process table keeps it: the path of the
// executable, in at most 103 bytes.
std::string own_program()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? (size_t)n : 0).substr(0, 103);
}

TEST(CallerPeer, a_server_names_its_client)
{
    std::string n = unique("who");
    ipcpipe s;
    ASSERT_TRUE(_ipcpipe_new(&s, n.c_str(), 1, 0, nullptr, 0));
    uint16_t pid = 1;
    char prog[PATH_MAX];
    EXPECT_EQ(rodora32_peer(&s, &pid, prog, sizeof prog), 233) << "no client yet";
    pid_t child = spawn([&] {
        ipcpipe c;
        uint32_t me = _svc_getpid();
        if (!_ipcpipe_new(&c, n.c_str(), 0, 1, nullptr, 0) || !_ipcpipe_open(&c)
            || _ipcpipe_io(&c, sizeof me, &me) != sizeof me)
            return 1;
        uint16_t x;
        uint16_t rc = rodora32_peer(&c, &x, nullptr, 0);      // a client end names nobody
        _ipcpipe_close(&c);
        return rc == 6 ? 0 : 2;
    });
    ASSERT_TRUE(_ipcpipe_open(&s) & 0xFF);
    uint32_t sent = 0;
    ASSERT_EQ(_ipcpipe_io(&s, sizeof sent, &sent), sizeof sent);
    EXPECT_EQ(reap(child), 0);
    ASSERT_EQ(rodora32_peer(&s, &pid, prog, sizeof prog), 0) << "a client that left is still known";
    EXPECT_EQ(pid, sent);
    EXPECT_EQ(std::string(prog), own_program());
    char cut[5];
    ASSERT_EQ(rodora32_peer(&s, &pid, cut, sizeof cut), 0);
    EXPECT_EQ(std::string(cut), own_program().substr(0, 4));
    _ipcpipe_close(&s);
    _ipcpipe_destroy(&s);
}

TEST(CallerPeer, the_last_sender_is_the_writer_of_each_element)
{
    std::string n = unique("from");
    ipcqueue q;
    ASSERT_TRUE(_ipcqueue_new(&q, n.c_str(), 1));
    pid_t writers[2];
    for (pid_t &w : writers)
        w = spawn([&] {
            ipcqueue o;
            uint16_t me = (uint16_t)_svc_getpid();
            return _ipcqueue_new(&o, n.c_str(), 0) && _ipcqueue_enqueue(&o, 0, 1, 2, &me) ? 0 : 1;
        });
    for (pid_t w : writers)
        EXPECT_EQ(reap(w), 0);
    for (int i = 0; i < 2; i++) {
        uint16_t len = 0, from = 0;
        ASSERT_EQ(_ipcqueue_dequeue(&q, &len, &from), 1);
        EXPECT_NE(from, 0);
        EXPECT_EQ(rodora32_lastsender(), from);
    }
    _ipcqueue_destroy(&q);
}
} // namespace
