// The physical limit the transfer benchmarks are held against: streaming
// memcpy between two buffers far larger than the caches. Prints the best of
// a few runs in GB/s (bytes copied per second, 1 GB = 10^9 bytes).
//   memcpy_bench [MiB per buffer, default 256] [runs, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    size_t mib = argc > 1 ? (size_t)atol(argv[1]) : 256;
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    if (mib == 0 || runs <= 0) {
        fprintf(stderr, "usage: memcpy_bench [MiB] [runs]\n");
        return 2;
    }
    size_t n = mib << 20;
    std::vector<unsigned char> a(n, 1), b(n, 2);   // touched: no page faults in the timing
    double best = 0;
    unsigned sum = 0;
    for (int r = 0; r < runs; r++) {
        a[(size_t)r * 4099 % n] = (unsigned char)r;
        auto t0 = std::chrono::steady_clock::now();
        memcpy(b.data(), a.data(), n);
        auto t1 = std::chrono::steady_clock::now();
        sum += b[(size_t)r * 4099 % n];            // the copy is used
        double gbs = (double)n / std::chrono::duration<double>(t1 - t0).count() / 1e9;
        if (gbs > best)
            best = gbs;
    }
    printf("memcpy %zu MiB, best of %d: %.2f GB/s\n", mib, runs, best);
    return sum == 0xFFFFFFFFu;
}
