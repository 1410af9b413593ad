// What every tool shares: error lines with the host's code in words (and as
// JSON), number parsing, one way to open a file and to end the output, safe
// rendering of foreign bytes (JSON strings, printable text or hex), and the
// decoders of the process-status and trace data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern const char *tool_name;           // set by main, leads every error line
extern const char *tool_err_prefix;     // before it on error lines: "<3>" when stderr is the journal

// Exit codes of every tool (tools/README.md: Exit codes).
enum : int {
    TOOL_OK = 0,                         // done
    TOOL_FAILED = 1,                     // failed at run time
    TOOL_USAGE = 2,                      // bad usage: nothing was done
    TOOL_DENIED = 3,                     // access denied (the root, a file, a held object)
};

// Names the tool in getopt's own messages and answers --version; call first.
void tool_start(const char *name, char **argv);
void tool_version(void);                 // "NAME VERSION" on stdout

// "tool: what: text (code N)" on stderr; returns TOOL_DENIED for access
// denied, else TOOL_FAILED, for `return tool_fail(...)`. A code of 0 (the
// library refused without asking the host) is said as such, never "success".
int tool_fail(const char *what, uint16_t code);
// The root itself failed: says which root and why.
int tool_root_fail(uint16_t code);
int tool_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// With --json the first error of a run is also one JSON object on stdout,
// {"error":TEXT,"code":HOST CODE (0: none),"exit":EXIT CODE}, with "root"
// and "why" when the root was refused; set by the tools that take --json.
extern bool tool_json;
// Opens path for reading (label leads the error line: "--file PATH" or the
// path): 0 and *fd, or the exit code after "LABEL: cannot read: CAUSE"
// (3 for permission denied, else 1) or "LABEL: is a directory" (1).
int tool_open_read(const char *path, const char *label, int *fd);
// The end of a tool's output: stdout is flushed and closed, and output that
// could not be written all (a full device, a reader gone while SIGPIPE is
// ignored, a closed descriptor) is said and makes rc 1 if it was 0.
// (With SIGPIPE at its default, a reader that goes away ends the tool by
// the signal, as `| head` expects.)
int tool_output_end(int rc);
// fflush(stdout) for a tool that prints as it goes; false on failure, whose
// cause tool_output_end then says. *e (when given) the cause.
bool tool_flush(int *e = nullptr);
// "1 record", "2 records".
std::string tool_count(unsigned long long n, const char *one, const char *many = nullptr);
// "channel 7 (\PIPE\VOK\KLOZHIGH\00007.PIP)": the channel first, then its pipe.
std::string tool_channel(uint16_t chan);
// "tool: text (tool --help for usage)"; returns TOOL_USAGE.
int tool_usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// strerror(e) with a lower-case first letter, for JSON and messages.
std::string tool_errno_text(int e);

// Unsigned number not above max; false on anything else. Base 0: decimal,
// or hexadecimal after 0x (no octal: 010 is ten).
bool tool_number(const char *s, uint32_t max, uint32_t *out, int base = 0);
// The root the host would use, worked out without creating it.
std::string tool_root_guess(void);
// "TYPE=REST": the type number and the rest; false when malformed.
bool tool_typed(const char *arg, uint32_t *type, const char **rest);
uint64_t tool_now_ns(void);             // CLOCK_MONOTONIC

// Appends s as a JSON string, quotes included: control bytes become \u00XX,
// bytes that are not well-formed UTF-8 \udcXX (XX the byte: 80..ff).
void json_str(std::string &out, const void *s, size_t n);
void json_str(std::string &out, const char *s);
// Printable text as it stands (quoted), else hex bytes; cut after max bytes.
std::string show_bytes(const unsigned char *p, size_t n, size_t max = 256);

// The name of one of the library's own record types (SVC_DATE ... SVC_TRACE),
// or null for any other type.
const char *tool_type_name(uint32_t type);

// ---- process-status and trace data (docs/formats.md) ----
struct ps_object {
    char kind;
    std::string name;
};
struct ps_process {
    uint16_t pid, ppid;
    uint32_t lpid, threads;
    uint64_t started;                   // CLOCK_REALTIME ns
    uint16_t held[5];                   // pipes, queues, semaphores, shared segments, other
    std::string modname;
    std::vector<ps_object> objects;
};
struct trace_call {
    uint32_t seq;
    uint16_t pid, tid, svc, rc;
    uint32_t ms;
    std::string name;
};
struct trace_data {
    uint16_t version, count;
    uint32_t missed;
    std::vector<trace_call> calls;
};

// One word for an object kind letter: pipe queue semaphore segment arena other.
const char *tool_kind_word(char k);
// False when the data is malformed (what was read before stays in out).
bool ps_decode(const unsigned char *p, size_t n, std::vector<ps_process> &out);
bool trace_decode(const unsigned char *p, size_t n, trace_data &out);
void ps_json(std::string &out, const std::vector<ps_process> &ps);
void trace_json(std::string &out, const trace_data &t);
void ps_print(const std::vector<ps_process> &ps);
void trace_print(const trace_data &t);
