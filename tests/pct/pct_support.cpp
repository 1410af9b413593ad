// The helpers of pct_test.h.
#include "pct_test.h"
#include "testenv.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string table_image(const std::vector<trow> &rows, bool end)
{
    std::string out;
    for (const trow &r : rows) {
        // Cutting before padding makes each row exactly PCT_ROW bytes, so row k starts at 76 k; a
        // 75-byte text keeps no zero, and the next row's status follows it directly.
        std::string text = r.text.substr(0, PCT_TEXT);
        text.resize(PCT_TEXT, '\0');
        out += r.status;
        out += text;
    }
    if (end)
        out += std::string(PCT_ROW, '\0');
    return out;
}

heap_table::heap_table(const std::string &image)
{
    t = (pct_table *)malloc(PCT_SIZE);
    // malloc leaves the block unset; the zeros make the bytes behind a short image read as an
    // end-of-table status.
    memset(t, 0, PCT_SIZE);
    memcpy(t->bytes, image.data(), image.size() < PCT_SIZE ? image.size() : PCT_SIZE);
}

heap_table::~heap_table() { free(t); }

int heap_table::row_of(const pct_entry *e) const
{
    return e ? int(((const char *)e - t->bytes) / (long)PCT_ROW) : -1;
}

std::string table_path()
{
    return test_root() + "/drives/C/ZAR/SYSTEM/VOK/VOKPCT.VOK";
}

void write_table(const std::string &bytes)
{
    std::string dir = test_root();
    for (const char *part : {"drives", "C", "ZAR", "SYSTEM", "VOK"}) {
        dir += "/";
        dir += part;
        mkdir(dir.c_str(), 0700);
    }
    // The finished bytes are renamed into place, so a process opening the table meets the old file
    // or the new one, not half of one.
    std::string tmp = table_path() + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        abort();
    close(fd);
    if (rename(tmp.c_str(), table_path().c_str()) != 0)
        abort();
}

void remove_table() { unlink(table_path().c_str()); }
