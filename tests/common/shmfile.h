// Test support for the segments the host's files name: attach one to damage
// it as another process of the user could, find its attachments in smaps,
// and count the segments a process made that still exist.
#pragma once
#include <string>
#include <sys/types.h>

// The segment the file of the root names (an object file or .procs),
// attached read-write; null when it names none. Detach with shmdt.
void *attach_named(const std::string &file, size_t *size = nullptr);
// The name the file's segment has in /proc/self/smaps ("" when none).
std::string smaps_name(const std::string &file);
// Segments that process pid made and that still exist (marked removed or not).
unsigned segments_made_by(pid_t pid);
