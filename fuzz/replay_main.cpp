// Replays every file of a corpus folder through a fuzz target, in its own
// fresh host root. Exits non-zero if the folder cannot be read.
#include "tree.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    char tmpl[] = "/tmp/rodora-replay-XXXXXX";
    bool own_root = !getenv("RODORA_HOST") && mkdtemp(tmpl);
    if (own_root)
        setenv("RODORA_HOST", tmpl, 1);
    DIR *d = opendir(argv[1]);
    if (!d) {
        perror(argv[1]);
        return 2;
    }
    unsigned n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string(argv[1]) + "/" + e->d_name;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            continue;
        std::vector<uint8_t> buf;
        int c;
        while ((c = fgetc(f)) != EOF)
            buf.push_back((uint8_t)c);
        fclose(f);
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
        n++;
    }
    closedir(d);
    if (own_root)                        // what the inputs left is the host's; the root is ours
        remove_tree(tmpl);
    printf("replayed %u inputs\n", n);
    return n ? 0 : 1;
}
