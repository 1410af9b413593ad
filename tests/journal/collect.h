// A collector's loop in the test process, for one client child: each record
// taken off the channel as rodora-collect takes it and sent through the
// journal side; the raw payloads are kept so the entries can be compared
// with exactly what crossed the channel.
#pragma once
#include "journal/journal.h"
#include "readback.h"
#include <rodora32.h>
#include <functional>
#include <string>
#include <vector>

struct taken {                           // one record as it came off the channel
    svc_hdr h;
    std::string bytes;                   // the payload read (empty when skipped)
    bool read;                           // false: over the limit, skipped
};

struct collected {
    std::vector<taken> records;
    journal_end how = JOURNAL_END_DONE;
    int client_rc = -1;                  // the client child's exit code
    pid_t client = 0;                    // its Linux pid
    int refused = 0;                     // entries the journal refused
};

// Serves one connection of chan from a child running body. Payloads up to
// j->payload_max are read and sent whole; larger ones are skipped and named
// by big_file (null: counted as dropped).
collected collect_one(journal *j, uint16_t chan, std::function<void(ipcpipe *)> body,
                      const char *big_file = nullptr, journal_end end_as = JOURNAL_END_DONE);

// The entries the test process sent on chan since the test began, at least want.
std::vector<journal_fields> sent_on(uint16_t chan, const std::string &since, size_t want,
                                    const std::string &event = "");
