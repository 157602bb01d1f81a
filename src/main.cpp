// The interpreter's entry point.
#include <cstdio>

int main(int, char **) {
    // The run-time system cannot load a master program yet.
    fputs("vesk: the master program cannot be loaded: the compiler and the run-time "
          "system are not built yet.\n",
          stderr);
    return 10;
}
