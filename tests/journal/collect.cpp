// The test's collector loop (see collect.h).
#include "collect.h"
#include "host/admin.h"
#include "testenv.h"
#include <unistd.h>

namespace {
// The client child: opens the channel, waits until the server has looked at
// who connected (so the peer is still there to be seen), runs body, closes.
int client_main(uint16_t chan, const std::function<void(ipcpipe *)> &body, int go)
{
    ipcpipe p;
    // The exit codes 2, 3 and 4 name the setup step that failed; collect_one passes them on
    // through reap as client_rc.
    if (!(_svc_new(&p, 1, 0, chan, nullptr, 0) & 0xFF))
        return 2;
    if (!(_svc_open(&p) & 0xFF))
        return 3;
    char c;
    if (read(go, &c, 1) != 1)
        return 4;
    body(&p);
    _svc_close(&p);
    _ipcpipe_destroy(&p);
    return 0;
}

// One record after its header; false when the stream was cut inside it.
bool take(journal *j, ipcpipe *p, const svc_hdr &h, unsigned seq, const char *big_file, collected &c)
{
    taken t{h, "", false};
    journal_rec r{seq, h.type, h.len, nullptr, 0, nullptr};
    bool whole = true;
    std::vector<unsigned char> buf;
    // len counts the 8 header bytes too. A len of 4 wraps below to 4294967292, so the skip runs to
    // the stream's end.
    if (h.len < 8) {
        _svc_skip(p, h.len - 8u);        // as the collector: the rest of the stream goes
        whole = false;
    } else if (h.len - 8 <= j->payload_max) {
        // The extra byte keeps r.data non-null for an empty payload: len 8 gives a one-byte
        // buffer, nothing read, and the record is still whole.
        buf.resize(h.len - 8 + 1);
        uint32_t got = h.len > 8 ? _svc_rddata(p, buf.data(), &h, h.len - 8) : 0;
        t.bytes.assign((const char *)buf.data(), got);
        t.read = true;
        r.data = buf.data();
        r.n = got;
        whole = got == h.len - 8;
    } else {                             // read in pieces and let go; r.n counts what came
        unsigned char piece[4096];
        // A 300000-byte payload takes 73 full pieces and one of 992. The break passes over the
        // loop's own step, so a short last piece is added to r.n by hand.
        for (uint32_t left = h.len - 8, k, n; left; left -= n, r.n += n) {
            k = left < sizeof piece ? left : (uint32_t)sizeof piece;
            if ((n = _ipcpipe_io(p, k, piece)) < k) {
                r.n += n;
                whole = false;
                break;
            }
        }
        r.file = big_file;
    }
    // A cut or malformed record is sent and kept as well, so records[seq - 1] stays the record
    // numbered seq.
    if (journal_record(j, &r) < 0)
        c.refused++;
    c.records.push_back(t);
    return whole;
}
} // namespace

collected collect_one(journal *j, uint16_t chan, std::function<void(ipcpipe *)> body, const char *big_file,
                      journal_end end_as)
{
    collected c;
    ipcpipe srv;
    // An early return leaves client_rc at -1, which a caller expecting 0 sees as a failure.
    if (!(_svc_new(&srv, 0, 0, chan, nullptr, 0) & 0xFF))
        return c;
    int go[2];
    if (pipe(go) != 0)
        return c;
    c.client = spawn([&] { return client_main(chan, body, go[0]); });
    close(go[0]);
    if (_svc_open(&srv) & 0xFF) {
        uint16_t hpid = 0;
        uint32_t lpid = 0;
        char mod[HOST_MODLEN] = "";
        host_pipe_peer(srv.hpipe, &hpid, &lpid, mod);
        journal_conn(j, 1, hpid, lpid, mod);
        // Until this byte arrives the child waits before body, and no record would come.
        if (write(go[1], "g", 1) != 1)
            c.refused++;
        svc_hdr h;
        uint64_t bytes = 0;
        unsigned seq = 0;
        while (_svc_rdhdr(&srv, &h) & 0xFF) {
            // Adds the length the header claims, even if the payload is then cut short: len 1000
            // with ten bytes sent still adds 1000.
            bytes += h.len;
            if (!take(j, &srv, h, ++seq, big_file, c)) {
                c.how = JOURNAL_END_CUT;
                break;
            }
        }
        // A cut found in the stream wins over the end the caller asked for.
        if (c.how == JOURNAL_END_DONE)
            c.how = end_as;
        const char *why = c.how == JOURNAL_END_CUT      ? "the stream ended inside a record"
                          : c.how == JOURNAL_END_FAILED ? "could not keep a record"
                                                        : nullptr;
        if (journal_conn_end(j, c.how, why, seq, bytes, nullptr) < 0)
            c.refused++;
        _svc_close(&srv);
    }
    close(go[1]);
    _ipcpipe_destroy(&srv);
    c.client_rc = reap(c.client);
    return c;
}

std::vector<journal_fields> sent_on(uint16_t chan, const std::string &since, size_t want, const std::string &event)
{
    // The loop runs in the test process, so its pid, not the client's, is the sender's.
    std::vector<std::string> m = {"--since", since, "RODORA_CHANNEL=" + std::to_string(chan),
                                  "_PID=" + std::to_string(getpid())};
    if (!event.empty())
        m.push_back("RODORA_EVENT=" + event);
    return journal_entries(m, want);
}
