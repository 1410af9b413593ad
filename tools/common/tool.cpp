// Error lines, number parsing and the safe rendering of bytes for the tools.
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
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

const char *tool_name = "rodora";

void tool_start(const char *name, char **argv)
{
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
        fprintf(stderr, "%s: %s\n", tool_name, host_root_why());
}

int tool_fail(const char *what, uint16_t code)
{
    if (!code) {
        fprintf(stderr, "%s: %s: refused (the host gave no code)\n", tool_name, what);
        return TOOL_FAILED;
    }
    int root;
    if (code == HERR_ACCESS_DENIED && host_root(&root) == HERR_ACCESS_DENIED) {
        std::string at = std::string(what) + ": host root " + tool_root_guess();
        fprintf(stderr, "%s: %s: %s (code %u)\n", tool_name, at.c_str(), host_strerror(code), code);
        tool_root_why();
        return TOOL_DENIED;
    }
    fprintf(stderr, "%s: %s: %s (code %u)\n", tool_name, what, host_strerror(code), code);
    if (code == HERR_NO_MEMORY && *host_limit_why())     // which of the system's limits
        fprintf(stderr, "%s: %s\n", tool_name, host_limit_why());
    tool_root_why();
    return code == HERR_ACCESS_DENIED ? TOOL_DENIED : TOOL_FAILED;
}

int tool_root_fail(uint16_t code)
{
    fprintf(stderr, "%s: host root %s: %s (code %u)\n", tool_name, tool_root_guess().c_str(),
            host_strerror(code), code);
    if (code == HERR_NO_MEMORY && *host_limit_why())
        fprintf(stderr, "%s: %s\n", tool_name, host_limit_why());
    tool_root_why();
    return code == HERR_ACCESS_DENIED ? TOOL_DENIED : TOOL_FAILED;
}

int tool_usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", tool_name);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " (%s --help for usage)\n", tool_name);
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
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", tool_name);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 1;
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
