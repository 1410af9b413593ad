// Bad arguments at every export: a null record, or a null area with a
// nonzero count, gets the export's failure result and never a signal or a
// hang; nothing is read, written or taken. Each case runs in a child process
// of its own (a crash or a hang there is the case's failure, not the
// suite's) and hands back its result and what it then saw of its objects.
#include "fault.h"
#include "frame/codes.h"
#include "frame/host.h"
#include "rodora32.h"
#include "testenv.h"
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
using words = std::vector<uint32_t>;

// One row of a table: run_table executes run in a child and compares the list it hands back with
// want. A case whose setup fails returns an empty list, which matches no row's want, so it counts
// as a failure and not as a pass.
struct bad_case {
    // Must be spelled exactly as in the interface header, because the coverage test at the end
    // compares these strings with the names declared there.
    const char *export_name;             // the export the case calls
    const char *what;
    // The lists are written in braces, whose elements are evaluated left to right. A field listed
    // after the call therefore shows the object as the call left it; moving it in front of the
    // call would show the state before.
    std::function<words()> run;          // in the child: result first, then what it saw
    words want;
};

// Runs every case in a child of its own. rc 0 means the child returned
// (reap gives 128 + signal for a signal and -1 for a hang past its bound).
void run_table(const std::vector<bad_case> &table)
{
    for (const bad_case &c : table) {
        SCOPED_TRACE(std::string(c.export_name) + ": " + c.what);
        // Starts at a value that is neither success nor one of the outcomes reap gives, so a child
        // that never delivered a status fails the check below.
        int rc = -2;
        words got = in_child(c.run, &rc);
        // Both checks are non-fatal: one bad case is reported under its trace text and the loop
        // goes on to the next.
        EXPECT_EQ(rc, 0) << "128 + n: signal n; -1: no return within the bound";
        EXPECT_EQ(got, c.want);
    }
}

// Put where a result would stand. The lambda reaches its return statement only when the void call
// before it came back.
constexpr uint32_t RETURNED = 1;         // a void export came back

// A queue owned by the calling process holding one element (request 7,
// "abc"), so that a refused dequeue can show the element stayed.
bool owner_with_element(ipcqueue *q)
{
    // The process id keeps queues of different children apart, the counter those made within one
    // process: in process 412 the first two names are args412_0 and args412_1.
    static unsigned n;
    std::string name = "args" + std::to_string(getpid()) + "_" + std::to_string(n++);
    // Created with create_it 1, the record holds this process's own pid, so the enqueue gives the
    // segment to the process that will later dequeue it. Only the three letters are copied,
    // without a zero byte.
    return _ipcqueue_new(q, name.c_str(), 1) && _ipcqueue_enqueue(q, 0, 7, 3, "abc") == 1;
}

// After a refused read: is the element still there, and does a proper
// dequeue deliver it whole? {empty, request, length, bytes match}
words element_still_there(ipcqueue *q)
{
    // Has to be asked before the dequeue, which takes the element and would leave the queue empty
    // either way.
    uint32_t empty = _ipcqueue_empty(q);
    uint16_t len = 0;
    char buf[8] = {};
    // The read behind this waits for an element. If the refused call had taken it, the child would
    // hang and the case would end with rc -1 instead of a list that differs. The dequeue is told
    // no buffer size, so buf must hold whatever was queued; here that is 3 bytes.
    uint32_t req = _ipcqueue_dequeue(q, &len, buf);
    return {empty, req, len, memcmp(buf, "abc", 3) == 0 ? 1u : 0u};
}

// A reading end whose buffer holds a record as a refill would have left
// it: a header of len 8 + 5, type 0x42, then "hello". No host object is
// involved, so a refused reader shows in bufpos alone.
struct held_reader {
    ipcpipe p{};
    unsigned char buf[64] = {};
    held_reader()
    {
        // The record points into this same object, so a copy of a held_reader would still read the
        // original's buffer. Keep it as a local and pass it by reference.
        p.buf = buf;
        p.bufsize = sizeof buf;
        p.writer = 0;
        svc_hdr h = {13, 0x42};
        // The header goes in as it lies in memory, which relies on svc_hdr being 8 bytes in the
        // layout svc_gethdr decodes. The payload then starts at offset 8.
        memcpy(buf, &h, sizeof h);
        memcpy(buf + 8, "hello", 5);
        // 8 header bytes and 5 of payload. A read past 13 would ask for a refill, and there is no
        // host pipe behind this record to give one.
        p.bufcnt = 13;
    }
    // For cases that set bufpos to 8 by hand and so never read the header from the buffer.
    svc_hdr hdr() const { return {13, 0x42}; }
    // After the bad call: the header still comes first, then its payload.
    words rest()
    {
        // Expects bufpos 0 on entry: the header read moves it to 8, the payload read to 13, giving
        // {1, 1, 13, 5, 1}. Since it moves bufpos itself, a case must record the position left by
        // the bad call before calling this.
        svc_hdr h{};
        char s[8] = {};
        uint32_t ok = _svc_rdhdr(&p, &h);
        uint32_t n = _svc_rddata(&p, s, &h, sizeof s);
        return {p.bufpos == 13 ? 1u : 0u, ok, h.len, n, memcmp(s, "hello", 5) == 0 ? 1u : 0u};
    }
};

// A client writing end not yet opened: it may gather bytes in its buffer,
// so a refused write shows in bufcnt.
struct gathering_writer {
    ipcpipe p{};
    // Initialised after p because it is declared after it; the order of the two members matters.
    // Cases list it first in their result, so an endpoint that could not be set up shows as 0
    // there.
    bool made = _ipcpipe_new(&p, "args", 0, 1, nullptr, 0) != nullptr;
};

// Building a table only stores the lambdas and runs none of them, which lets the coverage test
// build it again just for the names.
std::vector<bad_case> queue_cases()
{
    return {
        {"_ipcqueue_new", "null name, library's record", [] {
             // Counted inside the child, just before the call, so that only what this call leaves
             // behind can change the number.
             size_t before = root_objects().size();
             return words{_ipcqueue_new(nullptr, nullptr, 1) == nullptr ? 1u : 0u,
                          root_objects().size() == before ? 1u : 0u};
         }, {1, 1}},
        {"_ipcqueue_new", "null name, caller's record, opening", [] {
             ipcqueue q{};
             // _ipcqueue_new stores the owned mark before it looks at the name and hands it to
             // frame_release on failure, so a record supplied by the caller must be marked 0 by
             // then.
             return words{_ipcqueue_new(&q, nullptr, 0) == nullptr ? 1u : 0u, q.owned};
         }, {1, 0}},
        {"_ipcqueue_destroy", "null record", [] {
             _ipcqueue_destroy(nullptr);
             return words{RETURNED};
         }, {RETURNED}},
        {"_ipcqueue_enqueue_raw", "null record", [] {
             return words{_ipcqueue_enqueue_raw(nullptr, 0, 1, 4, 0x1234)};
         }, {0}},
        {"_ipcqueue_enqueue", "null record", [] {
             return words{_ipcqueue_enqueue(nullptr, 0, 1, 3, "abc")};
         }, {0}},
        {"_ipcqueue_enqueue", "null data, length 65535: nothing allocated or queued", [] {
             ipcqueue q{};
             if (!owner_with_element(&q))
                 return words{};
             uint16_t len;
             char buf[4];
             _ipcqueue_dequeue(&q, &len, buf);       // empty again
             // Counting starts after the setup, because the enqueue in owner_with_element
             // allocates a segment of its own.
             fault_count("DosAllocSeg");
             // The null check comes before DosAllocSeg, hence 0 calls. The queue was drained
             // above, so finding it empty afterwards shows that nothing was queued.
             uint32_t r = _ipcqueue_enqueue(&q, 0, 1, 65535, nullptr);
             return words{r, fault_calls("DosAllocSeg"), _ipcqueue_empty(&q)};
         }, {0, 0, 1}},
        {"_ipcqueue_enqueue", "null data, length 0: an empty message", [] {
             ipcqueue q{};
             if (!owner_with_element(&q))
                 return words{};
             // Null data is refused only together with a nonzero length. With length 0 the copy is
             // skipped and the element is written as usual.
             uint32_t r = _ipcqueue_enqueue(&q, 0, 9, 0, nullptr);
             uint16_t len = 1;
             char buf[4];
             _ipcqueue_dequeue(&q, &len, buf);       // the element made first
             // Both elements have priority 0, so the older one, request 7, came out first and this
             // call gets request 9 with length 0.
             uint32_t req = _ipcqueue_dequeue(&q, &len, buf);
             return words{r, req, len};
         }, {1, 9, 0}},
        {"_ipcqueue_dequeue_raw", "null record", [] {
             uint16_t len;
             uint32_t addr;
             return words{_ipcqueue_dequeue_raw(nullptr, &len, &addr)};
         }, {0}},
        {"_ipcqueue_dequeue_raw", "null length: the element stays", [] {
             ipcqueue q{};
             if (!owner_with_element(&q))
                 return words{};
             uint32_t addr;
             // The leading 0 is the refused call; the rest comes from element_still_there: not
             // empty, request 7, length 3, bytes equal.
             words w = {_ipcqueue_dequeue_raw(&q, nullptr, &addr)};
             for (uint32_t x : element_still_there(&q))
                 w.push_back(x);
             return w;
         }, {0, 0, 7, 3, 1}},
        {"_ipcqueue_dequeue_raw", "null address: the element stays", [] {
             ipcqueue q{};
             if (!owner_with_element(&q))
                 return words{};
             uint16_t len;
             words w = {_ipcqueue_dequeue_raw(&q, &len, nullptr)};
             for (uint32_t x : element_still_there(&q))
                 w.push_back(x);
             return w;
         }, {0, 0, 7, 3, 1}},
        {"_ipcqueue_dequeue", "null record", [] {
             uint16_t len;
             char buf[4];
             return words{_ipcqueue_dequeue(nullptr, &len, buf)};
         }, {0}},
        {"_ipcqueue_dequeue", "null length and buffer: the element stays", [] {
             ipcqueue q{};
             if (!owner_with_element(&q))
                 return words{};
             words w = {_ipcqueue_dequeue(&q, nullptr, nullptr)};
             for (uint32_t x : element_still_there(&q))
                 w.push_back(x);
             return w;
         }, {0, 0, 7, 3, 1}},
        {"_ipcqueue_dequeue", "null buffer: the element stays", [] {
             ipcqueue q{};
             if (!owner_with_element(&q))
                 return words{};
             // A value no element here has. It must still be 99 afterwards, since a read that took
             // place would have stored the element's length.
             uint16_t len = 99;
             words w = {_ipcqueue_dequeue(&q, &len, nullptr), len};
             for (uint32_t x : element_still_there(&q))
                 w.push_back(x);
             return w;
         }, {0, 99, 0, 7, 3, 1}},
        {"_ipcqueue_dequeue", "null buffer on an empty queue: no wait", [] {
             ipcqueue q{};
             // Nothing is enqueued on purpose: if the buffer were checked only after the read, the
             // call would wait for an element and the case would end as a hang.
             if (!_ipcqueue_new(&q, "argsempty", 1))
                 return words{};
             uint16_t len;
             return words{_ipcqueue_dequeue(&q, &len, nullptr)};
         }, {0}},
        {"_ipcqueue_empty", "null record", [] {
             // The peek answers with the invalid-handle code, which is not HERR_QUE_EMPTY, so a
             // null record counts as not empty.
             return words{_ipcqueue_empty(nullptr)};
         }, {0}},
        {"_ipcqueue_reset", "null record: the code of an invalid queue handle", [] {
             return words{_ipcqueue_reset(nullptr)};
         }, {HERR_QUE_INVALID_HANDLE}},
    };
}

std::vector<bad_case> pipe_cases()
{
    return {
        {"_ipcpipe_new", "null name, server end: no pipe made", [] {
             size_t before = root_objects().size();
             return words{_ipcpipe_new(nullptr, nullptr, 1, 0, nullptr, 0) == nullptr ? 1u : 0u,
                          root_objects().size() == before ? 1u : 0u};
         }, {1, 1}},
        {"_ipcpipe_new", "null name, client end", [] {
             ipcpipe p{};
             return words{_ipcpipe_new(&p, nullptr, 0, 1, nullptr, 0) == nullptr ? 1u : 0u, p.ready};
         }, {1, 0}},
        {"_ipcpipe_destroy", "null record", [] {
             _ipcpipe_destroy(nullptr);
             return words{RETURNED};
         }, {RETURNED}},
        {"_ipcpipe_open", "null record", [] {
             return words{_ipcpipe_open(nullptr)};
         }, {0}},
        {"_ipcpipe_close", "null record", [] {
             return words{_ipcpipe_close(nullptr)};
         }, {0}},
        {"_ipcpipe_io", "null record", [] {
             char b[4] = {};
             return words{_ipcpipe_io(nullptr, 4, b)};
         }, {0}},
        {"_ipcpipe_io", "writer, null area: nothing gathered", [] {
             gathering_writer w;
             // A writing end moves bufcnt and bufpos together, so both must still be 0 after the
             // refusal.
             return words{w.made, _ipcpipe_io(&w.p, 100, nullptr), w.p.bufcnt, w.p.bufpos};
         }, {1, 0, 0, 0}},
        {"_ipcpipe_io", "writer, null area of 65535 bytes", [] {
             gathering_writer w;
             return words{w.made, _ipcpipe_io(&w.p, 65535, nullptr), w.p.bufcnt};
         }, {1, 0, 0}},
        {"_ipcpipe_io", "reader, null area: nothing taken", [] {
             held_reader r;
             // bufpos is taken here, while it still shows what the refused call did; rest() then
             // moves it to 13.
             words w = {_ipcpipe_io(&r.p, 8, nullptr), r.p.bufpos};
             for (uint32_t x : r.rest())
                 w.push_back(x);
             return w;
         }, {0, 0, 1, 1, 13, 5, 1}},
        {"_ipcpipe_isfull", "null record: cannot be examined, so full", [] {
             return words{_ipcpipe_isfull(nullptr)};
         }, {1}},
    };
}

std::vector<bad_case> writer_cases()
{
    return {
        {"_svc_new", "null record", [] {
             size_t before = root_objects().size();
             // Role 0, kind 0 and channel 7 are otherwise acceptable, so the null record is the
             // only ground for refusal.
             return words{_svc_new(nullptr, 0, 0, 7, nullptr, 0), root_objects().size() == before ? 1u : 0u};
         }, {0, 1}},
        {"_svc_open", "null record", [] {
             return words{_svc_open(nullptr)};
         }, {0}},
        {"_svc_close", "null record: nothing done, true as always", [] {
             // _svc_close drops the result of _ipcpipe_close and returns 1 regardless, although
             // the call beneath it gives 0 for a null record.
             return words{_svc_close(nullptr)};
         }, {1}},
        {"_svc_wrdata", "null record", [] {
             return words{_svc_wrdata(nullptr, 1, "abc", 3)};
         }, {0}},
        {"_svc_wrdata", "null data, 65535 bytes: not even the header", [] {
             gathering_writer w;
             // A header without its payload would make the reader take the next record's bytes as
             // data, so bufcnt must stay 0 and not become 8.
             return words{w.made, _svc_wrdata(&w.p, 1, nullptr, 65535), w.p.bufcnt};
         }, {1, 0, 0}},
        {"_svc_wrdata", "null data, 0 bytes: the empty record", [] {
             gathering_writer w;
             // The result is the payload count, 0 here just as for a refusal. Only bufcnt tells
             // them apart: 8 means the header of an empty record was stored.
             return words{w.made, _svc_wrdata(&w.p, 1, nullptr, 0), w.p.bufcnt};
         }, {1, 0, 8}},
        {"_svc_wrtext", "null record", [] {
             return words{_svc_wrtext(nullptr, 1, "abc", 3)};
         }, {0}},
        {"_svc_wrtext", "null text, 5 bytes: not even the header", [] {
             gathering_writer w;
             return words{w.made, _svc_wrtext(&w.p, 1, nullptr, 5), w.p.bufcnt};
         }, {1, 0, 0}},
        {"_svc_wrtext", "null text, 0 bytes: the record of its zero byte", [] {
             gathering_writer w;
             // The header announces one payload byte, and the result counts that zero byte alone:
             // 8 + 0 + 1 makes bufcnt 9.
             return words{w.made, _svc_wrtext(&w.p, 1, nullptr, 0), w.p.bufcnt};
         }, {1, 1, 9}},
        {"_svc_wrul", "null record", [] {
             // The digits "ff" are made first; the 0 comes from _svc_wrdata, which refuses the
             // null record.
             return words{_svc_wrul(nullptr, 1, 255, 16)};
         }, {0}},
        {"_svc_wrraw", "null record", [] {
             return words{_svc_wrraw(nullptr, "abc", 3)};
         }, {0}},
        {"_svc_wrraw", "null data", [] {
             gathering_writer w;
             // _svc_wrraw checks nothing itself, so this depends on _ipcpipe_io refusing a null
             // area.
             return words{w.made, _svc_wrraw(&w.p, nullptr, 3), w.p.bufcnt};
         }, {1, 0, 0}},
        {"_svc_wrsysinfo", "null record: the code of an invalid handle", [] {
             // Here 0 would mean success, so a refusal has to be a nonzero host code, unlike in
             // the writers that return a count.
             return words{_svc_wrsysinfo(nullptr)};
         }, {HERR_INVALID_HANDLE}},
        {"_svc_wrsysbuf", "null record, environment", [] {
             return words{_svc_wrsysbuf(nullptr, SVC_ENVIRON)};
         }, {HERR_INVALID_HANDLE}},
        {"_svc_wrsysbuf", "null record, process status", [] {
             return words{_svc_wrsysbuf(nullptr, SVC_PROCSTATUS)};
         }, {HERR_INVALID_HANDLE}},
    };
}

std::vector<bad_case> reader_cases()
{
    return {
        {"_svc_rdhdr", "null record", [] {
             svc_hdr h{};
             return words{_svc_rdhdr(nullptr, &h)};
         }, {0}},
        {"_svc_rdhdr", "null header: the stream is untouched", [] {
             held_reader r;
             words w = {_svc_rdhdr(&r.p, nullptr), r.p.bufpos};
             for (uint32_t x : r.rest())
                 w.push_back(x);
             return w;
         }, {0, 0, 1, 1, 13, 5, 1}},
        {"_svc_rddata", "null record", [] {
             svc_hdr h = {13, 1};
             char b[8];
             return words{_svc_rddata(nullptr, b, &h, sizeof b)};
         }, {0}},
        {"_svc_rddata", "null header", [] {
             held_reader r;
             // Places the reader just behind the header, where _svc_rdhdr would have left it.
             r.p.bufpos = 8;
             char b[8];
             return words{_svc_rddata(&r.p, b, nullptr, sizeof b), r.p.bufpos};
         }, {0, 8}},
        {"_svc_rddata", "null buffer of 8 bytes: the payload waits", [] {
             held_reader r;
             r.p.bufpos = 8;
             svc_hdr h = r.hdr();
             // 13 - 8 leaves 5 payload bytes, and min(5, 8) = 5 are wanted with nowhere to put
             // them, so the call returns 0 before any transfer. The second read below must then
             // still get all 5.
             uint32_t n = _svc_rddata(&r.p, nullptr, &h, 8);
             uint32_t pos = r.p.bufpos;
             char s[8] = {};
             uint32_t again = _svc_rddata(&r.p, s, &h, sizeof s);
             return words{n, pos, again, memcmp(s, "hello", 5) == 0 ? 1u : 0u};
         }, {0, 8, 5, 1}},
        {"_svc_rddata", "null buffer of 0 bytes: the payload is skipped", [] {
             held_reader r;
             r.p.bufpos = 8;
             svc_hdr h = r.hdr();
             // With size 0 no byte is wanted and the null buffer is accepted. The whole payload is
             // skipped, from 8 to 13, and the result is again 0, so bufpos is what distinguishes
             // this from a refusal.
             return words{_svc_rddata(&r.p, nullptr, &h, 0), r.p.bufpos};
         }, {0, 13}},
        {"_svc_rdstr", "null record: the buffer untouched", [] {
             svc_hdr h = {13, 1};
             char b[8] = {'x'};
             // The cast is needed because char may be signed, and braces do not allow that
             // conversion implicitly.
             return words{_svc_rdstr(nullptr, b, &h, sizeof b), (uint32_t)b[0]};
         }, {0, 'x'}},
        {"_svc_rdstr", "null header: the buffer untouched", [] {
             held_reader r;
             r.p.bufpos = 8;
             char b[8] = {'x'};
             return words{_svc_rdstr(&r.p, b, nullptr, sizeof b), (uint32_t)b[0], r.p.bufpos};
         }, {0, 'x', 8}},
        {"_svc_rdstr", "null buffer of 8 bytes: nothing read or stored", [] {
             held_reader r;
             r.p.bufpos = 8;
             svc_hdr h = r.hdr();
             // _svc_rdstr has to check the buffer itself: after _svc_rddata it stores a zero byte,
             // here at index 4, whatever that call returned.
             return words{_svc_rdstr(&r.p, nullptr, &h, 8), r.p.bufpos};
         }, {0, 8}},
        {"_svc_rdul", "null record", [] {
             svc_hdr h = {13, 1};
             // The second argument is ignored, as the text is read into a local area. Null is
             // normal there, and the record is what this case tests.
             return words{_svc_rdul(nullptr, nullptr, &h)};
         }, {0}},
        {"_svc_rdul", "null header", [] {
             held_reader r;
             r.p.bufpos = 8;
             // The 0 from _svc_rdstr makes _svc_rdul return before it converts its area, which
             // nothing has filled.
             return words{_svc_rdul(&r.p, nullptr, nullptr), r.p.bufpos};
         }, {0, 8}},
        {"_svc_rdtofile", "null record", [] {
             svc_hdr h = {13, 1};
             _svc_rdtofile(nullptr, 1, &h);
             return words{RETURNED};
         }, {RETURNED}},
        {"_svc_rdtofile", "null header: nothing written or taken", [] {
             held_reader r;
             r.p.bufpos = 8;
             int fd[2];
             if (pipe(fd))
                 return words{};
             _svc_rdtofile(&r.p, fd[1], nullptr);
             // The write end must be closed first, or the read below would wait for data that
             // never comes. Once closed, a read of 0 bytes means the call wrote nothing to it.
             close(fd[1]);
             char c;
             return words{RETURNED, r.p.bufpos, (uint32_t)read(fd[0], &c, 1)};
         }, {RETURNED, 8, 0}},
        {"_svc_skip", "null record", [] {
             _svc_skip(nullptr, 100);
             return words{RETURNED};
         }, {RETURNED}},
    };
}

std::vector<bad_case> plain_cases()
{
    return {
        {"_pct_override", "null first piece: the flags as given", [] {
             // The three rows pass different flag values, so a function that returned one fixed
             // value could not satisfy them all.
             return words{_pct_override(nullptr, "b", "c", 0x1234)};
         }, {0x1234}},
        {"_pct_override", "null second piece", [] {
             return words{_pct_override("a", nullptr, "c", 0x55)};
         }, {0x55}},
        {"_pct_override", "null third piece", [] {
             return words{_pct_override("a", "b", nullptr, 0xFFFFFFFF)};
         }, {0xFFFFFFFF}},
        {"PTRLEN16", "null address", [] {
             return words{PTRLEN16(nullptr)};
         }, {0}},
        {"PTRLEN16", "an address in no segment", [] {
             // Not null, so it gets past the first check and the host has to say that no segment
             // lies there. Reading the memory to find out would end the child with a signal.
             return words{PTRLEN16((const void *)16)};
         }, {0}},
        // No argument that could be bad: the plain answers, in a fresh process.
        {"_svc_getpid", "the host's process id", [] {
             host_pidinfo pi = {};
             DosGetPID(&pi);
             // The test for nonzero matters: if the host query failed on both sides, two zeroed
             // records would compare equal.
             return words{_svc_getpid() == pi.pid && pi.pid != 0 ? 1u : 0u};
         }, {1}},
        {"_svc_gettid", "the first thread is thread 1", [] {
             return words{_svc_gettid()};
         }, {1}},
        {"_svc_availchan", "always 0", [] {
             return words{_svc_availchan()};
         }, {0}},
    };
}

TEST(BadArguments, queue_exports_refuse_a_null_record_or_area)
{
    run_table(queue_cases());
}

TEST(BadArguments, pipe_exports_refuse_a_null_record_or_area)
{
    run_table(pipe_cases());
}

TEST(BadArguments, record_writers_refuse_a_null_record_or_data)
{
    run_table(writer_cases());
}

TEST(BadArguments, record_readers_refuse_a_null_record_header_or_buffer)
{
    run_table(reader_cases());
}

TEST(BadArguments, exports_without_a_record_answer_as_always)
{
    run_table(plain_cases());
}

// Every export of the interface header is called by some case of the tables.
TEST(BadArguments, the_tables_call_every_export)
{
    std::ifstream in(RODORA_INTERFACE_HEADER);
    ASSERT_TRUE(in) << RODORA_INTERFACE_HEADER;
    std::set<std::string> exports, covered;
    // Captures the word right before the first parenthesis of a line that begins with RODORA_API:
    // "RODORA_API uint16_t _svc_open(ipcpipe *p);" gives _svc_open. The name and its parenthesis
    // must stand on the same line as the macro to be found.
    std::regex decl(R"(^RODORA_API[^(]*?\b(\w+)\s*\()");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, decl))
            exports.insert(m[1]);
    // Guards the pattern itself, since a declaration it failed to match would otherwise go
    // unnoticed. A new export needs this number raised as well as a case in a table.
    EXPECT_EQ(exports.size(), 34u);
    // A further table has to be listed here too, or its exports count as not covered.
    for (auto table : {queue_cases, pipe_cases, writer_cases, reader_cases, plain_cases})
        for (const bad_case &c : table())
            covered.insert(c.export_name);
    // Equality works both ways: it fails for an export without a case and for a case whose name
    // the header does not declare.
    EXPECT_EQ(covered, exports);
}
} // namespace
