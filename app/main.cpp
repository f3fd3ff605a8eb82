#include <cstdio>

int main(int, char**)
{
    std::fprintf(stderr, "tollivar: not built yet\n");
    return 1;
}
