// journalctl's JSON: a string value is UTF-8 text with escapes; a value that
// is not printable text comes as an array of byte numbers; a field with
// several values comes as an array of those. Nothing else is expected.
#include "readback.h"
#include "testenv.h"
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
struct reader {
    const std::string &s;
    size_t at = 0;
    void blanks()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\n'))
            at++;
    }
    bool eat(char c)
    {
        blanks();
        if (at < s.size() && s[at] == c) {
            at++;
            return true;
        }
        return false;
    }
};

void utf8(std::string &o, unsigned cp)
{
    if (cp < 0x80) {
        o += (char)cp;
    } else if (cp < 0x800) {
        o += (char)(0xC0 | cp >> 6);
        o += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        o += (char)(0xE0 | cp >> 12);
        o += (char)(0x80 | (cp >> 6 & 0x3F));
        o += (char)(0x80 | (cp & 0x3F));
    } else {
        o += (char)(0xF0 | cp >> 18);
        o += (char)(0x80 | (cp >> 12 & 0x3F));
        o += (char)(0x80 | (cp >> 6 & 0x3F));
        o += (char)(0x80 | (cp & 0x3F));
    }
}

bool hex4(reader &r, unsigned *v)
{
    if (r.at + 4 > r.s.size())
        return false;
    *v = (unsigned)std::stoul(r.s.substr(r.at, 4), nullptr, 16);
    r.at += 4;
    return true;
}

bool string_value(reader &r, std::string &o)
{
    if (!r.eat('"'))
        return false;
    static const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
    while (r.at < r.s.size() && r.s[r.at] != '"') {
        char c = r.s[r.at++];
        if (c != '\\') {
            o += c;
            continue;
        }
        if (r.at >= r.s.size())
            return false;
        char e = r.s[r.at++];
        unsigned cp, lo;
        if (e == 'u') {
            if (!hex4(r, &cp))
                return false;
            if (cp >= 0xD800 && cp < 0xDC00 && r.s.compare(r.at, 2, "\\u") == 0) {
                r.at += 2;
                if (!hex4(r, &lo))
                    return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8(o, cp);
        } else if (from.find(e) != std::string::npos) {
            o += to[from.find(e)];
        } else {
            return false;
        }
    }
    return r.eat('"');
}

// A byte array [1,2,3] into o; false when the array holds anything else.
bool byte_array(reader &r, std::string &o)
{
    size_t back = r.at;
    if (!r.eat('['))
        return false;
    if (r.eat(']'))
        return true;
    do {
        r.blanks();
        size_t start = r.at;
        while (r.at < r.s.size() && isdigit((unsigned char)r.s[r.at]))
            r.at++;
        if (r.at == start) {
            r.at = back;
            return false;
        }
        o += (char)std::stoi(r.s.substr(start, r.at - start));
    } while (r.eat(','));
    return r.eat(']');
}

// A field's value: a string, a byte array, null, or an array of strings and
// byte arrays (a field with several values).
bool field_value(reader &r, std::vector<std::string> &vals)
{
    r.blanks();
    if (r.s.compare(r.at, 4, "null") == 0) {
        r.at += 4;
        vals.push_back("(null)");
        return true;
    }
    std::string v;
    if (r.s[r.at] == '"') {
        if (!string_value(r, v))
            return false;
        vals.push_back(v);
        return true;
    }
    if (byte_array(r, v)) {
        vals.push_back(v);
        return true;
    }
    if (!r.eat('['))
        return false;
    do {
        v.clear();
        r.blanks();
        if (!(r.s[r.at] == '"' ? string_value(r, v) : byte_array(r, v)))
            return false;
        vals.push_back(v);
    } while (r.eat(','));
    return r.eat(']');
}
} // namespace

bool json_entry(const std::string &line, journal_fields &out)
{
    reader r{line};
    if (!r.eat('{'))
        return false;
    do {
        std::string name;
        if (!string_value(r, name) || !r.eat(':') || !field_value(r, out[name]))
            return false;
    } while (r.eat(','));
    return r.eat('}');
}

namespace {
// What journalctl printed (stderr left to the test's).
std::string run_journalctl(const std::vector<std::string> &args)
{
    int fd[2];
    if (pipe(fd) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fd[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd[0]);
    int st;
    waitpid(pid, &st, 0);
    return out;
}
} // namespace

std::string journal_unreadable(void)
{
    if (system("journalctl --version >/dev/null 2>&1") != 0)
        return "no journalctl to read the journal back with";
    if (system("journalctl -q -n 0 --no-pager >/dev/null 2>&1") != 0)
        return "journalctl opens no journal file as uid " + std::to_string(getuid())
               + " (not in the systemd-journal or adm group): the entries cannot be read back";
    return "";
}

// When this test program started. Entries are matched on pids and channels
// taken from pids, and pids come round again (pid_max may be 32768): an
// entry of an earlier run with the same pids is older than this program.
const time_t program_start = time(nullptr);

std::vector<journal_fields> journal_entries(const std::vector<std::string> &matches, size_t want, int wait_ms)
{
    std::vector<journal_fields> got;
    uint64_t end = now_ms() + (uint64_t)wait_ms;
    do {
        // --sync has journald write out what it has taken in so far.
        run_journalctl({"journalctl", "--sync"});
        std::vector<std::string> args = {"journalctl", "-o", "json", "--all", "--no-pager",
                                         "--since=@" + std::to_string((long long)program_start)};
        args.insert(args.end(), matches.begin(), matches.end());
        std::string out = run_journalctl(args);
        got.clear();
        for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
            nl = out.find('\n', at);
            if (nl == std::string::npos)
                nl = out.size();
            journal_fields e;
            if (json_entry(out.substr(at, nl - at), e))
                got.push_back(std::move(e));
        }
        if (got.size() >= want)
            break;
        usleep(100000);
    } while (now_ms() < end);
    return got;
}

std::string one(const journal_fields &e, const std::string &name)
{
    auto it = e.find(name);
    if (it == e.end() || it->second.size() != 1) {
        ADD_FAILURE() << name << ": " << (it == e.end() ? 0 : it->second.size()) << " values";
        return "";
    }
    return it->second[0];
}
