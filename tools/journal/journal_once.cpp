// rodora-journal-once: serves one client of a record channel and sends its
// records to the journal, nothing else. Not installed: it shows the journal
// side at work (scripts/fleet.sh) and is the loop rodora-collect --journal
// follows, in a few lines.
#include "journal/journal.h"
#include "common/tool.h"
#include "frame/wire.h"
#include "host/admin.h"
#include <rodora32.h>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
// One record after its header; false when the stream was cut inside it.
bool take(journal *j, ipcpipe *p, const svc_hdr &h, unsigned seq, std::vector<unsigned char> &buf)
{
    journal_rec r{seq, h.type, h.len, nullptr, 0, nullptr};
    bool whole = true;
    if (h.len < SVC_HDRLEN) {
        _svc_skip(p, h.len - SVC_HDRLEN); // the rest of the stream cannot be framed
        whole = false;
    } else if (h.len - SVC_HDRLEN <= j->payload_max) {
        uint32_t got = h.len > SVC_HDRLEN ? _svc_rddata(p, buf.data(), &h, h.len - SVC_HDRLEN) : 0;
        r.data = buf.data();
        r.n = got;
        whole = got == h.len - SVC_HDRLEN;
    } else {                             // what arrives is counted as dropped in the entry
        for (uint32_t left = h.len - SVC_HDRLEN, k, n; left; left -= n, r.n += n) {
            k = left < buf.size() ? left : (uint32_t)buf.size();
            if ((n = _ipcpipe_io(p, k, buf.data())) < k) {
                r.n += n;
                whole = false;
                break;
            }
        }
    }
    if (int rc = journal_record(j, &r); rc < 0)
        tool_error("journal: record %u: %s", seq, strerror(-rc));
    return whole;
}
} // namespace

int main(int argc, char **argv)
{
    tool_name = "rodora-journal-once";
    uint32_t chan;
    if (argc != 3 || strcmp(argv[1], "--channel") != 0 || !tool_number(argv[2], 0xFFFF, &chan, 10)) {
        fprintf(stderr, "usage: rodora-journal-once --channel N\n");
        return 2;
    }
    journal j;
    if (int rc = journal_open(&j, (uint16_t)chan, nullptr))
        return tool_error("journal: cannot be reached: %s", strerror(-rc));
    std::vector<unsigned char> buf(j.payload_max + 1);
    ipcpipe ch;
    if (!(_svc_new(&ch, 0, 0, (uint16_t)chan, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
        return tool_error("channel %u: cannot serve it", chan);
    uint16_t hpid = 0;
    uint32_t lpid = 0;
    char mod[HOST_MODLEN] = "";
    host_pipe_peer(ch.hpipe, &hpid, &lpid, mod);
    if (int rc = journal_conn(&j, 1, hpid, lpid, mod))
        tool_error("journal: cannot be reached: %s", strerror(-rc));
    svc_hdr h;
    unsigned seq = 0;
    uint64_t bytes = 0;
    bool whole = true;
    while (whole && (_svc_rdhdr(&ch, &h) & 0xFF)) {
        bytes += h.len;
        whole = take(&j, &ch, h, ++seq, buf);
    }
    journal_conn_end(&j, whole ? JOURNAL_END_DONE : JOURNAL_END_CUT,
                     whole ? nullptr : "the stream ended inside a record", seq, bytes, nullptr);
    _svc_close(&ch);
    _ipcpipe_destroy(&ch);
    journal_close(&j, 1);
    printf("rodora-journal-once: channel %u: %u records into the journal\n", chan, seq);
    if (j.not_kept)                      // over the entry's limit: only counted
        tool_error("journal: %llu payload bytes not kept", (unsigned long long)j.not_kept);
    return j.refused || j.lost || j.not_kept ? 1 : 0;
}
