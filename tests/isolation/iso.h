// Support for the isolation tests: a second Linux user for a child process,
// and the files under a directory with their modes.
#pragma once
#include "testenv.h"
#include <map>
#include <string>
#include <sys/types.h>

constexpr uid_t ISO_OTHER = 65534;      // an unprivileged uid; needs no account

// In a forked child of a root process: become ISO_OTHER (groups, gid, uid),
// which drops every capability. False when that failed.
bool iso_become_other(void);

// Every entry under dir, recursively: relative path -> st_mode.
std::map<std::string, unsigned> iso_tree(const std::string &dir);
// The bytes of a file ("" when it cannot be read).
std::string iso_file(const std::string &path);
