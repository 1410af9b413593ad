// Reading journal entries back as journalctl gives them: `journalctl -o json
// --all` lines parsed into fields, each field with every value it has (a
// field sent twice in one entry has two), values as the exact bytes.
#pragma once
#include <map>
#include <string>
#include <vector>

using journal_fields = std::map<std::string, std::vector<std::string>>;

// Why this user cannot read the journal back, or "" when journalctl opens it:
// a user outside the systemd-journal and adm groups may send entries yet read
// none where the journal has no files of that user's own.
std::string journal_unreadable(void);

// One line of journalctl's JSON output; false when it is not such a line.
bool json_entry(const std::string &line, journal_fields &out);

// The entries that match (journalctl match arguments, e.g. "RODORA_CHANNEL=7"),
// waiting until there are at least `want` of them or wait_ms has passed.
std::vector<journal_fields> journal_entries(const std::vector<std::string> &matches, size_t want,
                                            int wait_ms = 30000);

// The one value of a field ("" and a test failure when it has none or several).
std::string one(const journal_fields &e, const std::string &name);
