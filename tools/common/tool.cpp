// Error lines (and their JSON object), number parsing, the safe rendering of
// bytes, opening a file to read and the end of the output, for the tools.
#include "tool.h"
#include "host/admin.h"
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

const char *tool_name = "rodora";
bool tool_json;

namespace {
bool json_said;                          // one error object per run

// The error as a JSON object on stdout, for a reader of --json output.
void tool_json_error(const std::string &text, uint16_t code, int rc, bool root)
{
    if (!tool_json || json_said)
        return;
    json_said = true;
    std::string j = "{\"error\":";
    json_str(j, text.c_str());
    j += ",\"code\":" + std::to_string(code) + ",\"exit\":" + std::to_string(rc);
    if (root) {
        j += ",\"root\":";
        json_str(j, tool_root_guess().c_str());
        j += ",\"why\":";
        json_str(j, host_root_why());
    }
    puts((j + "}").c_str());
}
} // namespace
const char *tool_err_prefix = "";

void tool_start(const char *name, char **argv)
{
    // A standard descriptor closed by the caller is held by /dev/null read
    // only, so no file the tool opens takes its number: writes to it then
    // fail (and are said), never land in a lock file or a record.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) != fd)
            break;
    tool_name = name;
    argv[0] = (char *)name;              // getopt names argv[0], not the build path
}

void tool_version(void)
{
    printf("%s %s\n", tool_name, RODORA_VERSION);
}

// The host's words for a refused root, when it refused one.
static void tool_root_why(void)
{
    if (*host_root_why())
        fprintf(stderr, "%s%s: %s\n", tool_err_prefix, tool_name, host_root_why());
}

int tool_fail(const char *what, uint16_t code)
{
    if (!code) {
        fprintf(stderr, "%s%s: %s: refused (the host gave no code)\n", tool_err_prefix, tool_name, what);
        tool_json_error(std::string(what) + ": refused (the host gave no code)", 0, TOOL_FAILED, false);
        return TOOL_FAILED;
    }
    int root;
    if (code == HERR_ACCESS_DENIED && host_root(&root) == HERR_ACCESS_DENIED) {
        std::string at = std::string(what) + ": host root " + tool_root_guess();
        fprintf(stderr, "%s%s: %s: %s (code %u)\n", tool_err_prefix, tool_name, at.c_str(), host_strerror(code), code);
        tool_root_why();
        tool_json_error(at + ": " + host_strerror(code), code, TOOL_DENIED, true);
        return TOOL_DENIED;
    }
    fprintf(stderr, "%s%s: %s: %s (code %u)\n", tool_err_prefix, tool_name, what, host_strerror(code), code);
    if (code == HERR_NO_MEMORY && *host_limit_why())     // which of the system's limits
        fprintf(stderr, "%s%s: %s\n", tool_err_prefix, tool_name, host_limit_why());
    tool_root_why();
    int rc = code == HERR_ACCESS_DENIED ? TOOL_DENIED : TOOL_FAILED;
    tool_json_error(std::string(what) + ": " + host_strerror(code), code, rc, *host_root_why() != 0);
    return rc;
}

int tool_root_fail(uint16_t code)
{
    fprintf(stderr, "%s%s: host root %s: %s (code %u)\n", tool_err_prefix, tool_name, tool_root_guess().c_str(),
            host_strerror(code), code);
    if (code == HERR_NO_MEMORY && *host_limit_why())
        fprintf(stderr, "%s%s: %s\n", tool_err_prefix, tool_name, host_limit_why());
    tool_root_why();
    int rc = code == HERR_ACCESS_DENIED ? TOOL_DENIED : TOOL_FAILED;
    tool_json_error("host root " + tool_root_guess() + ": " + host_strerror(code), code, rc, true);
    return rc;
}

// fmt and its arguments as text, for the JSON object.
static std::string tool_vtext(const char *fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

int tool_usage_error(const char *fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    fprintf(stderr, "%s%s: ", tool_err_prefix, tool_name);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " (%s --help for usage)\n", tool_name);
    if (tool_json)
        tool_json_error(tool_vtext(fmt, again), 0, TOOL_USAGE, false);
    va_end(again);
    va_end(ap);
    return TOOL_USAGE;
}

std::string tool_errno_text(int e)
{
    std::string s = strerror(e);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = (char)(s[0] - 'A' + 'a');
    return s;
}

uint64_t tool_now_ns(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

std::string tool_root_guess(void)
{
    char path[PATH_MAX];
    return host_root_locate(path, sizeof path) ? path : "(a root path too long)";
}

int tool_error(const char *fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    fprintf(stderr, "%s%s: ", tool_err_prefix, tool_name);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    if (tool_json)
        tool_json_error(tool_vtext(fmt, again), 0, TOOL_FAILED, false);
    va_end(again);
    va_end(ap);
    return 1;
}

int tool_open_read(const char *path, const char *label, int *fd)
{
    int f = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);   // a FIFO without a writer: no wait here
    struct stat st;
    if (f < 0 || fstat(f, &st) != 0) {
        int e = errno;
        if (f >= 0)
            close(f);
        tool_error("%s: cannot read: %s", label, tool_errno_text(e).c_str());
        return e == EACCES || e == EPERM ? TOOL_DENIED : TOOL_FAILED;
    }
    if (S_ISDIR(st.st_mode)) {
        close(f);
        return tool_error("%s: is a directory", label);
    }
    if (S_ISFIFO(st.st_mode)) {         // opened again to wait for its writer, as a reader does
        close(f);
        if ((f = open(path, O_RDONLY | O_CLOEXEC)) < 0) {
            int e = errno;
            tool_error("%s: cannot read: %s", label, tool_errno_text(e).c_str());
            return e == EACCES || e == EPERM ? TOOL_DENIED : TOOL_FAILED;
        }
    }
    fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
    *fd = f;
    return 0;
}

namespace {
int out_errno;                           // the first failure of a flush
}

bool tool_flush(int *e)
{
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return true;
    if (!out_errno)
        out_errno = errno ? errno : EIO;
    if (e)
        *e = out_errno;
    return false;
}

int tool_output_end(int rc)
{
    int e = tool_flush() ? 0 : out_errno;
    if (close(STDOUT_FILENO) != 0 && !e && errno != EBADF)
        e = errno;                       // a file system that says so only at the close
    if (!e)
        return rc;
    fprintf(stderr, "%s: standard output: cannot write: %s\n", tool_name, tool_errno_text(e).c_str());
    return rc ? rc : TOOL_FAILED;
}

std::string tool_count(unsigned long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many ? many : std::string(one) + "s");
}

std::string tool_channel(uint16_t chan)
{
    char s[64];
    snprintf(s, sizeof s, "channel %u (\\PIPE\\VOK\\KLOZHIGH\\%05u.PIP)", chan, chan);
    return s;
}

bool tool_number(const char *s, uint32_t max, uint32_t *out, int base)
{
    if (!s || !*s || *s == '-' || *s == '+' || isspace((unsigned char)*s))
        return false;
    if (base == 0)
        base = s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && !isxdigit((unsigned char)s[2]))
        return false;
    errno = 0;
    char *end;
    unsigned long long v = strtoull(s, &end, base);
    if (errno || *end || v > max)
        return false;
    *out = (uint32_t)v;
    return true;
}

bool tool_typed(const char *arg, uint32_t *type, const char **rest)
{
    const char *eq = strchr(arg, '=');
    if (!eq || eq == arg)
        return false;
    std::string t(arg, (size_t)(eq - arg));
    *rest = eq + 1;
    return tool_number(t.c_str(), 0xFFFFFFFFu, type);
}

namespace {
// Length of the well-formed UTF-8 sequence at p (0: not one).
size_t utf8_len(const unsigned char *p, size_t n)
{
    unsigned c = p[0];
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (!len || len > n)
        return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90)
        || (c == 0xF4 && p[1] >= 0x90))
        return 0;                        // overlong, surrogate or beyond U+10FFFF
    return len;
}
} // namespace

void json_str(std::string &out, const void *s, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;
    out += '"';
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            i++;
        } else if (c >= 0x20 && c < 0x7F) {
            out += (char)c;
            i++;
        } else if (size_t len = c >= 0x80 ? utf8_len(p + i, n - i) : 0) {
            out.append((const char *)p + i, len);
            i += len;
        } else {
            // A byte that is no character: a lone low surrogate U+DC80..U+DCFF,
            // which no well-formed text holds, so it never reads as U+0080..U+00FF.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c >= 0x80 ? 0xDC00 + c : c);
            out += esc;
            i++;
        }
    }
    out += '"';
}

void json_str(std::string &out, const char *s)
{
    json_str(out, s, strlen(s));
}

std::string show_bytes(const unsigned char *p, size_t n, size_t max)
{
    size_t shown = n < max ? n : max;
    size_t text = shown && p[shown - 1] == 0 && shown == n ? shown - 1 : shown;
    bool printable = true;
    for (size_t i = 0; i < text && printable; i++)
        printable = isprint(p[i]) || p[i] == '\t';
    std::string s;
    if (printable) {
        s = "\"" + std::string((const char *)p, text) + "\"";
    } else {
        char hx[4];
        for (size_t i = 0; i < shown; i++) {
            snprintf(hx, sizeof hx, i ? " %02x" : "%02x", p[i]);
            s += hx;
        }
    }
    if (shown < n)
        s += " ... (" + std::to_string(n - shown) + " more bytes)";
    return s;
}
