// Removing a host root a test, benchmark or fuzz run made for itself.
#pragma once
#include <dirent.h>
#include <string>
#include <unistd.h>

inline void remove_tree(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..")
                continue;
            std::string p = dir + "/" + n;
            if (e->d_type == DT_DIR)
                remove_tree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}
