// rodora-pct: writes, reads and tries out override table files.
//   compile IN.txt OUT.VOK   text rows -> the binary table (76-byte rows)
//   dump FILE.VOK            binary table -> text, as the segment will hold it
//   lookup [--file F] FIRST SECOND THIRD FLAGS
//                            which try and row match, flags before and after
// Exit codes: 0 done, 1 failed (bad rows, unreadable file, no table), 2 usage,
// 3 access denied.
#include "common/tool.h"
#include "pct/pct.h"
#include "rodora32.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The row limits quoted here follow from 76-byte rows in 2,048 bytes: 26 rows take 1,976 bytes,
// which leaves 72 for the 27th, enough for its status byte, 70 characters and the terminating
// zero. Keep these numbers in step with the pct constants.
const char USAGE[] =
    "usage: rodora-pct compile IN.txt OUT.VOK\n"
    "       rodora-pct dump FILE.VOK\n"
    "       rodora-pct lookup [--file FILE.VOK] FIRST SECOND THIRD FLAGS\n"
    "       rodora-pct --version\n"
    "\n"
    "compile: one row per line, the row's text as it stands: key, then switches\n"
    "  (/m /l /y /f /n /s /p, a separator, a value; any other /x is refused).\n"
    "  '#' starts a comment line;\n"
    "  blank lines are ignored; leading and trailing blanks are trimmed. A row\n"
    "  holds at most 74 characters (the 27th and last, cut by the segment's end,\n"
    "  70); longer rows, rows holding a zero byte and a 28th row are refused with\n"
    "  their line number, and nothing is written. Every row is written live; the\n"
    "  table ends with an end-of-table row when there is room for one.\n"
    "dump: the first 2,048 bytes as text; rows set aside are shown as comments.\n"
    "lookup: without --file, asks the shared table of this host ($RODORA_HOST)\n"
    "  through _pct_override; with --file, evaluates against the file alone.\n"
    "  An empty SECOND selects the two-piece keys. FLAGS: decimal or 0x hex.\n"
    "  It shows each switch of the row that applies and the bits it changed:\n"
    "  /m /l /y /f /n with value 0 clear 0x10 0x20 0x04 0x01 0x08; /p 0 sets\n"
    "  0x1000; /s 1 fires once (sets 0x02, clears 0x01, becomes /s 2) when 0x01\n"
    "  is set; /s 2 clears 0x01; /s 0 or no /s clears 0x02.\n"
    "\n"
    "example:\n"
    "  printf 'EDITOR.MAIN.SAVE /f 0 /s 1\\n*.*.* /p 0\\n' > t.txt\n"
    "  rodora-pct compile t.txt VOKPCT.VOK\n"
    "  rodora-pct lookup --file VOKPCT.VOK editor main save 0x3\n";

// Null asks for help: the text goes to stdout and the result is 0. A non-null reason is passed on
// as a usage error, so callers can simply return the result of this call.
int usage(const char *why)
{
    if (!why) {
        fputs(USAGE, stdout);
        return 0;
    }
    return tool_usage_error("%s", why);
}

// A regular file opened for reading: 0 and *f, or the exit code with the
// reason said (3 for permission denied, as in every tool).
int open_in(const char *path, FILE **f)
{
    int fd;
    if (int rc = tool_open_read(path, path, &fd))
        return rc;
    struct stat st;
    // The type is tested on the open descriptor, so the file checked is the file read. fdopen
    // comes last: once it succeeds the stream owns fd, and the caller's fclose closes both.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(*f = fdopen(fd, "rb"))) {
        close(fd);
        return tool_error("%s: not a regular file", path);
    }
    return 0;
}

// Reads the first 2,048 bytes of path into a zeroed table, as the segment
// would hold them; *total is the file's whole length. 0 or the exit code.
int load(const char *path, pct_table *t, size_t *total)
{
    FILE *f;
    if (int rc = open_in(path, &f))
        return rc;
    // A file shorter than the table leaves zero bytes behind its data, so rows past its end read
    // as unused.
    memset(t, 0, sizeof *t);
    size_t n = fread(t->bytes, 1, PCT_SIZE, f);
    char c;
    // The rest of the file is read only to be counted. A 3,000-byte file fills the table, gives a
    // total of 3,000, and lets dump report 952 bytes that are never read.
    while (fread(&c, 1, 1, f) == 1)
        n++;
    bool ok = !ferror(f);
    fclose(f);
    *total = n;
    return ok ? 0 : tool_error("%s: read error", path);
}

// ---- compile ----

std::string trim(const char *s, size_t n)
{
    size_t a = 0;
    while (a < n && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n'))
        a++;
    // The bound n > a stops this loop at once when the text is all blanks, so the result is an
    // empty string.
    while (n > a && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        n--;
    return std::string(s + a, n - a);
}

// Pieces longer than the lookup's cut (9 for the first, 8 for the others)
// can never be matched whole: say so, but keep the row.
void warn_pieces(const char *in, unsigned line, const std::string &text)
{
    std::string key = text.substr(0, text.find_first_of(" \t"));
    size_t piece = 0, start = 0;
    // The loop runs one step past the last character so that the end of the key closes the final
    // piece just as a dot would.
    for (size_t i = 0; i <= key.size(); i++) {
        if (i < key.size() && key[i] != '.')
            continue;
        // Only the first piece gets the limit of 9. In EDITOR.MAINTENANCE.SAVE the second piece
        // has 11 characters against a limit of 8 and is warned about.
        size_t lim = piece++ == 0 ? 9 : 8;
        if (i - start > lim)
            fprintf(stderr, "%s:%u: warning: key piece \"%s\" is longer than %zu characters "
                            "and is never matched whole\n",
                    in, line, key.substr(start, i - start).c_str(), lim);
        start = i + 1;
    }
}

// The first "/x" after the key whose letter is no switch, or 0. A switch's
// separator and value are stepped over, so a value may be any character.
char unknown_switch(const std::string &text)
{
    // A row that is a bare key has no blank, so the search gives npos, the loop is skipped and the
    // row is accepted without switches.
    size_t i = text.find_first_of(" \t");
    for (; i != std::string::npos && i < text.size(); i++) {
        if (text[i] != '/')
            continue;
        char c = i + 1 < text.size() ? text[i + 1] : ' ';
        // A slash at the end of the row or before a blank is reported as '?'. strchr would also
        // match a zero character against the end of the switch list, so rows holding a zero byte
        // have to be refused before this call.
        if (c == ' ' || c == '\t' || !strchr(PCT_SWITCHES, c))
            return c == ' ' || c == '\t' ? '?' : c;
        // Together with the loop's own increment this skips four characters: in "/f 0 /s 1" the
        // scan goes from the first slash to the blank after the 0. A value of '/' is therefore not
        // taken for a new switch.
        i += 3;
    }
    return 0;
}

// Builds the whole table in memory and opens the output only when every row has passed. Bad rows
// are reported and counted without stopping, so one run lists them all, and a refused row takes no
// slot in the table.
int compile(const char *in, const char *out)
{
    FILE *f;
    if (int rc = open_in(in, &f))
        return rc;
    pct_table t = {};
    size_t rows = 0;
    unsigned line = 0, bad = 0;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&buf, &cap, f)) >= 0) {
        line++;
        // The length comes from getline, not strlen, so a zero byte inside the line survives to be
        // detected below. Trimming first also lets a comment line be indented.
        std::string text = trim(buf, (size_t)got);
        if (text.empty() || text[0] == '#')
            continue;
        // Room for the text and its zero: 75 bytes, 71 in the cut 27th row.
        size_t room = rows < PCT_ROWS ? pct_room(&t, pct_row(&t, rows)) - 1 : 0;
        const char *why = nullptr;
        if (rows >= PCT_ROWS)
            why = "the table is full (27 rows at most, the 27th cut by the segment's end)";
        else if (text.find('\0') != std::string::npos)
            why = "the row holds a zero byte, which would end its text";
        else if (text.size() > room)
            why = rows == PCT_ROWS - 1 ? "the 27th row holds at most 70 characters"
                                       : "a row holds at most 74 characters";
        if (why) {
            fprintf(stderr, "%s:%u: %s (%zu characters)\n", in, line, why, text.size());
            bad++;
            continue;
        }
        if (char sw = unknown_switch(text)) {
            fprintf(stderr, "%s:%u: unknown switch /%c: the switches are /m /l /y /f /n /s /p\n", in,
                    line, sw);
            bad++;
            continue;
        }
        warn_pieces(in, line, text);
        // The slot is taken only after all checks, so rows stays at most 27 and the index is in
        // range.
        pct_entry *row = pct_row(&t, rows++);
        row->status = PCT_LIVE;
        // No zero is copied: the table started zeroed and the length check left at least one byte
        // of room after the text.
        memcpy(row->text, text.data(), text.size());
    }
    // getline returns -1 both at end of file and on failure. Counting a read error as bad keeps a
    // partly read input from being written as a complete table.
    if (ferror(f)) {
        fprintf(stderr, "%s: read error: %s\n", in, tool_errno_text(errno).c_str());
        bad++;
    }
    free(buf);
    fclose(f);
    // Returning before fopen leaves an existing output file as it was.
    if (bad) {
        fprintf(stderr, "rodora-pct: %u row(s) refused; %s not written\n", bad, out);
        return 1;
    }
    // Two rows give 228 bytes. With 26 rows the sum is 2,052, so it is cut to 2,048 and the last
    // row is a short end-of-table row; with 27 rows there is none. An input without rows still
    // writes one zeroed row.
    size_t size = (rows + 1) * PCT_ROW;  // the rows and an end-of-table row
    if (size > PCT_SIZE)
        size = PCT_SIZE;
    FILE *o = fopen(out, "wb");
    // fclose is part of the test because buffered data may reach the disk only then, and a full
    // disk can show up that late.
    if (!o || fwrite(t.bytes, 1, size, o) != size || fclose(o) != 0) {
        // errno is saved before the reporting calls, which may change it, because the exit code is
        // chosen from it afterwards.
        int e = errno;
        tool_error("%s: cannot write: %s", out, tool_errno_text(e).c_str());
        return e == EACCES || e == EPERM ? TOOL_DENIED : TOOL_FAILED;
    }
    return 0;
}

// ---- dump ----

// Text of a row up to its zero (or the row's end), escaped where needed;
// *open is set when the row has no terminating zero.
std::string row_text(const pct_table *t, const pct_entry *row, bool *printable, bool *open)
{
    // strnlen stops at the row's room, so a row without a zero never runs into the next one; n
    // equal to room is how that case is recognised.
    size_t room = pct_room(t, row), n = strnlen(row->text, room);
    std::string s;
    *printable = true;
    *open = n == room;
    for (size_t i = 0; i < n; i++) {
        // The cast keeps bytes of 0x80 and above from turning negative where char is signed; 0xE9
        // would otherwise print as FFFFFFE9. A tab counts as not printable too and comes out as
        // \x09.
        unsigned char c = (unsigned char)row->text[i];
        if (c >= 0x20 && c < 0x7f) {
            s += (char)c;
            continue;
        }
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02X", c);
        s += esc;
        *printable = false;
    }
    return s;
}

// Only live, printable rows are printed bare. Everything else starts with '#', which compile skips
// as a comment.
int dump(const char *path)
{
    pct_table t;
    size_t total;
    if (int rc = load(path, &t, &total))
        return rc;
    printf("# %s: %zu bytes\n", path, total);
    // k outlives the loop: if it reaches PCT_ROWS, no end-of-table row was met.
    size_t k = 0;
    for (; k < PCT_ROWS; k++) {
        const pct_entry *row = pct_row(&t, k);
        // Nothing after the end-of-table row is shown, even if the file holds more data there.
        if (row->status == PCT_END) {
            printf("# end of table: row %zu (offset %zu)\n", k + 1, k * PCT_ROW);
            break;
        }
        bool printable, open;
        std::string s = row_text(&t, row, &printable, &open);
        if (open)
            printf("# row %zu has no terminating zero: its text ends with the %s\n", k + 1,
                   k + 1 == PCT_ROWS ? "segment" : "row");
        if (row->status != PCT_LIVE)
            printf("# set aside (status 0x%02X): %s\n", (unsigned char)row->status, s.c_str());
        else if (!printable)
            printf("# row %zu, not printable as it stands: %s\n", k + 1, s.c_str());
        else
            printf("%s\n", s.c_str());
    }
    if (k == PCT_ROWS)
        printf("# no end-of-table row: the table ends with the segment\n");
    if (total > PCT_SIZE)
        printf("# %zu bytes after the first 2048 are never read\n", total - PCT_SIZE);
    return 0;
}

// ---- lookup ----

bool parse_flags(const char *s, uint32_t *out)
{
    return tool_number(s, 0xFFFFFFFFu, out);
}

// Runs the four key forms in order and shows the outcome of each. It goes on after the first hit,
// so later rows that also match are visible, but only the first is marked as the one that applies.
void show_tries(pct_table *t, const char *first, const char *second, const char *third)
{
    pct_form form = pct_form_of(second);
    printf("form: %s\n", form == PCT_THREE_PIECE ? "three pieces" : "two pieces (second empty)");
    if (t->bytes[0] == 0)
        printf("table: empty\n");
    bool found = false;
    for (int n = 1; n <= 4; n++) {
        char key[PCT_KEYSIZE];
        pct_try_key(n, form, first, second, third, key);
        pct_entry *row = pct_find_entry(t, key);
        printf("try %d: key %-27s ", n, key);
        if (!row) {
            printf("no row\n");
            continue;
        }
        bool printable, open;
        // The row number is recovered from the byte offset: a row at offset 152 gives k = 2 and is
        // printed as row 3.
        size_t k = (size_t)((const char *)row - t->bytes) / PCT_ROW;
        printf("row %zu%s: %s\n", k + 1, found ? "" : " (applies)",
               row_text(t, row, &printable, &open).c_str());
        found = true;
    }
    if (!found)
        printf("no row applies: flags come back unchanged\n");
}

// What each switch of the row that applies does to flags (before the call):
// one line per switch, with the bits it changed.
void show_rules(pct_table *t, char **piece, uint32_t flags)
{
    pct_entry *row = pct_lookup(t, piece[0], piece[1], piece[2]);
    if (!row || t->bytes[0] == 0)
        return;
    // The order matches v[0] to v[4] as filled by pct_switches; v[5] is /s and v[6] is /p. A '*'
    // in v stands for a switch the row does not have.
    static const struct {
        uint32_t bit;
        const char *word;
    } plain[5] = {{PCT_M, "m"}, {PCT_L, "l"}, {PCT_Y, "y"}, {PCT_F, "f"}, {PCT_N, "n"}};
    char v[7];
    pct_switches(row, pct_room(t, row), v);
    printf("rules of the row that applies:\n");
    for (int k = 0; k < 5; k++) {
        const char *did = v[k] == '0' ? (flags & plain[k].bit ? "clears" : "would clear (already clear)")
                          : v[k] == '*' ? "absent: leaves" : "not 0: leaves";
        printf("  /%s %c: %s bit 0x%02X\n", plain[k].word, v[k], did, plain[k].bit);
        // The cleared bit is carried forward because /s looks at bit 0x01 after /f has acted. With
        // flags 0x3 and a row "/f 0 /s 1", /f leaves 0x2, so /s 1 is reported as not firing.
        if (v[k] == '0')
            flags &= ~plain[k].bit;
    }
    if (v[5] == '0' || v[5] == '*')
        printf("  /s %c: %s%s bit 0x02\n", v[5], v[5] == '*' ? "absent: " : "",
               flags & PCT_S ? "clears" : "would clear (already clear)");
    else if (v[5] == '1')
        printf("  /s 1: %s\n", flags & PCT_F ? "fires once: sets bit 0x02, clears bit 0x01, the row becomes /s 2"
                                             : "does not fire: bit 0x01 is clear");
    else if (v[5] == '2')
        printf("  /s 2: fired before: %s bit 0x01\n", flags & PCT_F ? "clears" : "would clear (already clear)");
    else
        printf("  /s %c: leaves bits 0x01 and 0x02\n", v[5]);
    // Unlike the other switches, /p sets its bit when the value is 0.
    printf("  /p %c: %s bit 0x1000\n", v[6], v[6] == '0' ? (flags & PCT_P ? "would set (already set)" : "sets")
                                         : v[6] == '*' ? "absent: leaves" : "not 0: leaves");
}

int lookup(const char *file, char **piece, const char *flagtext)
{
    uint32_t before;
    // The flags are checked first, so a bad number is refused before a file is opened or the
    // shared table is attached.
    if (!parse_flags(flagtext, &before))
        return usage("FLAGS must be a 32-bit number (decimal or 0x hex)");
    pct_table local;
    pct_table *t = &local;
    size_t total;
    if (file)
        if (int rc = load(file, &local, &total))
            return rc;
    // Cleared so that the code reported below comes from the attach and not from an earlier call.
    rodora32_clearerror();
    if (!file && !(t = pct_attached()))
        return tool_fail("the shared table \\SHAREMEM\\VOKPCT: cannot be created or attached", rodora32_lasterror());
    printf("table: %s\n", file ? file : "the shared segment \\SHAREMEM\\VOKPCT");
    show_tries(t, piece[0], piece[1], piece[2]);
    // The rules must be shown before the override runs: a /s 1 that fires is rewritten to /s 2,
    // and the report would then describe the changed row.
    show_rules(t, piece, before);
    // With a file, such a rewrite touches only the local copy. The file is not written back, so
    // the same lookup gives the same answer next time.
    uint32_t after = file ? pct_apply_rules(t, piece[0], piece[1], piece[2], before)
                          : _pct_override(piece[0], piece[1], piece[2], before);
    printf("flags before: 0x%08X\nflags after:  0x%08X\n", before, after);
    // Bits set before but not after were cleared, and the reverse were set: going from 0x3 to 0x2
    // prints cleared 0x00000001, set 0x00000000.
    if (before != after)
        printf("bits changed: cleared 0x%08X, set 0x%08X\n", before & ~after, after & ~before);
    return 0;
}

int run(int argc, char **argv);
} // namespace

int main(int argc, char **argv)
{
    tool_start("rodora-pct", argv);
    // Every result of run passes through tool_output_end, so no command should call exit itself.
    return tool_output_end(run(argc, argv));
}

namespace {
int run(int argc, char **argv)
{
    static const option opts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"file", required_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };
    const char *file = nullptr;
    int c;
    // The first help or version option ends the run at once, and a repeated --file keeps the last
    // name. optarg points into argv, so it needs no copy.
    while ((c = getopt_long(argc, argv, "hVf:", opts, nullptr)) != -1) {
        if (c == 'h')
            return usage(nullptr);
        if (c == 'V') {
            tool_version();
            return TOOL_OK;
        }
        if (c != 'f')
            return usage("unknown option");
        file = optarg;
    }
    int n = argc - optind;
    char **arg = argv + optind;
    if (n < 1)
        return usage("no command");
    std::string cmd = arg[0];
    // Tested before the dispatch, so --file with an unknown command gets this message rather than
    // "unknown command".
    if (cmd != "lookup" && file)
        return usage("--file belongs to lookup");
    if (cmd == "compile" && n == 3)
        return compile(arg[1], arg[2]);
    if (cmd == "dump" && n == 2)
        return dump(arg[1]);
    // n counts the command word itself. arg + 1 hands over the three key pieces as an array, and
    // arg[4] is FLAGS.
    if (cmd == "lookup" && n == 5)
        return lookup(file, arg + 1, arg[4]);
    // A known command gets here only when its argument count did not fit above.
    if (cmd == "compile" || cmd == "dump" || cmd == "lookup")
        return usage("wrong number of arguments");
    return usage("unknown command");
}
} // namespace
