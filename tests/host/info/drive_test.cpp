// Drive paths: "C:\DIR\FILE" opens <root>/drives/C/DIR/FILE for reading, and
// no path leaves drives/<letter>: no ".", "..", empty parts, slashes, links.
#include "frame/host.h"
#include "host/core/errors.h"
#include "testenv.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string drive_dir()
{
    return test_root() + "/drives/C";
}

// Nothing but ZAR\F.TXT exists below the drive directory, and no directory is made for drive D;
// the table of refused paths relies on both. mkdir results are not checked, so a directory that
// already exists does no harm, and O_TRUNC brings the file back to exactly "abc".
void make_tree()
{
    mkdir((test_root() + "/drives").c_str(), 0700);
    mkdir(drive_dir().c_str(), 0700);
    mkdir((drive_dir() + "/ZAR").c_str(), 0700);
    int fd = open((drive_dir() + "/ZAR/F.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
}

// A single read of at most 16 bytes, enough for the three-byte file. End of file and a failed read
// both give an empty string.
std::string read_all(int fd)
{
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

struct path_case {
    const char *path;
    uint16_t rc;
};
// The spelling is judged before the file system: ZAR\..\ZAR\F.TXT would lead to an existing file
// and is still an invalid name. A missing last part is a file not found, while a missing
// directory, a missing drive, or a file used as a directory is a path not found.
const path_case refused[] = {
    {"", HERR_INVALID_NAME},
    {"C:", HERR_INVALID_NAME},
    {"C:\\", HERR_INVALID_NAME},
    {"C:F.TXT", HERR_INVALID_NAME},
    {"CC:\\ZAR\\F.TXT", HERR_INVALID_NAME},
    {"1:\\ZAR\\F.TXT", HERR_INVALID_NAME},
    {"C:\\ZAR\\..\\ZAR\\F.TXT", HERR_INVALID_NAME},
    {"C:\\..\\..\\etc\\passwd", HERR_INVALID_NAME},
    {"C:\\ZAR\\.\\F.TXT", HERR_INVALID_NAME},
    {"C:\\ZAR\\\\F.TXT", HERR_INVALID_NAME},
    {"C:\\ZAR\\F.TXT\\", HERR_INVALID_NAME},
    {"C:\\ZAR/F.TXT", HERR_INVALID_NAME},
    {"C:\\ZAR\\..", HERR_INVALID_NAME},
    {"C:\\ZAR\\NONE.TXT", HERR_FILE_NOT_FOUND},
    {"C:\\NODIR\\F.TXT", HERR_PATH_NOT_FOUND},
    {"C:\\ZAR\\F.TXT\\X", HERR_PATH_NOT_FOUND},
    {"D:\\ZAR\\F.TXT", HERR_PATH_NOT_FOUND},
    {"C:\\ZAR", HERR_ACCESS_DENIED},          // a directory is not a file
};
} // namespace

TEST(Drive, drive_path_opens_the_file_under_the_drive_directory)
{
    make_tree();
    for (const char *path : {"C:\\ZAR\\F.TXT", "c:\\ZAR\\F.TXT"}) {
        int fd = -1;
        ASSERT_EQ(DosOpenRaw(path, &fd), 0) << path;
        EXPECT_EQ(read_all(fd), "abc");
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
        close(fd);
    }
}

TEST(Drive, paths_that_would_leave_the_drive_or_name_no_file_are_refused)
{
    make_tree();
    for (const path_case &c : refused) {
        // The value -7 can be neither a descriptor nor the usual -1, so it shows that a refused
        // open leaves the caller's variable untouched.
        int fd = -7;
        EXPECT_EQ(DosOpenRaw(c.path, &fd), c.rc) << c.path;
        EXPECT_EQ(fd, -7) << c.path;
    }
}

TEST(Drive, links_are_not_followed)
{
    make_tree();
    // One link for each place in a path: the file itself, a directory on the way, and the drive
    // directory. Each target exists, so following the link would succeed. The exact error is left
    // open.
    ASSERT_EQ(symlink("F.TXT", (drive_dir() + "/ZAR/L.TXT").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (drive_dir() + "/ETC").c_str()), 0);
    ASSERT_EQ(symlink(drive_dir().c_str(), (test_root() + "/drives/E").c_str()), 0);
    for (const char *path : {"C:\\ZAR\\L.TXT", "C:\\ETC\\passwd", "E:\\ZAR\\F.TXT"}) {
        int fd = -7;
        EXPECT_NE(DosOpenRaw(path, &fd), 0) << path;
        EXPECT_EQ(fd, -7) << path;
    }
}

TEST(Drive, a_fifo_is_refused_without_waiting_for_a_writer)
{
    make_tree();
    ASSERT_EQ(mkfifo((drive_dir() + "/ZAR/FIFO").c_str(), 0600), 0);
    // A plain read-only open of a FIFO blocks until a writer comes, and none ever does here, so
    // the open is tried in a child process.
    std::vector<uint32_t> r = in_child([] {
        int fd = -7;
        return std::vector<uint32_t>{DosOpenRaw("C:\\ZAR\\FIFO", &fd)};
    });
    EXPECT_EQ(r, std::vector<uint32_t>{HERR_ACCESS_DENIED});
}
