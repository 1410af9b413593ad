// A collector built without libsystemd has no journal side: --journal is
// refused as the options are read, so these are never reached; they keep the
// collector's calls free of conditions.
#if !RODORA_JOURNAL
#include "journal/journal.h"
#include <cerrno>

int journal_open(journal *, uint16_t, const char *) { return -ENOSYS; }
int journal_conn(journal *, unsigned, uint16_t, uint32_t, const char *) { return -ENOSYS; }
int journal_record(journal *, const journal_rec *) { return -ENOSYS; }
int journal_conn_end(journal *, journal_end, const char *, unsigned, uint64_t, const char *) { return -ENOSYS; }
int journal_close(journal *, unsigned) { return -ENOSYS; }
#endif
