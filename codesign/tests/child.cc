// A process for the process-verification tests: it runs until its standard input reaches end of
// file, so a test decides exactly when it exits.
#include <unistd.h>

int main() {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}
