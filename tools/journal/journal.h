// The collector's journal side: one journal entry per record taken off a
// channel, one per connection's end, and one when collecting starts and
// stops, sent through the journal's native protocol. Fields an operator
// filters on are RODORA_*; tools/README.md and docs/operations.md
// list them. Used by the tools only: the library never logs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Payloads up to this many bytes go into the entry whole (RODORA_PAYLOAD);
// larger ones are named by their file, or counted as not kept. journald takes
// fields far larger, but drops without a word an entry that does not fit in
// one of its journal files, which it sizes at an eighth of its space: 1 MiB
// fits the small runtime journal of a machine with little memory, and is the
// collector's own payload buffer, so a record crosses the channel once.
constexpr uint32_t JOURNAL_PAYLOAD_MAX = 1u << 20;
// Where journald takes entries of the native protocol.
constexpr const char *JOURNAL_SOCKET = "/run/systemd/journal/socket";

struct journal {                        // one collector's journal side
    uint16_t channel = 0;
    uint32_t payload_max = JOURNAL_PAYLOAD_MAX;
    bool env = false;                   // environment records' variables and arguments go in
                                        // the entry (they may hold secrets; else counted only)
    unsigned conn = 0;                  // connection being served, from 1
    uint16_t hpid = 0;                  // its client's host pid, 0: not known
    uint32_t lpid = 0;                  // its client's Linux pid, 0: not known
    std::string program;                // its client's program, empty: not known
    uint64_t conn_not_kept = 0;         // payload bytes of this connection in no entry or file
    uint64_t not_kept = 0;              // the same, of every connection
    unsigned records_not_kept = 0;      // records whose payload went nowhere
    unsigned refused = 0;               // entries the journal did not take
    int last_error = 0;                 // -errno of the last refusal
    // The native protocol drops an entry without a word when the socket is
    // missing, so whether it is there is checked: at each connection's start
    // and end, and at most once a second in between. Entries sent since the
    // last check that found it are lost when the next one does not.
    unsigned lost = 0;                  // entries not sent or not known to have arrived
    bool gone = false;                  // the last check found no journal
    uint64_t checked_ns = 0;            // when (CLOCK_MONOTONIC)
    unsigned unchecked = 0;             // entries sent since
};

struct journal_rec {                    // one record as the collector took it
    unsigned seq;                       // its number in the connection, from 1
    uint32_t type, len;                 // its header
    const unsigned char *data;          // the payload read, or null when not kept here
    size_t n;                           // payload bytes that arrived (at data, when given);
                                        // fewer than len - 8: cut short
    const char *file;                   // where the payload was kept, or null
};

enum journal_end {
    JOURNAL_END_DONE,                   // the client closed after whole records (info)
    JOURNAL_END_CUT,                    // its stream ended inside a record or was malformed (warning)
    JOURNAL_END_FAILED,                 // the collector could not keep what came (error)
};

// Checks the journal can be reached (its socket answers) and sends the start
// entry ("collecting channel N"); out names the directory kept beside it, or
// null. 0, or -errno when the journal cannot be reached: the collector must
// not start then.
int journal_open(journal *j, uint16_t channel, const char *out);
// A new connection n; what is known of its client now (0 or null: not yet).
// Later SVC_PID and SVC_MODNAME records fill in what is missing. Checks the
// journal is still there: 0, or -errno (say so; its entries would be lost).
int journal_conn(journal *j, unsigned n, uint16_t hpid, uint32_t lpid, const char *program);
// One entry for the record, at warning when payload bytes that arrived are
// in neither the entry nor a file (counted in conn_not_kept and not_kept).
// 0, or -errno when it (or, the journal found gone, entries before it) was lost.
int journal_record(journal *j, const journal_rec *r);
// The connection's end as an entry of its own: why (or null) says what cut it
// short or failed; dir (or null) is where its directory was kept. Payload
// bytes not kept make it "complete, N bytes not kept" (or "cut short, ...")
// at warning at least. Checks the
// journal is still there afterwards: 0 or -errno, as journal_record.
int journal_conn_end(journal *j, journal_end how, const char *why, unsigned records,
                     uint64_t bytes, const char *dir);
// The stop entry after `served` connections, then the check. 0 or -errno.
int journal_close(journal *j, unsigned served);

// The priority (syslog level) each end is sent at.
int journal_end_priority(journal_end how);
